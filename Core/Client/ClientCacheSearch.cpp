// Searches across buddies: photos whose descriptive texts contain a text, and music chosen
// by field filters, grouped by artist, buddy and album. The search text and filter values
// are bound; buddy ids are formatted as numbers.
#include <algorithm>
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
#include "Shared/KivOpt/KivCanonicalize.h"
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

// The trigram index's query for a text SEARCHLIKE looks for within a column: each run of
// three or more characters between the wildcards of the folded text, as a phrase within
// column (any column when null). Empty when there is no such run or the text is not
// well-formed: the index then narrows nothing, and every row is tested as before.
std::string SearchIndexMatch(const std::string& text, const char* column) {
  std::string folded;
  if (text.find('\0') != std::string::npos || !FoldTextForSearch(text.data(), text.size(), folded)) return "";
  std::string match;
  size_t start = 0;
  for (size_t i = 0; i <= folded.size(); ++i) {
    if (i < folded.size() && folded[i] != '%' && folded[i] != '_') continue;
    const std::string run = folded.substr(start, i - start);
    start = i + 1;
    const auto characters = std::count_if(run.begin(), run.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (characters < 3) continue;
    if (!match.empty()) match += " AND ";
    if (column) match += std::string("{") + column + "} : ";
    match += '"';
    for (char c : run) match += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += '"';
  }
  return match;
}

// "and <id> in (the rows of index matching)", the query bound; nothing for an empty one.
void AppendSearchIndexMatch(CatalogueSql& sql, const char* id, const char* index, const std::string& match) {
  if (match.empty()) return;
  sql.AppendFormat(" and %s in (select rowid from %s where %s match ", id, index, index);
  sql.AppendValue(match);
  sql.Append(") ");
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
                   "XFILESPHOTO.Id inner join PEERS on PEERS.Id = XFILES.PeerId ");
  AppendSearchIndexMatch(sql, "XFILESPHOTO.Id", "PHOTOSEARCH", SearchIndexMatch(text, nullptr));
  sql.Append(" and (");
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
  AppendCatalogueLimit(sql, page);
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
  // The names and artists a filter looks within: first the rows the index finds.
  std::string match;
  for (const auto& [field, filter] : filters) {
    if (filter.op != FILTER_CONTAINS || (field != CatalogueField::kMusicName && field != CatalogueField::kMusicArtist))
      continue;
    const std::string one = SearchIndexMatch(filter.value, CatalogueColumn(field));
    if (!one.empty()) match += (match.empty() ? "" : " AND ") + one;
  }
  AppendSearchIndexMatch(sql, "XFILESMUSIC.Id", "MUSICSEARCH", match);
  AppendCatalogueFilters(sql, filters);
  sql.Append(" and MusicArtist != '' and ");
  AppendPeerSet(*this, peerIds, sql);
  // Not the own account's view: protected files (M4P, M4B, M4V) are never found.
  sql.Append(" and RevisionDeleted is null and (");
  sql.Append(getSqlIsSupportedMusic(musicProfile, false));
  sql.Append(" ) order by CanonArtist, Name, Location, MusicAlbum, MusicTrackNumber");
  AppendCatalogueLimit(sql, page);
  KIV_INFO("Search query: <%s>", sql.ForLog().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    auto file = std::make_unique<XFile>();
    ReadCatalogueFileRow(handle, *file);
    const std::string artist = handle.GetText("CanonArtist");
    const std::string name = handle.GetText("CanonMusicName");
    result->AddSong(Peer(handle.GetText("Name"), handle.GetText("Location")), artist, name, std::move(file));
    return true;
  });
  return result;
}
