/*
 * Turns the text of DMAP query parameters into values: a 64-bit mask of wanted fields and a list
 * of item ids. ParseDmapMetaQuery matches names against the constant table that DmapMetaNames()
 * also hands out, while ParseDmapIdsQuery strips quotes and header and leaves the number to
 * ReadDmapId. The two treat bad input differently: an unknown field name is passed over, a
 * malformed id term fails the whole query.
 */
#include "HttpServer/Daap/HttpDxapUtils.h"

#include <cstring>
#include <string>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// Each bit must be unique and below 64, because DmapMetaBit shifts a 64-bit one. The rows use 1 to
// 49; bit 0 belongs to no name.
constexpr DmapMetaName kMetaNames[] = {
    {"dmap.itemid", 1},
    {"dmap.itemname", 2},
    {"dmap.itemkind", 3},
    {"dmap.persistentid", 4},
    {"daap.songalbum", 5},
    {"daap.songartist", 6},
    {"daap.songbitrate", 7},
    {"daap.songbeatsperminute", 8},
    {"daap.songcomment", 9},
    {"daap.songcompilation", 10},
    {"daap.songcomposer", 11},
    {"daap.songdateadded", 12},
    {"daap.songdatemodified", 13},
    {"daap.songdisccount", 14},
    {"daap.songdiscnumber", 15},
    {"daap.songdisabled", 16},
    {"daap.songeqpreset", 17},
    {"daap.songformat", 18},
    {"daap.songgenre", 19},
    {"daap.songdescription", 20},
    {"daap.songrelativevolume", 21},
    {"daap.songsamplerate", 22},
    {"daap.songsize", 23},
    {"daap.songstarttime", 24},
    {"daap.songstoptime", 25},
    {"daap.songtime", 26},
    {"daap.songtrackcount", 27},
    {"daap.songtracknumber", 28},
    {"daap.songuserrating", 29},
    {"daap.songyear", 30},
    {"daap.songdatakind", 31},
    {"daap.songdataurl", 32},
    {"com.apple.itunes.norm-volume", 33},
    {"com.apple.itunes.smart-playlist", 34},
    {"dmap.containeritemid", 35},
    {"daap.songalbumartist", 36},
    {"dpap.thumb", 37},
    {"dpap.hires", 38},
    {"dpap.filedata", 39},
    {"dpap.aspectratio", 40},
    {"dpap.imagefilename", 41},
    {"dpap.imagefilesize", 42},
    {"dpap.creationdate", 43},
    {"dpap.imagepixelwidth", 44},
    {"dpap.imagepixelheight", 45},
    {"dpap.imageformat", 46},
    {"dpap.imagerating", 47},
    {"dpap.imagecomments", 48},
    {"dpap.imagelargefilesize", 49},
};

constexpr char kIdsOperation[] = "ParseDmapIdsQuery()";
constexpr std::string_view kItemIdHeader = "dmap.itemid:";

// On failure ids is left as it was. The text comes from the request, so it is escaped before it is
// logged.
bool AppendId(std::vector<uint32_t>& ids, std::string_view digits) {
  uint32_t id = 0;
  if (!ReadDmapId(digits, id)) {
    KIV_ERROR_LIMITED("%s: id \"%s\" is no 32-bit number", kIdsOperation, KivEscapedForLog(digits, 256).c_str());
    return false;
  }
  KIV_DEBUG("%s: Parsed id: %u", kIdsOperation, id);
  ids.push_back(id);
  return true;
}

}  // namespace

std::span<const DmapMetaName> DmapMetaNames() { return kMetaNames; }

bool ReadDmapId(std::string_view text, uint32_t& id) {
  uint64_t number = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + static_cast<uint64_t>(text[at] - '0');
    // Checked after each digit, so number is below 2^32 before the next multiplication and the
    // uint64_t cannot overflow. "4294967295" is accepted, "4294967296" is not, and "12x" gives 12.
    if (number > UINT32_MAX) return false;
  }
  if (at == 0) return false;
  id = static_cast<uint32_t>(number);
  return true;
}

uint64_t ParseDmapMetaQuery(uint64_t mask, std::string_view text) {
  if (text.empty()) {
    KIV_INFO_LIMITED("DMAP meta list is empty");
    return mask;
  }
  if (text.front() == ',') text.remove_prefix(1);
  // Starting from mask 0, "dmap.itemid,foo,daap.songyear" sets bits 1 and 30, which is 0x40000002.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    for (const DmapMetaName& row : kMetaNames) {
      if (name == row.name) {
        mask |= DmapMetaBit(row.bit);
        break;
      }
    }
    // The last name has no comma after it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return mask;
}

int ParseDmapIdsQuery(std::vector<uint32_t>& ids, const char* text) {
  if (text == nullptr) {
    KIV_ERROR("%s: input string is NULL", kIdsOperation);
    return -1;
  }
  std::string_view rest(text);
  KIV_DEBUG("%s %s", kIdsOperation, KivEscapedForLog(rest, 256).c_str());
  // The size test comes first because front() and back() need a non-empty text. "()" passes and
  // returns 0 with no ids added.
  if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') {
    rest = rest.substr(1, rest.size() - 2);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view term = rest.substr(0, comma);
      // A lone quote would pass as both the opening and the closing one, and size() - 2 would then
      // wrap, hence the minimum of 2.
      if (term.size() < 2 || term.front() != '\'' || term.back() != '\'') {
        KIV_ERROR_LIMITED("%s Failed to strip single quotes", kIdsOperation);
        return -1;
      }
      term = term.substr(1, term.size() - 2);
      if (!term.starts_with(kItemIdHeader)) {
        KIV_ERROR_LIMITED("%s Failed to strip id header: \"%s\"", kIdsOperation, KivEscapedForLog(term, 256).c_str());
        return -1;
      }
      if (!AppendId(ids, term.substr(kItemIdHeader.size()))) return -1;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return 0;
  }
  if (rest.starts_with("'dmap.itemid:")) {
    // The extra 1 skips the opening quote. The closing one needs no stripping, since reading stops
    // at the first non-digit: "12'" gives 12.
    return AppendId(ids, rest.substr(kItemIdHeader.size() + 1)) ? 0 : -1;
  }
  KIV_ERROR_LIMITED("%s: Failed to strip parentheses or find item \"%s\"", kIdsOperation,
                    KivEscapedForLog(rest, 256).c_str());
  return -1;
}
