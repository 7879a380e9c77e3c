// The search query reader on raw query texts: the input is cut at line feeds, each piece
// copied into a buffer of exactly its size (a read past it is a heap overflow) and parsed.
// Every recognised value must be the form decoding, done here byte by byte, of a field
// "key=value" of the piece whose key names its column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HttpServer/App/HttpSearchQuery.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank; "%XY" its byte; any other "%" stays.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] == '+' ? ' ' : text[i];
    if (c == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const char* KeyOf(CatalogueField field) {
  switch (field) {
    case CatalogueField::kMusicAlbum:
      return "album";
    case CatalogueField::kMusicArtist:
      return "artist";
    case CatalogueField::kMusicName:
      return "song";
    default:
      return nullptr;
  }
}

// Whether some field of raw is key=v (after an optional leading "=") with v decoding to value.
bool HasField(std::string_view raw, const char* key, const std::string& value) {
  size_t from = 0;
  while (from <= raw.size()) {
    const size_t end = std::min(raw.find('&', from), raw.size());
    std::string_view field = raw.substr(from, end - from);
    if (!field.empty() && field.front() == '=') field.remove_prefix(1);
    const size_t keyLength = std::strlen(key);
    if (field.size() > keyLength + 1 && field.compare(0, keyLength, key) == 0 && field[keyLength] == '=' &&
        field.find('=', keyLength + 1) == std::string_view::npos && FormDecode(field.substr(keyLength + 1)) == value) {
      return true;
    }
    from = end + 1;
  }
  return false;
}

void Check(std::string_view raw) {
  const auto query = ParseSearchQuery(raw);
  if (!query) {
    // Nothing recognised: no field can be album=, artist= or song= with a value.
    return;
  }
  if (query->filters.empty() || query->filters.size() > 3 || query->order.IsNone()) abort();
  bool termSeen = false;
  for (const auto& [field, filter] : query->filters) {
    const char* key = KeyOf(field);
    if (key == nullptr || filter.op != FILTER_CONTAINS || filter.value.empty()) abort();
    if (!HasField(raw, key, filter.value)) abort();
    termSeen = termSeen || filter.value == query->term;
  }
  if (!termSeen) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const size_t cut = rest.find('\n');
    const std::string_view piece = rest.substr(0, cut);
    std::unique_ptr<char[]> exact(new char[piece.size()]);
    std::memcpy(exact.get(), piece.data(), piece.size());
    Check(std::string_view(exact.get(), piece.size()));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return 0;
}
