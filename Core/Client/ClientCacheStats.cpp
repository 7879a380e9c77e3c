// How much each online buddy shares (as it announced it) beside how much of it the
// catalogue copy here holds, with the totals; and short summaries of a buddy's tracks.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Xml/Stats.h"

namespace {

// Per media kind the announced bit, what counts as one of its files, its list type and
// the counts it fills.
struct CountedMedia {
  uint32_t bit;
  const char* filesSql;
  int32_t listMediaType;
  uint32_t MediaStats::*files;
  uint32_t MediaStats::*collectionFiles;
};
constexpr CountedMedia kCountedMedia[] = {
    {1,
     "select count(1) from XFILES where PeerId = %d and IsFolder = 0 and FileType > 1 and FileType < 100 and "
     "RevisionDeleted is null",
     1, &MediaStats::musicFiles, &MediaStats::musicCollectionFiles},
    {2,
     "select count(1) from XFILES where PeerId = %d and IsFolder = 0 and FileType > 100 and FileType < 200 and "
     "RevisionDeleted is null",
     2, &MediaStats::photoFiles, &MediaStats::photoCollectionFiles},
};

constexpr const char* kStatsOperation = "ClientCache::ComputeStats()";

constexpr const char* kListItemsSql =
    "select count(1) from LISTITEMS inner join LISTS on LISTITEMS.PeerId = LISTS.PeerId and "
    "LISTITEMS.ListRemoteId = LISTS.ListRemoteId where LISTS.PeerId = %d and LISTS.MediaType = %d and "
    "LISTS.RevisionDeleted is null and LISTITEMS.RevisionDeleted is null";

// The count, or -1 (all bits set) when it could not be read; *counted says which.
uint32_t CountOrAllBits(int32_t value, bool* counted) {
  *counted = value >= 0;
  if (!*counted) {
    KIV_ERROR("ClientCache::ComputeStats(): a count failed");
    return static_cast<uint32_t>(-1);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

bool ClientCache::ComputeStats(Stats& stats) {
  if (stats.peerStats) {
    KIV_ERROR("ComputeStats: invalid object");
    KIV_ASSERT(stats.peerStats == std::nullopt);
    return false;
  }
  std::vector<int32_t> ids;
  GetOnlinePeerServerIds(ids, true);
  {
    CatalogueReadLock lock(_readers);
    if (!IsInitialized()) {
      KIV_ERROR("ComputeStats: invoked before initialization");
      return false;
    }
  }
  std::vector<PeerStats> rows(ids.size());
  MediaStats localTotal;
  MediaStats remoteTotal;
  for (size_t i = 0; i < ids.size(); ++i) {
    // One buddy at a time: queries and catalogue updates run between two buddies.
    CatalogueReadLock lock(_readers);
    if (!IsInitialized()) {
      KIV_ERROR("ComputeStats: invoked before initialization");
      return false;
    }
    CatalogueReadHandle handle(*GetDatabase());
    beginRead(handle);
    PeerStats& row = rows[i];
    row.peerId = static_cast<uint32_t>(ids[i]);
    uint32_t peerLoad = 0;
    const bool ok = getPeerServerNameByIdWithoutLocking(handle, ids[i], row.peer, &peerLoad, &row.remoteStats);
    KIV_ASSERT(ok);
    row.peerLoad = static_cast<int32_t>(peerLoad);
    // A count that failed shows as -1 in its row but adds nothing to the total.
    MediaStats counted;
    for (const CountedMedia& media : kCountedMedia) {
      if ((row.remoteStats.mediaTypes & media.bit) == 0) {
        row.localStats.*media.files = row.localStats.*media.collectionFiles = 0;
        row.remoteStats.*media.files = row.remoteStats.*media.collectionFiles = 0;
        continue;
      }
      char sql[384];
      bool read = false;
      // Kept until the catalogue changes: every held status poll a revision releases
      // asks for the same counts.
      snprintf(sql, sizeof sql, media.filesSql, ids[i]);
      row.localStats.*media.files = CountOrAllBits(memoizedCount(handle, kStatsOperation, CatalogueSql(sql)), &read);
      if (read) counted.*media.files = row.localStats.*media.files;
      snprintf(sql, sizeof sql, kListItemsSql, ids[i], media.listMediaType);
      row.localStats.*media.collectionFiles =
          CountOrAllBits(memoizedCount(handle, kStatsOperation, CatalogueSql(sql)), &read);
      if (read) counted.*media.collectionFiles = row.localStats.*media.collectionFiles;
    }
    if (handle.InTransaction()) handle.CommitTransaction();
    remoteTotal += row.remoteStats;
    localTotal += counted;
  }
  // Added only once every buddy is counted: a refused call leaves stats as it was.
  stats.localTotalStats += localTotal;
  stats.remoteTotalStats += remoteTotal;
  stats.peerStats = std::move(rows);
  return true;
}

std::unique_ptr<std::map<uint32_t, TrackSummary>> ClientCache::GetTrackSummaries(
    int32_t peerId, const std::vector<uint32_t>& remoteIds) {
  const char* operation = "ClientCache::GetTrackSummaries()";
  auto summaries = std::make_unique<std::map<uint32_t, TrackSummary>>();
  if (remoteIds.empty()) return summaries;
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s: invoked before initialization of ClientCache", operation);
    return summaries;
  }
  const uint32_t start = kiv_get_time_ms();
  // Remote ids are stored as signed 32-bit numbers.
  std::string sql = "select MusicName, MusicArtist, RemoteId, DisplayName, DisplayPath from XFILES join XFILESMUSIC "
                    "on XFILES.Id = XFILESMUSIC.Id where PeerId = " +
                    std::to_string(peerId) + " and XFILES.RemoteId in (";
  sql.reserve(sql.size() + remoteIds.size() * 12 + 24);
  for (size_t i = 0; i < remoteIds.size(); ++i) {
    if (i) sql += ',';
    sql += std::to_string(static_cast<int32_t>(remoteIds[i]));
  }
  sql += ") order by RemoteId";
  DatabaseHandle handle(*GetDatabase());
  RunCatalogueQuery(handle, operation, CatalogueSql(sql.c_str()), [&] {
    TrackSummary summary;
    summary.name = handle.GetText("MusicName");
    summary.artist = handle.GetText("MusicArtist");
    summary.displayName = handle.GetText("DisplayName");
    summary.displayPath = SplitCataloguePath(handle.GetText("DisplayPath"));
    summaries->try_emplace(static_cast<uint32_t>(handle.GetInt64("RemoteId")), std::move(summary));
    return true;
  });
  const uint32_t seconds = (kiv_get_time_ms() - start) / 1000;
  if (seconds > 5) {
    KIV_WARNING("ClientCache::GetTrackSummaries() took %d seconds to load %d items", static_cast<int>(seconds),
                static_cast<int>(summaries->size()));
  }
  return summaries;
}
