// The file, count and id queries over the buddies' catalogue copies: each one holds a
// reader's slot for its whole run, builds one statement from the builders and reads its
// rows, on a connection of its own, into the caller's values.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/MusicGroupTables.h"
#include "Core/Client/CatalogueCursors.h"
#include "Core/Client/XFileCursor.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XFile.h"
#include "Xml/XFileColumnTable.h"
#include "Xml/XPageRequest.h"

namespace {

using IdList = std::unique_ptr<std::vector<uint32_t>>;

// Stands for "no filter" in the short forms of the queries. The music summary and the kept page
// order serve only calls whose filters are empty like this one.
const FieldFilters kNoFilters;
// Stands for "no order asked"; it equals the first entry of kSummaryOrders, so such listings can
// come from the summary.
const CatalogueOrder kNoOrder;

// The media table a listing of the type joins; null for a type without one.
const char* ListingTable(int32_t mediaType) {
  // The same numbers as CatalogueMedia after its cast. Callers take null as "cannot list by row
  // id" and either fall back to another query or give up.
  return mediaType == 1 ? "XFILESMUSIC" : mediaType == 2 ? "XFILESPHOTO" : nullptr;
}
// Passed together with allFolders set to true, where no folder is singled out.
const std::vector<std::string> kNoPath;

// How the rows of a file query are read.
using RowReader = std::function<void(DatabaseHandle&, const CatalogueSql&)>;
// A page's room is taken at once, so that its rows are read in place and never moved.
constexpr int32_t kMostReservedFiles = 1000;
// From this offset on, a page of a browse order comes from the order's kept row ids: the
// walk to it would cost more than a look-up of each of its rows.
constexpr int32_t kKeptOrderOffset = 500;
// Makes a reader that appends file rows to the caller's vector. It keeps a reference to files and
// the bare page pointer, so both must outlive its call.
RowReader FilesInto(const char* operation, std::vector<XFile>& files, const XPageRequest* page) {
  return [operation, &files, page](DatabaseHandle& handle, const CatalogueSql& sql) {
    // A page of 50 reserves 50 places and one of 5000 only 1000, so that a huge page size does not
    // claim memory for rows that may not exist.
    if (page && page->GetCount() > 0) files.reserve(static_cast<size_t>(std::min(page->GetCount(), kMostReservedFiles)));
    ReadCatalogueFiles(handle, operation, sql, files);
  };
}

// The file queries: what they select and whether they record the peer's use.
const ClientCache::FileQuery kGetXFiles = {"ClientCache::GetXFiles()", "select * ", true};
// The third member is false for the counts: merely counting a buddy's files does not stamp it as
// used.
const ClientCache::FileQuery kGetXFilesCount = {"ClientCache::GetXFilesCount()", "select count(*) ", false};
const ClientCache::FileQuery kGetXFileIds = {"ClientCache::GetXFileIds()", "select RemoteId ", true};
const ClientCache::FileQuery kGetXFileAddedIds = {"ClientCache::GetXFileAddedIds()", "select RemoteId ", true};
const ClientCache::FileQuery kGetXFileAddedIdsCount = {"ClientCache::GetXFileAddedIdsCount()", "select count(*) ",
                                                       false};
const ClientCache::FileQuery kGetXFilesByDisplayPath = {"ClientCache::GetXFilesByDisplayPath()", "select * ", true};
// The select text is also the key looked up in kSummarySelects, character by character. This one
// ends in two spaces and has its own entry there; changing it in one place alone would send the
// query past the summary without an error.
const ClientCache::FileQuery kGetXFileIdsByDisplayPath = {"ClientCache::GetXFileIdsByDisplayPath()",
                                                          "select RemoteId  ", true};
const ClientCache::FileQuery kGetXFilesCountByDisplayPath = {"ClientCache::GetXFilesCountByDisplayPath()",
                                                             "select count(*) ", false};

// The row ids of a listing, in its order.
const char kListingSelect[] = "select XFILES.Id as ListRowId ";

// The selects the music summary answers alone, and theirs over it.
const struct {
  // Compared by content with the select of the file query, so it must match to the last space.
  const char* fileSelect;
  const char* summarySelect;
  // False for the count, where an order by would be work without an effect.
  bool ordered;
} kSummarySelects[] = {
    {kListingSelect, "select Id as ListRowId ", true},
    {"select RemoteId ", "select RemoteId ", true},
    {"select RemoteId  ", "select RemoteId ", true},
    {"select count(*) ", "select count(*) ", false},
};

// The listing orders of the summary's indexes, each with the row id right after its keys;
// no order walks the buddy's revisions, as a walk of XFILES does.
using SummaryField = CatalogueField;
const struct {
  // An order must equal one of these in full to be served by the summary; the empty one stands for
  // a listing without an order.
  CatalogueOrder order;
  const char* index;
  // Must be the index's columns in their sequence, as they become the order by. With Id added
  // after them SQLite can read the rows straight off the index without a sort.
  const char* keys;
} kSummaryOrders[] = {
    {{}, "MUSICGROUPING_REVISION_INDEX", "RevisionAdded"},
    {CatalogueOrder::By({SummaryField::kMusicAlbum, SummaryField::kMusicTrackNumber}), "MUSICGROUPING_ALBUM_INDEX",
     "MusicAlbum, MusicTrackNumber"},
    {CatalogueOrder::By({SummaryField::kMusicName}), "MUSICGROUPING_NAME_INDEX", "MusicName"},
    {CatalogueOrder::By({SummaryField::kMusicArtist}), "MUSICGROUPING_ARTIST_ORDER_INDEX", "MusicArtist"},
    {CatalogueOrder::By({SummaryField::kMusicGenre}), "MUSICGROUPING_GENRE_INDEX", "MusicGenre"},
    {CatalogueOrder::By({SummaryField::kMusicComposer}), "MUSICGROUPING_COMPOSER_INDEX", "MusicComposer"},
};

}  // namespace

// Says whether the summary holds the tracks needed to read this buddy at the given revision.
// Summarized up to 40, it covers a read at 38. It also covers one at 45 if PEERS has the buddy at
// 40, but not if PEERS has it at 50. A statement that fails counts as not covered, which leads to
// the slower query over XFILES.
bool ClientCache::summaryCovers(DatabaseHandle& handle, int32_t peerId, int32_t revision) {
  // A buddy still catching up has its latest tracks outside the summary until the end;
  // one summarized up to its own revision has no track past it.
  DatabaseQuery covered(handle,
                        "select count(*) as Covered from MUSICSUMMARIZED where PeerId = ?1 and (Revision >= ?2 or "
                        "Revision >= (select DatabaseRevision from PEERS where Id = ?1))");
  return covered.IsValid() && covered.BindInt(1, peerId) && covered.BindInt(2, revision) &&
         covered.Next(KIV_DB_WHERE) && covered.GetInt("Covered") > 0;
}

// Says whether the stored groups show exactly the revision read. Groups sum up whole tracks, so
// with a read at revision 30 a single track added at 31 makes them unusable. A failing statement
// answers false.
bool ClientCache::groupsCurrent(DatabaseHandle& handle, int32_t peerId, int32_t revision) {
  // No change left to sum up (a build that does not keep the groups leaves its changes),
  // and no track in the summary past the revision read.
  DatabaseQuery current(handle,
                        "select not exists ( select 1 from MUSICGROUPCHANGES where PeerId = ?1 ) and not exists ( "
                        "select 1 from MUSICGROUPING indexed by MUSICGROUPING_REVISION_INDEX where PeerId = ?1 and "
                        "RevisionAdded > ?2 ) as Current");
  return current.IsValid() && current.BindInt(1, peerId) && current.BindInt(2, revision) &&
         current.Next(KIV_DB_WHERE) && current.GetInt("Current") != 0;
}

// Finds the stored filter with this mask and threshold, or 0 for none, which is why only ids above
// 0 are looked at. The limit stands in the inner select so that it is applied before the match: a
// filter with a higher id than the kept ones is not found even if it fits.
int64_t ClientCache::keptGroupFilter(DatabaseHandle& handle, uint64_t mask, uint32_t threshold) {
  // Among the filters the writer keeps (it sums no other).
  DatabaseQuery kept(handle,
                     "select Id from ( select Id, Mask, Threshold from MUSICGROUPFILTERS where Id > 0 order by Id limit ?3 "
                     ") where Mask = ?1 and Threshold = ?2");
  // SQLite integers are signed, so the mask is bound by its bit pattern; one with its top bit set
  // is compared as a negative number.
  return kept.IsValid() && kept.BindInt64(1, static_cast<int64_t>(mask)) && kept.BindInt64(2, threshold) &&
         kept.BindInt(3, kMaxMusicGroupFilters) &&
                 kept.Next(KIV_DB_WHERE)
             ? kept.GetColumnInt64(0)
             : 0;
}

// Works out once per generation how the summary can serve a buddy, revision and profile: whether
// it covers them, the profile's filter, the kept group filter and whether the groups are current.
// buildSummaryQuery uses the first two.
std::shared_ptr<const ClientCache::SummaryPlan> ClientCache::summaryPlan(DatabaseHandle& handle, int32_t peerId,
                                                                         int32_t revision,
                                                                         const XProfile& profile) {
  // Kept like the listings they serve: both change only with a write, which starts a new
  // generation, so that a listing asked again runs no statement at all.
  const auto* music = dynamic_cast<const XMusicProfile*>(&profile);
  // This text is not run; it only names the plan in the memo. Whatever the plan depends on has to
  // be part of it, or one profile would be given another one's plan.
  CatalogueSql key("summary plan");
  for (int64_t value : {int64_t{peerId}, int64_t{revision}, int64_t{music ? music->bitRateThreshold : 0}})
    key.AppendValue(std::to_string(value));
  std::string types;
  // The comma keeps formats apart, as 1 and 12 would otherwise read like 11 and 2. The same
  // formats in another sequence make a second key, which costs a repeated calculation but gives no
  // wrong plan.
  for (XFileType type : profile.fileFormatsSupported) types += std::to_string(static_cast<int32_t>(type)) + ",";
  key.AppendValue(types);
  return memoized<SummaryPlan>(
      handle, "ClientCache::summaryPlan()", key,
      [&](SummaryPlan& plan) {
        // The lock is taken by the caller further up; the lambda only asserts that it is held.
        _readers.AssertHeld();
        plan.covers = summaryCovers(handle, peerId, revision);
        // Returning true here and below means "worked out", not "usable": the refusal is kept too,
        // so an uncovered buddy is not checked anew for each listing of the same generation.
        if (!plan.covers) return true;
        getSqlSummaryProfileFilter(handle, profile, peerId, plan);
        if (!plan.filter.empty()) {
          // A filter that has no mask form cannot be looked up among the kept ones, so the plan
          // stops before the groups are examined. The rows of the summary can still be read
          // through the filter text.
          if (!plan.masked) return true;
          plan.groupFilter = keptGroupFilter(handle, plan.mask, plan.threshold);
          plan.unkept = plan.groupFilter == 0;
          // Without a kept filter there are no sums made for this profile, so whether the groups
          // are current need not be asked.
          if (plan.unkept) return true;
        }
        plan.groups = groupsCurrent(handle, peerId, revision);
        return true;
      },
      [](const SummaryPlan& plan) { return sizeof plan + plan.filter.size(); });
}

// Builds the statement over the music summary if it can answer the request, and says whether it
// did. All conditions are checked before the first append, so after false sql is untouched and the
// caller can build another statement in it.
bool ClientCache::buildSummaryQuery(DatabaseHandle& handle, const char* select, int32_t mediaType, int32_t peerId,
                                    int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                                    bool allFolders, const XProfile& profile, const XPageRequest* page,
                                    const CatalogueOrder& sortOrder, CatalogueSql& sql) {
  if (mediaType != 1 || !_browseIndexes || !filters.empty() || !allFolders) return false;
  // Compared with strcmp, since the pointers of equal literals need not be equal.
  const auto* summarySelect = std::find_if(std::begin(kSummarySelects), std::end(kSummarySelects),
                                           [&](const auto& known) { return std::strcmp(known.fileSelect, select) == 0; });
  const auto* order = std::find_if(std::begin(kSummaryOrders), std::end(kSummaryOrders),
                                   [&](const auto& known) { return known.order == sortOrder; });
  if (summarySelect == std::end(kSummarySelects) || order == std::end(kSummaryOrders)) return false;
  const auto plan = summaryPlan(handle, peerId, toRevision, profile);
  if (!plan->covers) return false;
  // The summary holds the live named tracks: the buddy, the window and the profile remain.
  sql.Append(summarySelect->summarySelect);
  // "indexed by" binds SQLite to the index that gives the wanted order. A missing index makes the
  // statement fail instead of falling back to a scan and a sort.
  sql.AppendFormat(" from MUSICGROUPING indexed by %s where PeerId = %d ", order->index, peerId);
  if (!plan->filter.empty()) sql.AppendFormat(" and %s ", plan->filter.c_str());
  // A fromRevision of -1 asks for the state at toRevision; anything else asks for what was added
  // after it. From 7 to 8 the test is equality with 8, from 7 to 10 it is above 7 and up to 10.
  // The sum is made in 64 bits because adding 1 to the largest int32_t would overflow.
  if (fromRevision == -1) {
    sql.AppendFormat(" and RevisionAdded <= %d ", toRevision);
  } else if (static_cast<int64_t>(toRevision) == static_cast<int64_t>(fromRevision) + 1) {
    sql.AppendFormat(" and RevisionAdded == %d ", toRevision);
  } else {
    sql.AppendFormat(" and RevisionAdded > %d and RevisionAdded <= %d ", fromRevision, toRevision);
  }
  // With the id as last key no two rows are equal in the order, so consecutive pages neither
  // repeat nor lose a track.
  if (summarySelect->ordered) sql.AppendFormat(" order by %s, Id", order->keys);
  AppendCatalogueLimit(sql, page);
  return true;
}

// Builds the statement of a file, count or id query: over the music summary when that can answer,
// otherwise over XFILES. The pieces are appended in the sequence SQL demands: select, from, where,
// filters, order, limit. A failure is left in sql for the reader to find.
void ClientCache::buildFileQuery(DatabaseHandle& handle, const char* select, int32_t mediaType, int32_t peerId,
                                 int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                                 bool allFolders, const std::vector<std::string>& folderPath,
                                 const XProfile& profile, const XPageRequest* page, const CatalogueOrder& sortOrder,
                                 CatalogueSql& sql, bool tiesInWalkOrder) {
  if (buildSummaryQuery(handle, select, mediaType, peerId, fromRevision, toRevision, filters, allFolders, profile,
                        page, sortOrder, sql)) {
    return;
  }
  sql.Append(select);
  // One tag's songs in an order no index gives: found through the tag's index and sorted,
  // not sorted from a walk of all the peer's files; equal keys stay in the order that walk
  // met them (revision, then row).
  const bool tagSorted = !sortOrder.IsNone() && !sortOrder.random && _browseIndexes &&
                         !IsIndexedCatalogueWalk(mediaType, sortOrder, filters) &&
                         IsIndexedCatalogueWalk(mediaType, kNoOrder, filters);
  // For a tag sort the from part is told that there is no order, which makes it choose the tag's
  // index. The real order is still appended further down, and SQLite sorts the few rows found.
  appendSqlFromIndexed(mediaType, tagSorted ? kNoOrder : sortOrder, filters, sql);
  // Nothing more is added to a failed statement; memoized sees the failure and does not keep a
  // result for it.
  if (sql.Failed()) return;
  if (fromRevision == -1) {
    appendSqlWhereCurrent(handle, mediaType, peerId, toRevision, sql, profile);
  } else {
    appendSqlWhereAddedBetween(handle, mediaType, peerId, fromRevision, toRevision, sql, profile);
  }
  // The page is withheld here, as null, because a limit written now would stand before the order
  // by.
  appendSqlFolderFiltersAndLimit(filters, allFolders, folderPath, nullptr, sql);
  // Found through a tag's index, one artist's (genre's, composer's) unordered songs still
  // come in the order of the peer's revision walk that finds them without it.
  if (IsTagIndexWalk(mediaType, sortOrder, filters)) sql.Append(" ORDER BY XFILES.RevisionAdded, XFILES.Id");
  AppendCatalogueOrderBy(sql, sortOrder);
  // Gives equal keys a fixed sequence. listingRowIds turns this off, as it adds its own last key
  // to the order.
  if (tagSorted && tiesInWalkOrder) sql.Append(", XFILES.RevisionAdded, XFILES.Id");
  // Has to be the last piece: in SQLite the limit follows the order by.
  AppendCatalogueLimit(sql, page);
}

// Takes a look at the database's state and moves the memo on to a new generation if something was
// written. It compares this process's write count, the connection watched and that connection's
// data version. sameGeneration calls it under _keptMutex.
CatalogueMemo& ClientCache::observedMemo(DatabaseHandle& handle) {
  // Moves whenever another connection, of this process or another, commits. The reader's
  // own connection is no witness: it is not always the same one.
  DatabaseHandle* stamp = stampHandle();
  DatabaseHandle& watched = stamp != nullptr ? *stamp : handle;
  // Without a readable version, changes by others could go unseen, so the memo is emptied rather
  // than trusted for another round.
  int64_t dataVersion = -1;
  int32_t version = 0;
  if (watched.QueryInt("pragma data_version", &version)) {
    dataVersion = version;
  } else {
    _memo.Clear();
  }
  // The connection is passed along because data versions can only be compared on one and the same
  // connection.
  _memo.Observe(GetDatabase()->GetWriteCount(), watched.GetConnection(), dataVersion);
  // Published for beginRead, which loads it without the mutex; release here pairs with acquire
  // there.
  _generation.store(_memo.Generation(), std::memory_order_release);
  return _memo;
}

// Empties the memo and publishes its generation at once, so that a read begun afterwards compares
// with the number now in force.
void ClientCache::clearMemo() {
  _memo.Clear();
  _generation.store(_memo.Generation(), std::memory_order_release);
}

// Gives the kept result for this statement or makes it with read. Callers share one constant
// object, which lives as long as somebody holds it, whatever the memo does meanwhile. The read
// must return false for a result that should not be kept; the caller receives that result all the
// same.
template <typename T>
std::shared_ptr<const T> ClientCache::memoized(DatabaseHandle& handle, const char* operation,
                                               const CatalogueSql& sql, const std::function<bool(T&)>& read,
                                               size_t (*bytes)(const T&)) {
  if (sql.Failed()) {
    auto none = std::make_shared<T>();
    read(*none);  // logs the failure
    return none;
  }
  // A random order is asked for another order each time.
  if (sql.Text().find("random()") != std::string::npos) {
    auto made = std::make_shared<T>();
    read(*made);
    return made;
  }
  // Kept results are of the file as it was at their generation: a read transaction begun
  // in that generation sees the same file, one begun in another does not use them.
  auto* frame = dynamic_cast<CatalogueReadHandle*>(&handle);
  // The operation is part of the key, so the same text asked by two operations is kept twice. That
  // also keeps apart results of different types, such as a count and a list.
  const std::string key = sql.Key(operation);
  // A generation ends when the next look (beginRead) sees a change: until then its results
  // and the frame's reads are of the same file, whatever was written since.
  if (frame != nullptr && frame->keepResults) {
    KivMutexLock kept(_keptMutex);
    // The memo has moved on while this transaction still sees the older file. Its results are
    // neither taken nor given for the rest of the read.
    if (_memo.Generation() != frame->keptGeneration) {
      frame->keepResults = false;
    } else if (auto found = _memo.Find<T>(key)) {
      KIV_DEBUG("%s: kept result of sql=\"%s\"", operation, sql.ForLog().c_str());
      return found;
    }
  }
  // Read without the lock.
  auto made = std::make_shared<T>();
  // Since the mutex was free during the read, the generation is compared again before storing. Two
  // readers that miss at the same moment both do the work, which is wasteful but harmless to the
  // result.
  if (read(*made) && frame != nullptr && frame->keepResults) {
    KivMutexLock kept(_keptMutex);
    if (_memo.Generation() == frame->keptGeneration) _memo.Store<T>(key, made, bytes(*made));
  }
  return made;
}

// The template's body stands in this source file, so other source files can link only to the types
// instantiated here. A new result type used elsewhere needs its own line.
template std::shared_ptr<const int32_t> ClientCache::memoized(DatabaseHandle&, const char*, const CatalogueSql&,
                                                              const std::function<bool(int32_t&)>&,
                                                              size_t (*)(const int32_t&));
template std::shared_ptr<const std::vector<uint32_t>> ClientCache::memoized(
    DatabaseHandle&, const char*, const CatalogueSql&, const std::function<bool(std::vector<uint32_t>&)>&,
    size_t (*)(const std::vector<uint32_t>&));
template std::shared_ptr<const std::vector<MusicGroupRow>> ClientCache::memoized(
    DatabaseHandle&, const char*, const CatalogueSql&, const std::function<bool(std::vector<MusicGroupRow>&)>&,
    size_t (*)(const std::vector<MusicGroupRow>&));
template std::shared_ptr<const std::vector<std::string>> ClientCache::memoized(
    DatabaseHandle&, const char*, const CatalogueSql&, const std::function<bool(std::vector<std::string>&)>&,
    size_t (*)(const std::vector<std::string>&));

// A negative count reports a failed read. It is returned to the caller but not kept, so the next
// call tries again.
int32_t ClientCache::memoizedCount(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql) {
  return *memoized<int32_t>(
      handle, operation, sql,
      [&](int32_t& count) {
        count = ReadCatalogueCount(handle, operation, sql);
        return count >= 0;
      },
      [](const int32_t&) { return sizeof(int32_t); });
}

// Appends to ids without clearing it; a caller that wants only this result has to pass an empty
// list.
void ClientCache::memoizedIds(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql,
                              const char* column, std::vector<uint32_t>& ids) {
  const auto kept = memoized<std::vector<uint32_t>>(
      handle, operation, sql, [&](std::vector<uint32_t>& read) { return ReadCatalogueIds(handle, operation, sql, column, read); },
      [](const std::vector<uint32_t>& read) { return read.size() * sizeof(uint32_t); });
  ids.insert(ids.end(), kept->begin(), kept->end());
}

// The reader made here holds a reference to count, so it must run before the caller's variable
// ends. Counts go through the memo, unlike the file rows read by FilesInto.
ClientCache::RowReader ClientCache::countInto(const char* operation, int32_t& count) {
  return [this, operation, &count](DatabaseHandle& handle, const CatalogueSql& sql) {
    _readers.AssertHeld();
    count = memoizedCount(handle, operation, sql);
  };
}

// As countInto, for a list of ids: the reference to ids must stay valid until the reader has run.
ClientCache::RowReader ClientCache::idsInto(const char* operation, std::vector<uint32_t>& ids) {
  return [this, operation, &ids](DatabaseHandle& handle, const CatalogueSql& sql) {
    _readers.AssertHeld();
    memoizedIds(handle, operation, sql, "RemoteId", ids);
  };
}

// Says whether the snapshot just taken belongs to the generation numbered before, and puts the
// current number in generation. The quick way compares two words stored with the connection; the
// slow way looks at the database under _keptMutex and, on success, records the words for the next
// time.
bool ClientCache::sameGeneration(DatabaseHandle& handle, uint64_t before, uint64_t& generation) {
  // The connection's data version moves with every commit its reads come to see, its own
  // ones included: unmoved since its last read found to be of this generation, the read is
  // of the same file, and no look is needed (nor the stamp connection's lock).
  uint64_t* seen = Database::HolderWords(handle.GetConnectionState());
  uint32_t version = 0;
  const bool versioned = seen != nullptr && handle.DataVersion(&version);
  // Bit 32 is set so that no real version looks like an empty word: version 5 becomes 4294967301
  // and version 0 becomes 4294967296.
  const uint64_t witness = uint64_t{1} << 32 | version;  // 0: none recorded
  if (versioned && seen[0] == before && seen[1] == witness) {
    generation = before;
    return true;
  }
  // Reached when the connection has no record yet, its version has moved, or its record belongs to
  // another generation.
  KivMutexLock kept(_keptMutex);
  generation = observedMemo(handle).Generation();
  // The generation ended between the caller's load and this look. Nothing is recorded, as the
  // snapshot may be of either state.
  if (generation != before) return false;
  if (versioned) {
    seen[0] = before;
    seen[1] = witness;
  }
  return true;
}

// Opens a read transaction and decides whether its results may be shared through the memo. It
// returns false if no transaction began; withQueryHandle then reads without one, while OpenXFiles
// gives up the listing.
bool ClientCache::beginRead(CatalogueReadHandle& handle) {
  // Every look (observedMemo) sees each commit made before it, and a generation ends at
  // the first look that sees one: when the generation after the snapshot is the one of
  // before it, the snapshot is of the file that generation's results were read from.
  const uint64_t before = _generation.load(std::memory_order_acquire);
  // A deferred transaction takes its snapshot at its first read: read once at once.
  int32_t schemaRows = 0;
  // The count itself is not used. It only forces the snapshot to be taken now, before the
  // generation is checked below.
  if (!handle.IsValid() || !handle.BeginTransaction() || !handle.QueryInt("select count(*) from SCHEMA", &schemaRows)) {
    KIV_ERROR("ClientCache: a read transaction did not begin; reading without one");
    if (handle.InTransaction()) handle.RollbackTransaction();
    handle.keepResults = false;
    return false;
  }
  // Must follow that first read. If the number loaded was 12 and another connection commits before
  // the snapshot, the look finds 13, and results of this read are not put among those of 12.
  handle.keepResults = sameGeneration(handle, before, handle.keptGeneration);
  return true;
}

// Runs work on a connection and snapshot of its own, under the read lock from start to end. All
// statements inside work therefore see the same state of the catalogue, unless no transaction
// could be begun.
void ClientCache::withQueryHandle(int32_t peerId, bool stamp, const std::function<void(DatabaseHandle&)>& work) {
  // Done before the read lock and the snapshot are taken, so the use is noted outside the read.
  if (stamp) stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  CatalogueReadHandle handle(*GetDatabase());
  beginRead(handle);
  work(handle);
  // Nothing was changed; the commit only ends the snapshot. It is skipped when beginRead could not
  // start a transaction.
  if (handle.InTransaction()) handle.CommitTransaction();
}

// The common path of the count, id and display path queries. Building and reading share one
// snapshot, so a plan that says the summary covers the revision still holds when the rows are
// read.
void ClientCache::runFileQuery(const FileQuery& query, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                               int32_t toRevision, const FieldFilters& filters, bool allFolders,
                               const std::vector<std::string>& folderPath, const XProfile& profile,
                               const XPageRequest* page, const CatalogueOrder& sortOrder,
                               const std::function<void(DatabaseHandle&, const CatalogueSql&)>& read) {
  withQueryHandle(peerId, query.stamp, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    CatalogueSql sql;
    buildFileQuery(handle, query.select, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
                   folderPath, profile, page, sortOrder, sql);
    read(handle, sql);
  });
}

// Clears files first, so a failed query leaves an empty list and not the caller's old rows.
void ClientCache::GetXFiles(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                            const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                            const XPageRequest* page, const CatalogueOrder& sortOrder) {
  const int32_t mediaType = static_cast<int32_t>(media);
  KIV_DEBUG("%s: mediaType=%d", kGetXFiles.operation, mediaType);
  files.clear();
  withQueryHandle(peerId, kGetXFiles.stamp, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    readXFiles(handle, mediaType, peerId, fromRevision, toRevision, filters, files, profile, page, sortOrder);
  });
}

// Gives a page and the size of the whole listing from one snapshot, so that a write between the
// two cannot make them disagree. If counting fails, count is negative and files stays empty.
void ClientCache::GetXFilesAndCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                                    const XPageRequest* page, const CatalogueOrder& sortOrder, int32_t& count) {
  const int32_t mediaType = static_cast<int32_t>(media);
  files.clear();
  count = -1;
  withQueryHandle(peerId, kGetXFiles.stamp, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    CatalogueSql sql;
    // Counted without page and order: the count is that of the full listing, whichever page is
    // asked for.
    buildFileQuery(handle, kGetXFilesCount.select, mediaType, peerId, fromRevision, toRevision, filters, true,
                   kNoPath, profile, nullptr, kNoOrder, sql);
    countInto(kGetXFilesCount.operation, count)(handle, sql);
    if (count < 0) return;
    readXFiles(handle, mediaType, peerId, fromRevision, toRevision, filters, files, profile, page, sortOrder);
  });
}

// Tries the kept row ids first and otherwise runs the page as one statement. Runs inside the
// caller's snapshot, and appends to files without clearing it.
void ClientCache::readXFiles(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                             int32_t toRevision, const FieldFilters& filters, std::vector<XFile>& files,
                             const XProfile& profile, const XPageRequest* page, const CatalogueOrder& sortOrder) {
  if (readPageInKeptOrder(handle, mediaType, peerId, fromRevision, toRevision, filters, profile, page, sortOrder,
                          files)) {
    return;
  }
  CatalogueSql sql;
  buildFileQuery(handle, kGetXFiles.select, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath,
                 profile, page, sortOrder, sql);
  FilesInto(kGetXFiles.operation, files, page)(handle, sql);
}

// Reads a page by cutting a slice out of the listing's kept row ids. False means that nothing was
// put in files and the caller has to run the query itself; true means the page is answered, even
// if it is empty.
bool ClientCache::readPageInKeptOrder(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                                      int32_t toRevision, const FieldFilters& filters, const XProfile& profile,
                                      const XPageRequest* page, const CatalogueOrder& sortOrder,
                                      std::vector<XFile>& files) {
  // Needs a page of 1 to 1000 files. A larger one would put too many ids in one statement and goes
  // to the plain query, as do filtered listings.
  if (!ListingTable(mediaType) || !page || page->GetCount() <= 0 || page->GetCount() > kMostReservedFiles ||
      !filters.empty()) {
    return false;
  }
  // Without an order the walk goes the peer's files in revision order and skips those of
  // other media on the way, so even a first page of photos can cost a walk over every
  // song: its row ids are kept at any offset. Otherwise only a walk of a browse index
  // whose keys end with the row id gives an order a list of row ids can stand for, and a
  // shallow page is cheaper walked.
  if (!sortOrder.IsNone() && (page->GetOffset() < kKeptOrderOffset || !_browseIndexes ||
                               !IsIndexedCatalogueWalk(mediaType, sortOrder, filters))) {
    return false;
  }
  const auto rowIds = listingRowIds(handle, mediaType, peerId, fromRevision, toRevision, filters, profile, sortOrder);
  if (!rowIds) return false;
  // Example with 1200 ids, offset 1150 and count 100: first is 1150, end is cut to 1200, and 50
  // rows are read.
  const size_t first = static_cast<size_t>(page->GetOffset());
  // A page past the end is a complete, empty answer. Returning false would start the very walk
  // this method is there to avoid.
  if (first >= rowIds->size()) return true;
  const size_t end = std::min(rowIds->size(), first + static_cast<size_t>(page->GetCount()));
  readRowsById(handle, mediaType, rowIds->data() + first, end - first, files);
  return true;
}

// Gives the row ids of the whole listing in its order, kept in the memo and shared by its pages
// and cursors. Null means that the media type has no table or the statement could not be built; a
// listing without files gives an empty list.
std::shared_ptr<const std::vector<int64_t>> ClientCache::listingRowIds(DatabaseHandle& handle, int32_t mediaType,
                                                                       int32_t peerId, int32_t fromRevision,
                                                                       int32_t toRevision, const FieldFilters& filters,
                                                                       const XProfile& profile,
                                                                       const CatalogueOrder& sortOrder) {
  const char* table = ListingTable(mediaType);
  const char* operation = "ClientCache::GetXFiles() in kept order";
  if (!table) {
    KIV_ERROR("%s: media type %d has no table", operation, mediaType);
    return nullptr;
  }
  CatalogueSql order;
  // Asked directly, although buildFileQuery would ask it too, because the result decides about the
  // tie-break: the summary's order already ends in Id, and only the statement over XFILES gets one
  // appended.
  if (!buildSummaryQuery(handle, kListingSelect, mediaType, peerId, fromRevision, toRevision, filters, true, profile,
                         nullptr, sortOrder, order)) {
    buildFileQuery(handle, kListingSelect, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath,
                   profile, nullptr, sortOrder, order, false);
    // Equal keys as an index walk gives them; the walk's own order needs no tie-break: the
    // ids come out as a page's walk meets them.
    if (!sortOrder.IsNone()) order.AppendFormat(", %s.Id", table);
  }
  bool ran = false;
  auto rowIds = memoized<std::vector<int64_t>>(
      handle, operation, order,
      [&](std::vector<int64_t>& read) {
        ran = RunCatalogueQuery(handle, operation, order, [&] {
          // ListRowId, the select's first column, by place.
          read.push_back(handle.GetQuery()->GetColumnInt64(0));
          return true;
        });
        return ran;
      },
      [](const std::vector<int64_t>& read) { return read.size() * sizeof(int64_t); });
  if (order.Failed()) return nullptr;
  return rowIds;
}

// Reads the files for a run of row ids and appends them in the order of those ids. Ids without a
// row are left out, so fewer than count files may be added. An empty columns means that all of
// them are read.
bool ClientCache::readRowsById(DatabaseHandle& handle, int32_t mediaType, const int64_t* rowIds,
                               size_t count, std::vector<XFile>& files,
                               const std::vector<std::string>& columns) {
  const char* table = ListingTable(mediaType);
  if (!table) return false;
  // Leaves before an empty "in ()" is built; no ids is a success with nothing added.
  if (count == 0) return true;
  CatalogueSql rows;
  rows.Append("select XFILES.Id as ListRowId, ");
  if (columns.empty()) {
    rows.Append("*");
  } else {
    // Names the cursor checked against the column table; none but Id is in both tables.
    for (size_t i = 0; i < columns.size(); ++i)
      rows.AppendFormat(i == 0 ? "%s" : ", %s", columns[i].c_str());
  }
  rows.AppendFormat(" from XFILES join %s on XFILES.Id = %s.Id where XFILES.Id in (", table, table);
  // Maps a row id to its place in the run. For the ids 40, 7, 19 the rows may arrive as 7, 19, 40
  // and go to places 1, 2 and 0.
  std::unordered_map<int64_t, size_t> positions;
  for (size_t i = 0; i < count; ++i) {
    rows.AppendFormat(i == 0 ? "%lld" : ",%lld", static_cast<long long>(rowIds[i]));
    positions.emplace(rowIds[i], i);
  }
  rows.Append(")");
  // Read in row id order, each put in its place in the listing's order.
  std::vector<XFile> placed(count);
  // Tells the places that were filled from those still holding an empty XFile, which must not
  // reach the caller.
  std::vector<bool> read(count, false);
  const bool ran = RunCatalogueQuery(handle, kGetXFiles.operation, rows, [&] {
    // ListRowId is read by its own name because the joined tables both have an Id column.
    const auto at = positions.find(handle.GetInt64("ListRowId"));
    if (at == positions.end()) return true;
    ReadCatalogueFileRow(handle, placed[at->second], columns.empty());
    read[at->second] = true;
    return true;
  });
  files.reserve(files.size() + placed.size());
  for (size_t i = 0; i < placed.size(); ++i)
    if (read[i]) files.push_back(std::move(placed[i]));
  return ran;
}

// Opens a listing to be read in batches. The row ids are fetched at once, and the connection with
// its snapshot is parked in a lease, so that later batches see the catalogue as it was now. The
// cursor returned is not null: it is live, empty, or marked failed when no place was free.
std::unique_ptr<XFileCursor> ClientCache::OpenXFiles(CatalogueMedia media, int32_t peerId,
                                                     int32_t fromRevision, int32_t toRevision,
                                                     const FieldFilters& filters,
                                                     const XProfile& profile,
                                                     const CatalogueOrder& sortOrder,
                                                     size_t batchSize, XFileListingSides* sides) {
  const int32_t mediaType = static_cast<int32_t>(media);
  KIV_DEBUG("ClientCache::OpenXFiles(): mediaType=%d", mediaType);
  stampLastUse(peerId);
  std::shared_ptr<const std::vector<int64_t>> rowIds;
  std::optional<uint64_t> generation;
  // Deadlines are counted from here, so the time spent finding the row ids is part of the
  // listing's allowance.
  const int64_t openedMs = kiv_get_time_ms64();
  // The place is taken before the read begins: a listing refused one holds nothing.
  std::shared_ptr<CatalogueCursorLease> lease = _cursors->Enter(CatalogueCursors::DeadlineFor(openedMs, 0));
  if (!lease) {
    KIV_WARNING_LIMITED("ClientCache::OpenXFiles(): no place for another listing of buddy %d", peerId);
    // Marked failed so that the caller can tell a refused listing from one that has no files.
    return std::make_unique<XFileCursor>(_cursors, nullptr, mediaType, std::make_shared<const std::vector<int64_t>>(),
                                         batchSize, true);
  }
  {
    // The read lock covers only this block. Afterwards the snapshot is held by the lease's
    // connection and not by the lock.
    CatalogueReadLock lock(_readers);
    auto handle = std::make_unique<CatalogueReadHandle>(*GetDatabase());
    if (beginRead(*handle)) {
      rowIds = listingRowIds(*handle, mediaType, peerId, fromRevision, toRevision, filters, profile, sortOrder);
      // Read on the same snapshot as the row ids, so that the count and the removed ids fit the
      // listing.
      if (sides != nullptr && rowIds)
        readListingSides(*handle, mediaType, peerId, fromRevision, toRevision, filters, profile,
                         *rowIds, *sides);
      // Left empty when the snapshot could not be tied to a generation.
      if (handle->keepResults) generation = handle->keptGeneration;
      // Next uses the handle under this same mutex, and the lease is also known to _cursors, so
      // the handle is put in under it.
      KivMutexLock leaseLock(lease->mutex);
      lease->handle = std::move(handle);
    } else {
      KIV_ERROR("ClientCache::OpenXFiles(): no read transaction for the listing");
    }
  }
  // With nothing to read the place is given back at once. The list is replaced by an empty one
  // because the cursor reads its size without a null check.
  if (!rowIds || rowIds->empty()) {
    rowIds = std::make_shared<const std::vector<int64_t>>();
    _cursors->End(lease, false);
    lease.reset();
  } else {
    // The first deadline was set for 0 bytes; now that the number of rows is known, it is set anew
    // for the estimated size of the reply.
    lease->deadlineMs = CatalogueCursors::DeadlineFor(openedMs, rowIds->size() * CatalogueCursors::kRowBytes);
    // Allows for the first batch: with a batch of 100 and 30 rows only 30 are counted.
    CatalogueCursors::Touch(*lease, std::min(batchSize, rowIds->size()) * CatalogueCursors::kRowBytes);
  }
  auto cursor = std::make_unique<XFileCursor>(_cursors, std::move(lease), mediaType, std::move(rowIds), batchSize);
  cursor->SetKeptGeneration(generation);
  return cursor;
}

// Fills what a listing of changes reports beside its rows: how many files the whole listing has at
// toRevision, and which ids were removed in the window. Must run in the snapshot the row ids came
// from.
void ClientCache::readListingSides(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                   int32_t fromRevision, int32_t toRevision,
                                   const FieldFilters& filters, const XProfile& profile,
                                   const std::vector<int64_t>& rowIds, XFileListingSides& sides) {
  sides = {};
  // The listing is already the whole one, so its length is the count, and nothing counts as
  // removed.
  if (fromRevision == -1) {
    sides.wholeCount = static_cast<int32_t>(rowIds.size());
    return;
  }
  CatalogueSql sql;
  // The window is set to -1 on purpose: the count is of all files at toRevision, not only of those
  // added since fromRevision.
  buildFileQuery(handle, kGetXFilesCount.select, mediaType, peerId, -1, toRevision, filters, true,
                 kNoPath, profile, nullptr, kNoOrder, sql);
  int32_t count = -1;
  countInto(kGetXFilesCount.operation, count)(handle, sql);
  if (count < 0) return;
  if (!readRemovedIds(handle, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath,
                      profile, nullptr, sides.removed)) {
    return;
  }
  // Set last, after the removed ids were read, so a failure in either part leaves wholeCount at
  // its default.
  sides.wholeCount = count;
}

// Takes its share of the lease and of the row ids. A batch size of 0 becomes 1, because Next takes
// a batch of no rows as the end of the listing.
XFileCursor::XFileCursor(std::shared_ptr<CatalogueCursors> cursors, std::shared_ptr<CatalogueCursorLease> lease,
                         int32_t mediaType, std::shared_ptr<const std::vector<int64_t>> rowIds, size_t batchSize,
                         bool failed)
    : _cursors(std::move(cursors)),
      _lease(std::move(lease)),
      _openedMs(kiv_get_time_ms64()),
      _mediaType(mediaType),
      _rowIds(std::move(rowIds)),
      _batchSize(batchSize > 0 ? batchSize : 1),
      _failed(failed) {}

// A cursor dropped halfway gives back its place and its snapshot here.
XFileCursor::~XFileCursor() { release(false); }

// Can be called again without effect, as the lease is gone after the first time. The flag tells
// _cursors whether the deadline was the cause.
void XFileCursor::release(bool expired) {
  if (_lease && _cursors) _cursors->End(_lease, expired);
  _lease.reset();
}

// Replaces the estimated deadline once the reply's real size is known. It is counted from the
// cursor's creation, not from this call, and does nothing after the lease has ended.
void XFileCursor::SetReplyBytes(uint64_t bytes) {
  if (_lease) _lease->deadlineMs = CatalogueCursors::DeadlineFor(_openedMs, bytes);
}

// 0 means that no lease is held and so no deadline applies.
int64_t XFileCursor::GetDeadlineMs() const { return _lease ? _lease->deadlineMs.load() : 0; }

// Limits later batches to the given columns. One unknown name refuses the whole list and leaves
// the former choice in place. The check is needed because readRowsById writes these names into its
// select as they are. RemoteId is accepted on its own, beside the names of the column table.
bool XFileCursor::ReadOnlyColumns(std::vector<std::string> columns) {
  const std::span<const char* const> known = XFileColumnNames();
  for (const std::string& column : columns) {
    const bool found =
        column == "RemoteId" ||
        std::any_of(known.begin(), known.end(), [&](const char* name) { return column == name; });
    if (!found) {
      KIV_ERROR("XFileCursor: no catalogue column <%s>; every column is read",
                KivEscapedForLog(column, 64).c_str());
      return false;
    }
  }
  _columns = std::move(columns);
  return true;
}

// Ends the listing early. The position goes to the end, so a later Next answers false without
// marking the cursor as failed.
void XFileCursor::Close() {
  release(false);
  _position = _rowIds->size();
}

// Starts the listing over on the same snapshot, which is possible only while the lease is held.
// Since the last batch releases it, a second rewind needs keepHolding set on the first.
bool XFileCursor::Rewind(bool keepHolding) {
  if (!_lease || _failed) return false;
  _position = 0;
  _holdAfterLast = keepHolding;
  return true;
}

// Reads the next batch into files. False comes at the end of the listing, after the deadline and
// on a failed read; the last two also set _failed, and the deadline sets _expired as well.
bool XFileCursor::Next(std::vector<XFile>& files) {
  files.clear();
  // With 250 rows and a batch of 100 the calls give 100, 100 and 50 rows, and the fourth answers
  // false.
  const size_t count = std::min(_batchSize, _rowIds->size() - _position);
  if (count == 0) return false;
  bool read = false;
  bool expired = false;
  if (_lease) {
    // Held for the whole read, because the lease is shared with _cursors and its handle must not
    // go away under the statement.
    KivMutexLock lock(_lease->mutex);
    // The clock is asked here too, since overdue listings are otherwise ended only once per pass
    // of ClientCache::Process.
    expired = _lease->expired || kiv_get_time_ms64() >= _lease->deadlineMs.load();
    if (!expired && _lease->handle) {
      read = ClientCache::readRowsById(*_lease->handle, _mediaType, _rowIds->data() + _position,
                                       count, files, _columns);
    }
  }
  if (expired) {
    KIV_WARNING_LIMITED("XFileCursor: cut at its deadline after %zu of %zu rows", _position, _rowIds->size());
    // Comes after the scope of the lock above: release drops the cursor's hold on the lease, and
    // the mutex is part of that lease.
    release(true);
    _expired = true;
  } else if (!read) {
    KIV_ERROR("XFileCursor: rows %zu to %zu of %zu not read", _position, _position + count, _rowIds->size());
  }
  if (!read) {
    // Moved to the end so that further calls answer false at once and do not try the same rows
    // again.
    _position = _rowIds->size();
    _failed = true;
    files.clear();
    return false;
  }
  // Moved on only after a successful read, so the messages above name the rows that were missed.
  _position += count;
  // Asked for the next rows: the reply's reader took what came before.
  if (_lease) CatalogueCursors::Touch(*_lease, count * CatalogueCursors::kRowBytes);
  // The last batch ends the read transaction: the log need not keep what it sees.
  if (_position == _rowIds->size() && !_holdAfterLast) release(false);
  return true;
}

void ClientCache::GetXFilesNoFilter(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    std::vector<XFile>& files, const XProfile& profile,
                                    const XPageRequest* page) {
  GetXFiles(media, peerId, fromRevision, toRevision, kNoFilters, files, profile, page, kNoOrder);
}

// Gives -1 if the count could not be read, so a caller must not take the answer for a number of
// files unchecked.
int32_t ClientCache::GetXFilesCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                    const FieldFilters& filters, const XProfile& profile) {
  const int32_t mediaType = static_cast<int32_t>(media);
  KIV_DEBUG("%s: mediaType=%d", kGetXFilesCount.operation, mediaType);
  int32_t count = -1;
  runFileQuery(kGetXFilesCount, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath, profile,
               nullptr, kNoOrder, countInto(kGetXFilesCount.operation, count));
  return count;
}

int32_t ClientCache::GetXFilesCountNoFilter(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                            int32_t toRevision, const XProfile& profile) {
  return GetXFilesCount(media, peerId, fromRevision, toRevision, kNoFilters, profile);
}

// The list returned is not null; a failed query cannot be told from a listing without ids. The ids
// are the peer's own RemoteId values, not the local row ids used for paging.
IdList ClientCache::GetXFileIds(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                const FieldFilters& filters, const XProfile& profile, const XPageRequest* page,
                                const CatalogueOrder& sortOrder) {
  const int32_t mediaType = static_cast<int32_t>(media);
  KIV_DEBUG("%s: mediaType=%d", kGetXFileIds.operation, mediaType);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  runFileQuery(kGetXFileIds, mediaType, peerId, fromRevision, toRevision, filters, true, kNoPath, profile, page,
               sortOrder, idsInto(kGetXFileIds.operation, *ids));
  return ids;
}

// Short form for the state at one revision: -1 as start, no filters and no order.
IdList ClientCache::GetXFileIds(CatalogueMedia media, int32_t peerId, int32_t revision, const XProfile& profile,
                                const XPageRequest* page) {
  return GetXFileIds(media, peerId, -1, revision, kNoFilters, profile, page, kNoOrder);
}

// Lists what was added after fromRevision up to and including toRevision. From 5 to 8 this takes
// in the revisions 6, 7 and 8; with -1 it becomes the whole listing at toRevision.
IdList ClientCache::GetXFileAddedIds(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                     const XProfile& profile) {
  const int32_t mediaType = static_cast<int32_t>(media);
  KIV_DEBUG("%s: mediaType=%d fromRevision=%d toRevision=%d", kGetXFileAddedIds.operation, mediaType,
            fromRevision, toRevision);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  runFileQuery(kGetXFileAddedIds, mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath, profile,
               nullptr, kNoOrder, idsInto(kGetXFileAddedIds.operation, *ids));
  return ids;
}

// The count that goes with GetXFileAddedIds, over the same window. It is -1 on failure and does
// not stamp the buddy as used.
int32_t ClientCache::GetXFileAddedIdsCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                           int32_t toRevision, const XProfile& profile) {
  const int32_t mediaType = static_cast<int32_t>(media);
  int32_t count = -1;
  runFileQuery(kGetXFileAddedIdsCount, mediaType, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath,
               profile, nullptr, kNoOrder, countInto(kGetXFileAddedIdsCount.operation, count));
  return count;
}

IdList ClientCache::GetXFileRemovedIds(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                       int32_t toRevision, const XProfile& profile) {
  return GetRemovedXFileIdsForFolders(media, peerId, fromRevision, toRevision, kNoFilters, true, kNoPath,
                                      profile, nullptr);
}

// Lists the ids a reader at fromRevision has to drop to arrive at toRevision. Null reports that
// the statement could not be built and must be told apart from an empty list, which means nothing
// was removed.
IdList ClientCache::GetRemovedXFileIdsForFolders(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                 int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                                 const std::vector<std::string>& folderPath,
                                                 const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  KIV_DEBUG("ClientCache::GetRemovedXFileIdsForFolders(): mediaType=%d", mediaType);
  // The current window removes nothing.
  if (fromRevision == -1) return std::make_unique<std::vector<uint32_t>>();
  // Stays null unless readRemovedIds succeeds, so that half a result is not handed out.
  IdList ids;
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    auto read = std::make_unique<std::vector<uint32_t>>();
    if (readRemovedIds(handle, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
                       folderPath, profile, page, *read)) {
      ids = std::move(read);
    }
  });
  return ids;
}

// Finds files that were present at fromRevision and deleted by toRevision. From 10 to 15, a file
// added at 8 and deleted at 12 is listed. One added at 11 and deleted at 13 is not, as a reader at
// 10 did not have it, nor is one deleted at 16.
bool ClientCache::readRemovedIds(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                 int32_t fromRevision, int32_t toRevision,
                                 const FieldFilters& filters, bool allFolders,
                                 const std::vector<std::string>& folderPath,
                                 const XProfile& profile, const XPageRequest* page,
                                 std::vector<uint32_t>& ids) {
  const char* operation = "ClientCache::GetRemovedXFileIdsForFolders()";
  ids.clear();
  if (fromRevision == -1) return true;
  // Made before the statement, and an empty text means that no condition for the profile could be
  // built. Going on would leave a dangling "and" in the where part.
  const std::string filter = getSqlIsSupported(handle, mediaType, peerId, profile);
  CatalogueSql sql("select RemoteId ");
  appendSqlFrom(mediaType, sql);
  if (filter.empty() || sql.Failed()) {
    KIV_ASSERT(false);
    KIV_ERROR("%s: Failed to create media query", operation);
    return false;
  }
  // One step of revision allows an equality test in place of the range. As in buildSummaryQuery,
  // the sum is made in 64 bits to avoid overflow.
  if (static_cast<int64_t>(toRevision) == static_cast<int64_t>(fromRevision) + 1) {
    sql.AppendFormat(" where PeerId = %d and RevisionAdded <= %d and RevisionDeleted = %d and %s ",
                     peerId, fromRevision, toRevision, filter.c_str());
  } else {
    sql.AppendFormat(
        " where PeerId = %d and RevisionAdded <= %d  and (RevisionDeleted > %d and RevisionDeleted <= %d) and %s ",
        peerId, fromRevision, fromRevision, toRevision, filter.c_str());
  }
  // The page can go in here, unlike in buildFileQuery, because no order by follows.
  appendSqlFolderFiltersAndLimit(filters, allFolders, folderPath, page, sql);
  memoizedIds(handle, operation, sql, "RemoteId", ids);
  return true;
}

// Lists files by folder. With all folders wanted it tries the kept row ids first; otherwise, or if
// those cannot serve the page, it runs its own statement.
void ClientCache::GetXFilesByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                         int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                         const std::vector<std::string>& folderPath, std::vector<XFile>& files,
                                         const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  files.clear();
  if (allFolders) {
    // Every folder: the same listing as GetXFiles without an order, paged from its kept ids.
    bool kept = false;
    // The work function returns nothing, so the outcome is carried out in kept. If it stays false,
    // the query below starts over with a new snapshot.
    withQueryHandle(peerId, kGetXFilesByDisplayPath.stamp, [&](DatabaseHandle& handle) {
      _readers.AssertHeld();
      kept = readPageInKeptOrder(handle, mediaType, peerId, fromRevision, toRevision, filters, profile, page,
                                 kNoOrder, files);
    });
    if (kept) return;
  }
  runFileQuery(kGetXFilesByDisplayPath, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
               folderPath, profile, page, kNoOrder, FilesInto(kGetXFilesByDisplayPath.operation, files, page));
}

// Counts the listing of GetXFilesByDisplayPath without its page; -1 means that the count failed.
int32_t ClientCache::GetXFilesCountByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                 int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                                 const std::vector<std::string>& folderPath,
                                                 const XProfile& profile) {
  const int32_t mediaType = static_cast<int32_t>(media);
  int32_t count = -1;
  runFileQuery(kGetXFilesCountByDisplayPath, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
               folderPath, profile, nullptr, kNoOrder, countInto(kGetXFilesCountByDisplayPath.operation, count));
  return count;
}

// The ids of the same folder listing, in a list that is not null. With all folders and no filters
// its select can be answered by the music summary.
IdList ClientCache::GetXFileIdsByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                             int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                             const std::vector<std::string>& folderPath,
                                             const XProfile& profile, const XPageRequest* page) {
  const int32_t mediaType = static_cast<int32_t>(media);
  auto ids = std::make_unique<std::vector<uint32_t>>();
  runFileQuery(kGetXFileIdsByDisplayPath, mediaType, peerId, fromRevision, toRevision, filters, allFolders,
               folderPath, profile, page, kNoOrder, idsInto(kGetXFileIdsByDisplayPath.operation, *ids));
  return ids;
}
