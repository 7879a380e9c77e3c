// The songs-of containers ("Genre/<name>" ...), the song objects, and the songs of any
// object as music items.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "Core/Client/XFileCursor.h"
#include "HttpKit/KivHttpHeaders.h"
#include "HttpKit/KivUrl.h"
#include "HttpServer/HttpListingMeasures.h"
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

int HttpUPnPExtension::ResolveMusicItems(const KivUpnpAction& action, const UPnPBrowseArguments& args,
                                         UPnPMusicRequest& request, UPnPMusicUrls& urls) const {
  // Once per call, whatever the number of songs: the profile, the buddy (unless the request
  // looked it up already) and the host.
  if (const int rc = request.Resolve(*_clientCache, _peerServerId, action.GetRequest(), action.GetContext(),
                                     _server != nullptr ? &_server->GetInterfaceAddresses() : nullptr, args.isThisPeer);
      rc != 0) {
    return rc;
  }
  args.isThisPeer = request.isThisPeer;
  urls.peerServerId = _peerServerId;
  if (_server != nullptr) {
    KivUrl base;
    if (base.Parse(_server->GetAlbumArtUrl()) == 0) urls.port = base.GetPort();
    urls.emulateMediaConnect = _server->IsEmulatingMediaConnect();
  }
  return 0;
}

int HttpUPnPExtension::AddMusicItems(const KivUpnpAction& action, std::span<const XFile> files,
                                     std::string_view parentId, std::string_view idBase, std::string& didl,
                                     const UPnPBrowseArguments& args, uint32_t& count, bool appendFileId,
                                     bool withRefId) const {
  UPnPMusicRequest request;
  UPnPMusicUrls urls;
  if (const int rc = ResolveMusicItems(action, args, request, urls); rc != 0) return rc;
  UPnPMusicItemWriter writer(urls, request, args.filter);
  return writer.Add(files, parentId, idBase, appendFileId, withRefId, didl, count);
}

namespace {

constexpr size_t kStreamedBatchSongs = 256;

// A page's measure in the server's kept ones: the generation is that of the pass the
// source opened last (each pass reports its cursor's), kept with what Find or Keep used.
class StreamedSongsMeasure : public KivUpnpValueMeasure {
 public:
  StreamedSongsMeasure(std::shared_ptr<HttpListingMeasures> measures, std::string inputs)
      : _measures(std::move(measures)), _inputs(std::move(inputs)) {}

  void Opened(std::optional<uint64_t> generation) {
    KivMutexLock lock(_mutex);
    _opened = generation;
  }
  // The page's bytes and the songs that fit in them.
  bool FindPage(HttpListingMeasure& measure) {
    KivMutexLock lock(_mutex);
    if (!_measures->Find(_inputs, _opened, measure)) return false;
    _used = _opened;
    _items = measure.items;
    _known = {_opened, measure.bytes};
    return true;
  }
  // The reply's look-up: what this request found or kept in the same generation, without
  // asking the kept measures again.
  bool Find(uint64_t& escapedBytes) override {
    {
      KivMutexLock lock(_mutex);
      if (_known && _opened && _known->first == _opened) {
        _used = _opened;
        escapedBytes = _known->second;
        return true;
      }
    }
    HttpListingMeasure measure;
    if (!FindPage(measure)) return false;
    escapedBytes = measure.bytes;
    return true;
  }
  // The songs the page holds: kept with every measure of it.
  void SetItems(uint32_t items) {
    KivMutexLock lock(_mutex);
    _items = items;
  }
  void Keep(uint64_t escapedBytes) override {
    KivMutexLock lock(_mutex);
    _measures->Keep(_inputs, _opened, HttpListingMeasure{escapedBytes, _items});
    _used = _opened;
    _known = {_opened, escapedBytes};
  }
  void Forget() override {
    KivMutexLock lock(_mutex);
    _measures->Forget(_inputs, _used);
  }

 private:
  const std::shared_ptr<HttpListingMeasures> _measures;
  const std::string _inputs;
  KivMutex _mutex;
  std::optional<uint64_t> _opened KIV_GUARDED_BY(_mutex);
  std::optional<uint64_t> _used KIV_GUARDED_BY(_mutex);
  uint32_t _items KIV_GUARDED_BY(_mutex) = 0;
  std::optional<std::pair<std::optional<uint64_t>, uint64_t>> _known KIV_GUARDED_BY(_mutex);
};

// A page of songs listed while its reply is sent: the query and everything its items are
// written with, owned (the request is gone by then).
struct StreamedSongs {
  CatalogueView* cache = nullptr;
  int32_t peer = 0;
  int32_t revision = 0;
  FieldFilters filters;
  CatalogueOrder order;
  uint32_t first = 0;
  uint32_t songs = 0;  // asked for; once measured, those that fit in the Result's bound
  // Where the Result stood before the page, while the page is measured; then none: every
  // pass writes the measured songs.
  std::optional<KivDidlBudget> budget;
  uint32_t totalMatches = 0;  // as the reply says: a pass whose listing has another count fails
  UPnPMusicUrls urls;
  UPnPMusicRequest request;
  KivHttpHeaders headers;  // the request's, which request.headers points to
  std::string filterText;
  KivDidlFilter filter{std::string_view()};  // read from filterText, written as the Result wants
  std::string parentId;
  std::string idBase;
  bool appendFileId = false;
  bool withRefId = false;
  std::shared_ptr<StreamedSongsMeasure> measure;  // null: measured each time
};

void AppendText(std::string& inputs, std::string_view text) {
  inputs += std::to_string(text.size());
  inputs += ':';
  inputs.append(text);
  inputs += ' ';
}

// Everything a page's items are written from but the catalogue, written out whole: the
// query, the URLs, the request's headers (the protocol information reads some), the DIDL
// filter, the ids and the profile. Empty for a random order, which is never the same twice.
std::string StreamedSongsInputs(const StreamedSongs& s) {
  if (s.order.random) return std::string();
  std::string inputs = "UPnP songs of " + std::to_string(s.peer) + " at " + std::to_string(s.revision) + " from " +
                       std::to_string(s.first) + " songs " + std::to_string(s.songs) + " where ";
  if (s.budget) {
    inputs += "after " + std::to_string(s.budget->GetUsedBytes()) + " bytes " + std::to_string(s.budget->GetItems()) +
              " items of " + std::to_string(s.budget->GetMaxBytes()) + (s.budget->IsFull() ? " full " : " ");
  }
  for (const auto& [field, filter] : s.filters) {
    inputs += std::to_string(static_cast<int>(field)) + ' ' + std::to_string(static_cast<int>(filter.op)) + ' ';
    AppendText(inputs, filter.value);
  }
  inputs += "order ";
  for (const CatalogueSortKey& key : s.order.keys) {
    inputs += std::to_string(static_cast<int>(key.field)) + (key.direction == SortDirection::kAscending ? "+ " : "- ");
  }
  inputs += "urls " + std::to_string(s.urls.peerServerId) + ' ' + std::to_string(s.urls.port) +
            (s.urls.emulateMediaConnect ? " emulated" : " own") + (s.request.isThisPeer ? " this peer " : " a buddy ");
  AppendText(inputs, s.request.host);
  for (const auto& [name, value] : s.headers.GetFields()) {
    AppendText(inputs, name);
    AppendText(inputs, value);
  }
  inputs += "filter ";
  AppendText(inputs, s.filterText);
  AppendText(inputs, s.parentId);
  AppendText(inputs, s.idBase);
  inputs += std::string(s.appendFileId ? "file ids " : "no file ids ") + (s.withRefId ? "ref ids " : "no ref ids ");
  HttpListingMeasures::AppendProfile(inputs, *s.request.profile);
  return inputs;
}

// The filter a pass writes with: its own budget from where the Result stood, while the page
// is measured; none once the page holds the songs that fit.
KivDidlFilter PassFilter(const StreamedSongs& s, std::shared_ptr<KivDidlBudget>& budget) {
  KivDidlFilter filter = s.filter;
  if (s.budget) budget = std::make_shared<KivDidlBudget>(*s.budget);
  filter.SetBudget(budget);
  return filter;
}

// One pass over the page: a cursor at the page's revision, read a batch at a time.
class StreamedSongsPass {
 public:
  // The cursor opens at once: its generation tells which kept measure fits the pass.
  explicit StreamedSongsPass(std::shared_ptr<const StreamedSongs> songs)
      : _s(std::move(songs)),
        _writer(_s->urls, _s->request, PassFilter(*_s, _budget)),
        _cursor(_s->cache->OpenXFiles(CatalogueMedia::kMusic, _s->peer, -1, _s->revision, _s->filters,
                                      *_s->request.profile, _s->order, kStreamedBatchSongs)) {
    if (_s->measure) _s->measure->Opened(_cursor->GetKeptGeneration());
  }

  KivHttpPulledBody::Step Next(std::string& out) {
    const StreamedSongs& s = *_s;
    if (!_cursor) return KivHttpPulledBody::Step::kEnd;
    if (_listed == 0 && _cursor->GetPosition() == 0 && _cursor->Failed()) {
      // Refused a place among the catalogue's listings: the control point comes back.
      KIV_WARNING_LIMITED("UPnP songs of buddy %d: no place for the listing now", s.peer);
      return KivHttpPulledBody::Step::kBusy;
    }
    if (_listed == 0 && _cursor->GetPosition() == 0 && _cursor->GetCount() != s.totalMatches) {
      // Rewritten since the count: the items would not be the ones the reply counts.
      KIV_WARNING("UPnP songs of buddy %d: %zu songs listed now, %u counted; the reply is cut", s.peer,
                  _cursor->GetCount(), s.totalMatches);
      return KivHttpPulledBody::Step::kFailed;
    }
    while (_listed < s.songs) {
      if (!_cursor->Next(_batch)) {
        if (_cursor->Failed()) {
          KIV_ERROR("UPnP songs of buddy %d: the catalogue read failed after %u of %u songs", s.peer, _listed,
                    s.songs);
          return KivHttpPulledBody::Step::kFailed;
        }
        break;
      }
      // The rows before the page are read and passed over.
      std::span<const XFile> files(_batch);
      const size_t at = _cursor->GetPosition() - _batch.size();
      if (at + files.size() <= s.first) continue;
      if (at < s.first) files = files.subspan(s.first - at);
      files = files.first(std::min<size_t>(files.size(), s.songs - _listed));
      uint32_t written = 0;
      if (const int rc = _writer.Add(files, s.parentId, s.idBase, s.appendFileId, s.withRefId, out, written);
          rc != 0) {
        KIV_ERROR("UPnP songs of buddy %d: item not written (%d)", s.peer, rc);
        return KivHttpPulledBody::Step::kFailed;
      }
      if (_budget && _budget->IsFull()) {
        // The page ends at the Result's bound.
        _listed += written;
        _cursor.reset();
        return KivHttpPulledBody::Step::kMore;
      }
      _listed += static_cast<uint32_t>(files.size());
      return KivHttpPulledBody::Step::kMore;
    }
    _cursor.reset();
    return KivHttpPulledBody::Step::kEnd;
  }

  // The songs this pass wrote so far.
  uint32_t Listed() const { return _listed; }

 private:
  const std::shared_ptr<const StreamedSongs> _s;
  std::shared_ptr<KivDidlBudget> _budget;  // null: no bound of its own
  UPnPMusicItemWriter _writer;
  std::unique_ptr<XFileCursor> _cursor;
  std::vector<XFile> _batch;
  uint32_t _listed = 0;
};

}  // namespace

KivUpnpValueSource HttpUPnPExtension::StreamMusicItems(const KivUpnpAction& action, const SongPage& page,
                                                       std::string_view parentId, std::string_view idBase,
                                                       const UPnPBrowseArguments& args, bool appendFileId,
                                                       bool withRefId, int& result,
                                                       std::shared_ptr<KivUpnpValueMeasure>& measure,
                                                       uint32_t& songsListed) const {
  auto songs = std::make_shared<StreamedSongs>();
  result = ResolveMusicItems(action, args, songs->request, songs->urls);
  if (result != 0) return nullptr;
  if (songs->request.headers != nullptr) {
    songs->headers = *songs->request.headers;
    songs->request.headers = &songs->headers;
  }
  songs->cache = _clientCache;
  songs->peer = _peerServerId;
  songs->revision = GetRevision();
  songs->filters = page.filters;
  songs->order = page.order;
  songs->first = page.first;
  songs->totalMatches = page.totalMatches;
  songs->songs = page.songs;
  songs->filterText = args.filterText;
  songs->filter = args.filter;
  KivDidlBudget* resultBudget = args.filter.GetBudget();
  if (resultBudget != nullptr) songs->budget = *resultBudget;
  songs->parentId = parentId;
  songs->idBase = idBase;
  songs->appendFileId = appendFileId;
  songs->withRefId = withRefId;
  if (_server != nullptr) {
    if (std::string inputs = StreamedSongsInputs(*songs); !inputs.empty()) {
      songs->measure = std::make_shared<StreamedSongsMeasure>(_server->GetListingMeasures(), std::move(inputs));
    }
  }
  // The songs that fit in the Result's bound, measured now (or as kept): the reply says how
  // many it holds, and every pass writes those.
  const uint64_t frame = KivDidlWriter::Header(kResultForm).size() + KivDidlWriter::Footer(kResultForm).size();
  HttpListingMeasure measured;
  // A pass whose page was found measured is not read here: the reply's first pass.
  auto unread = std::make_shared<std::shared_ptr<StreamedSongsPass>>(std::make_shared<StreamedSongsPass>(songs));
  if (songs->measure && songs->measure->FindPage(measured)) {
    songs->measure->SetItems(measured.items);
  } else {
    // Read to its end here: the reply opens a pass of its own.
    const std::shared_ptr<StreamedSongsPass> pass = std::exchange(*unread, nullptr);
    std::string piece;
    KivHttpPulledBody::Step step = KivHttpPulledBody::Step::kMore;
    while (step == KivHttpPulledBody::Step::kMore) {
      piece.clear();
      step = pass->Next(piece);
      measured.bytes += piece.size();
    }
    if (step == KivHttpPulledBody::Step::kFailed) {
      result = -1;
      return nullptr;
    }
    measured.bytes += frame;
    measured.items = pass->Listed();
    if (songs->measure) {
      songs->measure->SetItems(measured.items);
      songs->measure->Keep(measured.bytes);
    }
  }
  if (resultBudget != nullptr) {
    resultBudget->AddWritten(measured.bytes - std::min(frame, measured.bytes), measured.items,
                             measured.items < page.songs);
  }
  songs->songs = measured.items;
  songs->budget.reset();
  songsListed = measured.items;
  measure = songs->measure;
  KIV_DEBUG("UPnP: a page of %u songs (%u asked for) is listed while its reply is sent", measured.items, page.songs);
  std::shared_ptr<const StreamedSongs> shared = std::move(songs);
  return [shared, unread]() -> KivUpnpValuePieces {
    std::shared_ptr<StreamedSongsPass> pass = std::exchange(*unread, nullptr);
    if (!pass) pass = std::make_shared<StreamedSongsPass>(shared);
    return [pass](std::string& out) { return pass->Next(out); };
  };
}

int HttpUPnPExtension::AnswerSongSearch(KivUpnpAction& action, const FieldFilters& filters,
                                        const UPnPBrowseArguments& args, std::string_view idBase,
                                        bool withRefId) const {
  const SongPage page = CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action),
                                     args, args.SortOrder(), true);
  if (page.result == 0 && page.streamed) {
    int rc = 0;
    std::shared_ptr<KivUpnpValueMeasure> measure;
    uint32_t songs = 0;
    KivUpnpValueSource items = StreamMusicItems(action, page, "4", idBase, args, true, withRefId, rc, measure, songs);
    if (rc == 0) {
      return SetStreamedBrowseResult(action, std::move(items), songs, page.totalMatches, std::move(measure));
    }
  }
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  if (page.result == 0 && !page.streamed) {
    AddMusicItems(action, page.files, "4", idBase, didl, args, numberReturned, true, withRefId);
  }
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, page.totalMatches);
}

int HttpUPnPExtension::AddSongSearchItems(std::string& didl, KivUpnpAction& action, const FieldFilters& filters,
                                          const UPnPBrowseArguments& args, std::string_view idBase,
                                          bool withRefId, uint32_t& numberReturned,
                                          uint32_t& totalMatches) const {
  numberReturned = 0;
  const SongPage page = CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action),
                                     args, args.SortOrder());
  totalMatches = page.totalMatches;
  if (page.result != 0) return -1;
  return AddMusicItems(action, page.files, "4", idBase, didl, args, numberReturned, true, withRefId);
}

void HttpUPnPMusicObject::addSongPage(const KivUpnpAction& action, const SongPage& page, std::string_view parentId,
                                      std::string_view idBase, const UPnPBrowseArguments& args, bool appendFileId,
                                      bool withRefId, UPnPMusicAnswer& answer) const {
  if (!page.streamed) {
    addSongs(action, page.files, parentId, idBase, args, appendFileId, withRefId, answer);
    return;
  }
  uint32_t songs = 0;
  answer.listing = StreamMusicItems(action, page, parentId, idBase, args, appendFileId, withRefId, answer.result,
                                    answer.listingMeasure, songs);
  if (answer.listing) answer.numberReturned = songs;
}

void HttpUPnPMusicObject::addSongs(const KivUpnpAction& action, std::span<const XFile> files, std::string_view parentId,
                                   std::string_view idBase, const UPnPBrowseArguments& args, bool appendFileId,
                                   bool withRefId, UPnPMusicAnswer& answer) const {
  answer.result =
      AddMusicItems(action, files, parentId, idBase, answer.didl, args, answer.numberReturned, appendFileId, withRefId);
}

// ---- Songs-of containers ----

int HttpUPnPMusicObject::browseSongSet(KivUpnpAction& action, const std::string& objectId,
                                       const UPnPBrowseArguments& args) const {
  PreCreateClientConnection(args);
  const FieldFilters filters = {{_row.set->field, {FILTER_EQUALS, std::string(UPnPIdKey(objectId, _objectId))}}};
  const SongPage page = CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action),
                                     args, args.SortOrder(), true);
  if (page.result != 0) return -1;
  // A group exists through its songs.
  if (page.totalMatches == 0) return NoSuchObject(action, objectId);
  UPnPMusicAnswer answer;
  // What was written before a failure is sent.
  addSongPage(action, page, objectId, _row.set->itemBase, args, true, true, answer);
  answer.totalMatches = page.totalMatches;
  return answerItems(action, answer);
}

int HttpUPnPMusicObject::songSetMetaData(KivUpnpAction& action, const std::string& objectId,
                                         const UPnPBrowseArguments& args) const {
  const UPnPSongSet& set = *_row.set;
  const std::string key(UPnPIdKey(objectId, _objectId));
  const FieldFilters filters = {{set.field, {FILTER_EQUALS, key}}};
  const XMusicProfile& profile = GetMusicProfile(action);
  const int32_t count =
      _clientCache->GetXFilesCount(CatalogueMedia::kMusic, _peerServerId, -1, GetRevision(), filters, profile);
  if (count <= 0) return NoSuchObject(action, objectId);
  KivUpnpMediaObject container = Container(objectId, UPnPContainer(set.parent).id, key, set.upnpClass, count);
  if (set.albumFields) {
    const auto albums = _clientCache->GetMusicGroups(CatalogueField::kMusicAlbum, _peerServerId,
                                                     filters, GetRevision(), profile, nullptr);
    if (albums->size() != 1)
      KIV_ERROR("UPnP: %zu albums for one album container of buddy %d", albums->size(),
                static_cast<int>(_peerServerId));
    // An album no row names keeps its key as title and goes without artist.
    if (!albums->empty()) {
      container.artist = container.creator = albums->front().name;
      container.album = albums->front().album;
    }
  }
  return answerOne(action, args, container);
}

// ---- Songs ----

UPnPMusicAnswer HttpUPnPMusicObject::songItems(const KivUpnpAction& action, const std::string& criteria,
                                               const UPnPBrowseArguments& args) const {
  FieldFilters filters;
  bool refIdFlag = false;
  BuildSearchFilter(criteria, filters, refIdFlag);
  if (refIdFlag) return {};
  const SongPage page =
      CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action), args, {}, true);
  UPnPMusicAnswer answer{page.result, {}, 0, page.totalMatches, {}, {}};
  if (page.result != 0) return answer;
  addSongPage(action, page, "4", "AllMusicSong", args, true, false, answer);
  return answer;
}

std::optional<uint32_t> HttpUPnPMusicObject::fileIdOf(const std::string& objectId) const {
  std::string_view key = UPnPIdKey(objectId, _objectId);
  if (_row.parent.rule == UPnPSongParent::Rule::kPlaylist) {
    std::string_view playlist;
    if (!SplitPlaylistSongKey(UPnPIdKey(objectId, _objectId), playlist, key)) {
      KIV_WARNING_LIMITED("UPnP: object id <%s> names no playlist song", KivEscapedForLog(objectId, 512).c_str());
      return std::nullopt;
    }
  }
  uint32_t fileId = 0;
  if (!ReadUPnPSongKey(key, fileId)) return std::nullopt;
  return fileId;
}

std::string HttpUPnPMusicObject::parentOf(const KivUpnpAction& action, const std::string& objectId,
                                          const XFile& song) const {
  const UPnPSongParent& parent = _row.parent;
  switch (parent.rule) {
    case UPnPSongParent::Rule::kOwnId:
      break;
    case UPnPSongParent::Rule::kAllMusic:
      return "4";
    case UPnPSongParent::Rule::kPlaylist: {
      std::string_view playlist, file;
      SplitPlaylistSongKey(UPnPIdKey(objectId, _objectId), playlist, file);
      return "Playlist/" + std::string(playlist);
    }
    case UPnPSongParent::Rule::kTag: {
      const std::string tag = song.music ? (*song.music).*parent.tag : std::string();
      // Spellings of one group ("The Beatles", "Beatles, The") are one container, named as
      // the list names it; a tag no group holds keeps its own text.
      std::string name;
      if (!parent.field || !_clientCache->GetMusicGroupName(*parent.field, _peerServerId, tag, GetRevision(),
                                                                       GetMusicProfile(action), name)) {
        name = tag;
      }
      return parent.prefix + name;
    }
  }
  return objectId;
}

int HttpUPnPMusicObject::songMetaData(KivUpnpAction& action, const std::string& objectId,
                                      const UPnPBrowseArguments& args) const {
  std::unique_ptr<XFile> song;
  if (const std::optional<uint32_t> fileId = fileIdOf(objectId)) {
    song = _clientCache->GetMusicXFileById(_peerServerId, *fileId, GetRevision());
  }
  if (song == nullptr) return NoSuchObject(action, objectId);
  UPnPMusicAnswer answer;
  addSongs(action, {song.get(), 1}, parentOf(action, objectId, *song), objectId, args, false, false, answer);
  if (answer.result != 0) return answer.result;
  answer.totalMatches = answer.numberReturned;
  return answerItems(action, answer);
}
