// The music groupings (genres, albums, artists, composers) with their counts, and the
// photo folder tree, over one buddy's current catalogue as the client's profile sees it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/MusicGroupSums.h"
#include "Core/Client/MusicGroupTables.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

// One music grouping: its statements and how a row reads. The count of a grouping counts
// the distinct keys its rows are grouped by, so the two always agree.
struct ClientCache::Grouping {
  const char* operation;
  const char* countOperation;
  const char* select;
  const char* countSelect;
  const char* nonEmpty;
  const char* groupAndOrder;
  const char* column;  // the grouped tag
  const char* indexedSelect;  // select walking a browse index, if one serves the grouping
  // Without filters: the summary's rows in the grouping's order (GroupKey, GroupOther,
  // GroupAlbum), summed up in C++ (walkSummaryGroups), and the count over the summary.
  const char* summaryWalk;
  const char* summaryCountSelect;
  const char* summaryCountIndex;
  const char* summaryIndex;
  const char* summaryOrder;
  bool stamp;
  bool other;   // reads GroupOther
  bool albums;  // counts distinct albums
  void (*fill)(const GroupTotals& totals, MusicGroupRow& row);
  std::string MusicGroupRow::*shown;  // the group's name in a row
  // A group's name against a song's tag in the grouping's order: zero when the tag is in
  // that group or, for an exact grouping, among the groups its order does not tell apart.
  int (*order)(const std::string& name, const std::string& tag);
  bool exact;  // grouped by the exact text
  const MusicGroupTable* groups;  // the buddies' groups, kept by the writer
};

namespace {

const FieldFilters kNoGroupingFilters;

#define KIV_MUSIC_JOIN "from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id "

// A group's shown name and the names beside it are the smallest spellings of the group
// in byte order, so that every listing, whatever row SQLite meets first, and the name a
// song's tag resolves to agree.
const ClientCache::Grouping kGenres = {
    "ClientCache::GetMusicGroups(genres)",
    "ClientCache::GetMusicGroupsCount(genres)",
    "select min(MusicGenre collate binary) as GroupName, count(MusicName) as Count " KIV_MUSIC_JOIN,
    "select count(distinct(MusicGenre)) " KIV_MUSIC_JOIN,
    " and MusicGenre != ''",
    " group by MusicGenre order by MusicGenre",
    "MusicGenre",
    nullptr,
    "select MusicGenre as GroupKey",
    "select count(distinct(MusicGenre))",
    "MUSICGROUPING_GENRE_INDEX",
    "MUSICGROUPING_GENRE_INDEX",
    " order by MusicGenre",
    false,
    false,
    false,
    [](const GroupTotals& totals, MusicGroupRow& row) {
      row.genre = totals.name;
      row.trackCount = totals.tracks;
    },
    &MusicGroupRow::genre,
    MusicCompareNoCase,
    false,
    &kMusicGroupGenres,
};

const ClientCache::Grouping kAlbums = {
    "ClientCache::GetMusicGroups(albums)",
    "ClientCache::GetMusicGroupsCount(albums)",
    "select MusicAlbum as GroupName, min(MusicArtist) as GroupOther, count(MusicName) as Count " KIV_MUSIC_JOIN,
    "select count(distinct(MusicAlbum)) " KIV_MUSIC_JOIN,
    " and MusicAlbum != '' ",
    // Spellings of one canonical form in byte order, so that their order is fixed too.
    " group by MusicAlbum order by MusicAlbum collate LUMIVAST, MusicAlbum ",
    "MusicAlbum",
    nullptr,
    "select MusicAlbum as GroupKey, MusicArtist as GroupOther",
    "select count(distinct(MusicAlbum))",
    "MUSICGROUPING_ALBUM_INDEX",
    "MUSICGROUPING_ALBUM_GROUP_INDEX",
    " order by MusicAlbum collate LUMIVAST, MusicAlbum ",
    true,
    true,
    false,
    [](const GroupTotals& totals, MusicGroupRow& row) {
      row.album = totals.name;
      row.name = totals.other;
      row.trackCount = totals.tracks;
      row.albumCount = 1;
    },
    &MusicGroupRow::album,
    MusicCompareCanonical,
    true,
    &kMusicGroupAlbums,
};

// An artist's or composer's row: name, genre, tracks and albums.
void FillNamedGroup(const GroupTotals& totals, MusicGroupRow& row) {
  row.name = totals.name;
  row.genre = totals.other;
  row.trackCount = totals.tracks;
  row.albumCount = totals.albums;
}

// Spellings of one artist whose canonical forms agree are one row.
const ClientCache::Grouping kArtists = {
    "ClientCache::GetMusicGroups(artists)",
    "ClientCache::GetMusicGroupsCount(artists)",
    "select min(MusicArtist) as GroupName, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, "
    "min(MusicGenre collate binary) as GroupOther " KIV_MUSIC_JOIN,
    "select count(distinct(CANONIZE(MusicArtist))) " KIV_MUSIC_JOIN,
    " and MusicArtist != ''",
    " group by CANONIZE(MusicArtist) order by MusicArtist collate LUMIVAST ",
    "MusicArtist",
    nullptr,
    "select MusicArtist as GroupKey, MusicGenre as GroupOther, MusicAlbum as GroupAlbum",
    // A group's spellings are the texts LUMIVAST finds equal, which are those of one
    // canonical form; walked in that order, they are counted with no table of those seen.
    "select count(distinct(MusicArtist collate LUMIVAST))",
    "MUSICGROUPING_ARTIST_GROUP_INDEX",
    "MUSICGROUPING_ARTIST_GROUP_INDEX",
    " order by MusicArtist collate LUMIVAST ",
    true,
    true,
    true,
    FillNamedGroup,
    &MusicGroupRow::name,
    MusicCompareCanonical,
    false,
    &kMusicGroupArtists,
};

#define KIV_COMPOSER_COLUMNS                                                                        \
  "select min(MusicComposer collate binary) as GroupName, count(MusicName) as Count, count (distinct " \
  "MusicAlbum) as AlbumCount, min(MusicGenre collate binary) as GroupOther "

const ClientCache::Grouping kComposers = {
    "ClientCache::GetMusicGroups(composers)",
    "ClientCache::GetMusicGroupsCount(composers)",
    KIV_COMPOSER_COLUMNS KIV_MUSIC_JOIN,
    "select count(distinct(MusicComposer)) " KIV_MUSIC_JOIN,
    " and MusicComposer != ''",
    " group by MusicComposer order by MusicComposer",
    "MusicComposer",
    // Composers are many: a page of them comes from the first rows of the composer index.
    KIV_COMPOSER_COLUMNS KIV_MUSIC_INDEX_JOIN,
    "select MusicComposer as GroupKey, MusicGenre as GroupOther, MusicAlbum as GroupAlbum",
    "select count(distinct(MusicComposer))",
    "MUSICGROUPING_COMPOSER_INDEX",
    "MUSICGROUPING_COMPOSER_INDEX",
    " order by MusicComposer",
    true,
    true,
    true,
    FillNamedGroup,
    &MusicGroupRow::name,
    MusicCompareNoCase,
    false,
    &kMusicGroupComposers,
};

#undef KIV_COMPOSER_COLUMNS
#undef KIV_MUSIC_JOIN

// Sums up the summary's rows, met in the grouping's order, group by group, as the grouped
// statement would (SQLite's aggregates cost far more than the walk), the page's groups only.
bool WalkSummaryGroups(DatabaseHandle& handle, const ClientCache::Grouping& grouping, const CatalogueSql& sql,
                       const XPageRequest* page, std::vector<MusicGroupRow>& read) {
  const int64_t skip = page != nullptr ? std::max(0, page->GetOffset()) : 0;
  const int64_t limit = page != nullptr && page->GetCount() > 0 ? page->GetCount() : INT64_MAX;
  int64_t ended = 0;
  // False once the page is full. The groups before the page count no albums.
  MusicGroupSums sums(grouping.groups->same, grouping.other, grouping.albums, 1,
                      [&](size_t, const GroupTotals& totals) {
                        if (ended++ < skip) {
                          sums.CountAlbums(ended >= skip);
                          return true;
                        }
                        if (!totals.name.empty()) grouping.fill(totals, read.emplace_back());
                        return ended - skip < limit;
                      });
  sums.CountAlbums(skip == 0);
  bool going = true;
  const bool ran = RunCatalogueQuery(handle, grouping.operation, sql, [&] {
    // The walk's columns by place: GroupKey, GroupOther, GroupAlbum; the statement tested
    // the profile.
    DatabaseQuery& row = *handle.GetQuery();
    going = sums.Add(row.GetColumnText(0), grouping.other ? row.GetColumnText(1) : nullptr,
                     grouping.albums ? row.GetColumnText(2) : nullptr, 1);
    return going;
  });
  if (ran && going) sums.End();
  return ran;
}

// The grouping by that field; null (logged with operation) for a field not grouped.
const ClientCache::Grouping* GroupingOf(CatalogueField field, const char* operation) {
  const char* column = CatalogueColumn(field);
  for (const ClientCache::Grouping* grouping : {&kArtists, &kAlbums, &kGenres, &kComposers}) {
    if (column != nullptr && std::strcmp(grouping->column, column) == 0) return grouping;
  }
  KIV_ERROR("%s: no music grouping by field %d", operation, static_cast<int>(field));
  return nullptr;
}

}  // namespace

ClientCache::GroupingRead ClientCache::buildGrouping(DatabaseHandle& handle, const Grouping& grouping, bool count,
                                                    int32_t peerId, const FieldFilters& filters, int32_t revision,
                                                    const XMusicProfile& profile, const XPageRequest* page,
                                                    CatalogueSql& sql) {
  const auto plan = _browseIndexes && filters.empty() ? summaryPlan(handle, peerId, revision, profile) : nullptr;
  if (plan && plan->groups) {
    // One row a group, kept by the writer in the grouping's order.
    sql.Append(count ? "select count(*)" : "select Name, Other, Tracks, Albums");
    sql.AppendFormat(" from %s where PeerId = %d and FilterId = %lld ", grouping.groups->table, peerId,
                     static_cast<long long>(plan->groupFilter));
    if (count) return GroupingRead::kKept;
    sql.AppendFormat(" order by %s ", grouping.groups->order);
    AppendCatalogueLimit(sql, page);
    return GroupingRead::kKept;
  }
  // A player's profile some tracks fail: its groups are kept from the writer's next pass on.
  if (plan && plan->unkept) _writer.WantGroupsFiltered(plan->mask, plan->threshold);
  if (plan && plan->covers) {
    // The summary holds the live named tracks: the buddy, the revision and the profile's
    // test remain, on one index in the grouping's order.
    sql.Append(count ? grouping.summaryCountSelect : grouping.summaryWalk);
    sql.AppendFormat(" from MUSICGROUPING indexed by %s where PeerId = %d and RevisionAdded <= %d ",
                     count ? grouping.summaryCountIndex : grouping.summaryIndex, peerId, revision);
    if (!plan->filter.empty()) sql.AppendFormat(" and %s ", plan->filter.c_str());
    sql.Append(grouping.nonEmpty);
    if (count) return GroupingRead::kGrouped;
    sql.Append(grouping.summaryOrder);
    return GroupingRead::kWalk;
  }
  if (count) {
    sql.Append(grouping.countSelect);
  } else {
    sql.Append(grouping.indexedSelect && _browseIndexes ? grouping.indexedSelect : grouping.select);
  }
  appendSqlWhereCurrent(handle, 1, peerId, revision, sql, profile);
  AppendCatalogueFilters(sql, filters);
  sql.Append(grouping.nonEmpty);
  if (count) return GroupingRead::kGrouped;
  sql.Append(grouping.groupAndOrder);
  AppendCatalogueLimit(sql, page);
  return GroupingRead::kGrouped;
}

int32_t ClientCache::groupingCount(const Grouping& grouping, int32_t peerId, const FieldFilters& filters,
                                   int32_t revision, const XMusicProfile& profile) {
  int32_t count = -1;
  withQueryHandle(peerId, false, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    CatalogueSql sql;
    buildGrouping(handle, grouping, true, peerId, filters, revision, profile, nullptr, sql);
    count = memoizedCount(handle, grouping.countOperation, sql);
  });
  return count;
}

std::shared_ptr<const std::vector<MusicGroupRow>> ClientCache::keptMusicGroups(const Grouping& grouping,
                                                                                int32_t peerId,
                                                                                const FieldFilters& filters,
                                                                                int32_t revision,
                                                                                const XMusicProfile& profile,
                                                                                const XPageRequest* page) {
  std::shared_ptr<const std::vector<MusicGroupRow>> rows = std::make_shared<std::vector<MusicGroupRow>>();
  withQueryHandle(peerId, grouping.stamp, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    CatalogueSql sql;
    const GroupingRead how = buildGrouping(handle, grouping, false, peerId, filters, revision, profile, page, sql);
    // A walk's statement has no page: the page is in its key.
    CatalogueSql key = sql;
    if (how == GroupingRead::kWalk) AppendCatalogueLimit(key, page);
    rows = memoized<std::vector<MusicGroupRow>>(
        handle, grouping.operation, key,
        [&](std::vector<MusicGroupRow>& read) {
          if (how == GroupingRead::kWalk) return WalkSummaryGroups(handle, grouping, sql, page, read);
          if (how == GroupingRead::kKept) {
            return RunCatalogueQuery(handle, grouping.operation, sql, [&] {
              // Name, Other, Tracks, Albums by place.
              DatabaseQuery& row = *handle.GetQuery();
              const char* name = row.GetColumnText(0);
              const char* other = row.GetColumnText(1);
              const GroupTotals totals{name != nullptr ? name : "", other != nullptr ? other : "",
                                       row.GetColumnInt(2), row.GetColumnInt(3)};
              if (!totals.name.empty()) grouping.fill(totals, read.emplace_back());
              return true;
            });
          }
          return RunCatalogueQuery(handle, grouping.operation, sql, [&] {
            GroupTotals totals{handle.GetText("GroupName"), "", handle.GetInt("Count"), 0};
            if (totals.name.empty()) return true;
            if (grouping.other) totals.other = handle.GetText("GroupOther");
            if (grouping.albums) totals.albums = handle.GetInt("AlbumCount");
            grouping.fill(totals, read.emplace_back());
            return true;
          });
        },
        [](const std::vector<MusicGroupRow>& read) {
          size_t bytes = read.size() * sizeof(MusicGroupRow);
          for (const MusicGroupRow& row : read) bytes += row.album.size() + row.name.size() + row.genre.size();
          return bytes;
        });
  });
  KIV_DEBUG("%s: result size=%d", grouping.operation, static_cast<int>(rows->size()));
  return rows;
}

std::unique_ptr<std::vector<MusicGroupRow>> ClientCache::musicGroups(const Grouping& grouping, int32_t peerId,
                                                                     const FieldFilters& filters, int32_t revision,
                                                                     const XMusicProfile& profile,
                                                                     const XPageRequest* page) {
  return std::make_unique<std::vector<MusicGroupRow>>(
      *keptMusicGroups(grouping, peerId, filters, revision, profile, page));
}

bool ClientCache::GetMusicGroupName(CatalogueField field, int32_t peerId, const std::string& tag, int32_t revision,
                                    const XMusicProfile& profile, std::string& name) {
  const Grouping* grouping = GroupingOf(field, "ClientCache::GetMusicGroupName()");
  if (grouping == nullptr) return false;
  if (tag.empty()) return false;
  // The whole grouping, kept like any listing, so that a walk over many songs groups once.
  const auto rows = keptMusicGroups(*grouping, peerId, kNoGroupingFilters, revision, profile, nullptr);
  const auto below = [&](const MusicGroupRow& row, const std::string& text) {
    return grouping->order(row.*grouping->shown, text) < 0;
  };
  for (auto row = std::lower_bound(rows->begin(), rows->end(), tag, below);
       row != rows->end() && grouping->order((*row).*grouping->shown, tag) == 0; ++row) {
    if (grouping->exact && (*row).*grouping->shown != tag) continue;
    name = (*row).*grouping->shown;
    return true;
  }
  return false;
}

std::unique_ptr<std::vector<MusicGroupRow>> ClientCache::GetMusicGroups(
    CatalogueField field, int32_t peerId, const FieldFilters& filters, int32_t revision,
    const XMusicProfile& profile, const XPageRequest* page) {
  const Grouping* grouping = GroupingOf(field, "ClientCache::GetMusicGroups()");
  if (grouping == nullptr) return nullptr;
  return musicGroups(*grouping, peerId, filters, revision, profile, page);
}

int32_t ClientCache::GetMusicGroupsCount(CatalogueField field, int32_t peerId,
                                         const FieldFilters& filters, int32_t revision,
                                         const XMusicProfile& profile) {
  const Grouping* grouping = GroupingOf(field, "ClientCache::GetMusicGroupsCount()");
  if (grouping == nullptr) return -1;
  return groupingCount(*grouping, peerId, filters, revision, profile);
}

int32_t ClientCache::GetFoldersCount(CatalogueMedia media, int32_t peerId, const XProfile& profile) {
  const int32_t mediaType = static_cast<int32_t>(media);
  const char* operation = "ClientCache::GetFoldersCount()";
  int32_t count = -1;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    CatalogueSql sql("select count(distinct(DisplayPath)) ");
    appendSqlFrom(mediaType, sql);
    if (sql.Failed()) return;
    // Every live file, whatever its revision.
    appendSqlWhereAddedBetween(handle, mediaType, peerId, -1, 2147483647, sql, profile);
    sql.Append(" and DisplayPath != '' ");
    count = memoizedCount(handle, operation, sql);
  });
  KIV_DEBUG("%s: count size=%d", operation, count);
  return count;
}

void ClientCache::GetFoldersContainingMedia(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                            int32_t toRevision, const std::vector<std::string>& parentPath,
                                            std::vector<XFile>& folders, const XProfile& profile, bool flat) {
  const int32_t mediaType = static_cast<int32_t>(media);
  const char* operation = "ClientCache::GetFoldersContainingMedia()";
  KIV_DEBUG("%s: mediaType=%d", operation, mediaType);
  folders.clear();
  if (mediaType != 2) {
    if (mediaType == 1) {
      KIV_DEBUG("%s: MUSIC media type not supported", operation);
    } else {
      KIV_ASSERT(false);
    }
    KIV_DEBUG("%s: invalid mediaType < %d > for this build", operation, mediaType);
    return;
  }
  std::shared_ptr<const std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    // Every file's folder, made distinct below in the order a walk of the buddy's
    // revisions meets them first, whichever index the statement walks.
    CatalogueSql sql(
        "select DisplayPath as path, RevisionAdded as Added, XFILES.Id as RowId from XFILES join XFILESPHOTO on "
        "XFILES.Id = XFILESPHOTO.Id ");
    if (fromRevision == -1) {
      appendSqlWhereCurrent(handle, mediaType, peerId, toRevision, sql, profile);
    } else {
      appendSqlWhereAddedBetween(handle, mediaType, peerId, fromRevision, toRevision, sql, profile);
    }
    if (!parentPath.empty()) {
      // Below the parent exactly: its bytes, then a separator. A LIKE pattern would take
      // "%" and "_" in a folder name as wildcards and ignore letter case.
      const std::string parent = JoinCataloguePath(parentPath);
      sql.Append(" and substr(DisplayPath, 1, length(");
      sql.AppendValue(parent);
      sql.Append(") + 1) = ");
      sql.AppendValue(parent);
      sql.Append(" || '|' ");
    }
    sql.Append(" and DisplayPath != '' ");
    paths = memoized<std::vector<std::string>>(
        handle, operation, sql,
        [&](std::vector<std::string>& read) {
          std::unordered_map<std::string, std::pair<int64_t, int64_t>> first;
          const bool ran = RunCatalogueQuery(handle, operation, sql, [&] {
            // path, Added, RowId by place.
            DatabaseQuery& row = *handle.GetQuery();
            const char* path = row.GetColumnText(0);
            const std::pair<int64_t, int64_t> at(row.GetColumnInt64(1), row.GetColumnInt64(2));
            const auto [found, added] = first.try_emplace(path != nullptr ? path : "", at);
            if (!added && at < found->second) found->second = at;
            return true;
          });
          std::vector<std::pair<std::pair<int64_t, int64_t>, const std::string*>> ordered;
          ordered.reserve(first.size());
          for (const auto& [path, at] : first) ordered.emplace_back(at, &path);
          std::sort(ordered.begin(), ordered.end());
          read.reserve(ordered.size());
          for (const auto& entry : ordered) read.push_back(*entry.second);
          return ran;
        },
        [](const std::vector<std::string>& read) {
          size_t bytes = read.size() * sizeof(std::string);
          for (const std::string& path : read) bytes += path.size();
          return bytes;
        });
  });
  KIV_DEBUG("%s: result size=%d", operation, static_cast<int>(paths->size()));

  // The parent's names as stored, so that a name holding the separator counts as the
  // names the prefix test matched.
  const size_t depth = SplitCataloguePath(JoinCataloguePath(parentPath).c_str()).size();
  std::set<std::string> seen;
  for (const std::string& path : *paths) {
    std::vector<std::string> names = SplitCataloguePath(path.c_str());
    if (names.empty()) continue;
    if (!flat) {
      // A stored path with no name below the parent's (such as one that ends in a
      // separator right after them) names no child folder: it is skipped.
      if (names.size() <= depth) continue;
      names.resize(depth + 1);
      if (!seen.insert(JoinCataloguePath(names)).second) continue;
    }
    XFile& folder = folders.emplace_back();
    folder.isFolder = true;
    folder.fileType = FILETYPE_FOLDER;
    folder.displayName = names.back();
    // Child mode: the parent's names and the child's own; flat mode: the names above it.
    if (flat) names.pop_back();
    folder.displayPath = std::move(names);
  }
}

std::unique_ptr<std::vector<uint32_t>> ClientCache::GetFolderContents(CatalogueMedia media, int32_t peerId,
                                                                      int32_t fromRevision, int32_t toRevision,
                                                                      const FieldFilters& filters, bool allFolders,
                                                                      const std::vector<std::string>& folderPath,
                                                                      std::vector<XFile>& folders,
                                                                      const XProfile& profile) {
  GetFoldersContainingMedia(media, peerId, fromRevision, toRevision, folderPath, folders, profile, false);
  return GetXFileIdsByDisplayPath(media, peerId, fromRevision, toRevision, filters, allFolders, folderPath, profile,
                                  nullptr);
}
