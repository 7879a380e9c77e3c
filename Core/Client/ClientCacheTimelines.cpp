// A buddy's photos (and videos) along time and on a map: the months with photos, the
// photos of a month, geotagged photos grouped on a grid. The current catalogue only, with
// no delivery profile; months in UTC; the month and name a player sends are bound.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XFile.h"

namespace {

constexpr int32_t kMaxLatitude = 90000000;
constexpr int32_t kMaxLongitude = 180000000;

// The media a timeline can show, each with its table and the column of its date.
struct TimelineMedia {
  int32_t mediaType;
  const char* table;
  const char* dateColumn;
};
constexpr TimelineMedia kTimelineMedia[] = {{2, "XFILESPHOTO", "PhotoDateTaken"},
                                            {4, "XFILESVIDEO", "VideoDateTaken"}};

const TimelineMedia* FindTimelineMedia(int32_t mediaType) {
  for (const TimelineMedia& media : kTimelineMedia) {
    if (media.mediaType == mediaType) return &media;
  }
  KIV_ASSERT(false);
  return nullptr;
}

bool Ready(bool initialized, const char* operation) {
  if (!initialized) KIV_ERROR("%s: invoked before initialization of ClientCache", operation);
  return initialized;
}

// From the media table to the buddy's current files.
void AppendCurrentMedia(CatalogueSql& sql, const char* table, int32_t peerId, int32_t revision) {
  sql.AppendFormat(" FROM %s inner join XFILES on XFILES.Id = %s.Id  where XFILES.PeerId = %d and "
                   "XFILES.RevisionAdded <= %d and XFILES.RevisionDeleted is NULL ",
                   table, table, peerId, revision);
}

// From the photo table to the buddy's current photos, of an image type: the terms of the
// photo index, so that the map reads the buddy's photos only, not each of its tracks and
// folders. A buddy's photo part on a file of another type is on no map, as in the photo
// listings, which show image types only.
void AppendCurrentPhotos(CatalogueSql& sql, int32_t peerId, int32_t revision) {
  AppendCurrentMedia(sql, "XFILESPHOTO", peerId, revision);
  sql.Append(" and XFILES.FileType > 100 and XFILES.FileType < 200 ");
}

// The month of the date column equals the bound text.
void AppendMonthIs(CatalogueSql& sql, const TimelineMedia& media, const std::string& yearMonth) {
  sql.AppendFormat(" and strftime('%%Y-%%m', %s, 'unixepoch') = ", media.dateColumn);
  sql.AppendValue(yearMonth);
}

// The grid point of a coordinate: nearest point of step d from -range on, half-way going
// up, folded back into [-range, range). Documented behaviour, kept on purpose: the north
// pole lands on -90 degrees and 180 degrees east on -180. SQLite computes in 64 bits: the
// largest value, 2^31 + 2^30 + range, is far from an overflow.
std::string GridExpression(const char* column, int32_t d, int32_t range) {
  char* text = sqlite3_mprintf("( (((%s + (%d/2) +%d) / %d ) * %d) %% %d -%d )", column, d, range, d, d,
                               2 * range, range);
  std::string expression = text ? text : "";
  sqlite3_free(text);
  return expression;
}

// Lower to upper bound; a lower bound not below the upper one is a box that wraps
// around (across the 180th meridian, say). Documented behaviour, kept on purpose: equal
// bounds admit every value, and so does a south-west latitude above the north-east one
// for all outside the band between them.
void AppendRange(CatalogueSql& sql, const char* column, int32_t low, int32_t high) {
  sql.AppendFormat(low < high ? " and (%s >= %d and %s <= %d)" : " and (%s >= %d or %s <= %d)", column, low,
                   column, high);
}

bool StepAllowed(const char* operation, int32_t minDistance, int32_t smallest) {
  if (minDistance >= smallest) return true;
  KIV_ASSERT(false);
  KIV_ERROR("%s: invalid minDistance %d", operation, minDistance);
  return false;
}

// A position is two coordinates in range, neither -1 ("none"). A buddy's value out of
// range is no position either: it would land on a grid point far from anything, counted by
// some boxes and listed by no cluster.
const char* const kPositioned =
    " and PhotoLatitude != -1 and PhotoLongitude != -1 and PhotoLatitude between -90000000 and 90000000 and "
    "PhotoLongitude between -180000000 and 180000000 ";

// A positioned photo with its grid point.
struct GridRow {
  int64_t pointLatitude;
  int64_t pointLongitude;
  int64_t latitude;
  int64_t longitude;
  int64_t remoteId;
};

// A real read as a 32-bit integer, as sqlite3_column_int reads it: truncated toward zero
// into 64 bits (bounded at their ends), then cut to 32.
int32_t SqliteIntOf(double value) {
  constexpr double kLowest = static_cast<double>(INT64_MIN), kHighest = static_cast<double>(INT64_MAX);
  const int64_t whole = value <= kLowest ? INT64_MIN : value >= kHighest ? INT64_MAX : static_cast<int64_t>(value);
  return static_cast<int32_t>(whole);
}

}  // namespace

std::unique_ptr<std::vector<std::string>> ClientCache::GetMonthlyTimeline(int32_t mediaType, int32_t peerId,
                                                                          int32_t revision) {
  const char* operation = "ClientCache::GetMonthlyTimeline()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  const TimelineMedia* media = FindTimelineMedia(mediaType);
  if (!media) return nullptr;
  auto months = std::make_unique<std::vector<std::string>>();
  months->reserve(48);
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  if (!Ready(IsInitialized(), operation)) return nullptr;
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql;
  sql.AppendFormat("SELECT distinct strftime('%%Y-%%m', %s, 'unixepoch') as months", media->dateColumn);
  AppendCurrentMedia(sql, media->table, peerId, revision);
  sql.AppendFormat(" order by %s DESC", media->dateColumn);
  KIV_DEBUG("%s: GetMonthlyTimeline query: %s", operation, sql.Text().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    months->push_back(handle.GetText("months"));
    return true;
  });
  return months;
}

std::unique_ptr<std::vector<std::string>> ClientCache::GetMonthlyPhotoTimeline(int32_t peerId, int32_t revision) {
  return GetMonthlyTimeline(2, peerId, revision);
}

std::unique_ptr<std::vector<uint32_t>> ClientCache::GetMonthlyTimelineIds(int32_t mediaType,
                                                                          const std::string& yearMonth,
                                                                          int32_t peerId, int32_t revision) {
  const char* operation = "ClientCache::GetMonthlyTimelineIds()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  const TimelineMedia* media = FindTimelineMedia(mediaType);
  if (!media) return nullptr;
  auto ids = std::make_unique<std::vector<uint32_t>>();
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  if (!Ready(IsInitialized(), operation)) return nullptr;
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql("SELECT RemoteId");
  AppendCurrentMedia(sql, media->table, peerId, revision);
  AppendMonthIs(sql, *media, yearMonth);
  sql.AppendFormat(" order by %s", media->dateColumn);
  KIV_DEBUG("%s: query: %s", operation, sql.ForLog().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    ids->push_back(static_cast<uint32_t>(handle.GetInt64("RemoteId")));
    return true;
  });
  KIV_DEBUG("%s: result size=%d", operation, static_cast<int>(ids->size()));
  return ids;
}

std::unique_ptr<std::vector<uint32_t>> ClientCache::GetMonthlyTimelinePhotoIds(const std::string& yearMonth,
                                                                               int32_t peerId, int32_t revision) {
  return GetMonthlyTimelineIds(2, yearMonth, peerId, revision);
}

std::unique_ptr<XFile> ClientCache::GetXFileByTimeline(int32_t mediaType, int32_t peerId, int32_t revision,
                                                       const std::string& yearMonth, const std::string& displayName) {
  const char* operation = "ClientCache::GetXFileByTimeline()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  const TimelineMedia* media = FindTimelineMedia(mediaType);
  if (!media) return nullptr;
  KIV_ASSERT(displayName.size() > 0);
  CatalogueReadLock lock(_readers);
  if (!Ready(IsInitialized(), operation)) return nullptr;
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql("SELECT *");
  AppendCurrentMedia(sql, media->table, peerId, revision);
  sql.Append(" and DisplayName = ");
  sql.AppendValue(displayName);
  AppendMonthIs(sql, *media, yearMonth);
  sql.AppendFormat(" order by %s limit 1", media->dateColumn);
  KIV_DEBUG("%s: query: %s", operation, sql.ForLog().c_str());
  std::unique_ptr<XFile> file;
  RunCatalogueQuery(handle, operation, sql, [&] {
    file = std::make_unique<XFile>();
    ReadCatalogueFileRow(handle, *file);
    return false;
  });
  return file;
}

std::unique_ptr<XFile> ClientCache::GetPhotoXFileByTimeline(int32_t peerId, int32_t revision,
                                                            const std::string& yearMonth,
                                                            const std::string& displayName) {
  return GetXFileByTimeline(2, peerId, revision, yearMonth, displayName);
}

bool ClientCache::HasGeoLocatedPhotos(int32_t peerId, int32_t revision) {
  const char* operation = "ClientCache::HasGeoLocatedPhotos()";
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  if (!Ready(IsInitialized(), operation)) return false;
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql("SELECT RemoteId");
  AppendCurrentPhotos(sql, peerId, revision);
  sql.Append(kPositioned);
  sql.Append(" limit 1");
  KIV_DEBUG("%s:  query: %s", operation, sql.Text().c_str());
  bool found = false;
  RunCatalogueQuery(handle, operation, sql, [&] {
    found = true;
    return false;
  });
  return found;
}

std::unique_ptr<std::vector<PhotoGeoCluster>> ClientCache::GetPhotoGeoClusters(int32_t peerId, int32_t revision,
                                                                               int32_t swLatitude,
                                                                               int32_t swLongitude,
                                                                               int32_t neLatitude,
                                                                               int32_t neLongitude,
                                                                               int32_t minDistance) {
  const char* operation = "ClientCache::GetPhotoGeoClusters()";
  auto inRange = [](int32_t value, int32_t limit) { return value >= -limit && value <= limit; };
  if (!inRange(swLatitude, kMaxLatitude) || !inRange(neLatitude, kMaxLatitude) ||
      !inRange(swLongitude, kMaxLongitude) || !inRange(neLongitude, kMaxLongitude)) {
    KIV_ASSERT(false);
    KIV_DEBUG("%s: invalid rectangle coordinates SW(%d, %d) NE(%d, %d)", operation, swLatitude, swLongitude,
              neLatitude, neLongitude);
    return nullptr;
  }
  if (!StepAllowed(operation, minDistance, 0)) return nullptr;
  auto clusters = std::make_unique<std::vector<PhotoGeoCluster>>();
  clusters->reserve(64);
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  if (!Ready(IsInitialized(), operation)) return nullptr;
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql;
  if (minDistance == 0) {
    sql.Append("SELECT  PhotoLatitude as clusterLatitude,  PhotoLongitude as clusterLongitude,  (1) as count,  "
               "RemoteId as oneRemoteId,  PhotoLatitude as avgLatitude,  PhotoLongitude as avgLongitude ");
  } else {
    // Each photo's grid point, summed up below: SQLite's grouping sorted every photo in a
    // temporary tree, most of the map's time.
    sql.AppendFormat("SELECT %s as clusterLatitude, %s as clusterLongitude, PhotoLatitude, PhotoLongitude, RemoteId ",
                     GridExpression("PhotoLatitude", minDistance, kMaxLatitude).c_str(),
                     GridExpression("PhotoLongitude", minDistance, kMaxLongitude).c_str());
  }
  AppendCurrentPhotos(sql, peerId, revision);
  sql.Append(kPositioned);
  AppendRange(sql, "PhotoLatitude", swLatitude, neLatitude);
  AppendRange(sql, "PhotoLongitude", swLongitude, neLongitude);
  KIV_DEBUG("%s:  query: %s", operation, sql.Text().c_str());
  if (minDistance == 0) {
    RunCatalogueQuery(handle, operation, sql, [&] {
      PhotoGeoCluster cluster;
      cluster.clusterLatitude = handle.GetInt("clusterLatitude");
      cluster.clusterLongitude = handle.GetInt("clusterLongitude");
      cluster.avgLatitude = handle.GetInt("avgLatitude");
      cluster.avgLongitude = handle.GetInt("avgLongitude");
      cluster.count = handle.GetInt("count");
      cluster.oneRemoteId = handle.GetInt("oneRemoteId");
      clusters->push_back(cluster);
      return true;
    });
    return clusters;
  }
  // Each photo's point, sorted into the order a grouping by them gives, then summed point
  // by point (a sort of the rows costs far less than a tree of the points).
  std::vector<GridRow> rows;
  rows.reserve(1024);
  RunCatalogueQuery(handle, operation, sql, [&] {
    // clusterLatitude, clusterLongitude, PhotoLatitude, PhotoLongitude, RemoteId by place.
    DatabaseQuery& row = *handle.GetQuery();
    rows.push_back({row.GetColumnInt64(0), row.GetColumnInt64(1), row.GetColumnInt64(2), row.GetColumnInt64(3),
                    row.GetColumnInt64(4)});
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const GridRow& a, const GridRow& b) {
    return a.pointLatitude != b.pointLatitude ? a.pointLatitude < b.pointLatitude : a.pointLongitude < b.pointLongitude;
  });
  for (auto first = rows.begin(); first != rows.end();) {
    // SQLite's count, min(RemoteId) and avg: avg adds the integers as doubles, exact below 2^53.
    int64_t minRemoteId = first->remoteId;
    double latitude = 0, longitude = 0;
    auto next = first;
    for (; next != rows.end() && next->pointLatitude == first->pointLatitude &&
           next->pointLongitude == first->pointLongitude;
         ++next) {
      minRemoteId = std::min(minRemoteId, next->remoteId);
      latitude += static_cast<double>(next->latitude);
      longitude += static_cast<double>(next->longitude);
    }
    // Integers as a reader of those results gets them (the averages truncated).
    const auto count = static_cast<double>(next - first);
    PhotoGeoCluster& cluster = clusters->emplace_back();
    cluster.clusterLatitude = static_cast<int32_t>(first->pointLatitude);
    cluster.clusterLongitude = static_cast<int32_t>(first->pointLongitude);
    cluster.count = static_cast<int32_t>(next - first);
    cluster.oneRemoteId = static_cast<int32_t>(minRemoteId);
    cluster.avgLatitude = SqliteIntOf(latitude / count);
    cluster.avgLongitude = SqliteIntOf(longitude / count);
    first = next;
  }
  return clusters;
}

std::unique_ptr<std::vector<uint32_t>> ClientCache::GetPhotoIdsInGeoCluster(int32_t peerId, int32_t revision,
                                                                            int32_t clusterLatitude,
                                                                            int32_t clusterLongitude,
                                                                            int32_t minDistance) {
  const char* operation = "ClientCache::GetPhotoIdsInGeoCluster()";
  if (clusterLatitude < -kMaxLatitude || clusterLatitude > kMaxLatitude || clusterLongitude < -kMaxLongitude ||
      clusterLongitude > kMaxLongitude) {
    KIV_ASSERT(false);
    KIV_ERROR("%s: invalid cluster coordinates (%d, %d)", operation, clusterLatitude, clusterLongitude);
    return nullptr;
  }
  if (!StepAllowed(operation, minDistance, 1)) return nullptr;
  auto ids = std::make_unique<std::vector<uint32_t>>();
  ids->reserve(64);
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  if (!Ready(IsInitialized(), operation)) return nullptr;
  DatabaseHandle handle(*GetDatabase());
  CatalogueSql sql("SELECT XFILES.RemoteId as RemoteId");
  AppendCurrentPhotos(sql, peerId, revision);
  sql.Append(kPositioned);
  sql.AppendFormat(" and %s = %d and %s = %d ", GridExpression("PhotoLatitude", minDistance, kMaxLatitude).c_str(),
                   clusterLatitude, GridExpression("PhotoLongitude", minDistance, kMaxLongitude).c_str(),
                   clusterLongitude);
  KIV_DEBUG("%s:  query: %s", operation, sql.Text().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    ids->push_back(static_cast<uint32_t>(handle.GetInt64("RemoteId")));
    return true;
  });
  return ids;
}
