// The base of a buddy's content-directory objects: each stands for one object id (or the
// ids under one prefix) and one class text; the device hands it the Browse and Search
// actions it claims. Objects are shared by every connection thread of the device, so they
// keep only what their constructor set: a request's arguments live in the
// UPnPBrowseArguments the dispatch reads once and passes to every operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "UPnPKit/KivDidlWriter.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XPageRequest.h"

class CatalogueView;
class HttpUPnPServer;
class XFile;
class XMusicProfile;
struct UPnPMusicRequest;
struct UPnPMusicUrls;
namespace upnpmusic {
struct SongPage;
}

// The most objects one Browse or Search reply holds, whatever RequestedCount asks (0 too).
// libxml2, under GUPnP among others, refuses a text node above 10 MB, and the Result is
// one: a song item is about 800 bytes once escaped for the envelope, so 5,000 songs are
// about 4 MB, and still under 10 MB with names and URLs 2.5 times as long.
constexpr int32_t kUPnPMaxReturned = 5000;
// And the most bytes its Result takes, as the reply carries it (escaped, frame included):
// long texts make even fewer objects more than such a parser reads. The page ends before
// the object that would go past it (the first always goes); the control point pages on.
constexpr uint64_t kUPnPMaxResultBytes = 8'000'000;

// One Browse or Search request's arguments.
struct UPnPBrowseArguments {
  std::string filterText;
  // Writes the Result escaped for the reply, bounded by kUPnPMaxResultBytes: the request's
  // one budget, shared by every writer of its Result.
  KivDidlFilter filter{std::string_view()};
  int32_t startingIndex = 0;
  int32_t requestedCount = 0;  // 1 to kUPnPMaxReturned, or negative
  // Only when StartingIndex or RequestedCount is positive.
  std::optional<XPageRequest> page;
  // None: the container's own order.
  CatalogueOrder sortOrder;
  // Whether the buddy is this installation, once this request looked the buddy up (a
  // query of the store): the rest of the request reuses the answer.
  mutable std::optional<bool> isThisPeer;

  const XPageRequest* Page() const { return page ? &*page : nullptr; }
  const CatalogueOrder& SortOrder() const { return sortOrder; }
};

// One term of search criteria: "property op value", both sides trimmed.
enum class UPnPCriteriaOp { kEquals, kContains, kExists, kDerivedFrom, kOther };
struct UPnPCriteriaTerm {
  UPnPCriteriaOp op = UPnPCriteriaOp::kEquals;
  std::string property;
  std::string value;
};
// Past this many terms the criteria read as malformed there.
constexpr size_t kUPnPMaxCriteriaTerms = 64;

// Reads criteria into terms. Quoted strings (with \" and \\) are opaque; "and", the
// operators and "=" count only as whole tokens outside quotes, letter case counting. False
// at the first malformed term (no operator, or the operator twice); the terms before it
// stay. Linear in the text.
bool ScanUPnPCriteria(std::string_view criteria, std::vector<UPnPCriteriaTerm>& terms);

class HttpUPnPExtension {
 public:
  // What every object is made with; the update id is the device's, read on every answer.
  struct Setup {
    HttpUPnPServer* server = nullptr;
    CatalogueView* clientCache = nullptr;
    int32_t peerServerId = 0;
    std::string objectId;
    std::string upnpClass;
    const std::atomic<int32_t>* updateId = nullptr;  // shown to control points
    const std::atomic<int32_t>* revision = nullptr;  // the copy's, that objects are read at
  };

  explicit HttpUPnPExtension(const Setup& setup);
  virtual ~HttpUPnPExtension() = default;
  HttpUPnPExtension(const HttpUPnPExtension&) = delete;
  HttpUPnPExtension& operator=(const HttpUPnPExtension&) = delete;

  // Partial: the class text contains ours; otherwise the two are equal (case counts).
  virtual bool MatchesClass(const std::string& classText, bool partial) const;
  // Each answers the action (document, then SetBrowseResult) and returns 0, or fails. The
  // base ones log an assertion line and fail with -1.
  virtual int Browse(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args);
  virtual int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                             const UPnPBrowseArguments& args);
  virtual int Search(KivUpnpAction& action, const std::string& containerId,
                     const std::string& criteria, const UPnPBrowseArguments& args);
  // Appends objects without the document frame; sets the two numbers.
  virtual int SearchItems(std::string& didl, KivUpnpAction& action,
                          const std::string& containerId, const std::string& criteria,
                          const UPnPBrowseArguments& args, uint32_t& numberReturned,
                          uint32_t& totalMatches);

  // Our object id is the start of the requested one (case counts).
  bool MatchesIdPrefix(const std::string& requestedId) const;
  bool ClassContains(const std::string& text) const;
  const std::string& GetObjectId() const { return _objectId; }
  const std::string& GetUpnpClass() const { return _upnpClass; }
  int32_t GetUpdateId() const;
  int32_t GetRevision() const;

  // Filter, StartingIndex, RequestedCount (decimal, 32 bits) and SortCriteria: 0, or -1
  // (logged) for an argument missing or a number that does not read. The filter writes
  // DIDL-Lite already escaped for the reply (all of a Result is written so, frame too).
  static int ReadBrowseArguments(const KivUpnpAction& action, UPnPBrowseArguments& args);
  // An id that names nothing: the fault 701 "No such object" set (an empty result would
  // read as an existing empty container, and some parsers refuse an empty document); -1.
  static int NoSuchObject(KivUpnpAction& action, const std::string& objectId);
  // Result (written escaped for the reply, as above), NumberReturned, TotalMatches and
  // UpdateId; the first failure is returned.
  int SetBrowseResult(KivUpnpAction& action, std::string didl, uint32_t numberReturned, uint32_t totalMatches) const;
  // The same with a Result listed while the reply is sent: items alone (escaped as above),
  // the document's frame is put around them.
  int SetStreamedBrowseResult(KivUpnpAction& action, KivUpnpValueSource items, uint32_t numberReturned,
                              uint32_t totalMatches, std::shared_ptr<KivUpnpValueMeasure> measure = nullptr) const;
  // NumberReturned, TotalMatches and UpdateId.
  int SetBrowseNumbers(KivUpnpAction& action, uint32_t numberReturned, uint32_t totalMatches) const;
  // Appends the items of a streamed listing (read whole, for a reply that joins several).
  static void TakeListing(const KivUpnpValueSource& items, std::string& didl);
  // The usual Search: the document around this object's own SearchItems, then the
  // results with its two numbers (whatever SearchItems returned).
  int SearchOwnItems(KivUpnpAction& action, const std::string& containerId,
                     const std::string& criteria, const UPnPBrowseArguments& args);
  // The frame of a Result, escaped for the reply.
  static void OpenDocument(std::string& didl) { didl = KivDidlWriter::Header(kResultForm); }
  static void CloseDocument(std::string& didl) { didl += KivDidlWriter::Footer(kResultForm); }

  // How a Result's DIDL-Lite is written: escaped for the reply.
  static const KivDidlFilter kResultForm;

  // "+dc:title,-upnp:album" → by the song's name ascending, then its album descending:
  // items trimmed, unknown properties dropped, a repeated property kept at its first use.
  static CatalogueOrder ParseSortCriteria(std::string_view sortCriteria);
  // The catalogue's field filters for the criteria: 0, or -1 at a malformed term (the
  // filters before it stay).
  static int BuildSearchFilter(std::string_view criteria, FieldFilters& filters, bool& refIdFlag);
  // Empties text, then appends each segment, after "/" once text is not empty.
  static void JoinPathSegments(const std::vector<std::string>& segments, std::string& text);

  // Makes sure the buddy's client connection exists before songs are listed; keeps in
  // args whether the buddy it looked up is this installation.
  void PreCreateClientConnection(const UPnPBrowseArguments& args) const;
  // The music profile of the request's User-Agent (the default without one).
  const XMusicProfile& GetMusicProfile(const KivUpnpAction& action) const;
  // The songs as music items (UPnPMusicItems.h; defined with the song objects): the
  // profile, the buddy and the URL host resolved once per call. 0, kKivInterfaceListFailed
  // (nothing written), or the writer's failure (what came before stays, counted).
  int AddMusicItems(const KivUpnpAction& action, std::span<const XFile> files, std::string_view parentId,
                    std::string_view idBase, std::string& didl, const UPnPBrowseArguments& args, uint32_t& count,
                    bool appendFileId, bool withRefId) const;
  // A streamed page of CountAndList as items listed while the reply is sent (at the page's
  // revision); result 0, kKivInterfaceListFailed or -1 (a failed read; no source). measure:
  // what keeps the page's measure in the server (null without a server or for a random
  // order). The page is measured first: songsListed are the songs that fit in what is left
  // of the Result's bound (args' budget, which they then take up).
  KivUpnpValueSource StreamMusicItems(const KivUpnpAction& action, const upnpmusic::SongPage& page,
                                      std::string_view parentId, std::string_view idBase,
                                      const UPnPBrowseArguments& args, bool appendFileId, bool withRefId, int& result,
                                      std::shared_ptr<KivUpnpValueMeasure>& measure, uint32_t& songsListed) const;
  // A Search answered with songs alone (filters, in the request's order) under "4": the
  // whole reply, a long page streamed; a failure answers no songs.
  int AnswerSongSearch(KivUpnpAction& action, const FieldFilters& filters, const UPnPBrowseArguments& args,
                       std::string_view idBase, bool withRefId) const;
  // The same songs appended to a document joined with others.
  int AddSongSearchItems(std::string& didl, KivUpnpAction& action, const FieldFilters& filters,
                         const UPnPBrowseArguments& args, std::string_view idBase, bool withRefId,
                         uint32_t& numberReturned, uint32_t& totalMatches) const;
  // What AddMusicItems resolves once: 0 or kKivInterfaceListFailed.
  int ResolveMusicItems(const KivUpnpAction& action, const UPnPBrowseArguments& args, UPnPMusicRequest& request,
                        UPnPMusicUrls& urls) const;

 protected:
  HttpUPnPServer* const _server;
  CatalogueView* const _clientCache;
  const int32_t _peerServerId;
  const std::string _objectId;
  const std::string _upnpClass;
  const std::atomic<int32_t>& _updateId;
  const std::atomic<int32_t>& _revision;
};
