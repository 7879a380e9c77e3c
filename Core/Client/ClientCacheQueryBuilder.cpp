// The building blocks of the catalogue queries: from- and where-clauses with the profile
// filters and revision windows, field filters, folder condition, order and limit, and the
// row reader. Every value a player sends is bound; column names and orders come only from
// the fields' table below.
#include <sqlite3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <limits>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/MusicGroupTables.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivBase/KivUtil.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/XFile.h"
#include "Xml/XFileColumnTable.h"
#include "Xml/XFileRowSource.h"
#include "Xml/XPageRequest.h"

namespace {

// The column (or expression) of each field, in the fields' order.
constexpr const char* kFieldColumns[] = {
    "DateCreated", "DateModified", "DisplayName", "MusicAlbum", "MusicArtist", "MusicComposer", "MusicDiscNumber",
    "MusicGenre", "MusicName", "MusicTrackNumber", "MusicYear", "PhotoDateTaken", "PhotoTitle", "RemoteId",
    // Compared with a bound "YYYY-MM-DD".
    "date(PhotoDateTaken, 'unixepoch')",
};
// CatalogueColumn uses the field's number as the index, so a field added without a column must not
// compile. This checks the count against the last field only: two columns in swapped places would
// go unnoticed, and a field added after kPhotoTakenDay needs this line changed.
static_assert(std::size(kFieldColumns) == static_cast<size_t>(CatalogueField::kPhotoTakenDay) + 1,
              "one column for every field");

// The orders a browse index serves as a whole, each with the row id right after its
// columns (ClientCache.cpp): an order that is only a prefix of an index would take equal
// keys in another order than a sort.
using F = CatalogueField;
// Compared as a whole by IsIndexedCatalogueWalk. An order by album alone, for example, does not
// match the album and track number entry.
const struct {
  int32_t mediaType;
  CatalogueOrder order;
} kIndexedOrders[] = {
    {1, CatalogueOrder::By({F::kMusicAlbum, F::kMusicTrackNumber})},
    {1, CatalogueOrder::By({F::kMusicName})},
    {1, CatalogueOrder::By({F::kMusicArtist})},
    {1, CatalogueOrder::By({F::kMusicGenre})},
    {1, CatalogueOrder::By({F::kMusicComposer})},
    {2, CatalogueOrder::By({F::kPhotoDateTaken})},
};

// The media table of a type the generic file queries carry; null for any other.
const char* MediaTable(int32_t mediaType) {
  // Type 4, video, has a profile filter in getSqlIsSupported but no table here, so appendSqlFrom
  // fails a statement for it.
  switch (mediaType) {
    case 1:
      return "XFILESMUSIC";
    case 2:
      return "XFILESPHOTO";
    default:
      return nullptr;
  }
}

// Writes the type codes for an SQL IN list: codes 3 and 7 give "3, 7". Without keepProtected the
// M4P, M4B and M4V types are left out. The result may be empty, and SQLite accepts "in ()" as
// matching nothing.
std::string FormatList(const std::vector<XFileType>& types, bool keepProtected) {
  std::string list;
  for (XFileType type : types) {
    if (!keepProtected && (type == FILETYPE_M4P || type == FILETYPE_M4B || type == FILETYPE_M4V)) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(static_cast<int32_t>(type));
  }
  return list;
}

// The types as bits of one mask, when every one is a code from 1 to 62.
bool TypeMask(const std::vector<XFileType>& types, bool keepProtected, uint64_t& mask) {
  // Types 1 and 4 give 2 + 16 = 18. Bit 63 would be the sign of SQLite's 64-bit integers, so 62 is
  // the highest code taken. On false the mask may be half filled and must not be used.
  mask = 0;
  for (XFileType type : types) {
    // Skipped before the range test, so a type that is left out anyway cannot make the whole mask
    // fail.
    if (!keepProtected && (type == FILETYPE_M4P || type == FILETYPE_M4B || type == FILETYPE_M4V)) continue;
    if (type < 1 || type > 62) return false;
    mask |= uint64_t{1} << type;
  }
  return true;
}

// Declared separately because GCC does not take the attribute in this place on a definition. With
// it the compiler checks the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // SQLite allocates a buffer of the needed length, so long type lists are not cut off. It gives
  // null when memory runs out, which becomes an empty string here; sqlite3_free accepts null.
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  std::string result = text ? text : "";
  sqlite3_free(text);
  return result;
}

}  // namespace

// The format is interpreted, so a literal percent sign in it must be doubled. Texts passed as %s
// arguments are copied as they are. If the allocation fails, the text stays as it was.
void CatalogueSql::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  if (text) _text += text;
  sqlite3_free(text);
}

// Text and list must grow together: SQLite numbers each plain "?" one above the highest number so
// far, and Bind relies on that. A "?N" from AppendLastValueAgain repeats the highest number, so
// after "?", "?" and "?2" the next "?" is 3.
void CatalogueSql::AppendValue(const std::string& value) {
  _text += '?';
  _values.push_back(value);
}

bool CatalogueSql::Bind(DatabaseStatement& statement) const {
  for (size_t i = 0; i < _values.size(); ++i) {
    // SQLite counts parameters from 1, the vector from 0. The length is passed along, so a value
    // is not measured by its first NUL.
    if (!statement.BindText(static_cast<int>(i + 1), _values[i].data(), static_cast<int32_t>(_values[i].size()))) {
      return false;
    }
  }
  return true;
}

// The values follow the text in parameter order, so "MusicAlbum = ?" with the value Blue reads
// "MusicAlbum = ? [Blue]". This is for reading, not for running.
std::string CatalogueSql::ForLog() const {
  std::string text = _text;
  for (const std::string& value : _values) {
    text += " [";
    text += KivLoggableText(value.data(), value.size()).Get();
    text += ']';
  }
  return text;
}

// The length before each value keeps different lists apart even when a value contains a NUL. The
// values "a" and "b" begin with "1:a", while one value made of "a", NUL and "1:b" begins with
// "5:".
std::string CatalogueSql::Key(const char* operation) const {
  std::string key = operation;
  key += '\0';
  key += _text;
  for (const std::string& value : _values) {
    key += '\0';
    key += std::to_string(value.size());
    key += ':';
    key += value;
  }
  return key;
}

// The one path by which the readers here run a statement: refuse a failed one, prepare, bind,
// step, end. onRow reads the current row through the handle and must not start another query on
// it, as that row belongs to the query being walked.
bool RunCatalogueQuery(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql,
                       const std::function<bool()>& onRow) {
  // The builders mark an error with Fail and go on without returning one. This is where the mark
  // takes effect, before the incomplete text reaches SQLite.
  if (sql.Failed()) {
    KIV_ERROR("%s: query not run", operation);
    return false;
  }
  KIV_DEBUG("%s: sql=\"%s\"", operation, sql.ForLog().c_str());
  if (!handle.Query(sql.Text().c_str())) {
    KIV_ERROR("%s: the query does not prepare", operation);
    return false;
  }
  // Binding needs the prepared statement, so it follows Query. If a value cannot be bound, no row
  // is read, but the query is still ended below.
  bool ok = sql.Bind(*handle.GetQuery());
  // onRow is called only once Next has delivered a row. Its false merely ends the walk and does
  // not count as a failure.
  while (ok && handle.Next(KIV_DB_WHERE) && onRow()) {
  }
  // Next returns false at the end of the rows and on an error alike; this tells the two apart. It
  // has to be asked before EndQuery, while the statement is still the current one.
  if (handle.GetQuery()->StepFailed()) ok = false;
  handle.EndQuery();
  if (!ok) KIV_ERROR("%s: the query failed", operation);
  return ok;
}

// Ids are appended as they arrive, so those read before a failure stay in the vector. A missing
// column is noticed at the first row, and a result without rows therefore succeeds whatever the
// column is called.
bool ReadCatalogueIds(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql, const char* column,
                      std::vector<uint32_t>& ids) {
  int32_t place = -1;  // looked up by name once
  bool unknown = false;
  const bool ran = RunCatalogueQuery(handle, operation, sql, [&] {
    DatabaseQuery& row = *handle.GetQuery();
    if (place < 0) place = row.GetColumnIndex(column);
    if (place < 0) {
      unknown = true;
      return false;
    }
    ids.push_back(static_cast<uint32_t>(row.GetColumnInt64(place)));
    return true;
  });
  KIV_DEBUG("%s: result size=%d", operation, static_cast<int>(ids.size()));
  // Stopping at a missing column looks like a normal end to RunCatalogueQuery, so it has to be
  // checked separately.
  return ran && !unknown;
}

int32_t ReadCatalogueCount(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql) {
  int32_t count = 0;
  if (!RunCatalogueQuery(handle, operation, sql, [&] {
        // Read by position, so the count needs no column name. One row is enough; a statement that
        // yields none leaves the count at 0.
        count = handle.GetQuery()->GetColumnInt(0);
        return false;
      })) {
    return -1;
  }
  KIV_DEBUG("%s: result size=%d", operation, count);
  return count;
}

bool ReadCatalogueFiles(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql,
                        std::vector<XFile>& files) {
  // The rows are appended, so only the difference is logged: 3 files before and 10 after make a
  // result of 7.
  const size_t before = files.size();
  const bool ran = RunCatalogueQuery(handle, operation, sql, [&] {
    ReadCatalogueFileRow(handle, files.emplace_back());
    return true;
  });
  KIV_DEBUG("%s: result size=%d", operation, static_cast<int>(files.size() - before));
  return ran;
}

const char* CatalogueColumn(CatalogueField field) {
  const auto index = static_cast<size_t>(field);
  // One comparison covers both ends, because a negative number turns into a very large size_t.
  return index < std::size(kFieldColumns) ? kFieldColumns[index] : nullptr;
}

// Album ascending and track number descending give "MusicAlbum, MusicTrackNumber DESC". Random
// wins over any keys. An order without keys succeeds with an empty text, so callers must not put
// ORDER BY in front unasked.
bool CatalogueOrderText(const CatalogueOrder& order, std::string& text) {
  text.clear();
  if (order.random) {
    text = "random()";
    return true;
  }
  for (const CatalogueSortKey& key : order.keys) {
    const char* column = CatalogueColumn(key.field);
    if (column == nullptr || (key.direction != SortDirection::kAscending &&
                              key.direction != SortDirection::kDescending)) {
      KIV_ERROR("CatalogueOrderText(): no catalogue order by field %d, direction %d", static_cast<int>(key.field),
                static_cast<int>(key.direction));
      // Drops the keys already written, so that a caller cannot sort by half an order.
      text.clear();
      return false;
    }
    if (!text.empty()) text += ", ";
    text += column;
    if (key.direction == SortDirection::kDescending) text += " DESC";
  }
  return true;
}

namespace {

// True when the field has a filter and that filter is an equality. A "contains" filter on the same
// field does not count, as it does not name one value an index could be searched for.
bool FiltersEqual(const FieldFilters& filters, CatalogueField field) {
  const auto found = filters.find(field);
  return found != filters.end() && found->second.op == FILTER_EQUALS;
}

}  // namespace

// Three ways lead to an index walk: an order from the table, whatever the filters; music filtered
// to one album, whatever the order; or a tag listing without an order.
bool IsIndexedCatalogueWalk(int32_t mediaType, const CatalogueOrder& order, const FieldFilters& filters) {
  for (const auto& indexed : kIndexedOrders)
    if (indexed.mediaType == mediaType && indexed.order == order) return true;
  // One album's tracks, found through the album indexes.
  return (mediaType == 1 && FiltersEqual(filters, F::kMusicAlbum)) || IsTagIndexWalk(mediaType, order, filters);
}

bool IsTagIndexWalk(int32_t mediaType, const CatalogueOrder& order, const FieldFilters& filters) {
  // An album filter is excluded because the album index serves that case. IsIndexedCatalogueWalk
  // still answers true for it, by its own album test.
  if (mediaType != 1 || !order.IsNone() || FiltersEqual(filters, F::kMusicAlbum)) return false;
  for (CatalogueField field : {F::kMusicArtist, F::kMusicGenre, F::kMusicComposer})
    if (FiltersEqual(filters, field)) return true;
  return false;
}

// {"Music", "Live"} gives "Music|Live", and no names give "". The result is compared with the
// stored DisplayPath as a whole, so separator and order must stay as the catalogue stores them.
std::string JoinCataloguePath(const std::vector<std::string>& names) {
  std::string path;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) path += '|';
    path += names[i];
  }
  return path;
}

std::vector<std::string> SplitCataloguePath(const char* text) {
  std::vector<std::string> names;
  // Null and "" both mean the top level and give no names, without calling SplitString.
  if (text && *text) SplitString(names, text, '|');
  return names;
}

void ClientCache::appendSqlFrom(int32_t mediaType, CatalogueSql& sql) {
  const char* table = MediaTable(mediaType);
  if (!table) {
    KIV_ASSERT(false);
    KIV_ERROR("%s: invalid mediaType < %d > for this build", "ClientCache::appendSqlFrom()", mediaType);
    // The text now lacks its FROM clause. The mark lets the caller go on appending, and
    // RunCatalogueQuery then refuses the statement.
    sql.Fail();
    return;
  }
  sql.AppendFormat(" from XFILES join %s on  XFILES.Id = %s.Id ", table, table);
}

// Writes the FROM clause for an index walk where one applies, otherwise the ordinary join. Both
// join the same two tables on the same ids, so the clauses appended after it fit either.
void ClientCache::appendSqlFromIndexed(int32_t mediaType, const CatalogueOrder& order, const FieldFilters& filters,
                                       CatalogueSql& sql) {
  const char* table = MediaTable(mediaType);
  // The indexes must exist: SQLite does not prepare a statement whose INDEXED BY names an index
  // that is missing.
  if (!table || !_browseIndexes || !IsIndexedCatalogueWalk(mediaType, order, filters)) {
    appendSqlFrom(mediaType, sql);
    return;
  }
  // SQLite keeps the table order of a CROSS JOIN, which makes the media table the outer loop. With
  // a plain join the planner could start from XFILES and lose the order of the walk.
  sql.AppendFormat(" from %s cross join XFILES indexed by XFILES_WINDOW_INDEX on XFILES.Id = %s.Id ", table,
                   table);
}

std::string ClientCache::getSqlIsSupportedMusic(const XProfile& profile, bool isLocalAccountPeer) {
  // The profile filter comes in its own parentheses, so the "or" inside it cannot escape this AND.
  // The table names must be those appendSqlFrom joins.
  return "XFILESMUSIC.MusicName is not null AND " +
         getSqlMusicProfileFilter(profile, isLocalAccountPeer, "XFILES", "XFILESMUSIC");
}

// A track passes when its type is listed and its bit rate is within the threshold, or when it is
// marked for transcoding. With types "3, 7" and threshold 320, a type 3 track at 256 passes; at
// 400 it needs the mark. The table names are parameters because the summaries test a table of
// their own.
std::string ClientCache::getSqlMusicProfileFilter(const XProfile& profile, bool isLocalAccountPeer,
                                                  const char* fileTable, const char* musicTable) {
  const auto* music = dynamic_cast<const XMusicProfile*>(&profile);
  // A profile that is not a music profile has no threshold. 0 then leaves the tracks with a bit
  // rate of 0 and those marked for transcoding.
  const uint32_t threshold = music ? music->bitRateThreshold : 0;
  return Format("((%s.fileType in (%s) and %s.MusicBitRate <= %u) or (%s.transcodingType = %d))", fileTable,
                FormatList(profile.fileFormatsSupported, isLocalAccountPeer).c_str(), musicTable, threshold,
                musicTable, static_cast<int>(XFILE_TRANSCODING_EXPECTED));
}

// Picks the cheapest test that is still right for a summary: none when the buddy's tracks all
// pass, a bit mask when the types fit one, and otherwise the list of types.
void ClientCache::getSqlSummaryProfileFilter(DatabaseHandle& handle, const XProfile& profile, int32_t peerId,
                                             SummaryPlan& plan) {
  const bool local = isLocalPeerName(handle, peerId);
  const auto* music = dynamic_cast<const XMusicProfile*>(&profile);
  const uint32_t threshold = music ? music->bitRateThreshold : 0;
  // The buddy's types (of tracks not transcoded anyway) with their highest bit rates, as
  // bounds: when none fails the test, it is true of every track. The buddy and the rate
  // are bound: one text per list of types, whatever the buddy.
  const std::string failing = Format(
      "select count(*) as Failed from MUSICTYPES where PeerId = ?1 and not coalesce(FileType in (%s) and "
      "MaxBitRate <= ?2, 0)",
      FormatList(profile.fileFormatsSupported, local).c_str());
  // Suppose the buddy has type 3 up to 256 and type 7 up to 320, both listed. Threshold 320 gives
  // Failed = 0 and the filter is dropped; threshold 256 counts type 7 and it stays. The coalesce
  // counts a null type or rate as failing, so unknown data keeps the filter.
  DatabaseQuery bounds(handle, failing.c_str());
  // Any step that fails leads on to the filtered plans below: an unneeded filter costs time, while
  // a wrongly dropped one would show unsupported tracks. The threshold is bound as 64 bits because
  // it is unsigned and may exceed a signed 32-bit number.
  if (bounds.IsValid() && bounds.BindInt(1, peerId) && bounds.BindInt64(2, threshold) && bounds.Next(KIV_DB_WHERE) &&
      bounds.GetInt("Failed") == 0) {
    plan.filter.clear();
    return;
  }
  // A bit of the mask shifted down by the type: no list to look each track's type up in.
  // A type outside the mask's bits (negative or past 63) shifts out to 0.
  plan.masked = TypeMask(profile.fileFormatsSupported, local, plan.mask);
  // A type code outside 1 to 62 has no bit in the mask. The list test replaces it, with
  // MUSICGROUPING for both tables, as that one holds type and bit rate together.
  if (!plan.masked) {
    plan.filter = getSqlMusicProfileFilter(profile, local, "MUSICGROUPING", "MUSICGROUPING");
    return;
  }
  plan.threshold = threshold;
  plan.filter = MusicProfileTestSql(std::to_string(plan.mask), std::to_string(threshold));
}

std::string ClientCache::getSqlIsSupportedPhoto(const XProfile& profile) {
  // A photo of a type the profile does not list is sent as JPEG: every photo type the
  // system serves is shown, and the profile's own types besides. No decoder of the server
  // reads JPEG 2000, which is shown only to a profile that takes it as it is.
  std::vector<XFileType> types = profile.fileFormatsSupported;
  for (int32_t type : GetServedFileTypes(KIV_MEDIA_KIND_PHOTO)) {
    // Skips only the adding. A profile that lists these types itself already has them in the copy
    // made above.
    if (type == FILETYPE_JP2 || type == FILETYPE_J2K) continue;
    // The profile's own types are already in the list, so each served type is looked up first and
    // not written twice.
    if (std::find(types.begin(), types.end(), static_cast<XFileType>(type)) == types.end()) {
      types.push_back(static_cast<XFileType>(type));
    }
  }
  // Protected types are kept: leaving them out depends on whose music it is and plays no part for
  // photos.
  const std::string list = FormatList(types, true);
  KIV_DEBUG("%s: profileName=%s ", "getSqlIsSupportedPhoto()",
            KivLoggableText(profile.profileName.data(), profile.profileName.size()).Get());
  KIV_DEBUG("%s: nativeFileTypes=%s ", "getSqlIsSupportedPhoto()", list.c_str());
  return "XFILES.fileType in (" + list + ")";
}

// A video passes by its type or by being marked for transcoding; no bit rate is compared. The text
// names XFILESVIDEO, so it fits only a statement that joins that table.
std::string ClientCache::getSqlIsSupportedVideo(const XProfile& profile) {
  const std::string list = FormatList(profile.fileFormatsSupported, true);
  KIV_DEBUG("%s: profileName=%s ", "getSqlIsSupportedVideo()",
            KivLoggableText(profile.profileName.data(), profile.profileName.size()).Get());
  KIV_DEBUG("%s: nativeFileTypes=%s ", "getSqlIsSupportedVideo()", list.c_str());
  return Format("( XFILES.fileType in (%s) or (XFILESVIDEO.transcodingType = %d) ) ", list.c_str(),
                static_cast<int>(XFILE_TRANSCODING_EXPECTED));
}

// Only the music filter asks whether the buddy is the local one, since only there are protected
// types dropped for others. An unknown media type gives an empty text, which appendSqlWhere takes
// as a failure.
std::string ClientCache::getSqlIsSupported(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                           const XProfile& profile) {
  switch (mediaType) {
    case 1:
      return getSqlIsSupportedMusic(profile, isLocalPeerName(handle, peerId));
    case 2:
      return getSqlIsSupportedPhoto(profile);
    case 4:
      return getSqlIsSupportedVideo(profile);
    default:
      KIV_ASSERT(false);
      return std::string();
  }
}

void ClientCache::appendSqlWhere(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, CatalogueSql& sql,
                                 const XProfile& profile) {
  const std::string filter = getSqlIsSupported(handle, mediaType, peerId, profile);
  // An empty filter would leave "and" without a condition after it, so the statement is failed
  // instead.
  if (filter.empty()) {
    KIV_ERROR("%s: Failed to create media query.", "ClientCache::appendSqlWhere()");
    sql.Fail();
    return;
  }
  // Opens the WHERE clause, so this comes once and before the pieces that begin with " and ". The
  // filter goes in as an argument, so percent signs in it would not be read as formats.
  sql.AppendFormat(" where PeerId = %d and %s ", peerId, filter.c_str());
}

// Selects rows that were there at revision and are still live. A row added in 3 and deleted in 7
// is therefore not listed for revision 5, although readFilesByRemoteId still finds it by id for
// that revision.
void ClientCache::appendSqlWhereCurrent(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                        int32_t revision, CatalogueSql& sql, const XProfile& profile) {
  appendSqlWhere(handle, mediaType, peerId, sql, profile);
  sql.AppendFormat(" and RevisionAdded <= %d and RevisionDeleted is null ", revision);
}

// The window excludes fromRevision and includes toRevision: from 4 to 9 selects rows added in 5 to
// 9, so successive windows neither overlap nor leave a gap. Rows deleted since are left out.
void ClientCache::appendSqlWhereAddedBetween(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                             int32_t fromRevision, int32_t toRevision, CatalogueSql& sql,
                                             const XProfile& profile) {
  appendSqlWhere(handle, mediaType, peerId, sql, profile);
  // In 64 bits: a window ending at the largest revision has no successor to compare with.
  if (static_cast<int64_t>(toRevision) == static_cast<int64_t>(fromRevision) + 1) {
    // A window of one revision, such as 4 to 5, is the single value 5, and an equality says the
    // same as the range.
    sql.AppendFormat(" and RevisionAdded == %d and RevisionDeleted is null ", toRevision);
  } else {
    sql.AppendFormat(" and RevisionAdded > %d  and RevisionAdded <= %d and RevisionDeleted is null ",
                     fromRevision, toRevision);
  }
}

// Writes everything from WHERE to LIMIT; a fromRevision of -1 means no lower bound. SQL wants
// ORDER BY before LIMIT, so a caller that sorts has to pass a null page here and append the limit
// itself after the order.
void ClientCache::appendSqlWhereRevisions(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                          int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                                          bool allFolders, const std::vector<std::string>& folderPath,
                                          const XProfile& profile, const XPageRequest* page, CatalogueSql& sql) {
  if (fromRevision == -1) {
    appendSqlWhereCurrent(handle, mediaType, peerId, toRevision, sql, profile);
  } else {
    appendSqlWhereAddedBetween(handle, mediaType, peerId, fromRevision, toRevision, sql, profile);
  }
  appendSqlFolderFiltersAndLimit(filters, allFolders, folderPath, page, sql);
}

void ClientCache::appendSqlFolderFiltersAndLimit(const FieldFilters& filters, bool allFolders,
                                                 const std::vector<std::string>& folderPath,
                                                 const XPageRequest* page, CatalogueSql& sql) {
  // An empty folderPath is a condition as well: it joins to "" and selects the top level. To
  // search in all folders, set allFolders.
  if (!allFolders) {
    sql.Append(" and DisplayPath = ");
    sql.AppendValue(JoinCataloguePath(folderPath));
    sql.Append(" ");
  }
  AppendCatalogueFilters(sql, filters);
  AppendCatalogueLimit(sql, page);
}

void AppendCatalogueFilters(CatalogueSql& sql, const FieldFilters& filters) {
  for (const auto& [field, filter] : filters) {
    const char* name = CatalogueColumn(field);
    if (name == nullptr) {
      KIV_ERROR("AppendCatalogueFilters(): no catalogue field %d", static_cast<int>(field));
      sql.Fail();
      // The remaining filters are not written, which does no harm, as the failed statement is not
      // run.
      return;
    }
    // The operators that compare with the player's value: text before and after it.
    static const struct {
      FieldFilterOp op;
      const char* before;
      const char* after;
    } kValueOps[] = {{FILTER_EQUALS, " and %s = ", ""},
                     {FILTER_LESS, " and %s < ", ""},
                     {FILTER_GREATER, " and %s > ", ""}};
    // Remembers that the condition has been written, so that the tests for empty and not empty
    // below do not add a second one.
    bool valued = filter.op == FILTER_CONTAINS;
    if (valued) {
      sql.Append(" and ");
      AppendFoldedContains(sql, name, &filter.value);
    }
    for (const auto& valueOp : kValueOps) {
      if (valueOp.op != filter.op) continue;
      // The text is a format that takes the column name from the fields' table. The player's value
      // follows as a parameter, giving for instance " and MusicAlbum = ?".
      sql.AppendFormat(valueOp.before, name);
      sql.AppendValue(filter.value);
      sql.Append(valueOp.after);
      valued = true;
    }
    // One " and " per condition: the texts themselves start without one.
    if (!valued && filter.op == FILTER_NOT_EMPTY) sql.AppendFormat(" and %s is not null and %s != ''", name, name);
    if (!valued && filter.op == FILTER_EMPTY) sql.AppendFormat(" and (%s is null or %s = '')", name, name);
    // Ends the condition, as in "MusicAlbum = ? collate LUMIVAST". A collation named after the
    // operand decides the comparison, ahead of the column's own, and an index can serve the
    // equality only if it uses the same one.
    sql.Append(" collate LUMIVAST ");
  }
}

// Wraps a column in the search function, as in "SEARCHLIKE(MusicName, '%' || ? || '%')". One value
// searched in three columns is bound once: pass it for the first and null for the others, which
// then read "?1" if it was the first value.
void AppendFoldedContains(CatalogueSql& sql, const char* column, const std::string* value) {
  sql.AppendFormat("SEARCHLIKE(%s, '%%' || ", column);
  if (value) {
    sql.AppendValue(*value);
  } else {
    // Needs at least one value bound before. With none this would write "?0", which SQLite
    // rejects.
    sql.AppendLastValueAgain();
  }
  // Here the percent sign stands single, because Append copies its text; AppendFormat above needs
  // it doubled.
  sql.Append(" || '%')");
}

void AppendCatalogueOrderBy(CatalogueSql& sql, const CatalogueOrder& order) {
  // Without an order nothing is written, so the rows keep the order in which the chosen join
  // delivers them. The index walks rely on that.
  if (order.IsNone()) return;
  std::string text;
  if (!CatalogueOrderText(order, text)) {
    KIV_ERROR("AppendCatalogueOrderBy(): no catalogue order");
    sql.Fail();
    return;
  }
  sql.Append(" ORDER BY ");
  // Can be appended as plain text, since CatalogueOrderText builds it from the fields' table and
  // fixed words alone.
  sql.Append(text);
}

void AppendCatalogueLimit(CatalogueSql& sql, const XPageRequest* page) {
  if (page == nullptr) return;
  const int32_t count = page->GetCount();
  const int32_t offset = page->GetOffset();
  // Only values checked positive are formatted, as plain numbers.
  if (count > 0 && offset > 0) {
    // Count 20 and offset 40 give " LIMIT 20 OFFSET 40", the rows 41 to 60. Zero and negative
    // numbers count as not given.
    sql.AppendFormat(" LIMIT %d OFFSET %d", count, offset);
  } else if (count > 0) {
    sql.AppendFormat(" LIMIT %d", count);
  } else if (offset > 0) {
    // SQLite has no OFFSET without a LIMIT, so the largest count stands in for none. In the comma
    // form the offset comes first: offset 40 gives " LIMIT 40,2147483647".
    sql.AppendFormat(" LIMIT %d,%d", offset, std::numeric_limits<int32_t>::max());
  }
}

// Works on the row the handle's query stands on, so it is called from within the onRow of
// RunCatalogueQuery. Without a row, file is left as it was.
void ReadCatalogueFileRow(DatabaseHandle& handle, XFile& file, bool allColumns) {
  DatabaseQuery* query = handle.GetQuery();
  if (query == nullptr || !query->HasRow()) {
    KIV_ERROR("ReadCatalogueFileRow(): no row");
    return;
  }
  static constexpr const char* kRemoteId[] = {"RemoteId"};
  const int32_t idPlace = query->ColumnPlaces(kRemoteId)[0];
  // Reported even for a row of chosen columns, so such a statement has to select RemoteId as well.
  // The id is then 0.
  if (idPlace < 0) KIV_ERROR("ReadCatalogueFileRow(): no column <RemoteId> in the row");
  // The column holds the 32 bits as a signed number, and the cast restores the unsigned id.
  // readFilesByRemoteId depends on this when it matches the rows with the ids asked for.
  file.id = idPlace < 0 ? 0 : static_cast<uint32_t>(query->GetColumnInt64(idPlace));
  // A copy's texts are kept up to a NUL.
  XFileRowSource<DatabaseQuery> row(*query, "ReadCatalogueFileRow", XFileRowSource<DatabaseQuery>::Texts::kUpToNul,
                                    allColumns);
  ReadXFileColumns(row, file, true);
}
