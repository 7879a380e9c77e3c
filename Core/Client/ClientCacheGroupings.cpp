// The music groupings (genres, albums, artists, composers) with their counts, and the
// photo folder tree, over one buddy's current catalogue as the client's profile sees it.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Xml/XFile.h"

// One music grouping: its statements and how a row reads. The count of a grouping counts
// the distinct keys its rows are grouped by, so the two always agree.
struct ClientCache::Grouping {
  const char* operation;
  const char* countOperation;
  const char* select;
  const char* countSelect;
  const char* nonEmpty;
  const char* groupAndOrder;
  const char* column;  // the grouped text; a row with none is skipped
  const char* indexedSelect;  // select walking a browse index, if one serves the grouping
  bool stamp;
  void (*fill)(DatabaseHandle& handle, MusicGroupRow& row);
};

namespace {

const FieldFilters kNoFilters;

#define KIV_MUSIC_JOIN "from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id "

const ClientCache::Grouping kGenres = {
    "ClientCache::GetGenres()",
    "ClientCache::GetGenresCount()",
    "select MusicGenre, count(MusicName) as Count " KIV_MUSIC_JOIN,
    "select count(distinct(MusicGenre)) " KIV_MUSIC_JOIN,
    " and MusicGenre != ''",
    " group by MusicGenre order by MusicGenre",
    "MusicGenre",
    nullptr,
    false,
    [](DatabaseHandle& handle, MusicGroupRow& row) {
      row.genre = handle.GetText("MusicGenre");
      row.trackCount = handle.GetInt("Count");
    },
};

const ClientCache::Grouping kAlbums = {
    "ClientCache::GetAlbums()",
    "ClientCache::GetAlbumsCount()",
    "select MusicAlbum, MusicArtist, count(MusicName) as Count " KIV_MUSIC_JOIN,
    "select count(distinct(MusicAlbum)) " KIV_MUSIC_JOIN,
    " and MusicAlbum != '' ",
    " group by MusicAlbum order by MusicAlbum collate LUMIVAST ",
    "MusicAlbum",
    nullptr,
    true,
    [](DatabaseHandle& handle, MusicGroupRow& row) {
      row.album = handle.GetText("MusicAlbum");
      row.name = handle.GetText("MusicArtist");
      row.trackCount = handle.GetInt("Count");
      row.albumCount = 1;
    },
};

// Spellings of one artist whose canonical forms agree are one row.
const ClientCache::Grouping kArtists = {
    "ClientCache::GetArtists()",
    "ClientCache::GetArtistsCount()",
    "select MusicArtist, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, "
    "MusicGenre " KIV_MUSIC_JOIN,
    "select count(distinct(CANONIZE(MusicArtist))) " KIV_MUSIC_JOIN,
    " and MusicArtist != ''",
    " group by CANONIZE(MusicArtist) order by MusicArtist collate LUMIVAST ",
    "MusicArtist",
    nullptr,
    true,
    [](DatabaseHandle& handle, MusicGroupRow& row) {
      row.name = handle.GetText("MusicArtist");
      row.genre = handle.GetText("MusicGenre");
      row.trackCount = handle.GetInt("Count");
      row.albumCount = handle.GetInt("AlbumCount");
    },
};

const ClientCache::Grouping kComposers = {
    "ClientCache::GetComposers()",
    "ClientCache::GetComposersCount()",
    "select MusicComposer, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, "
    "MusicGenre " KIV_MUSIC_JOIN,
    "select count(distinct(MusicComposer)) " KIV_MUSIC_JOIN,
    " and MusicComposer != ''",
    " group by MusicComposer order by MusicComposer",
    "MusicComposer",
    // Composers are many: a page of them comes from the first rows of the composer index.
    "select MusicComposer, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, "
    "MusicGenre " KIV_MUSIC_INDEX_JOIN,
    true,
    [](DatabaseHandle& handle, MusicGroupRow& row) {
      row.name = handle.GetText("MusicComposer");
      row.genre = handle.GetText("MusicGenre");
      row.trackCount = handle.GetInt("Count");
      row.albumCount = handle.GetInt("AlbumCount");
    },
};

#undef KIV_MUSIC_JOIN

}  // namespace

void ClientCache::buildGrouping(DatabaseHandle& handle, const Grouping& grouping, bool count, int32_t peerId,
                                const FieldFilters& filters, int32_t revision, const XMusicProfile& profile,
                                const XPageRequest* page, CatalogueSql& sql) {
  if (count) {
    sql.Append(grouping.countSelect);
  } else {
    sql.Append(grouping.indexedSelect && _browseIndexes ? grouping.indexedSelect : grouping.select);
  }
  appendSqlWhereCurrent(handle, 1, peerId, revision, sql, profile);
  appendSqlFieldFilters(sql, filters);
  sql.Append(grouping.nonEmpty);
  if (count) return;
  sql.Append(grouping.groupAndOrder);
  appendSqlLimit(sql, page);
}

int32_t ClientCache::groupingCount(const Grouping& grouping, int32_t peerId, const FieldFilters& filters,
                                   int32_t revision, const XMusicProfile& profile) {
  int32_t count = -1;
  withQueryHandle(peerId, false, [&](DatabaseHandle& handle) {
    _databaseMutex.AssertHeld();
    CatalogueSql sql;
    buildGrouping(handle, grouping, true, peerId, filters, revision, profile, nullptr, sql);
    count = memoizedCount(handle, grouping.countOperation, sql);
  });
  return count;
}

std::unique_ptr<std::vector<MusicGroupRow>> ClientCache::musicGroups(const Grouping& grouping, int32_t peerId,
                                                                     const FieldFilters& filters, int32_t revision,
                                                                     const XMusicProfile& profile,
                                                                     const XPageRequest* page) {
  std::shared_ptr<const std::vector<MusicGroupRow>> rows;
  withQueryHandle(peerId, grouping.stamp, [&](DatabaseHandle& handle) {
    _databaseMutex.AssertHeld();
    CatalogueSql sql;
    buildGrouping(handle, grouping, false, peerId, filters, revision, profile, page, sql);
    rows = memoized<std::vector<MusicGroupRow>>(
        handle, grouping.operation, sql,
        [&](std::vector<MusicGroupRow>& read) {
          return RunCatalogueQuery(handle, grouping.operation, sql, [&] {
            if (*handle.GetText(grouping.column) == '\0') return true;
            read.emplace_back();
            grouping.fill(handle, read.back());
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
  return std::make_unique<std::vector<MusicGroupRow>>(*rows);
}

std::unique_ptr<std::vector<GenreCount>> ClientCache::GetGenres(int32_t peerId, const FieldFilters& filters,
                                                                int32_t revision, const XMusicProfile& profile,
                                                                const XPageRequest* page) {
  auto genres = std::make_unique<std::vector<GenreCount>>();
  const auto rows = musicGroups(kGenres, peerId, filters, revision, profile, page);
  for (const MusicGroupRow& row : *rows) genres->push_back({row.genre, row.trackCount});
  return genres;
}

std::unique_ptr<std::vector<MusicGroupRow>> ClientCache::GetAlbums(int32_t peerId, const FieldFilters& filters,
                                                                   int32_t revision, const XMusicProfile& profile,
                                                                   const XPageRequest* page) {
  return musicGroups(kAlbums, peerId, filters, revision, profile, page);
}

std::unique_ptr<std::vector<MusicGroupRow>> ClientCache::GetArtists(int32_t peerId, const FieldFilters& filters,
                                                                    int32_t revision, const XMusicProfile& profile,
                                                                    const XPageRequest* page) {
  return musicGroups(kArtists, peerId, filters, revision, profile, page);
}

std::unique_ptr<std::vector<MusicGroupRow>> ClientCache::GetComposers(int32_t peerId, const FieldFilters& filters,
                                                                      int32_t revision, const XMusicProfile& profile,
                                                                      const XPageRequest* page) {
  return musicGroups(kComposers, peerId, filters, revision, profile, page);
}

int32_t ClientCache::GetGenresCount(int32_t peerId, int32_t revision, const XMusicProfile& profile) {
  return groupingCount(kGenres, peerId, kNoFilters, revision, profile);
}

int32_t ClientCache::GetGenresCount(int32_t peerId, const FieldFilters& filters, int32_t revision,
                                    const XMusicProfile& profile) {
  return groupingCount(kGenres, peerId, filters, revision, profile);
}

int32_t ClientCache::GetAlbumsCount(int32_t peerId, const FieldFilters& filters, int32_t revision,
                                    const XMusicProfile& profile) {
  return groupingCount(kAlbums, peerId, filters, revision, profile);
}

int32_t ClientCache::GetArtistsCount(int32_t peerId, const FieldFilters& filters, int32_t revision,
                                     const XMusicProfile& profile) {
  return groupingCount(kArtists, peerId, filters, revision, profile);
}

int32_t ClientCache::GetComposersCount(int32_t peerId, const FieldFilters& filters, int32_t revision,
                                       const XMusicProfile& profile) {
  return groupingCount(kComposers, peerId, filters, revision, profile);
}

int32_t ClientCache::GetFoldersCount(int32_t mediaType, int32_t peerId, const XProfile& profile) {
  const char* operation = "ClientCache::GetFoldersCount()";
  int32_t count = -1;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _databaseMutex.AssertHeld();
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

void ClientCache::GetFoldersContainingMedia(int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                            const std::vector<std::string>& parentPath, std::vector<XFile>& folders,
                                            const XProfile& profile, bool flat) {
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
    _databaseMutex.AssertHeld();
    CatalogueSql sql(
        "select distinct(DisplayPath) as path from XFILES join XFILESPHOTO on XFILES.Id = "
        "XFILESPHOTO.Id ");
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
          return RunCatalogueQuery(handle, operation, sql, [&] {
            read.emplace_back(handle.GetText("path"));
            return true;
          });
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

std::unique_ptr<std::vector<uint32_t>> ClientCache::GetFolderContents(int32_t mediaType, int32_t peerId,
                                                                      int32_t fromRevision, int32_t toRevision,
                                                                      const FieldFilters& filters, bool allFolders,
                                                                      const std::vector<std::string>& folderPath,
                                                                      std::vector<XFile>& folders,
                                                                      const XProfile& profile) {
  GetFoldersContainingMedia(mediaType, peerId, fromRevision, toRevision, folderPath, folders, profile, false);
  return GetXFileIdsByDisplayPath(mediaType, peerId, fromRevision, toRevision, filters, allFolders, folderPath, profile,
                                  nullptr);
}
