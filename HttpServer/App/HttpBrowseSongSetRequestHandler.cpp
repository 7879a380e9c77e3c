#include "HttpServer/App/HttpBrowseSongSetRequestHandler.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "Core/Client/CatalogueView.h"
#include "Core/Client/XFileCursor.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "HttpServer/App/HttpSongListStream.h"
#include "HttpServer/HttpSongListText.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "Xml/XPlaylist.h"

struct HttpBrowseSongSetRequestHandler::SongSet {
  bool named;                                // the set's name follows the first two segments
  std::optional<CatalogueField> filterField;  // equals the name
  const CatalogueOrder* order;                // null: by the path (whole library) or the list's own order
  const char* stylesheet;
  bool emptyPage;            // a page without songs is written
  bool emptyPlaylist;        // a playlist without songs is written
};

namespace {

using SongSet = HttpBrowseSongSetRequestHandler::SongSet;

// Rows a streamed list reads at a time (about 120 kB of page text): the catalogue is
// locked for one batch only.
constexpr size_t kStreamBatchSongs = 256;
// About what one song takes of a page's XML text.
constexpr uint64_t kSongTextBytes = 480;

using F = CatalogueField;
const CatalogueOrder kByTrack = CatalogueOrder::By({F::kMusicTrackNumber});
const CatalogueOrder kByAlbum = CatalogueOrder::By({F::kMusicAlbum, F::kMusicTrackNumber});
const CatalogueOrder kByArtist = CatalogueOrder::By({F::kMusicArtist, F::kMusicAlbum, F::kMusicTrackNumber});
const CatalogueOrder kByGenre =
    CatalogueOrder::By({F::kMusicGenre, F::kMusicArtist, F::kMusicAlbum, F::kMusicTrackNumber});
const CatalogueOrder kByName = CatalogueOrder::By({F::kMusicName});
const CatalogueOrder kShuffled = CatalogueOrder::Random();

// In the order of HttpBrowseSongSetRequestHandler::Set.
const SongSet kSongSets[] = {
    {false, std::nullopt, nullptr, "Songs.xsl", true, false},
    {true, F::kMusicAlbum, &kByTrack, "Album.xsl", true, true},
    {true, F::kMusicArtist, &kByAlbum, "ArtistSongs.xsl", true, true},
    {true, F::kMusicGenre, &kByArtist, "GenreSongs.xsl", false, false},
    {true, std::nullopt, nullptr, "ContainerSongs.xsl", true, true},
};

// The whole library's playlists in the order their container names.
const struct {
  const char* container;
  const CatalogueOrder* order;
} kLibraryOrders[] = {
    {"All Albums", &kByAlbum},
    {"All Artists", &kByArtist},
    {"All Genres", &kByGenre},
};

const CatalogueOrder& LibraryOrder(const std::vector<std::string>& segments) {
  if (segments.size() >= 3) {
    for (const auto& entry : kLibraryOrders) {
      if (segments[2] == entry.container) return *entry.order;
    }
  }
  return kByName;
}

// Segments 3 onward joined again: a name may hold "/".
std::string SetName(const std::vector<std::string>& segments) {
  std::string name;
  for (size_t i = 2; i < segments.size(); ++i) {
    if (i > 2) name += '/';
    name += segments[i];
  }
  return name;
}

// What a playlist download is named: its set ("Where To?", "All Artists").
std::string PlaylistName(const KivHttpRequest& request, const std::string& name) {
  const std::vector<std::string> segments = HttpSplitPath(request.GetUrl().GetPath());
  return segments.size() >= 3 ? SetName(segments) : name;
}

bool Shuffled(const KivHttpRequest& request) {
  return HttpRequestHandler::GetQueryParameterInt(request, "shuffle", 0) >= 1;
}

const CatalogueOrder& AllSongsOrder(const KivHttpRequest& request, const std::vector<std::string>& segments) {
  return Shuffled(request) ? kShuffled : LibraryOrder(segments);
}

}  // namespace

int HttpBrowseSongSetRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                   KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  if (!page.ReadPeer()) return 0;
  const SongSet& set = kSongSets[static_cast<int>(_set)];
  const std::string& path = request.GetUrl().GetPath();
  const std::vector<std::string> segments = HttpSplitPath(path);
  const bool browse = !segments.empty() && segments[0] == "Browse";
  const bool playlist = !segments.empty() && segments[0] == "Playlist";
  if ((!browse && !playlist) || (set.named && segments.size() < 3)) {
    // No set named: a refusal, not an empty success.
    KIV_INFO_LIMITED("Songs: <%s> names no set", KivEscapedForLog(path, 512).c_str());
    return HttpBrowsePage::NotFound(response);
  }

  CatalogueView& cache = *page.GetClientCache();
  const XMusicProfile& profile = *page.GetMusicProfile();
  const int32_t peerId = page.GetPeerId();
  const int32_t revision = page.GetRevision();
  const std::unique_ptr<XPageRequest> paging = page.ReadPaging();
  const std::string name = set.named ? SetName(segments) : std::string("All Songs");

  if (_set == Set::kAllSongs && paging == nullptr) {
    return ReplyStreamed(page, request, response, set, browse, name, AllSongsOrder(request, segments));
  }

  std::vector<XFile> files;
  if (_set == Set::kContainer) {
    uint32_t listId = 0;
    if (!cache.GetListIdByName(peerId, name, listId, XPLAYLIST_MUSIC)) {
      KIV_INFO_LIMITED("Songs: peer %d has no list <%s>", peerId, KivEscapedForLog(name, 512).c_str());
      return 0;
    }
    if (!cache.GetXFilesInPlaylist(CatalogueMedia::kMusic, peerId, files, listId, revision, profile, paging.get())) {
      KIV_INFO_LIMITED("Songs: list <%s> of peer %d not read", KivEscapedForLog(name, 512).c_str(), peerId);
      return 0;
    }
  } else {
    FieldFilters filters;
    if (set.filterField) filters[*set.filterField] = FieldFilter{FILTER_EQUALS, name};
    const CatalogueOrder& order =
        Shuffled(request) ? kShuffled : set.order != nullptr ? *set.order : LibraryOrder(segments);
    if (paging != nullptr) {
      // A set's pages are asked again and again while it is browsed: its order is kept.
      cache.GetXFilesKeptPage(peerId, revision, filters, files, profile, *paging, order);
    } else {
      cache.GetXFiles(CatalogueMedia::kMusic, peerId, -1, revision, filters, files, profile, nullptr, order);
    }
  }

  if (files.empty() && !(browse ? set.emptyPage : set.emptyPlaylist)) return 0;
  if (browse) {
    return page.Reply(*BuildSongListPage(peerId, files, name.c_str(), nullptr), set.stylesheet);
  }
  response.GetEntity().SetBody(BuildPlaylist(request, profile, peerId, files));
  SetPlaylistContentType(request, response, PlaylistName(request, name));
  return 0;
}

int HttpBrowseSongSetRequestHandler::ReplyStreamed(HttpBrowsePage& page, const KivHttpRequest& request,
                                                   KivHttpResponse& response, const SongSet& set, bool browse,
                                                   const std::string& name, const CatalogueOrder& order) {
  // The whole library is tens of megabytes of text: written while its rows are read, a
  // batch at a time, never held whole.
  const int32_t peerId = page.GetPeerId();
  const XMusicProfile& profile = *page.GetMusicProfile();
  std::unique_ptr<XFileCursor> cursor = page.GetClientCache()->OpenXFiles(
      CatalogueMedia::kMusic, peerId, -1, page.GetRevision(), {}, profile, order, kStreamBatchSongs);
  if (cursor->Failed()) {
    // Every listing place of the catalogue is taken: not an empty library.
    response.SetStatus(503, "Service Unavailable");
    response.GetHeaders().Set("Retry-After", "2");
    return 0;
  }
  if (cursor->GetCount() == 0 && !(browse ? set.emptyPage : set.emptyPlaylist)) return 0;
  if (browse && page.RendersHtml() &&
      (cursor->GetCount() > HttpBrowsePage::kMaxRenderedSongs ||
       !HttpBrowsePage::HtmlFitsBudget(cursor->GetCount() * kSongTextBytes))) {
    // Too long to render whole (or to render within the replies' memory budget), and a
    // browser shown the XML renders it itself, slowly and under a warning: its first page,
    // whose links go on from there.
    cursor.reset();
    std::vector<XFile> files;
    page.GetClientCache()->GetXFilesKeptPage(peerId, page.GetRevision(), {}, files, profile,
                                             XPageRequest(HttpBrowsePage::kPageSongs, 0), order);
    return page.Reply(*BuildSongListPage(peerId, files, name.c_str(), nullptr), set.stylesheet);
  }
  if (browse && page.RendersHtml()) {
    // A browser's page is transformed whole: the list's tree read to its end first, once
    // the replies' budget has room for it.
    std::unique_ptr<HttpReplyBudget::Share> share = page.TakeShare(cursor->GetCount() * kSongTextBytes);
    if (share == nullptr) return 0;
    std::unique_ptr<KivXmlElement> root = SongListRoot(peerId, name.c_str(), nullptr);
    std::vector<XFile> batch;
    while (cursor->Next(batch)) {
      for (const XFile& file : batch) HttpSongListText::AddSong(*root, file);
    }
    if (cursor->Failed()) {
      KIV_ERROR("Songs: the list was not read after %zu of %zu songs", cursor->GetPosition(),
                cursor->GetCount());
      return 0;
    }
    cursor.reset();
    return page.Reply(*root, set.stylesheet, std::move(share));
  }
  if (browse) {
    std::unique_ptr<HttpSongListText> text = MakeSongListText(peerId, name.c_str(), nullptr);
    std::string& head = text->Text();
    auto body = std::make_shared<HttpSongListStream>(std::move(cursor), std::move(text));
    return page.ReplyStream(head, "Songs", set.stylesheet, std::move(body));
  }
  std::unique_ptr<HttpSongListText> text = MakePlaylistText(request, profile, peerId, cursor->GetCount());
  SetPlaylistContentType(request, response, PlaylistName(request, name));
  HttpBrowsePage::SetListingBody(request, response,
                                 std::make_shared<HttpSongListStream>(std::move(cursor), std::move(text)));
  return 0;
}
