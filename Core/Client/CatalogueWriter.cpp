// The catalogue store's writes besides deltas and the peer list: the browse indexes and the
// groupings' summary, single PEERS columns, and a peer's deletion.
#include "Core/Client/CatalogueWriter.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Client/CataloguePeerRows.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ContentCacheLink.h"
#include "Core/Client/MusicGroupSums.h"
#include "Core/Client/MusicGroupTables.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivOpt/SqliteDatabase.h"

namespace {

KivLoggableText CatalogueLogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

// Indexes in the orders and groupings the browse queries ask for, in the collation each
// query compares with, so that SQLite walks one instead of sorting a buddy's rows; the row
// id last keeps equal keys in the order a sort gives them. The music indexes carry the
// columns of the profile filter, so a walk reads no music row it skips. Created when
// missing at every open: they are not part of the schema of a version.
const char* const kBrowseIndexes[] = {
    "create index if not exists XFILESMUSIC_ALBUM_TRACK_INDEX on XFILESMUSIC( MusicAlbum, MusicTrackNumber, Id, "
    "MusicName, MusicBitRate, TranscodingType )",
    "create index if not exists XFILESMUSIC_ALBUM_LUMIVAST_INDEX on XFILESMUSIC( MusicAlbum collate LUMIVAST )",
    // One artist's, genre's or composer's songs, as the players' filters compare them.
    "create index if not exists XFILESMUSIC_ARTIST_LUMIVAST_INDEX on XFILESMUSIC( MusicArtist collate LUMIVAST )",
    "create index if not exists XFILESMUSIC_GENRE_LUMIVAST_INDEX on XFILESMUSIC( MusicGenre collate LUMIVAST )",
    "create index if not exists XFILESMUSIC_COMPOSER_LUMIVAST_INDEX on XFILESMUSIC( MusicComposer collate LUMIVAST )",
    "create index if not exists XFILESMUSIC_NAME_INDEX on XFILESMUSIC( MusicName, Id, MusicBitRate, "
    "TranscodingType )",
    "create index if not exists XFILESMUSIC_ARTIST_INDEX on XFILESMUSIC( MusicArtist, Id, MusicName, MusicBitRate, "
    "TranscodingType )",
    "create index if not exists XFILESMUSIC_GENRE_INDEX on XFILESMUSIC( MusicGenre, Id, MusicName, MusicBitRate, "
    "TranscodingType )",
    "create index if not exists XFILESMUSIC_COMPOSER_INDEX on XFILESMUSIC( MusicComposer, Id, MusicName, "
    "MusicBitRate, TranscodingType )",
    "create index if not exists XFILESPHOTO_DATETAKEN_INDEX on XFILESPHOTO( PhotoDateTaken, Id )",
    // What a walk over a media index asks of each file row, and the remote id a listing's
    // ids are.
    "create index if not exists XFILES_WINDOW_INDEX on XFILES( Id, PeerId, RevisionDeleted, RevisionAdded, "
    "FileType, RemoteId )",
    // The folders of one kind of file: only the folder queries, which alone ask for a
    // folder, walk it; others keep their plans and orders.
    "create index if not exists XFILES_FOLDER_INDEX on XFILES( PeerId, FileType, RevisionDeleted, RevisionAdded, "
    "DisplayPath ) where DisplayPath != ''",
    // The tombstones alone: the files removed in a window are found among them, not among
    // every file the buddy added before it.
    "create index if not exists XFILES_DELETED_INDEX on XFILES( PeerId, RevisionDeleted, RevisionAdded ) where "
    "RevisionDeleted is not null",
    // A buddy's live photos alone: the map's queries find them without walking its tracks
    // and folders, in the order of the revision index (revision, then row), with no look-up
    // of the file row.
    "create index if not exists XFILES_PHOTO_INDEX on XFILES( PeerId, RevisionDeleted, RevisionAdded, Id, RemoteId, "
    "FileType ) where FileType > 100 and FileType < 200",
};

// Trigram indexes of the texts a search looks for within, folded as SEARCHLIKE folds them:
// a search reads the rows holding each run of three characters of its folded text, then
// tests them as before. Kept by triggers on the media rows; made and filled when missing
// at every open, like the browse indexes.
struct SearchIndex {
  const char* table;
  const char* media;
  const char* columns[5];
};
const SearchIndex kSearchIndexes[] = {
    {"MUSICSEARCH", "XFILESMUSIC", {"MusicName", "MusicArtist"}},
    {"PHOTOSEARCH", "XFILESPHOTO", {"PhotoTitle", "PhotoSubject", "PhotoTags", "PhotoComments", "PhotoLocation"}},
};

// "a, b" or "FOLDSEARCH(prefix.a), FOLDSEARCH(prefix.b)".
std::string SearchColumns(const SearchIndex& index, const char* prefix) {
  std::string list;
  for (const char* column : index.columns) {
    if (!column) break;
    if (!list.empty()) list += ", ";
    list += prefix ? std::string("FOLDSEARCH(") + prefix + "." + column + ")" : std::string(column);
  }
  return list;
}

bool MakeSearchIndex(DatabaseHandle& handle, const SearchIndex& index) {
  const std::string table = index.table;
  const std::string media = index.media;
  const std::string columns = SearchColumns(index, nullptr);
  const std::string insertNew = "insert into " + table + "( rowid, " + columns + " ) values( new.Id, " +
                                SearchColumns(index, "new") + " ); ";
  const std::string removeOld = "delete from " + table + " where rowid = old.Id; ";
  int32_t present = 0;
  if (!handle.QueryInt(("select count(*) from sqlite_master where name = '" + table + "'").c_str(), &present)) {
    return false;
  }
  std::vector<std::string> statements;
  if (present == 0) {
    statements.push_back("create virtual table " + table + " using fts5( " + columns +
                         ", tokenize = 'trigram', columnsize = 0 )");
    statements.push_back("insert into " + table + "( rowid, " + columns + " ) select Id, " +
                         SearchColumns(index, media.c_str()) + " from " + media);
  }
  statements.push_back("create trigger if not exists " + table + "_ADD after insert on " + media + " begin " +
                       insertNew + "end");
  statements.push_back("create trigger if not exists " + table + "_REMOVE after delete on " + media + " begin " +
                       removeOld + "end");
  statements.push_back("create trigger if not exists " + table + "_CHANGE after update of Id, " + columns + " on " +
                       media + " begin " + removeOld + insertNew + "end");
  for (const std::string& sql : statements) {
    if (!handle.Execute(sql.c_str(), KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::makeBrowseIndexes(): failed to make the search index %s", index.table);
      return false;
    }
  }
  return true;
}

// The music groupings' and listings' summary: each live named track's grouped and ordered
// texts beside the file columns the profile and revision tests read, so that a grouping, a
// listing's row ids or a count walks one covering index of one table instead of joining
// every row of a buddy. A delta adds its tracks in one
// statement (summarizeDelta); triggers follow the rarer writes (deletions,
// rewrites, edits). Made and filled when missing at every open, like the browse indexes.
#define KIV_SUMMARY_COLUMNS(music)                                                                           \
  " XFILES.Id, XFILES.PeerId, XFILES.RevisionAdded, XFILES.FileType, " music ".TranscodingType, " music     \
  ".MusicBitRate, " music ".MusicAlbum, " music ".MusicArtist, case when " music                            \
  ".MusicArtist is null then null else CANONIZE(" music ".MusicArtist) end, " music ".MusicComposer, " music \
  ".MusicGenre, XFILES.RemoteId, " music ".MusicName, " music ".MusicTrackNumber "
const char kSummaryCreate[] =
    "create table if not exists MUSICGROUPING ( Id integer primary key not null, PeerId integer not null, "
    "RevisionAdded integer not null, FileType integer not null, TranscodingType integer, MusicBitRate integer, "
    "MusicAlbum text, MusicArtist text, ArtistKey text, MusicComposer text collate nocase, MusicGenre text collate "
    "nocase, RemoteId integer not null, MusicName text, MusicTrackNumber integer )";
// A summary without the listings' columns (of an earlier build) is made again.
const char kSummaryCurrent[] =
    "select count(*) from pragma_table_info('MUSICGROUPING') where name = 'MusicTrackNumber'";
const char kSummaryFill[] = "insert or replace into MUSICGROUPING select" KIV_SUMMARY_COLUMNS(
    "XFILESMUSIC") "from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where XFILES.RevisionDeleted is null "
                   "and XFILESMUSIC.MusicName is not null";
const char* const kSummaryStructure[] = {
    // Per grouping and listing order: the buddy, the grouped or ordered keys, the row id
    // (equal keys in the order a sort gives them), then what the profile and the rows read;
    // a listing's row ids and counts come from one walk, with no look-up per track.
    "create index if not exists MUSICGROUPING_GENRE_INDEX on MUSICGROUPING( PeerId, MusicGenre, Id, RevisionAdded, "
    "FileType, MusicBitRate, TranscodingType )",
    "create index if not exists MUSICGROUPING_ALBUM_INDEX on MUSICGROUPING( PeerId, MusicAlbum, MusicTrackNumber, "
    "Id, RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicArtist )",
    // The artist and album groupings in their own order (an artist's spellings are the
    // texts LUMIVAST finds equal, an album's its exact text), so that a page of groups
    // stops after its last group instead of sorting them all. An earlier build's artist
    // index by canonical key goes.
    "drop index if exists MUSICGROUPING_ARTIST_INDEX",
    "create index if not exists MUSICGROUPING_ARTIST_GROUP_INDEX on MUSICGROUPING( PeerId, MusicArtist collate "
    "LUMIVAST, RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicAlbum, MusicGenre )",
    "create index if not exists MUSICGROUPING_ALBUM_GROUP_INDEX on MUSICGROUPING( PeerId, MusicAlbum collate "
    "LUMIVAST, MusicAlbum, RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicArtist )",
    "create index if not exists MUSICGROUPING_COMPOSER_INDEX on MUSICGROUPING( PeerId, MusicComposer, Id, "
    "RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicAlbum, MusicGenre )",
    "create index if not exists MUSICGROUPING_REVISION_INDEX on MUSICGROUPING( PeerId, RevisionAdded, Id, "
    "FileType, MusicBitRate, TranscodingType, RemoteId )",
    "create index if not exists MUSICGROUPING_NAME_INDEX on MUSICGROUPING( PeerId, MusicName, Id, RevisionAdded, "
    "FileType, MusicBitRate, TranscodingType )",
    "create index if not exists MUSICGROUPING_ARTIST_ORDER_INDEX on MUSICGROUPING( PeerId, MusicArtist, Id, "
    "RevisionAdded, FileType, MusicBitRate, TranscodingType )",
    "create trigger if not exists MUSICGROUPING_MUSIC_DELETE after delete on XFILESMUSIC begin delete from "
    "MUSICGROUPING where Id = old.Id; end",
    "create trigger if not exists MUSICGROUPING_MUSIC_UPDATE after update on XFILESMUSIC begin delete from "
    "MUSICGROUPING where Id = old.Id; insert into MUSICGROUPING select" KIV_SUMMARY_COLUMNS(
        "new") "from XFILES where XFILES.Id = new.Id and XFILES.RevisionDeleted is null and new.MusicName is not "
               "null; end",
    "create trigger if not exists MUSICGROUPING_FILE_UPDATE after update of PeerId, RevisionAdded, RevisionDeleted, "
    "FileType on XFILES begin delete from MUSICGROUPING where Id = old.Id; insert into MUSICGROUPING "
    "select" KIV_SUMMARY_COLUMNS("XFILESMUSIC") "from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where "
    "XFILES.Id = new.Id and new.RevisionDeleted is null and XFILESMUSIC.MusicName is not null; end",
};
const char* const kSummaryDrops[] = {
    "drop table if exists MUSICGROUPCHANGES",
    "drop table if exists MUSICGROUPARTISTS",
    "drop table if exists MUSICGROUPALBUMS",
    "drop table if exists MUSICGROUPGENRES",
    "drop table if exists MUSICGROUPCOMPOSERS",
    "drop trigger if exists MUSICSUMMARIZED_RESET",
    "drop table if exists MUSICSUMMARIZED",
    "drop trigger if exists MUSICGROUPING_MUSIC_DELETE",
    "drop trigger if exists MUSICGROUPING_MUSIC_UPDATE",
    "drop trigger if exists MUSICGROUPING_FILE_UPDATE",
    "drop table if exists MUSICGROUPING",
    "drop table if exists MUSICTYPES",
};
// Each buddy's file types in the summary (but tracks transcoded anyway) with the highest
// bit rate of each, null for one without a rate: bounds that tell when every track passes
// a profile's test, so that a walk need not make it. They only grow (a deletion leaves
// them), so they stay bounds whatever is deleted; every row the summary takes adds to them.
const char kTypesCreate[] =
    "create table MUSICTYPES ( PeerId integer not null, FileType integer not null, MaxBitRate integer, primary "
    "key( PeerId, FileType ) ) without rowid";
#define KIV_TYPES_BOUND \
  " on conflict( PeerId, FileType ) do update set MaxBitRate = max( MaxBitRate, excluded.MaxBitRate )"
const char kTypesFill[] =
    "insert into MUSICTYPES select PeerId, FileType, case when count(MusicBitRate) < count(*) then null else "
    "max(MusicBitRate) end from MUSICGROUPING where TranscodingType is not 10 group by PeerId, FileType";
const char kTypesTriggerName[] = "MUSICTYPES_ADD";
const char kTypesTrigger[] =
    "create trigger if not exists MUSICTYPES_ADD after insert on MUSICGROUPING when new.TranscodingType is not 10 "
    "begin insert into MUSICTYPES values( new.PeerId, new.FileType, new.MusicBitRate )" KIV_TYPES_BOUND "; end";
#undef KIV_TYPES_BOUND
// The revision up to which each buddy's tracks are in the summary (those added later are
// too when a trigger put them there): a query of a revision past it joins the files
// instead. A buddy catching up adds its tracks once at the end, or once a batch is
// pending, not delta by delta: each delta's walk of the summary's indexes rewrote most of
// their pages. Gone with the buddy's revisions (its rows are then gone too).
const char kSummarizedCreate[] =
    "create table if not exists MUSICSUMMARIZED ( PeerId integer primary key not null, Revision integer not null )";
const char kSummarizedReset[] =
    "create trigger if not exists MUSICSUMMARIZED_RESET after delete on REVISIONS begin delete from MUSICSUMMARIZED "
    "where PeerId = old.PeerId; end";
// A summary made whole at open: every buddy's tracks in it, up to the revision it has.
const char kSummarizedFill[] =
    "insert or replace into MUSICSUMMARIZED select Id, DatabaseRevision from PEERS where DatabaseRevision is not "
    "null";
// The tracks a buddy added after ?2 (-1: all), with ?1 the buddy.
const char kSummaryAdd[] =
    "insert or replace into MUSICGROUPING select" KIV_SUMMARY_COLUMNS(
        "XFILESMUSIC") "from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where XFILES.PeerId = ?1 and "
                       "XFILES.RevisionAdded > ?2 and XFILES.RevisionDeleted is null and XFILESMUSIC.MusicName is "
                       "not null";
// Files added since a buddy's summary revision, as its revisions count them.
const char kSummaryPending[] =
    "select coalesce(sum(Additions), 0) as Pending from REVISIONS where PeerId = ?1 and Revision > ?2";
// So many pending files are added even while the buddy says more deltas follow, which
// bounds both the wait of the summary and the hold of the delta that adds them.
constexpr int64_t kSummaryBatch = 8000;
#undef KIV_SUMMARY_COLUMNS

// The keys of every summary row gained or lost, until the write that changed it sums their
// groups up again (MusicGroupTables.h).
const char* const kGroupChangesStructure[] = {
    "create table if not exists MUSICGROUPCHANGES ( PeerId integer not null, MusicArtist text, MusicAlbum text, "
    "MusicGenre text, MusicComposer text )",
    "create trigger if not exists MUSICGROUPCHANGES_ADD after insert on MUSICGROUPING begin insert into "
    "MUSICGROUPCHANGES values( new.PeerId, new.MusicArtist, new.MusicAlbum, new.MusicGenre, new.MusicComposer ); "
    "end",
    "create trigger if not exists MUSICGROUPCHANGES_REMOVE after delete on MUSICGROUPING begin insert into "
    "MUSICGROUPCHANGES values( old.PeerId, old.MusicArtist, old.MusicAlbum, old.MusicGenre, old.MusicComposer ); "
    "end",
};

// The filters whose groups are kept beside those over every track (MusicGroupTables.h).
const char kGroupFiltersCreate[] =
    "create table if not exists MUSICGROUPFILTERS ( Id integer primary key not null, Mask integer not null, "
    "Threshold integer not null, unique( Mask, Threshold ) )";

std::string GroupTableCreate(const MusicGroupTable& groups) {
  return std::string("create table ") + groups.table + " ( PeerId integer not null, FilterId integer not null, " +
         "Name text not null collate " + groups.equality + ", Other text not null, Tracks integer not null, Albums " +
         "integer not null, primary key( PeerId, FilterId, Name ) ) without rowid";
}

// The keys noted for buddy ?1, after a text to test against them. An empty key is no group,
// and looking it up would walk every track without the tag (a composer's, most of them).
std::string NotedKeys(const MusicGroupTable& groups) {
  return std::string(" in ( select ") + groups.key + " from MUSICGROUPCHANGES where PeerId = ?1 and " + groups.key +
         " != '' )";
}

// The groups of buddy ?1, all of them (whole) or those of its noted keys, every filter's.
std::string GroupTableForget(const MusicGroupTable& groups, bool whole) {
  return std::string("delete from ") + groups.table + " where PeerId = ?1" +
         (whole ? "" : " and Name" + NotedKeys(groups));
}

// One filter whose groups are kept: its id (0: every track, no test), the bit mask of its
// types and its threshold.
struct GroupFilter {
  int64_t id = 0;
  int64_t mask = 0;
  int64_t threshold = 0;
};

bool ReadGroupFilters(DatabaseHandle& handle, std::vector<GroupFilter>& filters) {
  // The first filters only, as many as are ever kept (a store written elsewhere may list
  // more, or an id 0, which stands for every track): the readers look up no other.
  const std::string first = "select Id, Mask, Threshold from MUSICGROUPFILTERS where Id > 0 order by Id limit " +
                            std::to_string(kMaxMusicGroupFilters);
  DatabaseQuery query(handle, first.c_str());
  if (!query.IsValid()) return false;
  while (query.Next(KIV_DB_WHERE)) filters.push_back({query.GetColumnInt64(0), query.GetColumnInt64(1),
                                                      query.GetColumnInt64(2)});
  // A step that failed ends the loop too: a filter missed would keep groups of old.
  return !query.StepFailed();
}

// Which groups a sum makes again.
enum class GroupScope { kEveryBuddy, kBuddy, kNotedKeys };

// The groups of one grouping under each filter, summed up in one walk of the summary in
// the grouping's order (MusicGroupSums.h, as the readers' walks sum them): every buddy's,
// buddy ?1's, or those of its noted keys. Each row is tested against each filter here:
// the same test in SQL cost a statement step per filter and row.
bool SumGroups(DatabaseHandle& handle, const MusicGroupTable& groups, const std::vector<GroupFilter>& filters,
               GroupScope scope, int32_t peerId) {
  // Over every track alone, no row is tested.
  const bool tested = std::any_of(filters.begin(), filters.end(), [](const GroupFilter& f) { return f.id != 0; });
  const std::string grouped = groups.key + std::string(" collate ") + groups.equality;
  std::string walk = std::string("select PeerId, ") + groups.key + ", " + (groups.other ? groups.other : "null") +
                     ", " + (groups.albums ? "MusicAlbum" : "null") +
                     (tested ? ", FileType, MusicBitRate, TranscodingType" : "") + " from MUSICGROUPING indexed by " +
                     groups.keyIndex + " where " + groups.key + " != ''";
  if (scope != GroupScope::kEveryBuddy) walk += " and PeerId = ?1";
  if (scope == GroupScope::kNotedKeys) walk += " and " + grouped + NotedKeys(groups);
  walk += " order by PeerId, " + grouped;
  DatabaseQuery rows(handle, walk.c_str());
  const std::string insertText = std::string("insert into ") + groups.table + " values ( ?, ?, ?, ?, ?, ? )";
  DatabaseStatement insert(handle, insertText.c_str());
  if (!rows.IsValid() || !insert.IsValid() || (scope != GroupScope::kEveryBuddy && !rows.BindInt(1, peerId)))
    return false;
  int64_t buddy = 0;
  MusicGroupSums sums(groups.same, groups.other != nullptr, groups.albums, filters.size(),
                      [&](size_t filter, const GroupTotals& totals) {
                        return insert.Reset() && insert.BindInt64(1, buddy) &&
                               insert.BindInt64(2, filters[filter].id) && insert.BindText(3, totals.name.c_str()) &&
                               insert.BindText(4, totals.other.c_str()) && insert.BindInt(5, totals.tracks) &&
                               insert.BindInt(6, totals.albums) && insert.Execute(KIV_DB_WHERE);
                      });
  bool summed = true;
  while (summed && rows.Next(KIV_DB_WHERE)) {
    // PeerId, the key, other, album, FileType, MusicBitRate, TranscodingType by place; a
    // buddy's groups end with its rows.
    const int64_t rowBuddy = scope == GroupScope::kEveryBuddy ? rows.GetColumnInt64(0) : peerId;
    if (rowBuddy != buddy) summed = sums.End();
    buddy = rowBuddy;
    uint64_t passes = 1;
    if (tested) {
      const int64_t fileType = rows.GetColumnInt64(4), bitRate = rows.GetColumnInt64(5),
                    transcoding = rows.GetColumnInt64(6);
      const int64_t* bitRateOrNull = rows.IsColumnNull(5) ? nullptr : &bitRate;
      const int64_t* transcodingOrNull = rows.IsColumnNull(6) ? nullptr : &transcoding;
      passes = 0;
      for (size_t f = 0; f < filters.size(); ++f) {
        if (filters[f].id == 0 ||
            MusicProfileTest(filters[f].mask, filters[f].threshold, fileType, bitRateOrNull, transcodingOrNull))
          passes |= uint64_t{1} << f;
      }
    }
    summed = summed && sums.Add(rows.GetColumnText(1), groups.other ? rows.GetColumnText(2) : nullptr,
                                groups.albums ? rows.GetColumnText(3) : nullptr, passes);
  }
  return summed && !rows.StepFailed() && sums.End();
}

// Every buddy's groups of the filters, in every grouping.
bool FillGroupTables(DatabaseHandle& handle, const std::vector<GroupFilter>& filters) {
  for (const MusicGroupTable* groups : kMusicGroupTables) {
    if (!SumGroups(handle, *groups, filters, GroupScope::kEveryBuddy, 0)) {
      KIV_ERROR("CatalogueWriter::FillGroupTables(): failed to make the groups of %s", groups->key);
      return false;
    }
  }
  return true;
}

const char* const kBrowseIndexNames[] = {
    "XFILESMUSIC_ALBUM_TRACK_INDEX",       "XFILESMUSIC_ALBUM_LUMIVAST_INDEX",
    "XFILESMUSIC_ARTIST_LUMIVAST_INDEX",   "XFILESMUSIC_GENRE_LUMIVAST_INDEX",
    "XFILESMUSIC_COMPOSER_LUMIVAST_INDEX", "XFILESMUSIC_NAME_INDEX",
    "XFILESMUSIC_ARTIST_INDEX",            "XFILESMUSIC_GENRE_INDEX",
    "XFILESMUSIC_COMPOSER_INDEX",          "XFILESPHOTO_DATETAKEN_INDEX",
    "XFILES_WINDOW_INDEX",                 "XFILES_FOLDER_INDEX",
    "XFILES_DELETED_INDEX",                "XFILES_PHOTO_INDEX",
};
static_assert(std::size(kBrowseIndexNames) == std::size(kBrowseIndexes));

// A peer's catalogue rows, with the message of each failure (the media rows of XFILES go
// through the trigger).
const char* const kEntryDeletes[] = {
    "delete from XFILES where PeerId == ?1",
    "delete from REVISIONS where PeerId == ?1",
    "delete from LISTS where PeerId == ?1",
    "delete from LISTITEMS where PeerId == ?1",
};
const char* const kEntryDeleteErrors[] = {
    "CatalogueWriter::verifyOrChangeDatabaseSignature(): failed to delete from XFILES",
    "CatalogueWriter::verifyOrChangeDatabaseSignature(): failed to delete from REVISION",
    "CatalogueWriter::verifyOrChangeDatabaseSignature(): failed to delete from LISTS",
    "CatalogueWriter::verifyOrChangeDatabaseSignature(): failed to delete from LISTITEMS",
};

// A whole peer.
const char* const kPeerDeletes[] = {
    "delete from XFILES where PeerId == ?1",    "delete from REVISIONS where PeerId == ?1",
    "delete from PEERS where Id == ?1",         "delete from LISTS where PeerId == ?1",
    "delete from LISTITEMS where PeerId == ?1",
};
const char* const kPeerDeleteErrors[] = {
    "CatalogueWriter::deletePeer(): failed to delete from XFILES",
    "CatalogueWriter::deletePeer(): failed to delete from REVISIONS",
    "CatalogueWriter::deletePeer(): failed to delete from PEERS",
    "CatalogueWriter::deletePeer(): failed to delete from LISTS",
    "CatalogueWriter::deletePeer(): failed to delete from LISTITEMS",
};

static_assert(std::size(kEntryDeletes) == std::size(kEntryDeleteErrors));
static_assert(std::size(kPeerDeletes) == std::size(kPeerDeleteErrors));

// The groups of the keys noted for a buddy, summed up again, and its notes gone. Notes of
// a large part of its tracks (a catch-up) sum up its whole groupings, in the summary's
// order: looking each key up would cost more.
bool SumGroupChanges(DatabaseHandle& handle, int32_t peerId) {
  int64_t notes = 0;
  int64_t tracks = 0;
  {
    DatabaseQuery count(handle,
                        "select ( select count(*) from MUSICGROUPCHANGES where PeerId = ?1 ) as Notes, ( select "
                        "count(*) from MUSICGROUPING indexed by MUSICGROUPING_REVISION_INDEX where PeerId = ?1 ) "
                        "as Tracks");
    if (!count.IsValid() || !count.BindInt(1, peerId) || !count.Next(KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::SumGroupChanges(): SQL error on counting the changes of peer %d", peerId);
      return false;
    }
    notes = count.GetInt64("Notes");
    tracks = count.GetInt64("Tracks");
  }
  if (notes == 0) return true;
  const bool whole = notes * 4 >= tracks;
  // Over every track, then each kept filter's.
  std::vector<GroupFilter> filters(1);
  if (!ReadGroupFilters(handle, filters)) {
    KIV_ERROR("CatalogueWriter::SumGroupChanges(): SQL error on reading the kept filters");
    return false;
  }
  for (const MusicGroupTable* groups : kMusicGroupTables) {
    DatabaseStatement forget(handle, GroupTableForget(*groups, whole).c_str());
    if (!forget.IsValid() || !forget.BindInt(1, peerId) || !forget.Execute(KIV_DB_WHERE) ||
        !SumGroups(handle, *groups, filters, whole ? GroupScope::kBuddy : GroupScope::kNotedKeys, peerId)) {
      KIV_ERROR("CatalogueWriter::SumGroupChanges(): SQL error on the groups of %s of peer %d", groups->key, peerId);
      return false;
    }
  }
  DatabaseStatement done(handle, "delete from MUSICGROUPCHANGES where PeerId = ?1");
  if (!done.IsValid() || !done.BindInt(1, peerId) || !done.Execute(KIV_DB_WHERE)) {
    KIV_ERROR("CatalogueWriter::SumGroupChanges(): SQL error on clearing the changes of peer %d", peerId);
    return false;
  }
  return true;
}

}  // namespace

CatalogueWriter::CatalogueWriter(SqliteDatabase& store, const Peer& localPeer, ClientProcessorManagerInterface* owner,
                                 ContentCacheLink& content, std::atomic<bool>& browseIndexes)
    : _store(store),
      _localPeer(localPeer),
      _clientProcessorManager(owner),
      _content(content),
      _browseIndexes(browseIndexes) {}

bool CatalogueWriter::makeBrowseIndexes(DatabaseHandle& handle) {
  // An earlier build's window index, without the remote id: its walks read each file row.
  if (!handle.Execute("drop index if exists XFILES_ID_WINDOW_INDEX", KIV_DB_WHERE)) return false;
  for (const char* sql : kBrowseIndexes) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) return false;
  }
  for (const SearchIndex& index : kSearchIndexes) {
    if (!MakeSearchIndex(handle, index)) return false;
  }
  return makeGroupingSummary(handle);
}

bool CatalogueWriter::makeGroupingSummary(DatabaseHandle& handle) {
  int32_t present = 0;
  if (!handle.QueryInt("select count(*) from sqlite_master where type = 'table' and name = 'MUSICGROUPING'",
                       &present)) {
    return false;
  }
  int32_t current = 0;
  if (present != 0 && !handle.QueryInt(kSummaryCurrent, &current)) return false;
  if (present != 0 && current == 0) {
    for (const char* sql : kSummaryDrops) {
      if (!handle.Execute(sql, KIV_DB_WHERE)) {
        KIV_ERROR("CatalogueWriter::makeGroupingSummary(): failed to drop an earlier build's summary");
        return false;
      }
    }
    present = 0;
  }
  // A file without one (new, or of an earlier build): the summary of the rows it holds.
  if (present == 0 && (!handle.Execute(kSummaryCreate, KIV_DB_WHERE) || !handle.Execute(kSummaryFill, KIV_DB_WHERE))) {
    KIV_ERROR("CatalogueWriter::makeGroupingSummary(): failed to make the groupings' summary");
    return false;
  }
  int32_t marked = 0;
  if (!handle.QueryInt("select count(*) from sqlite_master where type = 'table' and name = 'MUSICSUMMARIZED'",
                       &marked)) {
    return false;
  }
  // A summary just made, or one of a build that kept it whole delta by delta.
  if ((present == 0 || marked == 0) &&
      (!handle.Execute(kSummarizedCreate, KIV_DB_WHERE) ||
       !handle.Execute("delete from MUSICSUMMARIZED", KIV_DB_WHERE) ||
       !handle.Execute(kSummarizedFill, KIV_DB_WHERE))) {
    KIV_ERROR("CatalogueWriter::makeGroupingSummary(): failed to mark the summary's revisions");
    return false;
  }
  if (!handle.Execute(kSummarizedReset, KIV_DB_WHERE) || !makeTypeBounds(handle)) return false;
  for (const char* sql : kSummaryStructure) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::makeGroupingSummary(): failed to index the groupings' summary");
      return false;
    }
  }
  return makeGroupTables(handle, present == 0);
}

bool CatalogueWriter::makeGroupTables(DatabaseHandle& handle, bool summaryMade) {
  // The tables (with their filter column) and the triggers that note the summary's changes:
  // a build that made the summary again without them left groups no note follows.
  int32_t kept = 0;
  std::string present =
      "select ( select count(*) from sqlite_master where name in ( 'MUSICGROUPCHANGES', 'MUSICGROUPCHANGES_ADD', "
      "'MUSICGROUPCHANGES_REMOVE'";
  for (const MusicGroupTable* groups : kMusicGroupTables) present += std::string(", '") + groups->table + "'";
  present += " ) )";
  for (const MusicGroupTable* groups : kMusicGroupTables)
    present += std::string(" + ( select count(*) from pragma_table_info('") + groups->table +
               "') where name = 'FilterId' )";
  if (!handle.Execute(kGroupFiltersCreate, KIV_DB_WHERE) || !handle.QueryInt(present.c_str(), &kept)) return false;
  const bool whole = kept == 2 * static_cast<int32_t>(std::size(kMusicGroupTables)) + 3;
  if (summaryMade || !whole) {
    // Made again from the summary: new, or of a summary made again; every kept filter's too.
    std::vector<GroupFilter> filters(1);
    if (!ReadGroupFilters(handle, filters)) return false;
    for (const MusicGroupTable* groups : kMusicGroupTables) {
      if (!handle.Execute((std::string("drop table if exists ") + groups->table).c_str(), KIV_DB_WHERE) ||
          !handle.Execute(GroupTableCreate(*groups).c_str(), KIV_DB_WHERE) ||
          (groups->orderIndex != nullptr &&
           !handle.Execute((std::string("create index ") + groups->table + "_ORDER_INDEX on " + groups->table +
                            "( PeerId, FilterId, " + groups->orderIndex + " )")
                               .c_str(),
                           KIV_DB_WHERE))) {
        KIV_ERROR("CatalogueWriter::makeGroupTables(): failed to make the table of %s", groups->key);
        return false;
      }
    }
    if (!FillGroupTables(handle, filters)) return false;
    if (!handle.Execute("drop table if exists MUSICGROUPCHANGES", KIV_DB_WHERE)) return false;
  }
  for (const char* sql : kGroupChangesStructure) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::makeGroupTables(): failed to note the summary's changes");
      return false;
    }
  }
  // Changes a build that does not keep the groups left behind.
  std::vector<int32_t> peers;
  {
    DatabaseQuery pending(handle, "select distinct PeerId from MUSICGROUPCHANGES");
    if (!pending.IsValid()) return false;
    while (pending.Next(KIV_DB_WHERE)) peers.push_back(pending.GetInt("PeerId"));
  }
  for (int32_t peerId : peers) {
    if (!SumGroupChanges(handle, peerId)) return false;
  }
  return true;
}

bool CatalogueWriter::sumGroupChanges(DatabaseHandle& handle, int32_t peerId) {
  return !_browseIndexes || SumGroupChanges(handle, peerId);
}

void CatalogueWriter::WantGroupsFiltered(uint64_t mask, uint32_t threshold) {
  KivMutexLock lock(_wantedMutex);
  const std::pair<uint64_t, uint32_t> wanted(mask, threshold);
  if (_wantedFilters.size() < static_cast<size_t>(kMaxMusicGroupFilters) &&
      std::find(_wantedFilters.begin(), _wantedFilters.end(), wanted) == _wantedFilters.end()) {
    _wantedFilters.push_back(wanted);
  }
}

bool CatalogueWriter::KeepWantedGroups() {
  std::vector<std::pair<uint64_t, uint32_t>> wanted;
  {
    KivMutexLock lock(_wantedMutex);
    wanted.swap(_wantedFilters);
  }
  if (wanted.empty()) return true;
  KivMutexLock lock(_mutex);
  if (!IsOpen() || !_browseIndexes) return true;  // a walk serves every profile then
  DatabaseHandle handle(*_store.GetDatabase());
  if (!handle.BeginTransaction()) {
    KIV_ERROR("CatalogueWriter::KeepWantedGroups(): BeginTransaction() failed");
    return false;
  }
  // From here on, a return before the commit rolls it all back with the handle.
  std::vector<GroupFilter> added;
  for (const auto& [mask, threshold] : wanted) {
    GroupFilter filter{0, static_cast<int64_t>(mask), threshold};
    int64_t known = 0;
    int64_t kept = 0;
    {
      DatabaseQuery count(handle,
                          "select count(*), coalesce(sum(Mask = ?1 and Threshold = ?2), 0) from MUSICGROUPFILTERS "
                          "where Id > 0");
      if (!count.IsValid() || !count.BindInt64(1, filter.mask) || !count.BindInt64(2, filter.threshold) ||
          !count.Next(KIV_DB_WHERE)) {
        KIV_ERROR("CatalogueWriter::KeepWantedGroups(): SQL error on reading the kept filters");
        return false;
      }
      kept = count.GetColumnInt64(0);
      known = count.GetColumnInt64(1);
    }
    if (known != 0) continue;
    if (kept >= kMaxMusicGroupFilters) {
      if (_filterLimitLogged) continue;
      _filterLimitLogged = true;
      KIV_WARNING("CatalogueWriter::KeepWantedGroups(): %lld filters kept already; a player's profile that some "
                  "tracks fail walks its groupings",
                  static_cast<long long>(kept));
      continue;
    }
    DatabaseStatement insert(handle, "insert into MUSICGROUPFILTERS ( Mask, Threshold ) values ( ?1, ?2 )");
    if (!insert.IsValid() || !insert.BindInt64(1, filter.mask) || !insert.BindInt64(2, filter.threshold) ||
        !insert.Execute(KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::KeepWantedGroups(): SQL error on adding a filter");
      return false;
    }
    filter.id = handle.GetLastInsertRowId();
    added.push_back(filter);
    KIV_INFO("CatalogueWriter::KeepWantedGroups(): keeps the music groups of the types %llx up to %u kbit/s",
             static_cast<unsigned long long>(mask), threshold);
  }
  // Every buddy's groups of the new filters, in one walk of each grouping.
  if (added.empty()) return true;
  if (!FillGroupTables(handle, added)) return false;
  if (!handle.CommitTransaction()) {
    KIV_ERROR("CatalogueWriter::KeepWantedGroups(): CommitTransaction() failed");
    return false;
  }
  return true;
}

bool CatalogueWriter::makeTypeBounds(DatabaseHandle& handle) {
  // Made again from the summary when missing, or when the trigger that keeps them is (a
  // summary made again without it, by a build that knows them not).
  int32_t kept = 0;
  const std::string keptSql =
      std::string("select count(*) from sqlite_master where type = 'trigger' and name = '") + kTypesTriggerName + "'";
  if (!handle.QueryInt(keptSql.c_str(), &kept)) return false;
  if (kept == 0 && (!handle.Execute("drop table if exists MUSICTYPES", KIV_DB_WHERE) ||
                    !handle.Execute(kTypesCreate, KIV_DB_WHERE) || !handle.Execute(kTypesFill, KIV_DB_WHERE) ||
                    !handle.Execute(kTypesTrigger, KIV_DB_WHERE))) {
    KIV_ERROR("CatalogueWriter::makeTypeBounds(): failed to make the summary's type bounds");
    return false;
  }
  return true;
}

bool CatalogueWriter::summarizeDelta(DatabaseHandle& handle, int32_t peerId, uint32_t revision, bool more) {
  _mutex.AssertHeld();
  if (!_browseIndexes) return true;  // dropped for a comparison: the groupings join instead
  int64_t summarized = -1;
  {
    DatabaseQuery mark(handle, "select Revision from MUSICSUMMARIZED where PeerId = ?1");
    if (!mark.IsValid() || !mark.BindInt(1, peerId)) {
      KIV_ERROR("CatalogueWriter::summarizeDelta(): SQL error on reading the summary's revision");
      return false;
    }
    if (mark.Next(KIV_DB_WHERE)) summarized = mark.GetInt64("Revision");
  }
  if (more) {
    DatabaseQuery pending(handle, kSummaryPending);
    if (!pending.IsValid() || !pending.BindInt(1, peerId) || !pending.BindInt64(2, summarized) ||
        !pending.Next(KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::summarizeDelta(): SQL error on counting the pending tracks");
      return false;
    }
    if (pending.GetInt64("Pending") < kSummaryBatch) return true;
  }
  DatabaseStatement add(handle, kSummaryAdd);
  if (!add.IsValid() || !add.BindInt(1, peerId) || !add.BindInt64(2, summarized) || !add.Execute(KIV_DB_WHERE)) {
    KIV_ERROR(
        "CatalogueWriter::summarizeDelta(): SQL error on adding the tracks after revision %lld up to %u",
        static_cast<long long>(summarized), revision);
    return false;
  }
  DatabaseStatement mark(handle, "insert or replace into MUSICSUMMARIZED values( ?1, ?2 )");
  if (!mark.IsValid() || !mark.BindInt(1, peerId) || !mark.BindInt64(2, revision) || !mark.Execute(KIV_DB_WHERE)) {
    KIV_ERROR("CatalogueWriter::summarizeDelta(): SQL error on marking revision %u", revision);
    return false;
  }
  return true;
}

bool CatalogueWriter::DropBrowseIndexes() {
  KivMutexLock lock(_mutex);
  _browseIndexes = false;
  DatabaseHandle handle(*_store.GetDatabase());
  for (const char* sql : kSummaryDrops) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::DropBrowseIndexes(): failed to drop the groupings' summary");
      return false;
    }
  }
  for (const char* name : kBrowseIndexNames) {
    const std::string sql = std::string("drop index if exists ") + name;
    if (!handle.Execute(sql.c_str(), KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::DropBrowseIndexes(): failed to drop %s", name);
      return false;
    }
  }
  return true;
}

bool CatalogueWriter::updatePeerById(const char* sql, const char* notOpen, const char* failed, int32_t peerId) {
  KivMutexLock lock(_mutex);
  if (!IsOpen()) {
    KIV_ERROR("%s", notOpen);
    return false;
  }
  DatabaseHandle handle(*_store.GetDatabase());
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("%s%d", failed, peerId);
    return false;
  }
  return true;
}

bool CatalogueWriter::SetUPnPPort(int32_t peerId, int32_t port) {
  char sql[128];
  snprintf(sql, sizeof sql, "update PEERS set UPnPPort = %d where Id == %d", port, peerId);
  return updatePeerById(
      sql, "CatalogueWriter::SetUPnPPort() before initialization of ClientCache",
      "CatalogueWriter::SetUPnPPort(): SQL error on updating UPnPPort for PeerId=", peerId);
}

bool CatalogueWriter::executeForPeer(DatabaseHandle& handle, const char* sql, const Peer& peer) {
  DatabaseStatement statement(handle, sql);
  return BindPeerNames(statement, peer) && statement.Execute(KIV_DB_WHERE);
}

bool CatalogueWriter::UpdateXmppPresence(const Peer& peer, bool present) {
  KivMutexLock lock(_mutex);
  if (!IsOpen()) {
    KIV_ERROR("CatalogueWriter::UpdateXmppPresence() invoked before initialization of ClientCache");
    return false;
  }
  char sql[160];
  snprintf(sql, sizeof sql,
           "update PEERS set XmppPresence = %d, XmppPresenceDate = %d where Name = ? and Location = ?",
           present ? 1 : 0, CatalogueNowSeconds());
  DatabaseHandle handle(*_store.GetDatabase());
  if (!executeForPeer(handle, sql, peer)) {
    KIV_ERROR(
        "CatalogueWriter::UpdateXmppPresence(): SQL error on updating XmppPresence for Peer= %s-%s",
        CatalogueLogText(peer.screenName).Get(), CatalogueLogText(peer.location).Get());
    return false;
  }
  return true;
}

bool CatalogueWriter::UpdateXmppPresence(int32_t peerId, bool present) {
  char sql[160];
  snprintf(sql, sizeof sql, "update PEERS set XmppPresence = %d, XmppPresenceDate = %d where Id == %d",
           present ? 1 : 0, CatalogueNowSeconds(), peerId);
  return updatePeerById(
      sql, "CatalogueWriter::UpdateXmppPresence() invoked before initialization of ClientCache",
      "CatalogueWriter::UpdateXmppPresence(): SQL error on updating XmppPresence for PeerId=",
      peerId);
}

bool CatalogueWriter::executeSteps(DatabaseHandle& handle, const char* const* statements, size_t count,
                               int32_t peerId, const char* const* errors) {
  for (size_t i = 0; i < count; ++i) {
    DatabaseStatement statement(handle, statements[i]);
    if (!statement.IsValid() || !statement.BindInt(1, peerId) || !statement.Execute(KIV_DB_WHERE)) {
      KIV_ERROR("%s", errors[i]);
      return false;
    }
  }
  return true;
}

bool CatalogueWriter::deletePeerEntries(DatabaseHandle& handle, int32_t peerId) {
  return executeSteps(handle, kEntryDeletes, std::size(kEntryDeletes), peerId, kEntryDeleteErrors) &&
         sumGroupChanges(handle, peerId);
}

bool CatalogueWriter::deletePeer(int32_t peerId) {
  if (!IsOpen()) {
    KIV_ERROR("CatalogueWriter::deletePeer() before initialization of ClientCache");
    return false;
  }
  // The content cache first, without this cache's mutex (the lock order): its failure
  // leaves the catalogue, so that a later attempt finds the peer again.
  ClientContentCache* contentCache = _content.Get();
  if (contentCache == nullptr || !contentCache->DeleteFromCache(peerId)) return false;

  KivMutexLock lock(_mutex);
  DatabaseHandle handle(*_store.GetDatabase());
  if (!handle.BeginTransaction()) {
    KIV_ERROR("CatalogueWriter::deletePeer(): BeginTransaction() failed");
    return false;
  }
  if (!executeSteps(handle, kPeerDeletes, std::size(kPeerDeletes), peerId, kPeerDeleteErrors) ||
      !sumGroupChanges(handle, peerId)) {
    handle.RollbackTransaction();
    return false;
  }
  if (!handle.CommitTransaction()) {
    KIV_ERROR("CatalogueWriter::deletePeer(): CommitTransaction() failed");
    return false;
  }
  if (_peerDeleted) _peerDeleted();
  return true;
}
