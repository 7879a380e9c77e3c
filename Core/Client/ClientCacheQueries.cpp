// The file, count and id queries over the buddies' catalogue copies: each one locks the
// database mutex for its whole run, builds one statement from the builders and reads its
// rows into new values the caller owns.
#include <sqlite3.h>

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

IdList ReadIds(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql) {
  auto ids = std::make_unique<std::vector<uint32_t>>();
  ReadCatalogueIds(handle, operation, sql, "RemoteId", *ids);
  return ids;
}

}  // namespace

void ClientCache::buildFileQuery(DatabaseHandle& handle, const char* select, int32_t mediaType, int32_t peerId,
                                 int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                                 bool allFolders, const std::vector<std::string>& folderPath,
                                 const XProfile& profile, const XPageRequest* page, const char* orderText,
                                 CatalogueSql& sql) {
  sql.Append(select);
  appendSqlFrom(mediaType, sql);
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

void ClientCache::GetXFiles(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                            const FieldFilters& filters, std::vector<XFile*>& files, const XProfile& profile,
                            const XPageRequest* page, const char* orderText) {
  const char* operation = "ClientCache::GetXFiles()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  files.clear();
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  updateDateLastUse(handle, peerId);
  CatalogueSql sql;
  buildFileQuery(handle, "select * ", mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath,
                 profile, page, orderText, sql);
  ReadCatalogueFiles(handle, operation, sql, files);
}

void ClientCache::GetXFilesNoFilter(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    std::vector<XFile*>& files, const XProfile& profile,
                                    const XPageRequest* page) {
  GetXFiles(mediaType, peerId, fromRevision, toRevision, kNoFilters, files, profile, page, nullptr);
}

int32_t ClientCache::GetXFilesCount(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    const FieldFilters& filters, const XProfile& profile) {
  const char* operation = "ClientCache::GetXFilesCount()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql;
  buildFileQuery(handle, "select count(*) ", mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath,
                 profile, nullptr, nullptr, sql);
  return ReadCatalogueCount(handle, operation, sql);
}

int32_t ClientCache::GetXFilesCountNoFilter(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                            int32_t toRevision, const XProfile& profile) {
  return GetXFilesCount(mediaType, peerId, fromRevision, toRevision, kNoFilters, profile);
}

IdList ClientCache::GetXFileIds(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                const FieldFilters& filters, const XProfile& profile, const XPageRequest* page,
                                const char* orderText) {
  const char* operation = "ClientCache::GetXFileIds()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  updateDateLastUse(handle, peerId);
  CatalogueSql sql;
  buildFileQuery(handle, "select RemoteId ", mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath,
                 profile, page, orderText, sql);
  return ReadIds(handle, operation, sql);
}

IdList ClientCache::GetXFileIds(int32_t mediaType, int32_t peerId, int32_t revision, const XProfile& profile,
                                const XPageRequest* page) {
  return GetXFileIds(mediaType, peerId, -1, revision, kNoFilters, profile, page, nullptr);
}

IdList ClientCache::GetXFileAddedIds(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                     const XProfile& profile) {
  const char* operation = "ClientCache::GetXFileAddedIds()";
  KIV_DEBUG("%s: mediaType=%d fromRevision=%d toRevision=%d", operation, mediaType, fromRevision, toRevision);
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  updateDateLastUse(handle, peerId);
  CatalogueSql sql;
  buildFileQuery(handle, "select RemoteId ", mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath,
                 profile, nullptr, nullptr, sql);
  return ReadIds(handle, operation, sql);
}

int32_t ClientCache::GetXFileAddedIdsCount(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                           int32_t toRevision, const XProfile& profile) {
  const char* operation = "ClientCache::GetXFileAddedIdsCount()";
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql;
  buildFileQuery(handle, "select count(*) ", mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath,
                 profile, nullptr, nullptr, sql);
  return ReadCatalogueCount(handle, operation, sql);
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
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  updateDateLastUse(handle, peerId);
  const std::string filter = getSqlIsSupported(handle, mediaType, peerId, profile);
  CatalogueSql sql("select RemoteId ");
  appendSqlFrom(mediaType, sql);
  if (filter.empty() || sql.Failed()) {
    KIV_ASSERT(false);
    KIV_ERROR("%s: Failed to create media query", operation);
    return nullptr;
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
  return ReadIds(handle, operation, sql);
}

void ClientCache::GetXFilesByDisplayPath(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                         int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                         const std::vector<std::string>& folderPath, std::vector<XFile*>& files,
                                         const XProfile& profile, const XPageRequest* page) {
  const char* operation = "ClientCache::GetXFilesByDisplayPath()";
  files.clear();
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  updateDateLastUse(handle, peerId);
  CatalogueSql sql("select * ");
  appendSqlFrom(mediaType, sql);
  if (!sql.Failed()) {
    appendSqlWhereRevisions(handle, mediaType, peerId, fromRevision, toRevision, filters, allFolders, folderPath,
                            profile, page, sql);
  }
  ReadCatalogueFiles(handle, operation, sql, files);
}

IdList ClientCache::GetXFileIdsByDisplayPath(int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                             int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                             const std::vector<std::string>& folderPath,
                                             const XProfile& profile, const XPageRequest* page) {
  const char* operation = "ClientCache::GetXFileIdsByDisplayPath()";
  KivMutexLock lock(_databaseMutex);
  DatabaseHandle handle(*GetDatabase());
  updateDateLastUse(handle, peerId);
  CatalogueSql sql("select RemoteId  ");
  appendSqlFrom(mediaType, sql);
  if (!sql.Failed()) {
    appendSqlWhereRevisions(handle, mediaType, peerId, fromRevision, toRevision, filters, allFolders, folderPath,
                            profile, page, sql);
  }
  return ReadIds(handle, operation, sql);
}
