// Searches across buddies: photos whose descriptive texts contain a text, and music chosen
// by field filters, grouped by artist, buddy and album. The search text and filter values
// are bound; buddy ids are formatted as numbers.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

namespace {

// An empty buddy list or a page of no rows asks for nothing.
bool AsksForNothing(const std::vector<int32_t>* peerIds, const XPageRequest* page) {
  if ((peerIds && peerIds->empty()) || (page && page->GetCount() < 1)) {
    KIV_WARNING("Empty search results are requested");
    return true;
  }
  return false;
}

// The given buddies, else the online ones.
void AppendPeerSet(const ClientCache& cache, const std::vector<int32_t>* peerIds, CatalogueSql& sql) {
  if (!peerIds) {
    std::string online;
    cache.appendSqlPeerServerOnline(online);
    sql.Append(online);
    return;
  }
  std::string set = "PEERS.Id in (";
  set.reserve(set.size() + peerIds->size() * 12);
  for (size_t i = 0; i < peerIds->size(); ++i) {
    if (i) set += ',';
    set += std::to_string((*peerIds)[i]);
  }
  set += ") ";
  sql.Append(set);
}

}  // namespace

std::unique_ptr<PhotoSearchResult> ClientCache::SearchPhotos(const char* text, const XPhotoProfile& photoProfile,
                                                             const std::vector<int32_t>* peerIds,
                                                             const XPageRequest* page) {
  const char* operation = "ClientCache::SearchPhotos()";
  auto result = std::make_unique<PhotoSearchResult>();
  KIV_ASSERT(text);
  if (!text || AsksForNothing(peerIds, page)) return result;
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s: invoked before initialization of ClientCache", operation);
    return result;
  }
  DatabaseHandle handle(*GetDatabase());
  // The photo table leads (a cross join keeps that order; the rows are those of the inner
  // join): one pass over the photos, not over every file of the buddies.
  CatalogueSql sql("select RemoteId, Name, Location from XFILESPHOTO cross join XFILES on XFILES.Id = "
                   "XFILESPHOTO.Id inner join PEERS on PEERS.Id = XFILES.PeerId  and (");
  // One bound text for the five fields; "%" and "_" in it keep their LIKE meaning, and the
  // case of every letter is ignored.
  static const char* const kFields[] = {"PhotoTitle", "PhotoSubject", "PhotoTags", "PhotoComments",
                                        "PhotoLocation"};
  const std::string value = text;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    if (i) sql.Append(" or ");
    AppendFoldedContains(sql, kFields[i], i == 0 ? &value : nullptr);
  }
  sql.Append(") and ");
  AppendPeerSet(*this, peerIds, sql);
  sql.Append(" and RevisionDeleted is null and (");
  sql.Append(getSqlIsSupportedPhoto(photoProfile));
  sql.Append(" ) order by Name, Location, PhotoDateTaken DESC");
  appendSqlLimit(sql, page);
  KIV_INFO("Search query: <%s>", sql.ForLog().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    result->AddPhoto(Peer(handle.GetText("Name"), handle.GetText("Location")),
                     static_cast<uint32_t>(handle.GetInt64("RemoteId")));
    return true;
  });
  return result;
}

std::unique_ptr<SearchResult> ClientCache::SearchMusic(const FieldFilters& filters,
                                                       const XMusicProfile& musicProfile,
                                                       const std::vector<int32_t>* peerIds,
                                                       const XPageRequest* page) {
  const char* operation = "ClientCache::SearchMusic()";
  auto result = std::make_unique<SearchResult>();
  if (AsksForNothing(peerIds, page)) return result;
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s: invoked before initialization of ClientCache", operation);
    return result;
  }
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql("select CANONIZE(MusicArtist) as CanonArtist, CANONIZE(MusicName) as CanonMusicName, * from "
                   "XFILES inner join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id inner join PEERS on PEERS.Id = "
                   "XFILES.PeerId ");
  appendSqlFieldFilters(sql, filters);
  sql.Append(" and MusicArtist != '' and ");
  AppendPeerSet(*this, peerIds, sql);
  // Not the own account's view: protected files (M4P, M4B, M4V) are never found.
  sql.Append(" and RevisionDeleted is null and (");
  sql.Append(getSqlIsSupportedMusic(musicProfile, false));
  sql.Append(" ) order by CanonArtist, Name, Location, MusicAlbum, MusicTrackNumber");
  appendSqlLimit(sql, page);
  KIV_INFO("Search query: <%s>", sql.ForLog().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    auto file = std::make_unique<XFile>();
    readXFileFromRow(handle, *file);
    const std::string artist = handle.GetText("CanonArtist");
    const std::string name = handle.GetText("CanonMusicName");
    result->AddSong(Peer(handle.GetText("Name"), handle.GetText("Location")), artist, name, std::move(file));
    return true;
  });
  return result;
}
