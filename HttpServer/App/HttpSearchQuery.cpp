/*
 * Reads the searched fields out of a raw query, for two uses: ParseSearchQuery turns them into
 * catalogue filters and an order, SearchLinkQuery writes them out again as a link. Both go through
 * ForEachSearchField, so they accept the same fields. The text is split before it is decoded, so
 * an encoded "&" or "=" stays part of its value.
 */
#include "HttpServer/App/HttpSearchQuery.h"

#include <utility>
#include <vector>

#include "HttpKit/KivUrl.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

using F = CatalogueField;
const struct {
  const char* key;
  CatalogueField field;
  CatalogueOrder order;
} kSearchKeys[] = {
    {"album", F::kMusicAlbum, CatalogueOrder::By({F::kMusicAlbum, F::kMusicTrackNumber})},
    {"artist", F::kMusicArtist, CatalogueOrder::By({F::kMusicArtist, F::kMusicAlbum, F::kMusicTrackNumber})},
    {"song", F::kMusicName, CatalogueOrder::By({F::kMusicName})},
};

}  // namespace

std::string DecodeSearchValue(std::string_view value) {
  // A form writes a typed "+" as %2B and a blank as "+": blanks first, or C%2B%2B
  // would come out as "C  ".
  std::string blanks(value);
  for (char& c : blanks) {
    if (c == '+') c = ' ';
  }
  return KivUrl::PercentDecode(blanks);
}

namespace {

// Calls found(key row, decoded value) for each searched field of the raw query, in order.
template <typename Found>
void ForEachSearchField(std::string_view raw, Found&& found) {
  for (const std::string& piece : HttpSplitText(raw, '&')) {
    std::string_view field = piece;
    if (field.empty()) {
      KIV_WARNING_LIMITED("Search query: an empty field is skipped");
      continue;
    }
    // Exactly a key and a value: one leading "=" skipped, no second "=", neither empty.
    if (field.front() == '=') field.remove_prefix(1);
    // "=artist=Abc" is read as artist and Abc; "artist" and "artist=a=b" are dropped without a log
    // line.
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos || field.find('=', equals + 1) != std::string_view::npos) continue;
    const std::string_view name = field.substr(0, equals), value = field.substr(equals + 1);
    if (value.empty()) continue;
    for (const auto& key : kSearchKeys) {
      if (name == key.key) found(key, DecodeSearchValue(value));
    }
  }
}

}  // namespace

std::optional<HttpSearchQuery> ParseSearchQuery(std::string_view raw) {
  HttpSearchQuery query;
  bool found = false;
  ForEachSearchField(raw, [&](const auto& key, std::string value) {
    query.term = std::move(value);
    // Indexing by field makes a repeated key overwrite its filter, while different keys add up:
    // "album=x&song=y" filters on both, but the term is y and the order is that of song.
    query.filters[key.field] = FieldFilter{FILTER_CONTAINS, query.term};
    query.order = key.order;
    found = true;
  });
  if (!found) return std::nullopt;
  return query;
}

std::string SearchLinkQuery(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link;
  ForEachSearchField(raw, [&](const auto& key, const std::string& value) {
    if (!link.empty()) link += '&';
    link += key.key;
    link += '=';
    for (const char c : value) {
      // Where char is signed, a byte from 0x80 up would be negative and index kHex out of range.
      // As unsigned, 0xC3 gives C from the high half and 3 from the low one: "%C3".
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
          byte == '-' || byte == '.' || byte == '_' || byte == '~') {
        link += c;
      } else {
        link += '%';
        link += kHex[byte >> 4];
        link += kHex[byte & 0xF];
      }
    }
  });
  return link;
}
