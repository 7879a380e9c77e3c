/*
 * Answers a DAAP client's HTTP requests for one peer's music: server info, content codes,
 * database, song and container listings, and single songs. The constructor registers a handler per
 * path; the one for "/databases" resolves peer, profile and revision range into a DaapRequest,
 * then picks a send method from the path segments. Replies are nested tagged elements built in a
 * TagOutput, but a long song listing is measured first and then produced batch by batch while its
 * body is sent. The song and container listings take a slot from counters shared under
 * _listingMutex, and give it back when their ListingSlot ends.
 */
#include "HttpServer/Daap/HttpDaapServer.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "Core/Client/XFileCursor.h"
#include "HttpKit/KivHttpPulledBody.h"
#include "HttpKit/KivUrlQuery.h"
#include "HttpServer/Daap/DmapContentCodes.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/Daap/HttpDxapUtils.h"
#include "Shared/KivBase/KivClientScope.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/XFile.h"
#include "Xml/XProfile.h"

namespace {

constexpr int32_t kPlaylistCollection = 257;
// sendContainers fetches this list by itself, so that it comes first, and skips the id in its loop
// so that it is not listed twice.
constexpr uint32_t kAllListId = 1;
// Songs read per catalogue lock while a listing is written: other servers' calls get in
// between batches.
constexpr size_t kDaapListingBatchSongs = 256;

// One song's values as the item writer reads them.
struct SongFields {
  // These are references and a view, so a SongFields must not outlive the file and format it was
  // made from; WriteSongItem makes one per call.
  const XFile& file;
  const XMusic& music;
  std::string_view format;
};

// Which member counts depends on the row's type: text for kDmapString, number for the rest. text
// is a view into the song or its format, so it has to be written while those still exist.
struct SongValue {
  uint32_t number = 0;
  std::string_view text;
};

// Ties one bit of the request's field mask to an element code, its wire type and the function that
// fetches its value. A new field takes one new row; if its getter reads a column outside
// kSongItemKeyColumns, that column must be named too, or ReadOnlyColumns will not ask for it.
struct SongItemRow {
  int bit;
  uint32_t code;
  DmapType type;
  SongValue (*value)(const SongFields&);
  // The catalogue column value reads (null: none, or one every listing reads).
  const char* column = nullptr;
  // Set for the stored file's size, which does not describe the transcoded output.
  bool leftOutWhenTranscoded = false;
};

// Columns every listing reads: the song's id and kind, and what its format for the
// profile is chosen by (GetFileTypeForProfile).
constexpr const char* kSongItemKeyColumns[] = {"RemoteId", "MusicName", "FileType",
                                               "TranscodingType", "MusicBitRate"};

// Gives number 0 and an empty text, so it serves numeric and string rows alike: the element is
// still written when asked for, with a zero or empty value.
SongValue Zero(const SongFields&) { return {}; }

// The song item "mlit": elements in this order, each when its field was asked for.
// clang-format off
const SongItemRow kSongItemRows[] = {
    {3, DmapCode("mikd"), kDmapByte, [](const SongFields&) { return SongValue{2, {}}; }},
    {31, DmapCode("asdk"), kDmapByte, Zero},
    {2, DmapCode("minm"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.name}; }},
    {1, DmapCode("miid"), kDmapInt, [](const SongFields& s) { return SongValue{s.file.id, {}}; }},
    {5, DmapCode("asal"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.album}; }, "MusicAlbum"},
    {6, DmapCode("asar"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.artist}; }, "MusicArtist"},
    {36, DmapCode("asaa"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.albumartist}; }, "MusicAlbumArtist"},
    {7, DmapCode("asbr"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.bitrate, {}}; }},
    {8, DmapCode("asbt"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.bpm, {}}; }, "MusicBpm"},
    {9, DmapCode("ascm"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.comment}; }, "MusicComment"},
    {10, DmapCode("asco"), kDmapByte, [](const SongFields& s) { return SongValue{s.music.compilation, {}}; }, "MusicCompilation"},
    {11, DmapCode("ascp"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.composer}; }, "MusicComposer"},
    {12, DmapCode("asda"), kDmapInt, [](const SongFields& s) { return SongValue{s.file.dateCreated, {}}; }, "DateCreated"},
    {13, DmapCode("asdm"), kDmapInt, [](const SongFields& s) { return SongValue{s.file.dateModified, {}}; }, "DateModified"},
    {14, DmapCode("asdc"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.disccount, {}}; }, "MusicDiscCount"},
    {15, DmapCode("asdn"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.discnumber, {}}; }, "MusicDiscNumber"},
    {16, DmapCode("asdb"), kDmapByte, Zero},
    {18, DmapCode("asfm"), kDmapString, [](const SongFields& s) { return SongValue{0, s.format}; }},
    {19, DmapCode("asgn"), kDmapString, [](const SongFields& s) { return SongValue{0, s.music.genre}; }, "MusicGenre"},
    {20, DmapCode("asdt"), kDmapString, Zero},
    {21, DmapCode("asrv"), kDmapByte, Zero},
    {22, DmapCode("assr"), kDmapInt, [](const SongFields& s) { return SongValue{s.music.samplerate, {}}; }, "MusicSampleRate"},
    {23, DmapCode("assz"), kDmapInt, [](const SongFields& s) { return SongValue{s.file.size, {}}; }, "Size", true},
    {24, DmapCode("asst"), kDmapInt, Zero},
    {25, DmapCode("assp"), kDmapInt, [](const SongFields& s) { return SongValue{s.music.stoptime, {}}; }, "MusicDuration"},
    {26, DmapCode("astm"), kDmapInt, [](const SongFields& s) { return SongValue{s.music.stoptime, {}}; }, "MusicDuration"},
    {27, DmapCode("astc"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.trackcount, {}}; }, "MusicTrackCount"},
    {28, DmapCode("astn"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.tracknumber, {}}; }, "MusicTrackNumber"},
    {29, DmapCode("asur"), kDmapByte, Zero},
    {30, DmapCode("asyr"), kDmapShort, [](const SongFields& s) { return SongValue{s.music.year, {}}; }, "MusicYear"},
    {32, DmapCode("asul"), kDmapString, Zero},
};
// clang-format on

// The catalogue columns a listing of the fields in mask reads.
std::vector<std::string> SongItemColumns(uint64_t mask) {
  // The key columns go in whatever the mask is, since choosing a song's format needs them even
  // when no field was asked for.
  std::vector<std::string> columns(std::begin(kSongItemKeyColumns), std::end(kSongItemKeyColumns));
  for (const SongItemRow& row : kSongItemRows) {
    if (row.column == nullptr || (mask & DmapMetaBit(row.bit)) == 0) continue;
    // Two rows can share a column: bits 25 and 26 both read MusicDuration, and asking for both
    // adds it once.
    if (std::find(columns.begin(), columns.end(), row.column) == columns.end())
      columns.emplace_back(row.column);
  }
  return columns;
}

// Writes one "mlit" by walking kSongItemRows, so the elements follow the table's order and not the
// order in which the client named them.
void WriteSongItem(TagOutput& out, uint64_t mask, const XFile& file, bool mustTranscode,
                   std::string_view format) {
  // Used for a file without a music record, so that the getters need no null check. It is static
  // because fields keeps a reference to it.
  static const XMusic kNoMusic;
  const SongFields fields{file, file.music ? *file.music : kNoMusic, format};
  out.openTag("mlit");
  for (const SongItemRow& row : kSongItemRows) {
    if ((mask & DmapMetaBit(row.bit)) == 0) continue;
    // The element is dropped whole rather than written as 0, so the client sees no size at all for
    // a song that will be transcoded.
    if (row.leftOutWhenTranscoded && mustTranscode) continue;
    const SongValue value = row.value(fields);
    out.openTag(row.code);
    switch (row.type) {
      // The casts keep the low 8 or 16 bits: a bitrate of 320 fits a short unchanged, while 70000
      // would go out as 4464.
      case kDmapByte: out.writeByte(static_cast<uint8_t>(value.number)); break;
      case kDmapShort: out.writeShort(static_cast<uint16_t>(value.number)); break;
      case kDmapString: out.writeBytes(value.text.data(), value.text.size()); break;
      default: out.writeInt(value.number); break;
    }
    out.closeTag();
  }
  out.closeTag();
}

// Container item of a list.
void WriteContainer(TagOutput& out, const ListContents& list) {
  // "mimc" counts list.current and not the added entries, so a delta reply still states the list's
  // full size.
  out.openTag("mlit").intTag("miid", list.id).stringTag("minm", list.name).intTag("mpco", 0);
  out.intTag("mimc", static_cast<uint32_t>(list.current.size())).closeTag();
}

// An entry carries two ids: "miid" is the song and "mcti" its place in the list. sendContainer
// reports removed entries by itemId, the value sent here as "mcti".
void WriteContainerEntries(TagOutput& out, const std::vector<ListItemRef>& items) {
  for (const ListItemRef& item : items) {
    out.openTag("mlit").byteTag("mikd", 2).intTag("miid", item.remoteId).intTag("mcti", item.itemId).closeTag();
  }
}

// With no ids no "mudl" element is written at all; ids 4 and 9 give one "mudl" holding two "miid".
void WriteRemoved(TagOutput& out, const std::vector<uint32_t>& ids) {
  if (ids.empty()) return;
  out.openTag("mudl");
  for (uint32_t id : ids) out.intTag("miid", id);
  out.closeTag();
}

// Tells the client which protocol versions the server speaks and the name of the library. An
// unknown peer is answered with 503, yet kKivHttpSuccess is returned, because the error is itself
// a complete reply.
class HttpDaapServerInfoRequestHandler : public HttpDmapRequestHandler {
 public:
  using HttpDmapRequestHandler::HttpDmapRequestHandler;
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    KIV_INFO_LIMITED("DAAP REQUEST SERVER INFO");
    _server->TouchSession(request);
    const std::string* version = request.GetHeaders().Get("Client-DAAP-Version");
    // Major and minor version, DMAP in mpro and DAAP in apro. The header is compared as an exact
    // string: "1.0" gets 1.0 and 1.0, "2.0" gets 1.0 and 2.0, and a missing header or another
    // value such as "3.0" keeps 2.2 and 3.2.
    uint16_t mpro[2] = {2, 2};
    uint16_t apro[2] = {3, 2};
    if (version != nullptr && *version == "1.0") {
      mpro[0] = 1, mpro[1] = 0, apro[0] = 1, apro[1] = 0;
    } else if (version != nullptr && *version == "2.0") {
      mpro[0] = 1, mpro[1] = 0, apro[0] = 2, apro[1] = 0;
    }
    std::string key;
    CatalogueView* cache = _server->GetClientCache();
    if (cache == nullptr || !cache->GetPeerServerKeyById(_server->GetPeerServerId(), key)) {
      KIV_ERROR("DAAP server info: buddy %d is unknown to the catalogue", _server->GetPeerServerId());
      HttpDmapServer::SendDmapError(response, 503, "Service Unavailable");
      return kKivHttpSuccess;
    }
    TagOutput out;
    out.openTag("msrv").intTag("mstt", 200);
    // Two shorts make up the one four-byte version value, major first.
    out.openTag("mpro").writeShort(mpro[0]).writeShort(mpro[1]).closeTag();
    out.openTag("apro").writeShort(apro[0]).writeShort(apro[1]).closeTag();
    out.stringTag("minm", key).byteTag("mslr", 0).intTag("mstm", 1800);
    out.byteTag("msal", 1).byteTag("msup", 1).intTag("msdc", 1).closeTag();
    HttpServerBase::SetResponseHeaders(response, true);
    HttpDmapServer::SendDmapReply(response, out);
    return kKivHttpSuccess;
  }
};

// The reply depends on neither the request nor the peer, so the catalogue is not consulted and
// there is no error path.
class HttpDaapContentCodesRequestHandler : public HttpDmapRequestHandler {
 public:
  using HttpDmapRequestHandler::HttpDmapRequestHandler;
  int SetupResponse(const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) override {
    HttpServerBase::SetResponseHeaders(response, true);
    HttpDmapServer::SendDmapReply(response, DmapContentCodesReply());
    return kKivHttpSuccess;
  }
};

// Holds one of the server's listing slots for a scope.
class ListingSlot {
 public:
  // May block in AcquireListing until a slot is free or the wait runs out, so the caller must
  // check Held() before it starts reading.
  explicit ListingSlot(HttpDaapServer* server)
      : _server(server), _client(KivClientScope::Address()), _held(server->AcquireListing()) {}
  // A refused slot was not counted, so giving it back would take one away from another listing.
  ~ListingSlot() {
    if (_held) _server->ReleaseListing(_client);
  }
  bool Held() const { return _held; }

 private:
  HttpDaapServer* _server;
  const std::string _client;  // whatever thread ends the listing
  bool _held;
};

// The song items of a listing, with the fields the request asked for.
struct SongItemWriter {
  uint64_t mask = 0;
  // Not owned, and Write dereferences it without a check. It must be set and stay valid as long as
  // the writer is used, which for a streamed listing is until the body has been sent.
  const XMusicProfile* profile = nullptr;
  bool isThisPeer = false;

  // The songs of a batch; returned counts them.
  void Write(TagOutput& out, const std::vector<XFile>& batch, uint32_t& returned) const {
    for (const XFile& file : batch) {
      bool mustTranscode = false;
      // Also sets mustTranscode, which decides whether the size is written, so it has to run
      // before WriteSongItem.
      const XFileType type = CatalogueView::GetFileTypeForProfile(file, *profile, isThisPeer, mustTranscode);
      const char* format = GetFileExtensionForType(type);
      WriteSongItem(out, mask, file, mustTranscode, format != nullptr ? format : "");
      ++returned;
      // Further songs would be of no use once the output refuses more. The song just tried is
      // counted already.
      if (out.IsRefused()) break;
    }
  }
};

// A code and a 32-bit big-endian length: an element's head, its value to follow.
constexpr uint64_t kDmapTagHead = 8;
// Writes code and length, most significant byte first: a length of 300 becomes the bytes 00 00 01
// 2C. The length is cut to 32 bits here, so sendDatabaseStreamed compares the whole reply with
// TagOutput::kMaxBytes beforehand.
void AppendTagHead(std::string& out, uint32_t code, uint64_t length) {
  for (uint32_t value : {code, static_cast<uint32_t>(length)}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Everything a listing's songs are written from but the catalogue: the buddy, the
// revisions, the fields, the profile (whole) and whether the buddy is this peer.
std::string ListingInputs(int32_t peerId, int32_t from, int32_t to, const SongItemWriter& items) {
  // The words between the numbers keep neighbouring values apart. Peer 3, a whole listing up to
  // revision 7 and mask 4 give "DAAP songs of 3 from -1 to 7 meta 4 a buddy for " and then the
  // profile. Whatever else comes to affect the songs' bytes must be added here, or a kept measure
  // would be used for a different listing.
  std::string inputs = "DAAP songs of " + std::to_string(peerId) + " from " + std::to_string(from) + " to " +
                       std::to_string(to) + " meta " + std::to_string(items.mask) +
                       (items.isThisPeer ? " this peer" : " a buddy") + " for ";
  HttpListingMeasures::AppendProfile(inputs, *items.profile);
  return inputs;
}

// What a streamed song listing holds while it is sent.
struct StreamedListing {
  std::unique_ptr<XFileCursor> cursor;
  SongItemWriter items;
  std::string prefix;  // up to the first song
  std::string suffix;  // after the last
  // Kept between calls because the body is produced one batch at a time.
  std::vector<XFile> batch;
  // Counted during the sending pass, for the observer and the log. The client was already told the
  // measured count in the prefix.
  uint32_t returned = 0;
  bool started = false;
};

// What one "/databases" request works with, resolved once.
struct DaapRequest {
  // The references hold only while SetupResponse runs. Code that runs later, such as the body
  // producer of sendDatabaseStreamed, must copy what it needs.
  const KivHttpRequest& request;
  KivHttpResponse& response;
  CatalogueView& cache;
  int32_t peerId;
  Peer peer;
  const XMusicProfile* profile;
  bool isThisPeer;
  // In the client's shown revisions, unlike from and to, which are the copy's. After SetupResponse
  // it is only logged or tested: non-zero means a delta reply.
  int32_t delta;
  int32_t from;
  int32_t to;
};

// Serves "/databases" and the paths below it. Peer, revisions and profile are settled before the
// path is looked at, so the send methods can rely on them.
class HttpDaapDatabasesRequestHandler : public HttpDmapRequestHandler {
 public:
  explicit HttpDaapDatabasesRequestHandler(HttpDaapServer* server) : HttpDmapRequestHandler(server), _daap(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override {
    _server->TouchSession(request);
    CatalogueView* cache = _server->GetClientCache();
    const int32_t peerId = _server->GetPeerServerId();
    Peer peer;
    if (cache == nullptr || !cache->GetPeerServerNameById(peerId, peer)) {
      KIV_ERROR_LIMITED("HTTP PARSE DIR REQUEST: INVALID PEER ID");
      HttpDmapServer::SendDmapError(response, 503, "Service Unavailable");
      return kKivHttpSuccess;
    }
    // Revisions from and to clients are shown ones; the catalogue is read at the copy's.
    const HttpShownRevision shown = _server->CurrentRevision();
    const int32_t current = shown.current;
    // Absent means current: a client that omits it wants the whole library as it is now.
    int32_t requested = current;
    ReadDmapQueryNumber(request, "revision-number", requested);
    int32_t delta = 0;
    ReadDmapQueryNumber(request, "delta", delta);
    // A client may ask for an older revision than the current one, but not a newer: with current
    // 10, a request for 15 is served at 10 and one for 8 at 8.
    int32_t shownTo = std::min(requested, current);
    if (requested > current || shown.IsOfEarlierCatalogue(shownTo)) {
      KIV_INFO_LIMITED("DAAP request for revision %d, not of the buddy's catalogue now: served at %d", requested,
                       current);
      shownTo = current;
    }
    if (delta != 0 && shown.IsOfEarlierCatalogue(std::min(delta, shownTo))) {
      // No delta leads from a catalogue the buddy replaced: the client gets the new one whole.
      KIV_INFO_LIMITED("DAAP delta from revision %d of the buddy's earlier catalogue: the whole listing instead",
                       delta);
      delta = 0;
    }
    // Never below 1, even when the conversion gives 0 or less.
    const int32_t to = std::max(shown.ToCopy(shownTo), 1);
    // The inner min caps a delta beyond the target and the outer one keeps from <= to. With
    // shownTo 20, a delta of 12 starts at the copy's revision for 12, while a delta of 25 is
    // treated as 20 and spans nothing. 0 stands for a whole listing.
    const int32_t from = delta != 0 ? std::min(shown.ToCopy(std::min(delta, shownTo)), to) : 0;

    const std::string* agent = request.GetHeaders().Get("User-Agent");
    const Peer& local = cache->GetLocalPeer();
    DaapRequest r{request, response, *cache, peerId, peer,
                  cache->GetXMusicProfile(agent != nullptr ? agent->c_str() : nullptr),
                  peer.screenName == local.screenName && peer.location == local.location,
                  delta, from, to};

    const std::vector<std::string> parts = HttpSplitPath(request.GetUrl().GetPath());
    if (parts.empty() || parts[0] != "databases") return NotFound(r, "not under /databases");
    // Only the bare "/databases" request asks for a connection to the peer in advance; the
    // listings below it do not.
    if (parts.size() == 1) {
      PreCreate(r);
      return sendDatabaseList(r);
    }
    uint32_t database = 0;
    // 1 is the sole database id, the same one that sendDatabaseList announces as "miid".
    if (!ReadDmapId(parts[1], database) || database != 1) return NotFound(r, "unknown database");
    if (parts.size() < 3) return NotFound(r, "no listing named");
    if (parts[2] == "items") {
      if (parts.size() == 3) return sendDatabase(r);
      uint32_t songId = 0;
      // "/databases/1/items/42" has four parts and leads to song 42; a fifth part, or an id that
      // cannot be read, ends in the 404 below.
      if (parts.size() == 4 && ReadDmapId(parts[3], songId)) return sendSong(r, context, songId);
      return NotFound(r, "bad song path");
    }
    if (parts[2] == "containers") {
      if (parts.size() == 3) return sendContainers(r);
      uint32_t listId = 0;
      // A list's entries need the closing "items": "/databases/1/containers/5/items" is served,
      // "/databases/1/containers/5" is not.
      if (parts.size() == 5 && parts[4] == "items" && ReadDmapId(parts[3], listId)) return sendContainer(r, listId);
      return NotFound(r, "bad container path");
    }
    return NotFound(r, "unknown listing");
  }

 private:
  // The path comes from the client, so it is escaped and bounded before it is logged. Success is
  // returned because the 404 is the reply.
  static int NotFound(DaapRequest& r, const char* why) {
    KIV_INFO_LIMITED("DAAP request <%s>: %s", KivEscapedForLog(r.request.GetUrl().GetPath(), 256).c_str(), why);
    HttpDmapServer::SendDmapError(r.response, 404, "Not Found");
    return kKivHttpSuccess;
  }

  void PreCreate(DaapRequest& r) { _daap->PreCreateClientConnection(r.peer); }

  int Send(DaapRequest& r, TagOutput& out) {
    HttpServerBase::SetResponseHeaders(r.response, true);
    HttpDmapServer::SendDmapReply(r.response, out);
    return kKivHttpSuccess;
  }

  // Every listing slot or catalogue cursor taken: the player comes back shortly.
  int Busy(DaapRequest& r) {
    HttpDmapServer::SendDmapError(r.response, 503, "Service Unavailable");
    r.response.GetHeaders().Set("Retry-After", "2");
    return kKivHttpSuccess;
  }

  // Sends counts and the library's key but no songs, and takes no listing slot.
  int sendDatabaseList(DaapRequest& r) {
    const uint32_t t0 = kiv_get_time_ms();
    KIV_INFO_LIMITED("START DAAP sendDatabaseList (avdb): delta %d - fromRevision %d - toRevision %d", r.delta, r.from,
                     r.to);
    std::string key;
    r.peer.GetKey(key);
    const int32_t lists = r.cache.GetListCount(r.peerId, r.to, kPlaylistCollection);
    // The lower bound -1 is what sendDatabase uses for a whole listing, so the count covers the
    // full library even when the client asked for a delta.
    const int32_t songs = r.cache.GetXFilesCountNoFilter(CatalogueMedia::kMusic, r.peerId, -1, r.to, *r.profile);
    TagOutput out;
    out.openTag("avdb").intTag("mstt", 200).byteTag("muty", r.delta != 0 ? 1 : 0).intTag("mtco", 1).intTag("mrco", 1);
    out.openTag("mlcl").openTag("mlit").intTag("miid", 1).stringTag("minm", key);
    // A negative song count is shown as 0, since the cast would otherwise turn it into a huge
    // number.
    out.intTag("mimc", static_cast<uint32_t>(std::max(songs, 0))).intTag("mctc", static_cast<uint32_t>(lists));
    out.closeTag().closeTag().closeTag();
    KIV_INFO_LIMITED("END DAAP sendDatabaseList (avdb): delta %d - fromRevision %d - toRevision %d - in %d ms", r.delta,
                     r.from, r.to, static_cast<int>(kiv_get_time_ms() - t0));
    return Send(r, out);
  }

  // Takes a slot, opens a cursor on the songs, then either builds the reply in memory or hands
  // slot and cursor to sendDatabaseStreamed. Until the reply is set up nothing has gone out, so a
  // failure can still be answered with a proper status.
  int sendDatabase(DaapRequest& r) {
    const uint32_t t0 = kiv_get_time_ms();
    KIV_INFO_LIMITED("DAAP start sendDatabase (adbs): delta %d - fromRevision %d - toRevision %d", r.delta, r.from,
                     r.to);
    // On the heap so that it can be moved to sendDatabaseStreamed, which gives it back before the
    // body is sent. On the other paths it is released when this method returns.
    auto slot = std::make_unique<ListingSlot>(_daap);
    if (!slot->Held()) return Busy(r);
    uint64_t mask = 0;
    const KivUrlQuery query(r.request.GetUrl().GetQuery());
    // Without a "meta" field the mask stays 0, and each song is then an "mlit" with nothing in it.
    if (const std::string* meta = query.GetField("meta")) mask = ParseDmapMetaQuery(0, *meta);
    const SongItemWriter items{mask, r.profile, r.isThisPeer};
    // The whole listing's count and a delta's removed songs come from the items' own read
    // transaction, so that the reply agrees with itself whatever is written meanwhile.
    XFileListingSides sides;
    std::unique_ptr<XFileCursor> cursor =
        r.cache.OpenXFiles(CatalogueMedia::kMusic, r.peerId, r.delta != 0 ? r.from : -1, r.to, {},
                           *r.profile, {}, kDaapListingBatchSongs, &sides);
    if (cursor->Failed()) return Busy(r);
    // Only the columns of the asked fields are read; a refused list reads every column.
    cursor->ReadOnlyColumns(SongItemColumns(mask));
    // A negative count means it could not be read, as opposed to 0 for an empty library.
    if (sides.wholeCount < 0) {
      KIV_ERROR("DAAP songs of buddy %d: the listing's count could not be read", r.peerId);
      HttpDmapServer::SendDmapError(r.response, 500, "Internal Server Error");
      return kKivHttpSuccess;
    }
    const int32_t total = sides.wholeCount;
    std::unique_ptr<std::vector<uint32_t>> removed;
    // A non-null pointer marks a delta reply; with nothing removed the vector is empty and
    // WriteRemoved writes nothing.
    if (r.delta != 0) removed = std::make_unique<std::vector<uint32_t>>(std::move(sides.removed));
    // Judged by the number of songs this cursor will give, not by the library's total.
    if (cursor->GetCount() >= _daap->GetStreamedListingMinSongs()) {
      // The removed ids stay owned here. That is enough, because they are written into the suffix
      // before the call returns.
      return sendDatabaseStreamed(r, std::move(slot), std::move(cursor), items, total, removed.get(), t0);
    }

    TagOutput out;
    out.openTag("adbs").intTag("mstt", 200).byteTag("muty", r.delta != 0 ? 1 : 0);
    out.intTag("mtco", static_cast<uint32_t>(total)).openTag("mrco");
    // Each batch of songs is written as it is read (no list of every song held), the
    // catalogue locked only while a batch is read; "mrco" then says how many were.
    const size_t returnedAt = out.GetSize();
    // Zero reserves the four bytes at returnedAt; patchInt fills in the count once the songs have
    // been read.
    out.writeInt(0).closeTag();
    out.openTag("mlcl");
    uint32_t returned = 0;
    std::vector<XFile> batch;
    while (!out.IsRefused() && cursor->Next(batch)) {
      items.Write(out, batch, returned);
      if (const auto& observer = _daap->GetListingBatchObserver()) observer(returned);
    }
    // Next returns false at the end and on failure alike, so the two must be told apart after the
    // loop.
    if (cursor->Failed()) {
      // A cut listing must not read as the whole library.
      KIV_ERROR("DAAP songs of buddy %d: the catalogue read failed after %u songs", r.peerId, returned);
      HttpDmapServer::SendDmapError(r.response, 500, "Internal Server Error");
      return kKivHttpSuccess;
    }
    out.closeTag();
    out.patchInt(returnedAt, returned);
    if (removed) WriteRemoved(out, *removed);
    out.closeTag();
    KIV_INFO_LIMITED("DAAP end sendDatabase (adbs): delta %d - fromRevision %d - toRevision %d - in %d ms", r.delta,
                     r.from, r.to, static_cast<int>(kiv_get_time_ms() - t0));
    return Send(r, out);
  }

  // A long listing goes out while it is read, never held whole: "adbs" and "mlcl" announce
  // their lengths and "mrco" its count before the songs, so a first pass over the cursor
  // measures them and a second cursor at the same revision, read as the body is sent,
  // writes the same songs. A second pass that comes out otherwise cuts the reply.
  // The measure is kept: the same listing asked again in the same catalogue generation is
  // read once, by the cursor that sends it.
  int sendDatabaseStreamed(DaapRequest& r, std::unique_ptr<ListingSlot> slot, std::unique_ptr<XFileCursor> cursor,
                           const SongItemWriter& items, int32_t total, const std::vector<uint32_t>* removed,
                           uint32_t t0) {
    // Has to match the lower bound the cursor was opened with in sendDatabase, as it becomes part
    // of the measure's key.
    const int32_t listedFrom = r.delta != 0 ? r.from : -1;
    HttpListingMeasures& measures = _daap->GetListingMeasures();
    const std::string inputs = ListingInputs(r.peerId, listedFrom, r.to, items);
    const std::optional<uint64_t> generation = cursor->GetKeptGeneration();
    HttpListingMeasure measure;
    const bool kept = measures.Find(inputs, generation, measure);
    if (!kept) {
      // Measured and sent in one read transaction: the same songs both times.
      cursor->HoldAfterLastBatch();
      std::vector<XFile> batch;
      while (cursor->Next(batch)) {
        // Just the size of each part is kept, so measuring holds one batch at a time. It goes
        // through the same Write as the sending pass, which is what makes the byte counts agree.
        TagOutput part;
        items.Write(part, batch, measure.items);
        measure.bytes += part.GetSize();
      }
      if (cursor->Failed()) {
        KIV_ERROR("DAAP songs of buddy %d: the catalogue read failed after %u songs", r.peerId, measure.items);
        HttpDmapServer::SendDmapError(r.response, 500, "Internal Server Error");
        return kKivHttpSuccess;
      }
      // Kept before the rewind, because the measure is complete and usable by a later request even
      // if this cursor cannot be read again.
      measures.Keep(inputs, generation, measure);
      // Needed only after measuring: with a kept measure the cursor has not been read yet and
      // already stands at the first song.
      if (!cursor->Rewind()) {
        KIV_ERROR("DAAP songs of buddy %d: the listing cannot be read again to be sent", r.peerId);
        HttpDmapServer::SendDmapError(r.response, 500, "Internal Server Error");
        return kKivHttpSuccess;
      }
    }
    // What is left to do reads no more than the cursor holds: other listings may be measured.
    slot.reset();
    const uint64_t itemBytes = measure.bytes;
    const uint32_t returned = measure.items;
    TagOutput head;
    head.intTag("mstt", 200).byteTag("muty", r.delta != 0 ? 1 : 0).intTag("mtco", static_cast<uint32_t>(total));
    head.intTag("mrco", returned);
    TagOutput tail;
    if (removed) WriteRemoved(tail, *removed);
    auto listing = std::make_shared<StreamedListing>();
    listing->suffix = tail.TakeBytes();
    const std::string fields = head.TakeBytes();
    // The content of "adbs": the four fields, the head of "mlcl", the songs and the removed ids.
    // The fields take 12 + 9 + 12 + 12 = 45 bytes, so 1000 bytes of songs and no removals give 45
    // + 8 + 1000 = 1053, and 1061 with the head of "adbs".
    const uint64_t inner = fields.size() + kDmapTagHead + itemBytes + listing->suffix.size();
    if (kDmapTagHead + inner > TagOutput::kMaxBytes) {
      KIV_ERROR("DAAP songs of buddy %d: %llu bytes, more than a DMAP document holds", r.peerId,
                static_cast<unsigned long long>(kDmapTagHead + inner));
      HttpDmapServer::SendDmapError(r.response, 500, "Internal Server Error");
      return kKivHttpSuccess;
    }
    // The prefix is the head of "adbs", the fields and the head of "mlcl", in that order. Nothing
    // closes the two elements later, as their lengths alone say where they end.
    AppendTagHead(listing->prefix, DmapCode("adbs"), inner);
    listing->prefix += fields;
    AppendTagHead(listing->prefix, DmapCode("mlcl"), itemBytes);
    listing->cursor = std::move(cursor);
    listing->items = items;
    const HttpDaapServer* daap = _daap;
    const int32_t peerId = r.peerId;
    // Called repeatedly while the body is sent: first it gives the prefix, then one batch per
    // call, and last the suffix. The shared listing keeps the cursor and the position between
    // calls, and r is not captured because it ends with SetupResponse.
    auto produce = [listing, daap, peerId, t0](std::string& out) {
      StreamedListing& l = *listing;
      if (!l.started) {
        l.started = true;
        out = std::move(l.prefix);
        return KivHttpPulledBody::Step::kMore;
      }
      if (l.cursor->Next(l.batch)) {
        TagOutput part;
        l.items.Write(part, l.batch, l.returned);
        out = part.TakeBytes();
        if (const auto& observer = daap->GetListingBatchObserver()) observer(l.returned);
        return KivHttpPulledBody::Step::kMore;
      }
      // The status and length are already announced by now, so the failure can only cut the body
      // short; no error reply is possible any more.
      if (l.cursor->Failed()) {
        KIV_ERROR("DAAP songs of buddy %d: the catalogue read failed after %u songs", peerId, l.returned);
        return KivHttpPulledBody::Step::kFailed;
      }
      // A whole listing has an empty suffix here, and the step still ends the body.
      out = std::move(l.suffix);
      KIV_INFO_LIMITED("DAAP end sendDatabase (adbs): %u songs sent in %d ms", l.returned,
                       static_cast<int>(kiv_get_time_ms() - t0));
      return KivHttpPulledBody::Step::kEnd;
    };
    const uint64_t length = kDmapTagHead + inner;
    // Its read transaction ends when a player reading slower than the store's minimum rate
    // would still be at it: the reply is cut there.
    listing->cursor->SetReplyBytes(length);
    auto body = std::make_shared<KivHttpPulledBody>(produce, length, "DAAP song listing");
    HttpDaapServer* server = _daap;
    // A body that did not come to the announced length shows that the measure does not fit, so it
    // is forgotten and the next such request measures again. server is a plain pointer and must
    // outlive the body.
    body->SetWrongLengthCallback([server, inputs, generation] {
      server->GetListingMeasures().Forget(inputs, generation);
    });
    HttpServerBase::SetResponseHeaders(r.response, true);
    HttpDmapServer::SendDmapStream(r.response, std::move(body), length);
    return kKivHttpSuccess;
  }

  // Lists the library first and then the playlists. The slot is held until the reply is built.
  // Lists that cannot be read are left out, so the counts are taken after the collecting.
  int sendContainers(DaapRequest& r) {
    KIV_INFO_LIMITED(">> sendContainers (aply): delta %d - fromRevision %d - toRevision %d", r.delta, r.from, r.to);
    ListingSlot slot(_daap);
    if (!slot.Held()) return Busy(r);
    std::vector<std::unique_ptr<ListContents>> lists;
    if (auto library =
            r.cache.GetListById(CatalogueMedia::kMusic, r.peerId, r.from, r.to, kAllListId, *r.profile, nullptr)) {
      lists.push_back(std::move(library));
    } else {
      KIV_ERROR("DAAP containers: the library list of buddy %d cannot be read", r.peerId);
    }
    if (auto ids = r.cache.GetListIds(r.peerId, r.to, kPlaylistCollection)) {
      for (uint32_t id : *ids) {
        if (id == kAllListId) continue;
        auto list = r.cache.GetListById(CatalogueMedia::kMusic, r.peerId, r.from, r.to, id, *r.profile, nullptr);
        // Gone since the id list was read: left out, and not counted.
        if (list == nullptr) {
          KIV_INFO("DAAP containers: list %u went away while listing", id);
          continue;
        }
        lists.push_back(std::move(list));
      }
    }
    // "mtco" and "mrco" are equal because a delta also sends every list that was collected; what a
    // delta adds is the removed ids.
    const auto n = static_cast<uint32_t>(lists.size());
    TagOutput out;
    out.openTag("aply").intTag("mstt", 200).byteTag("muty", r.delta != 0 ? 1 : 0).intTag("mtco", n).intTag("mrco", n);
    out.openTag("mlcl");
    for (const auto& list : lists) WriteContainer(out, *list);
    out.closeTag();
    if (auto removed = r.cache.GetRemovedListIds(r.peerId, r.from, r.to, kPlaylistCollection)) {
      WriteRemoved(out, *removed);
    }
    out.closeTag();
    KIV_INFO_LIMITED("%lu containers", static_cast<unsigned long>(n));
    return Send(r, out);
  }

  int sendContainer(DaapRequest& r, uint32_t listId) {
    ListingSlot slot(_daap);
    if (!slot.Held()) return Busy(r);
    auto list = r.cache.GetListById(CatalogueMedia::kMusic, r.peerId, r.from, r.to, listId, *r.profile, nullptr);
    if (list == nullptr) {
      KIV_ERROR_LIMITED("Failed to find container with Id=%u", listId);
      return NotFound(r, "unknown container");
    }
    KIV_INFO_LIMITED(">> sendContainer (apso): delta %d containerId=%u containerName=%s", r.delta, listId,
                     KivEscapedForLog(list->name, 256).c_str());
    // A delta sends just the added entries while "mtco" keeps the full size: a list of 40 entries,
    // 3 of them new, gives "mtco" 40 and "mrco" 3.
    const std::vector<ListItemRef>& listed = r.delta != 0 ? list->added : list->current;
    TagOutput out;
    out.openTag("apso").intTag("mstt", 200).byteTag("muty", r.delta != 0 ? 1 : 0);
    out.intTag("mtco", static_cast<uint32_t>(list->current.size())).intTag("mrco", static_cast<uint32_t>(listed.size()));
    out.openTag("mlcl");
    WriteContainerEntries(out, listed);
    out.closeTag();
    if (r.delta != 0) {
      std::vector<uint32_t> removed;
      for (const ListItemRef& item : list->removed) removed.push_back(item.itemId);
      WriteRemoved(out, removed);
    }
    out.closeTag();
    return Send(r, out);
  }

  // Sends one song through a ring: SendRemoteMedia gets the write side and the reply body reads
  // the other. An unknown song is ruled out before the peer's state is checked, so it gets 404
  // even while the peer is offline.
  int sendSong(DaapRequest& r, const KivHttpRequestContext& context, uint32_t songId) {
    std::unique_ptr<XFile> file = r.cache.GetMusicXFileById(r.peerId, songId, 0);
    if (file == nullptr) return NotFound(r, "no such song");
    if (!r.cache.IsPeerServerOnline(r.peerId)) {
      // The buddy may be back within seconds: say so at once instead of holding the thread.
      KIV_INFO_LIMITED("DAAP song %u: buddy %d is offline", songId, r.peerId);
      HttpDmapServer::SendDmapError(r.response, 503, "Service Unavailable");
      r.response.GetHeaders().Set("Retry-After", "5");
      return kKivHttpSuccess;
    }
    std::shared_ptr<KivInputStream> readSide;
    std::shared_ptr<KivOutputStream> writeSide;
    HttpServerBase::CreateMediaRing(readSide, writeSide);
    const int result = _daap->SendRemoteMedia(r.request, r.response, context, writeSide, r.peerId, r.peer, *file);
    if (result != 0) {
      KIV_INFO_LIMITED("DAAP song %u: the send was not set up (%d)", songId, result);
      HttpDmapServer::SendDmapError(r.response, 503, "Service Unavailable");
      return kKivHttpSuccess;
    }
    // Attached only once the send is set up, since the error replies above carry their own body.
    HttpServerBase::AttachReplyBody(r.response, readSide);
    return kKivHttpSuccess;
  }

  // The same server the base class was given, kept as HttpDaapServer for the slots, the measures
  // and the batch observer.
  HttpDaapServer* _daap;
};

}  // namespace

HttpDaapServer::HttpDaapServer(CatalogueView* clientCache, int port, const Peer& peer, int32_t peerServerId)
    : HttpDmapServer(clientCache, port, peer, peerServerId, 1) {
  // A missing peer id is logged but does not stop the construction.
  if (peerServerId == 0) KIV_ERROR("HttpDaapServer on port %d made without a buddy id", port);
  KIV_INFO("Creating HttpDaapServer on port %d", port);
  AddRequestHandler(std::make_unique<HttpDaapServerInfoRequestHandler>(this), "/server-info", false);
  AddRequestHandler(std::make_unique<HttpDaapContentCodesRequestHandler>(this), "/content-codes", false);
  // The one handler registered with true, and the one that takes longer paths apart itself.
  AddRequestHandler(std::make_unique<HttpDaapDatabasesRequestHandler>(this), "/databases", true);
}

// Setting the flag and waking the waiters under the mutex ends their wait at once with a refusal.
// The mutex is let go before the base class shuts down, because listings still finishing need it
// in ReleaseListing.
void HttpDaapServer::Shutdown() {
  {
    KivMutexLock lock(_listingMutex);
    _stopping = true;
    _listingFreed.Broadcast();
  }
  HttpDmapServer::Shutdown();
}

// Waits for a free slot until the deadline and returns false on timeout or shutdown. Each true
// must be matched by one ReleaseListing with the same client address, which ListingSlot sees to.
bool HttpDaapServer::AcquireListing() {
  const std::string& client = KivClientScope::Address();
  KivMutexLock lock(_listingMutex);
  // Fixed once, so that being woken without getting a slot does not prolong the wait.
  const int64_t deadline = kiv_get_time_ms64() + kDaapListingWaitMs;
  while (!_stopping && listingsFull(client)) {
    // The slots are checked again after a timeout, as one may have come free at that very moment;
    // the loop then ends and the slot is taken.
    if (_listingFreed.TimedWaitUntil(_listingMutex, deadline) == ETIMEDOUT && listingsFull(client)) {
      KIV_WARNING_LIMITED("DAAP: %d listings being read (%s holds its share or more); a request waited %u ms and is refused",
                          _listingsInUse, KivEscapedForLog(client, 64).c_str(), kDaapListingWaitMs);
      return false;
    }
  }
  // The loop also ends when shutdown begins, possibly with slots free, and no new listing may
  // start then.
  if (_stopping) return false;
  ++_listingsInUse;
  // A request without a known address counts toward the total but has no share of its own.
  if (!client.empty()) ++_listingsByClient[client];
  return true;
}

// Must be called with _listingMutex held. The total limit is tested first, then the client's own
// share, which an empty address does not have.
bool HttpDaapServer::listingsFull(const std::string& client) {
  if (_listingsInUse >= kDaapMaxListings) return true;
  if (client.empty()) return false;
  // find, and not operator[], so that merely asking leaves no entry behind for the client.
  const auto held = _listingsByClient.find(client);
  return held != _listingsByClient.end() && held->second >= kDaapMaxListingsPerClient;
}

// The address is passed in because the releasing thread may not be the one that acquired the slot.
void HttpDaapServer::ReleaseListing(const std::string& client) {
  KivMutexLock lock(_listingMutex);
  --_listingsInUse;
  // A client going from 2 to 1 keeps its entry and one going from 1 to 0 loses it, so the map
  // holds just the clients with a listing open. An empty address has no entry and is passed over.
  if (const auto held = _listingsByClient.find(client); held != _listingsByClient.end() && --held->second <= 0) {
    _listingsByClient.erase(held);
  }
  // Waiters of several clients may wait for different slots.
  _listingFreed.Broadcast();
}

// A snapshot: the number may have changed by the time the caller uses it.
int HttpDaapServer::GetListingsInUse() {
  KivMutexLock lock(_listingMutex);
  return _listingsInUse;
}
