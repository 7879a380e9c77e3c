/*
 * Turns one constant table of content codes into two lookups and a ready-made reply. All three are
 * built in a single pass and held in one object that lives as long as the process. The maps hold
 * pointers into that object's own rows, so a row found by name or by code stays valid for every
 * caller. After construction the object is reached only through a const reference, so the lookups
 * take no lock. The two queue functions work as a pair: one appends the code of a known name, the
 * other takes codes out in the order they went in.
 */
#include "HttpServer/Daap/DmapContentCodes.h"

#include <string>
#include <unordered_map>

#include "HttpServer/Daap/TagOutput.h"

namespace {

// Packs the four letters into the number that serves as both map key and "mcnm" value: "miid"
// becomes 0x6D696964, the first letter in the highest byte.
#define KIV_DMAP_CODE(letters, name, type) {DmapCode(letters), name, type}

// The order here is the order of the dictionaries in the reply. Codes and names must each be
// unique, because the maps keep the first row of a repeated key while the reply would still list
// both.
const ContentCode kCodes[] = {
    KIV_DMAP_CODE("miid", "dmap.itemid", kDmapInt),
    KIV_DMAP_CODE("minm", "dmap.itemname", kDmapString),
    KIV_DMAP_CODE("mikd", "dmap.itemkind", kDmapByte),
    KIV_DMAP_CODE("mper", "dmap.persistentid", kDmapLong),
    KIV_DMAP_CODE("mcon", "dmap.container", kDmapContainer),
    KIV_DMAP_CODE("mcti", "dmap.containeritemid", kDmapInt),
    KIV_DMAP_CODE("mpco", "dmap.parentcontainerid", kDmapInt),
    KIV_DMAP_CODE("mstt", "dmap.status", kDmapInt),
    KIV_DMAP_CODE("msts", "dmap.statusstring", kDmapString),
    KIV_DMAP_CODE("mimc", "dmap.itemcount", kDmapInt),
    KIV_DMAP_CODE("mctc", "dmap.containercount", kDmapInt),
    KIV_DMAP_CODE("mrco", "dmap.returnedcount", kDmapInt),
    KIV_DMAP_CODE("mtco", "dmap.specifiedtotalcount", kDmapInt),
    KIV_DMAP_CODE("mlcl", "dmap.listing", kDmapContainer),
    KIV_DMAP_CODE("mlit", "dmap.listingitem", kDmapContainer),
    KIV_DMAP_CODE("mbcl", "dmap.bag", kDmapContainer),
    KIV_DMAP_CODE("mdcl", "dmap.dictionary", kDmapContainer),
    KIV_DMAP_CODE("msrv", "dmap.serverinforesponse", kDmapContainer),
    KIV_DMAP_CODE("msau", "dmap.authenticationmethod", kDmapByte),
    KIV_DMAP_CODE("mslr", "dmap.loginrequired", kDmapByte),
    KIV_DMAP_CODE("mpro", "dmap.protocolversion", kDmapVersion),
    KIV_DMAP_CODE("msal", "dmap.supportsautologout", kDmapByte),
    KIV_DMAP_CODE("msup", "dmap.supportsupdate", kDmapByte),
    KIV_DMAP_CODE("mspi", "dmap.supportspersistentids", kDmapByte),
    KIV_DMAP_CODE("msex", "dmap.supportsextensions", kDmapByte),
    KIV_DMAP_CODE("msbr", "dmap.supportsbrowse", kDmapByte),
    KIV_DMAP_CODE("msqy", "dmap.supportsquery", kDmapByte),
    KIV_DMAP_CODE("msix", "dmap.supportsindex", kDmapByte),
    KIV_DMAP_CODE("msrs", "dmap.supportsresolve", kDmapByte),
    KIV_DMAP_CODE("mstm", "dmap.timeoutinterval", kDmapInt),
    KIV_DMAP_CODE("msdc", "dmap.databasescount", kDmapInt),
    KIV_DMAP_CODE("mlog", "dmap.loginresponse", kDmapContainer),
    KIV_DMAP_CODE("mlid", "dmap.sessionid", kDmapInt),
    KIV_DMAP_CODE("mupd", "dmap.updateresponse", kDmapContainer),
    KIV_DMAP_CODE("musr", "dmap.serverrevision", kDmapInt),
    KIV_DMAP_CODE("muty", "dmap.updatetype", kDmapByte),
    KIV_DMAP_CODE("mudl", "dmap.deletedidlisting", kDmapContainer),
    KIV_DMAP_CODE("mccr", "dmap.contentcodesresponse", kDmapContainer),
    KIV_DMAP_CODE("mcnm", "dmap.contentcodesnumber", kDmapInt),
    KIV_DMAP_CODE("mcna", "dmap.contentcodesname", kDmapString),
    KIV_DMAP_CODE("mcty", "dmap.contentcodestype", kDmapShort),
    KIV_DMAP_CODE("apro", "daap.protocolversion", kDmapVersion),
    KIV_DMAP_CODE("avdb", "daap.serverdatabases", kDmapContainer),
    KIV_DMAP_CODE("abro", "daap.databasebrowse", kDmapContainer),
    KIV_DMAP_CODE("abal", "daap.browsealbumlisting", kDmapContainer),
    KIV_DMAP_CODE("abar", "daap.browseartistlisting", kDmapContainer),
    KIV_DMAP_CODE("abcp", "daap.browsecomposerlisting", kDmapContainer),
    KIV_DMAP_CODE("abgn", "daap.browsegenrelisting", kDmapContainer),
    KIV_DMAP_CODE("adbs", "daap.databasesongs", kDmapContainer),
    KIV_DMAP_CODE("asal", "daap.songalbum", kDmapString),
    KIV_DMAP_CODE("asar", "daap.songartist", kDmapString),
    KIV_DMAP_CODE("asaa", "daap.songalbumartist", kDmapString),
    KIV_DMAP_CODE("asbt", "daap.songbeatsperminute", kDmapShort),
    KIV_DMAP_CODE("asbr", "daap.songbitrate", kDmapShort),
    KIV_DMAP_CODE("ascm", "daap.songcomment", kDmapString),
    KIV_DMAP_CODE("asco", "daap.songcompilation", kDmapByte),
    KIV_DMAP_CODE("ascp", "daap.songcomposer", kDmapString),
    KIV_DMAP_CODE("asda", "daap.songdateadded", kDmapDate),
    KIV_DMAP_CODE("asdm", "daap.songdatemodified", kDmapDate),
    KIV_DMAP_CODE("asdc", "daap.songdisccount", kDmapShort),
    KIV_DMAP_CODE("asdn", "daap.songdiscnumber", kDmapShort),
    KIV_DMAP_CODE("asdb", "daap.songdisabled", kDmapByte),
    KIV_DMAP_CODE("aseq", "daap.songeqpreset", kDmapString),
    KIV_DMAP_CODE("asfm", "daap.songformat", kDmapString),
    KIV_DMAP_CODE("asgn", "daap.songgenre", kDmapString),
    KIV_DMAP_CODE("asdt", "daap.songdescription", kDmapString),
    KIV_DMAP_CODE("asrv", "daap.songrelativevolume", kDmapByte),
    KIV_DMAP_CODE("assr", "daap.songsamplerate", kDmapInt),
    KIV_DMAP_CODE("assz", "daap.songsize", kDmapInt),
    KIV_DMAP_CODE("asst", "daap.songstarttime", kDmapInt),
    KIV_DMAP_CODE("assp", "daap.songstoptime", kDmapInt),
    KIV_DMAP_CODE("astm", "daap.songtime", kDmapInt),
    KIV_DMAP_CODE("astc", "daap.songtrackcount", kDmapShort),
    KIV_DMAP_CODE("astn", "daap.songtracknumber", kDmapShort),
    KIV_DMAP_CODE("asur", "daap.songuserrating", kDmapByte),
    KIV_DMAP_CODE("asyr", "daap.songyear", kDmapShort),
    KIV_DMAP_CODE("asdk", "daap.songdatakind", kDmapByte),
    KIV_DMAP_CODE("asul", "daap.songdataurl", kDmapString),
    KIV_DMAP_CODE("aply", "daap.databaseplaylists", kDmapContainer),
    KIV_DMAP_CODE("abpl", "daap.baseplaylist", kDmapByte),
    KIV_DMAP_CODE("apso", "daap.playlistsongs", kDmapContainer),
    KIV_DMAP_CODE("arsv", "daap.resolve", kDmapContainer),
    KIV_DMAP_CODE("arif", "daap.resolveinfo", kDmapContainer),
    KIV_DMAP_CODE("aeNV", "com.apple.itunes.norm-volume", kDmapInt),
    KIV_DMAP_CODE("aeSP", "com.apple.itunes.smart-playlist", kDmapByte),
};

#undef KIV_DMAP_CODE

// Stops the build when a row is added or dropped by accident; a deliberate change to the table
// must change this number too.
static_assert(sizeof kCodes / sizeof kCodes[0] == 85);

// The lookups and the reply, made together once.
struct ContentCodeTables {
  // Declared before the maps and filled before the constructor body runs. It must not grow
  // afterwards, since a reallocation would leave the map pointers dangling. A copy of the whole
  // struct would also have maps that point into the original's rows.
  std::vector<ContentCode> rows{std::begin(kCodes), std::end(kCodes)};
  // The keys are views of the string literals in kCodes, so they need no storage of their own.
  std::unordered_map<std::string_view, const ContentCode*> byName;
  std::unordered_map<uint32_t, const ContentCode*> byCode;
  std::string reply;

  // Writes one "mccr" container: the status 200, then an "mdcl" dictionary for each row. The first
  // row gives "mcnm" 0x6D696964, "mcna" "dmap.itemid" and "mcty" 5.
  ContentCodeTables() {
    TagOutput out;
    out.openTag("mccr").intTag("mstt", 200);
    for (const ContentCode& row : rows) {
      // Takes the address of the element in rows, which is why the loop variable must stay a
      // reference; a copy would be gone after its round.
      byName.emplace(row.name, &row);
      byCode.emplace(row.code, &row);
      const std::string_view name(row.name);
      out.openTag("mdcl")
          .intTag("mcnm", row.code)
          .stringTag("mcna", name)
          .shortTag("mcty", row.type)
          .closeTag();
    }
    // The outer container has to be closed before the bytes are taken, because a DMAP container
    // states its length ahead of its contents.
    out.closeTag();
    reply = out.TakeBytes();
  }
};

// A function-local static is built by the first call, and the language makes other threads wait
// for that build. Static initialisers in other source files may therefore call in before
// kBuiltAtStart is reached.
const ContentCodeTables& Tables() {
  static const ContentCodeTables tables;
  return tables;
}

// Built during static initialisation, before any server thread exists.
[[maybe_unused]] const ContentCodeTables& kBuiltAtStart = Tables();

}  // namespace

const std::vector<ContentCode>& DmapContentCodes() { return Tables().rows; }

// Expects the packed number, not the letters in host memory order. The returned pointer is never
// the caller's to free.
const ContentCode* FindContentCodeByCode(uint32_t code) {
  const auto& byCode = Tables().byCode;
  const auto found = byCode.find(code);
  return found == byCode.end() ? nullptr : found->second;
}

const std::string& DmapContentCodesReply() { return Tables().reply; }

// The match is exact and case-sensitive. An unknown name leaves codes as it was, so a caller may
// skip it and go on with the next. For "daap.songalbum" it appends 0x6173616C ("asal").
bool findContentCode(std::string_view name, std::deque<uint32_t>& codes) {
  const auto& byName = Tables().byName;
  const auto found = byName.find(name);
  if (found == byName.end()) return false;
  codes.push_back(found->second->code);
  return true;
}

// Zero can mark the end because no row has it as its code: each is made of four letters. A caller
// can therefore pop until 0 comes back without testing for empty first.
uint32_t popContentCode(std::deque<uint32_t>& codes) {
  if (codes.empty()) return 0;
  const uint32_t code = codes.front();
  codes.pop_front();
  return code;
}
