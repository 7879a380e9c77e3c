// The buddies' playlists and photo collections as the local servers present them: list
// ids and names, the items of one list and what changed in it between two revisions, and
// the virtual "All" list of every media kind.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XFile.h"

namespace {

using IdList = std::unique_ptr<std::vector<uint32_t>>;

// These collection types hold just the virtual "All" list, so GetListIds and GetListNames answer
// them without a query, whatever the peer or revision.
bool IsLibraryCollection(int32_t collectionType) {
  return collectionType == COLLECTION_ALL_MUSIC || collectionType == COLLECTION_ALL_PHOTOS ||
         collectionType == COLLECTION_ALL_VIDEOS;
}

// The catalogue row of a list id; 64 bits, so that no id sent by a player wraps.
int64_t RowId(uint32_t listId) { return static_cast<int64_t>(listId) - 1; }

// A row of table as of revision r: added by then and not yet deleted. At the current
// revision this is "not deleted"; before it, a row deleted since still counts, so the ids
// of an older revision agree with what the removed-id queries report for it.
void AppendAsOf(CatalogueSql& sql, const char* table, int32_t revision) {
  // A row added at 5 and deleted at 9 counts as of 8, because 9 > 8, but not as of 9. The NULL
  // test is needed because comparing NULL with a number is never true in SQL, which would drop
  // every live row. The brackets keep the "or" from taking in the conditions before it. The text
  // starts with "and", so sql must already end in a where condition.
  sql.AppendFormat(" and %s.RevisionAdded <= %d and (%s.RevisionDeleted is NULL or %s.RevisionDeleted > %d) ", table,
                   revision, table, table, revision);
}

// Added in (from, to] and still there at to; removed in (from, to] having been there at from.
void AppendAddedBetween(CatalogueSql& sql, const char* table, int32_t from, int32_t to) {
  // From 5 to 8, a row added at 6 and deleted at 9 is in, and so is one never deleted. A row added
  // at 5 is out, being known at from already, and so is one added at 6 and deleted at 7, which is
  // gone again at to.
  sql.AppendFormat(
      " and %s.RevisionAdded > %d and %s.RevisionAdded <= %d and (%s.RevisionDeleted is NULL or "
      "%s.RevisionDeleted > %d) ",
      table, from, table, to, table, table, to);
}

// The exact counterpart of AppendAddedBetween: a row that came and went inside the interval
// appears in neither, since a reader who last looked at from never saw it.
void AppendRemovedBetween(CatalogueSql& sql, const char* table, int32_t from, int32_t to) {
  // From 5 to 8, a row added at 3 and deleted at 7 is reported; one added at 6 and deleted at 7 is
  // not. Live rows need no test of their own, as a NULL RevisionDeleted fails both comparisons.
  sql.AppendFormat(" and %s.RevisionAdded <= %d and (%s.RevisionDeleted > %d and %s.RevisionDeleted <= %d) ", table,
                   from, table, from, table, to);
}

// "select <columns> from LISTS" for the row of a list id.
CatalogueSql ListById(const char* columns, int32_t peerId, uint32_t listId) {
  // The where clause is left open so that callers can append more conditions. List id 42 asks for
  // row 41, and list id 0 asks for row -1 instead of wrapping to 4294967295.
  CatalogueSql sql;
  sql.AppendFormat("select %s from LISTS where PeerId = %d and Id = %lld ", columns, peerId,
                   static_cast<long long>(RowId(listId)));
  return sql;
}

// "select <columns> from LISTS" for the lists of one collection type.
CatalogueSql ListsOfType(const char* columns, int32_t peerId, int32_t collectionType) {
  // Deleted rows match here as well; each caller appends the revision condition that suits it, and
  // only then any order.
  CatalogueSql sql;
  sql.AppendFormat("select %s from LISTS where PeerId = %d and CollectionType = %d ", columns, peerId,
                   collectionType);
  return sql;
}

// Reads the first list row of sql as of revision with onRow; false when there is none.
bool FirstListRow(DatabaseHandle& handle, const char* operation, CatalogueSql sql, int32_t revision,
                  const std::function<void()>& onRow) {
  // sql is taken by value, so the condition goes into this function's own copy. It is added at the
  // very end, which means the query passed in must not have an order or limit yet.
  AppendAsOf(sql, "LISTS", revision);
  bool found = false;
  // onRow runs while the row is current on the handle, so it has to copy out what it needs there;
  // returning false ends the reading after that one row.
  RunCatalogueQuery(handle, operation, sql, [&] {
    onRow();
    found = true;
    return false;
  });
  return found;
}

// "select <columns> from LISTITEMS" joined with the files of the media filter, for one list
// of the peer; the caller adds the revision condition, order and limit.
CatalogueSql ItemQuery(const char* columns, const std::string& join, int32_t peerId, int64_t listRemoteId,
                       const std::string& filter) {
  CatalogueSql sql;
  // Both halves of the join are needed, because a remote id is matched only within its own peer.
  // An item without a stored XFILES row drops out through the inner join. The filter must not be
  // empty, or the statement would end in a bare "and".
  sql.AppendFormat(
      "select %s from LISTITEMS inner join XFILES on LISTITEMS.PeerId = XFILES.PeerId and "
      "LISTITEMS.XFileRemoteId = XFILES.RemoteId %s where LISTITEMS.PeerId = %d and LISTITEMS.ListRemoteId = %lld "
      "and %s ",
      columns, join.c_str(), peerId, static_cast<long long>(listRemoteId), filter.c_str());
  return sql;
}

// The items of the list live as of revision, in item order, paged; with a display name,
// only the files of that name.
CatalogueSql CurrentItems(const char* columns, const std::string& join, int32_t peerId, int64_t listRemoteId,
                          const std::string& filter, int32_t revision, const std::string* displayName,
                          const XPageRequest* page) {
  CatalogueSql sql = ItemQuery(columns, join, peerId, listRemoteId, filter);
  // The pieces must be appended in this order, since SQL wants all conditions before "order by"
  // and the limit last.
  AppendAsOf(sql, "LISTITEMS", revision);
  if (displayName) {
    sql.Append(" and XFILES.DisplayName = ");
    sql.AppendValue(*displayName);
  }
  // Paging depends on a fixed order: without it, two pages of the same list could repeat some
  // items and miss others.
  sql.Append(" order by LISTITEMS.RemoteId");
  AppendCatalogueLimit(sql, page);
  return sql;
}

// The query must return columns named Id and XFileRemoteId. Unlike list ids, item ids are passed
// on as stored, without adding 1. The kind is used only in the log line.
std::vector<ListItemRef> ReadItems(DatabaseHandle& handle, const char* operation, const char* kind,
                                   const CatalogueSql& sql) {
  std::vector<ListItemRef> items;
  RunCatalogueQuery(handle, operation, sql, [&] {
    items.push_back(
        {static_cast<uint32_t>(handle.GetInt64("Id")), static_cast<uint32_t>(handle.GetInt64("XFileRemoteId"))});
    return true;
  });
  KIV_DEBUG("%s: Got %d %s items", operation, static_cast<int>(items.size()), kind);
  return items;
}

// The "All" list's items: one per file, its id moved above the real item ids.
std::vector<ListItemRef> AllItems(const std::vector<uint32_t>* ids) {
  std::vector<ListItemRef> items;
  // A null id vector is treated as an empty one, so GetListById still returns a list, with that
  // part left empty.
  if (!ids) return items;
  items.reserve(ids->size());
  // The item id follows from the file id alone: file 7 is item ALL_LIST_ITEM_ID_BASE + 7 in the
  // current, added and removed parts alike, so a removed item carries the same id it had while it
  // was current.
  for (uint32_t id : *ids) items.push_back({id + ALL_LIST_ITEM_ID_BASE, id});
  return items;
}

}  // namespace

// Gives the two SQL pieces that ItemQuery needs for one media type: the join to that type's own
// table and the condition on its files. Both are filled when it returns true and both are empty
// when it returns false.
bool ClientCache::listMediaFilter(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, const XProfile& profile,
                                  std::string& join, std::string& filter) {
  // Indexed directly by media type, so slots 0 and 3 are only padding and must never be read into
  // a string.
  static const char* const kJoins[] = {nullptr, " inner join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id",
                                       " inner join XFILESPHOTO on XFILES.Id = XFILESPHOTO.Id", nullptr,
                                       " inner join XFILESVIDEO on XFILES.Id = XFILESVIDEO.Id"};
  const bool known = mediaType == 1 || mediaType == 2 || mediaType == 4;
  // getSqlIsSupported logs the assertion for any other type.
  filter = getSqlIsSupported(handle, mediaType, peerId, profile);
  // The check on known has to come before the index: type 3 would build a string from a null
  // pointer, and type 5 would read past the end of the table.
  join = known ? kJoins[mediaType] : "";
  // An empty filter counts as a failure even for a known type, because the callers place it
  // straight after an "and".
  if (!known || filter.empty()) {
    filter.clear();
    join.clear();
    return false;
  }
  return true;
}

// Turns a list id into what an item query needs: the list's remote id, the join and the filter. It
// runs on the caller's handle. The outputs may be used only when it returns true, as listRemoteId
// can already be set when the filter then fails.
bool ClientCache::findRealList(DatabaseHandle& handle, const char* operation, int32_t mediaType, int32_t peerId,
                               int32_t revision, uint32_t containerId, const XProfile& profile, int64_t& listRemoteId,
                               std::string& join, std::string& filter) {
  KIV_ASSERT(containerId != static_cast<unsigned int>(ALL_LIST_ID));
  // LISTITEMS refers to its list by ListRemoteId and not by the row id that players are given,
  // hence this lookup first. A list already deleted at revision is not found.
  if (!FirstListRow(handle, operation, ListById("ListRemoteId", peerId, containerId), revision,
                    [&] { listRemoteId = handle.GetInt64("ListRemoteId"); })) {
    KIV_INFO_LIMITED("%s:: failed to find list with db id =%lld", operation,
                     static_cast<long long>(RowId(containerId)));
    return false;
  }
  if (!listMediaFilter(handle, mediaType, peerId, profile, join, filter)) {
    KIV_ERROR("%s: Failed to create media type query", operation);
    return false;
  }
  return true;
}

IdList ClientCache::GetListIds(int32_t peerId, int32_t revision, int32_t collectionType) {
  const char* operation = "ClientCache::GetListIds()";
  KIV_DEBUG("%s:", operation);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  if (IsLibraryCollection(collectionType)) {
    ids->push_back(ALL_LIST_ID);
    return ids;
  }
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    // Adding 1 is the inverse of RowId: row 41 goes out as list 42, and RowId(42) leads back to
    // row 41. Any query that hands out list ids has to keep this shift.
    CatalogueSql sql = ListsOfType("Id + 1 as ListId", peerId, collectionType);
    AppendAsOf(sql, "LISTS", revision);
    // GetListNames sorts the same way, so the two results line up, apart from lists that share a
    // name.
    sql.Append(" order by Name");
    ReadCatalogueIds(handle, operation, sql, "ListId", *ids);
  });
  return ids;
}

IdList ClientCache::GetRemovedListIds(int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                      int32_t collectionType) {
  const char* operation = "ClientCache::GetRemovedListIds()";
  KIV_DEBUG("%s:", operation);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    // There is no shortcut for the library types here: only rows of LISTS can be reported as
    // removed, and the ids come in no set order.
    CatalogueSql sql = ListsOfType("Id + 1 as ListId", peerId, collectionType);
    AppendRemovedBetween(sql, "LISTS", fromRevision, toRevision);
    ReadCatalogueIds(handle, operation, sql, "ListId", *ids);
  });
  return ids;
}

int32_t ClientCache::GetListCount(int32_t peerId, int32_t revision, int32_t collectionType) {
  const char* operation = "ClientCache::GetListCount()";
  // With three live lists the method returns 4 and with none it returns 1, so 0 is left to mean
  // that the count failed. That works only while this starts at -1.
  int32_t count = -1;
  withQueryHandle(peerId, false, [&](DatabaseHandle& handle) {
    CatalogueSql sql = ListsOfType("count(*)", peerId, collectionType);
    AppendAsOf(sql, "LISTS", revision);
    count = ReadCatalogueCount(handle, operation, sql);
  });
  // The "All" list counts too; a failure (-1) gives 0.
  return count + 1;
}

std::unique_ptr<std::vector<ListName>> ClientCache::GetListNames(int32_t peerId, int32_t revision,
                                                                 int32_t collectionType) {
  const char* operation = "ClientCache::GetListNames()";
  KIV_DEBUG("%s:", operation);
  auto names = std::make_unique<std::vector<ListName>>();
  if (IsLibraryCollection(collectionType)) {
    names->emplace_back(ALL_LIST_ID, "All");
    return names;
  }
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    CatalogueSql sql = ListsOfType("Name, Id", peerId, collectionType);
    AppendAsOf(sql, "LISTS", revision);
    sql.Append(" order by Name");
    RunCatalogueQuery(handle, operation, sql, [&] {
      // The shift is done in 64 bits and only then narrowed, and must match the "Id + 1" of
      // GetListIds, since both name the same list to the player.
      names->emplace_back(static_cast<uint32_t>(handle.GetInt64("Id") + 1), handle.GetText("Name"));
      return true;
    });
  });
  KIV_DEBUG("%s: result size=%d", operation, static_cast<int>(names->size()));
  return names;
}

bool ClientCache::GetListIdByName(int32_t peerId, const std::string& name, uint32_t& listId, int32_t collectionType) {
  const char* operation = "ClientCache::GetListIdByName()";
  // 0 stands for "no such list", both in listId and in the return value, which is worked out from
  // it.
  listId = 0;
  withQueryHandle(peerId, false, [&](DatabaseHandle& handle) {
    // No revision condition: a deleted list still stored is found too, but a live list of
    // that name (one deleted and made again) comes first, then the newest row.
    CatalogueSql sql;
    sql.AppendFormat("select Id from LISTS where PeerId = %d and Name = ", peerId);
    sql.AppendValue(name);
    // The "is not null" test sorts as 0 for live rows and 1 for deleted ones, so live rows come
    // first. With rows 4 (deleted), 9 (live) and 12 (deleted) the order is 9, 12, 4, and listId
    // becomes 10.
    sql.AppendFormat(" and CollectionType = %d order by RevisionDeleted is not null, Id desc", collectionType);
    RunCatalogueQuery(handle, operation, sql, [&] {
      listId = static_cast<uint32_t>(handle.GetInt64("Id") + 1);
      return false;
    });
  });
  return listId != 0;
}

// Returns how many music files the list holds as of revision, not the list itself. A list that is
// not found gives 0, just like an empty one.
int32_t ClientCache::getDaapRealContainerById(int32_t peerId, uint32_t containerId, int32_t revision,
                                              const XMusicProfile& profile) {
  const char* operation = "ClientCache::getDaapRealContainerById()";
  KIV_DEBUG("%s:", operation);
  int32_t count = 0;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    int64_t listRemoteId = 0;
    if (!FirstListRow(handle, operation, ListById("Name, ListRemoteId", peerId, containerId), revision,
                      [&] { listRemoteId = handle.GetInt64("ListRemoteId"); })) {
      KIV_INFO_LIMITED("ClientCache::getDaapRealContainerById(): failed to find list with db id =%lld",
                       static_cast<long long>(RowId(containerId)));
      return;
    }
    // Music always, whatever the list holds.
    CatalogueSql sql = ItemQuery("count(*)", " inner join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id", peerId,
                                 listRemoteId, getSqlIsSupportedMusic(profile, isLocalPeerName(handle, peerId)));
    AppendAsOf(sql, "LISTITEMS", revision);
    count = ReadCatalogueCount(handle, operation, sql);
  });
  return count;
}

// The "All" list is put together from the peer's file ids and is never null; a real list is read
// from LISTS and LISTITEMS and can come back null.
std::unique_ptr<ListContents> ClientCache::GetListById(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                       int32_t toRevision, uint32_t listId, const XProfile& profile,
                                                       const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  if (listId != ALL_LIST_ID) {
    return getRealListById(media, peerId, fromRevision, toRevision, listId, profile, page);
  }
  auto list = std::make_unique<ListContents>();
  list->id = ALL_LIST_ID;
  list->name = "All";
  switch (mediaType) {
    case 1:
      list->collectionType = COLLECTION_ALL_MUSIC;
      break;
    case 2:
      list->collectionType = COLLECTION_ALL_PHOTOS;
      break;
    case 4:
      list->collectionType = COLLECTION_ALL_VIDEOS;
      break;
    default:
      KIV_ASSERT(false);
      list->collectionType = 257;
      break;
  }
  // Only the current items are paged. The added and removed ones cover the whole step between the
  // revisions, so an added item need not be on the page returned. Each id vector is a temporary
  // that lives until its statement ends, by which time AllItems has copied the ids.
  list->current = AllItems(GetXFileIds(media, peerId, toRevision, profile, page).get());
  list->added = AllItems(GetXFileAddedIds(media, peerId, fromRevision, toRevision, profile).get());
  list->removed = AllItems(GetXFileRemovedIds(media, peerId, fromRevision, toRevision, profile).get());
  return list;
}

std::unique_ptr<ListContents> ClientCache::getRealListById(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                           int32_t toRevision, uint32_t containerId,
                                                           const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  const char* operation = "ClientCache::getRealListById()";
  KIV_DEBUG("%s:", operation);
  // Stays null until the very end, so a list missing at toRevision or a media type without a
  // filter returns null and not a half-filled list.
  std::unique_ptr<ListContents> list;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    KIV_ASSERT(containerId != static_cast<unsigned int>(ALL_LIST_ID));
    auto found = std::make_unique<ListContents>();
    int64_t listRemoteId = 0;
    // The list is looked up at toRevision, not fromRevision. A list added at 3 and deleted at 9
    // gives null for the step from 5 to 10; GetRemovedListIds is what reports it.
    if (!FirstListRow(handle, operation, ListById("Name, ListRemoteId, CollectionType", peerId, containerId),
                      toRevision, [&] {
                        found->id = containerId;
                        found->name = handle.GetText("Name");
                        found->collectionType = handle.GetInt("CollectionType");
                        listRemoteId = handle.GetInt64("ListRemoteId");
                      })) {
      KIV_INFO_LIMITED("%s:: failed to find list with db id =%lld", operation,
                       static_cast<long long>(RowId(containerId)));
      return;
    }
    std::string join, filter;
    if (!listMediaFilter(handle, mediaType, peerId, profile, join, filter)) {
      KIV_ERROR("%s: Failed to create media type query", operation);
      return;
    }
    const char* columns = "LISTITEMS.Id, LISTITEMS.XFileRemoteId";
    found->current = ReadItems(handle, operation, "current",
                               CurrentItems(columns, join, peerId, listRemoteId, filter, toRevision, nullptr, page));
    // From 5 to 10, an item added at 7 and still there is both current and added, one added at 3
    // and deleted at 8 is only removed, and one added at 6 and deleted at 9 is in none of the
    // three.
    CatalogueSql added = ItemQuery(columns, join, peerId, listRemoteId, filter);
    AppendAddedBetween(added, "LISTITEMS", fromRevision, toRevision);
    added.Append(" order by LISTITEMS.RemoteId");
    found->added = ReadItems(handle, operation, "added", added);
    CatalogueSql removed = ItemQuery(columns, join, peerId, listRemoteId, filter);
    AppendRemovedBetween(removed, "LISTITEMS", fromRevision, toRevision);
    found->removed = ReadItems(handle, operation, "removed", removed);
    list = std::move(found);
  });
  return list;
}

// For the "All" list the result is true whatever was read; for a real list, false means that the
// list, its filter or the query failed.
bool ClientCache::GetXFilesInPlaylist(CatalogueMedia media, int32_t peerId, std::vector<XFile>& files, uint32_t listId,
                                      int32_t revision, const XProfile& profile, const XPageRequest* page) {
  if (listId == ALL_LIST_ID) {
    GetXFilesNoFilter(media, peerId, -1, revision, files, profile, page);
    return true;
  }
  return getRealXFilesInList(media, peerId, revision, files, listId, profile, page);
}

// The shared path of getRealXFilesInList and getRealXFileIdsInList: it finds the list, builds the
// query for its items and hands it to read, which has to run it itself. When the list or filter is
// missing, read is not called and the result is false.
bool ClientCache::realListItems(const char* operation, int32_t mediaType, int32_t peerId, int32_t revision,
                                uint32_t containerId, const XProfile& profile, const XPageRequest* page,
                                const char* columns,
                                const std::function<void(DatabaseHandle&, const CatalogueSql&)>& read) {
  bool found = false;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    int64_t listRemoteId = 0;
    std::string join, filter;
    found =
        findRealList(handle, operation, mediaType, peerId, revision, containerId, profile, listRemoteId, join, filter);
    // read is called inside the handle's scope, so it must finish with the handle before it
    // returns.
    if (found) read(handle, CurrentItems(columns, join, peerId, listRemoteId, filter, revision, nullptr, page));
  });
  return found;
}

bool ClientCache::getRealXFilesInList(CatalogueMedia media, int32_t peerId, int32_t revision, std::vector<XFile>& files,
                                      uint32_t containerId, const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  const char* operation = "ClientCache::getRealXFilesInList()";
  files.clear();
  // Set only by the callback, so the result is false both when the list is not found and when its
  // query fails. The return value of realListItems would cover only the first case.
  bool ran = false;
  // The file's columns come last, so that its RemoteId and revisions are the ones read.
  realListItems(operation, mediaType, peerId, revision, containerId, profile, page, "*",
                [&](DatabaseHandle& handle, const CatalogueSql& sql) {
                  ran = ReadCatalogueFiles(handle, operation, sql, files);
                });
  return ran;
}

IdList ClientCache::GetXFileIdsInList(CatalogueMedia media, uint32_t listId, int32_t peerId, int32_t revision,
                                      const XProfile& profile, const XPageRequest* page) {
  if (listId == ALL_LIST_ID) return GetXFileIds(media, peerId, revision, profile, page);
  return getRealXFileIdsInList(media, peerId, revision, listId, profile, page);
}

IdList ClientCache::getRealXFileIdsInList(CatalogueMedia media, int32_t peerId, int32_t revision, uint32_t containerId,
                                          const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  const char* operation = "ClientCache::getRealXFileIdsInList()";
  // Null means that the list or its filter was not found, while an empty vector means a list
  // without matching items. This is why the vector is created only inside the callback.
  IdList ids;
  realListItems(operation, mediaType, peerId, revision, containerId, profile, page, "LISTITEMS.XFileRemoteId",
                [&](DatabaseHandle& handle, const CatalogueSql& sql) {
                  ids = std::make_unique<std::vector<uint32_t>>();
                  ReadCatalogueIds(handle, operation, sql, "XFileRemoteId", *ids);
                });
  return ids;
}

std::unique_ptr<std::vector<ListFirstFile>> ClientCache::GetFirstXFileIdInLists(CatalogueMedia media,
                                                                                int32_t collectionType, int32_t peerId,
                                                                                int32_t revision,
                                                                                const XProfile& profile) {
  const int32_t mediaType = static_cast<int32_t>(media);
  const char* operation = "ClientCache::GetFirstXFileIdInLists()";
  std::unique_ptr<std::vector<ListFirstFile>> pairs;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    std::string join, filter;
    if (!listMediaFilter(handle, mediaType, peerId, profile, join, filter)) {
      KIV_ERROR("%s: Failed to create media type query", operation);
      return;
    }
    CatalogueSql sql;
    // The inner select runs once for each list, tied to it by LISTS.ListRemoteId of the outer
    // query. A list without a matching item still gives a row, with a null fileId.
    sql.AppendFormat(
        "SELECT LISTS.Id as listId, (select LISTITEMS.XFileRemoteId from LISTITEMS inner join XFILES on "
        "LISTITEMS.PeerId = XFILES.PeerId and LISTITEMS.XFileRemoteId = XFILES.RemoteId %s where "
        "LISTITEMS.ListRemoteId = LISTS.ListRemoteId and LISTITEMS.PeerId = %d and %s ",
        join.c_str(), peerId, filter.c_str());
    // The position matters: this condition belongs to the inner select and must be added before
    // the next piece closes its bracket, while the one on LISTS belongs to the outer where clause
    // and follows later.
    AppendAsOf(sql, "LISTITEMS", revision);
    sql.AppendFormat(" LIMIT 1) as fileId FROM LISTS where LISTS.PeerId = %d and LISTS.CollectionType = %d ", peerId,
                     collectionType);
    AppendAsOf(sql, "LISTS", revision);
    pairs = std::make_unique<std::vector<ListFirstFile>>();
    RunCatalogueQuery(handle, operation, sql, [&] {
      // Only the list id is shifted by 1; the file id is a remote id, which is handed out
      // unchanged throughout.
      pairs->emplace_back(static_cast<uint32_t>(handle.GetInt64("listId") + 1),
                          static_cast<uint32_t>(handle.GetInt64("fileId")));
      return true;
    });
    KIV_DEBUG("%s: result size=%d", operation, static_cast<int>(pairs->size()));
  });
  return pairs;
}

// The common part of both GetXFilesByListName overloads, run on the handle they have opened. A
// null displayName reads the whole list; otherwise only the files of that name are read.
bool ClientCache::filesByListName(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t revision,
                                  std::vector<XFile>& files, const std::string& listName, const XProfile& profile,
                                  const XPageRequest* page, const std::string* displayName) {
  const char* operation = "ClientCache::GetXFilesByListName()";
  CatalogueSql find;
  // The name is matched within the peer whatever the collection type; the media filter further
  // down then decides which of the list's files count.
  find.AppendFormat("select ListRemoteId from LISTS where PeerId = %d and Name = ", peerId);
  find.AppendValue(listName);
  int64_t listRemoteId = 0;
  if (!FirstListRow(handle, operation, find, revision, [&] { listRemoteId = handle.GetInt64("ListRemoteId"); })) {
    KIV_INFO_LIMITED("%s:: failed to find list with name =%s", operation,
                     KivLoggableText(listName.data(), listName.size()).Get());
    return false;
  }
  std::string join, filter;
  if (!listMediaFilter(handle, mediaType, peerId, profile, join, filter)) {
    KIV_ERROR("%s: Failed to create media type query", operation);
    return false;
  }
  return ReadCatalogueFiles(handle, operation,
                            CurrentItems("*", join, peerId, listRemoteId, filter, revision, displayName, page), files);
}

bool ClientCache::GetXFilesByListName(CatalogueMedia media, int32_t peerId, int32_t revision, std::vector<XFile>& files,
                                      const std::string& listName, const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  // Emptied before the lookup, so that a list that is not found leaves no files from an earlier
  // call behind.
  files.clear();
  bool ran = false;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    ran = filesByListName(handle, mediaType, peerId, revision, files, listName, profile, page, nullptr);
  });
  return ran;
}

bool ClientCache::GetXFilesByListName(CatalogueMedia media, int32_t peerId, int32_t revision, std::vector<XFile>& files,
                                      const std::string& listName, const XProfile& profile,
                                      const std::string& displayName) {
  const int32_t mediaType = static_cast<int32_t>(media);
  files.clear();
  bool ran = false;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    // No page is passed, so every file in the list with this display name is returned, which can
    // be more than one.
    ran = filesByListName(handle, mediaType, peerId, revision, files, listName, profile, nullptr, &displayName);
  });
  return ran;
}
