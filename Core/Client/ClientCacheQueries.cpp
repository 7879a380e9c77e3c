// The file, count and id queries over the buddies' catalogue copies: each one locks the
// database mutex for its whole run, builds one statement from the builders and reads its
// rows into the caller's values.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

namespace {

using IdList = std::unique_ptr<std::vector<uint32_t>>;

const FieldFilters kNoFilters;
const std::vector<std::string> kNoPath;

// How the rows of a file query are read.
using RowReader = std::function<void(DatabaseHandle&, const CatalogueSql&)>;
// A page's room is taken at once, so that its rows are read in place and never moved.
constexpr int32_t kMostReservedFiles = 1000;
RowReader FilesInto(const char* operation, std::vector<XFile>& files, const XPageRequest* page) {
  return [operation, &files, page](DatabaseHandle& handle, const CatalogueSql& sql) {
    if (page && page->GetCount() > 0) files.reserve(static_cast<size_t>(std::min(page->GetCount(), kMostReservedFiles)));
    ReadCatalogueFiles(handle, operation, sql, files);
  };
}
RowReader CountInto(const char* operation, int32_t& count) {
  return [operation, &count](DatabaseHandle& handle, const CatalogueSql& sql) {
    count = ReadCatalogueCount(handle, operation, sql);
  };
}
RowReader IdsInto(const char* operation, std::vector<uint32_t>& ids) {
  return [operation, &ids](DatabaseHandle& handle, const CatalogueSql& sql) {
    ReadCatalogueIds(handle, operation, sql, "RemoteId", ids);
  };
}

// The file queries: what they select and whether they record the peer's use.
const ClientCache::FileQuery kGetXFiles = {"ClientCache::GetXFiles()", "select * ", true};
const ClientCache::FileQuery kGetXFilesCount = {"ClientCache::GetXFilesCount()", "select count(*) ", false};
const ClientCache::FileQuery kGetXFileIds = {"ClientCache::GetXFileIds()", "select RemoteId ", true};
const ClientCache::FileQuery kGetXFileAddedIds = {"ClientCache::GetXFileAddedIds()", "select RemoteId ", true};
const ClientCache::FileQuery kGetXFileAddedIdsCount = {"ClientCache::GetXFileAddedIdsCount()", "select count(*) ",
                                                       false};
const ClientCache::FileQuery kGetXFilesByDisplayPath = {"ClientCache::GetXFilesByDisplayPath()", "select * ", true};
const ClientCache::FileQuery kGetXFileIdsByDisplayPath = {"ClientCache::GetXFileIdsByDisplayPath()",
                                                          "select RemoteId  ", true};

}  // namespace

void ClientCache::buildFileQuery(DatabaseHandle& handle, const char* select, int32_t mediaType, int32_t peerId,
                                 int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                                 bool allFolders, const std::vector<std::string>& folderPath,
                                 const XProfile& profile, const XPageRequest* page, const char* orderText,
                                 CatalogueSql& sql) {
  sql.Append(select);
  appendSqlFromIndexed(mediaType, orderText, filters, sql);
  if (sql.Failed()) return;
  if (fromRevision == -1) {
    appendSqlWhereCurrent(handle, mediaType, peerId, toRevision, sql, profile);
  } else {
    appendSqlWhereAddedBetween(handle, mediaType, peerId, fromRevision, toRevision, sql, profile);
  }
  appendSqlFolderFiltersAndLimit(filters, allFolders, folderPath, nullptr, sql);
  appendSqlOrderBy(sql, orderText);
  appendSqlLimit(sql, page);
}

void ClientCache::withQueryHandle(int32_t peerId, bool stamp, const std::function<void(DatabaseHandle&)>& work) {
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  if (stamp) updateDateLastUse(handle, peerId);
  work(handle);
}

void ClientCache::runFileQuery(const FileQuery& query, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                               int32_t toRevision, const FieldFilters& filters, bool allFolders,
                               const std::vector<std::string>& folderPath, const XProfile& profile,
                               const XPageRequest* page, const char* orderText,
                               const std::function<void(DatabaseHandle&, const CatalogueSql&)>& read) {
  withQueryHandle(peerId, query.stamp, [&](DatabaseHandle& handle) {
    _databaseMutex.AssertHeld();
    CatalogueSql sql;
    buildFileQuery(handle, query.select, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
                   folderPath, profile, page, orderText, sql);
    read(handle, sql);
  });
}

void ClientCache::GetXFiles(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                            const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                            const XPageRequest* page, const char* orderText) {
  KIV_DEBUG("%s: mediaType=%d", kGetXFiles.operation, mediaType);
  files.clear();
  runFileQuery(kGetXFiles, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath, profile, page,
               orderText, FilesInto(kGetXFiles.operation, files, page));
}

void ClientCache::GetXFilesNoFilter(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    std::vector<XFile>& files, const XProfile& profile,
                                    const XPageRequest* page) {
  GetXFiles(mediaType, peerId, fromRevision, toRevision, kNoFilters, files, profile, page, nullptr);
}

int32_t ClientCache::GetXFilesCount(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    const FieldFilters& filters, const XProfile& profile) {
  KIV_DEBUG("%s: mediaType=%d", kGetXFilesCount.operation, mediaType);
  int32_t count = -1;
  runFileQuery(kGetXFilesCount, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath, profile,
               nullptr, nullptr, CountInto(kGetXFilesCount.operation, count));
  return count;
}

int32_t ClientCache::GetXFilesCountNoFilter(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                            int32_t toRevision, const XProfile& profile) {
  return GetXFilesCount(mediaType, peerId, fromRevision, toRevision, kNoFilters, profile);
}

IdList ClientCache::GetXFileIds(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                const FieldFilters& filters, const XProfile& profile, const XPageRequest* page,
                                const char* orderText) {
  KIV_DEBUG("%s: mediaType=%d", kGetXFileIds.operation, mediaType);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  runFileQuery(kGetXFileIds, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath, profile, page,
               orderText, IdsInto(kGetXFileIds.operation, *ids));
  return ids;
}

IdList ClientCache::GetXFileIds(int32_t mediaType, int32_t peerId, int32_t revision, const XProfile& profile,
                                const XPageRequest* page) {
  return GetXFileIds(mediaType, peerId, -1, revision, kNoFilters, profile, page, nullptr);
}

IdList ClientCache::GetXFileAddedIds(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                     const XProfile& profile) {
  KIV_DEBUG("%s: mediaType=%d fromRevision=%d toRevision=%d", kGetXFileAddedIds.operation, mediaType,
            fromRevision, toRevision);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  runFileQuery(kGetXFileAddedIds, mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath, profile,
               nullptr, nullptr, IdsInto(kGetXFileAddedIds.operation, *ids));
  return ids;
}

int32_t ClientCache::GetXFileAddedIdsCount(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                           int32_t toRevision, const XProfile& profile) {
  int32_t count = -1;
  runFileQuery(kGetXFileAddedIdsCount, mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath,
               profile, nullptr, nullptr, CountInto(kGetXFileAddedIdsCount.operation, count));
  return count;
}

IdList ClientCache::GetXFileRemovedIds(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                       int32_t toRevision, const XProfile& profile) {
  return GetRemovedXFileIdsForFolders(mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath,
                                      profile, nullptr);
}

IdList ClientCache::GetRemovedXFileIdsForFolders(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                                 int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                                 const std::vector<std::string>& folderPath,
                                                 const XProfile& profile, const XPageRequest* page) {
  const char* operation = "ClientCache::GetRemovedXFileIdsForFolders()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  // The current window removes nothing.
  if (fromRevision == -1) return std::make_unique<std::vector<uint32_t>>();
  IdList ids;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _databaseMutex.AssertHeld();
    const std::string filter = getSqlIsSupported(handle, mediaType, peerId, profile);
    CatalogueSql sql("select RemoteId ");
    appendSqlFrom(mediaType, sql);
    if (filter.empty() || sql.Failed()) {
      KIV_ASSERT(false);
      KIV_ERROR("%s: Failed to create media query", operation);
      return;
    }
    if (static_cast<int64_t>(toRevision) == static_cast<int64_t>(fromRevision) + 1) {
      sql.AppendFormat(" where PeerId = %d and RevisionAdded <= %d and RevisionDeleted = %d and %s ", peerId,
                       fromRevision, toRevision, filter.c_str());
    } else {
      sql.AppendFormat(
          " where PeerId = %d and RevisionAdded <= %d  and (RevisionDeleted > %d and RevisionDeleted <= %d) and %s ",
          peerId, fromRevision, fromRevision, toRevision, filter.c_str());
    }
    appendSqlFolderFiltersAndLimit(filters, allFolders, folderPath, page, sql);
    ids = std::make_unique<std::vector<uint32_t>>();
    ReadCatalogueIds(handle, operation, sql, "RemoteId", *ids);
  });
  return ids;
}

void ClientCache::GetXFilesByDisplayPath(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                         int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                         const std::vector<std::string>& folderPath, std::vector<XFile>& files,
                                         const XProfile& profile, const XPageRequest* page) {
  files.clear();
  runFileQuery(kGetXFilesByDisplayPath, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
               folderPath, profile, page, nullptr, FilesInto(kGetXFilesByDisplayPath.operation, files, page));
}

IdList ClientCache::GetXFileIdsByDisplayPath(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                             int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                             const std::vector<std::string>& folderPath,
                                             const XProfile& profile, const XPageRequest* page) {
  auto ids = std::make_unique<std::vector<uint32_t>>();
  runFileQuery(kGetXFileIdsByDisplayPath, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
               folderPath, profile, page, nullptr, IdsInto(kGetXFileIdsByDisplayPath.operation, *ids));
  return ids;
}
