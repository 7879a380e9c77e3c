// Single files of a buddy's catalogue (by remote id, by display path and name, by
// folder), the song ids of the DAAP server and the type a music file is served in.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XFile.h"

namespace {

// Rows of sql appended to files, at most limit of them.
bool ReadRows(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql, std::vector<XFile>& files,
              size_t limit) {
  // The walk stops when onRow returns false, so the size is tested after each row is added. It
  // counts what files held before too, and both callers pass an empty vector.
  return RunCatalogueQuery(handle, operation, sql, [&] {
    ReadCatalogueFileRow(handle, files.emplace_back());
    return files.size() < limit;
  });
}

// Gives the first row sql yields, or null. With a limit of 1 the walk ends after one row, so a
// statement matching several rows costs no more and yields whichever SQLite delivers first.
std::unique_ptr<XFile> ReadOne(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql) {
  std::vector<XFile> files;
  ReadRows(handle, operation, sql, files, 1);
  return files.empty() ? nullptr : std::make_unique<XFile>(std::move(files.front()));
}

}  // namespace

// Looks a music file up by the buddy's own id for it, as of revision; fileById and
// readFilesByRemoteId do the work. Null stands for an uninitialized cache, for no such row and for
// a failed query alike.
std::unique_ptr<XFile> ClientCache::GetMusicXFileById(int32_t peerId, uint32_t remoteId, int32_t revision) {
  // Taken before the initialization check, so that the check and the query run under one lock. The
  // handle is declared later and is therefore destroyed before the lock is released.
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetMusicXFileById invoked before initialization of ClientCache");
    return nullptr;
  }
  DatabaseHandle handle(*GetDatabase());
  return fileById(handle, CatalogueMedia::kMusic, peerId, remoteId, revision);
}

// The photo counterpart of GetMusicXFileById: the same steps, but joined with the photo table, so
// the id of a music file finds nothing here.
std::unique_ptr<XFile> ClientCache::GetPhotoXFileById(int32_t peerId, uint32_t remoteId, int32_t revision) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetPhotoXFileById invoked before initialization of ClientCache");
    return nullptr;
  }
  DatabaseHandle handle(*GetDatabase());
  return fileById(handle, CatalogueMedia::kPhoto, peerId, remoteId, revision);
}

// Treats one id as a list of length one, so that single and bulk lookups share the same revision
// rules. The caller must already hold the read lock, as both callers do.
std::unique_ptr<XFile> ClientCache::fileById(DatabaseHandle& handle, CatalogueMedia media, int32_t peerId,
                                             uint32_t remoteId, int32_t revision) {
  std::vector<XFile> files;
  readFilesByRemoteId(handle, "ClientCache::GetXFileById()", media, peerId, revision, &remoteId, 1, files);
  return files.empty() ? nullptr : std::make_unique<XFile>(std::move(files.front()));
}

// Files come out in the order of remoteIds. An id without a visible row is skipped, so positions
// need not line up: asking for 5, 6, 7 when 6 is gone gives two files. Match them by id, not by
// index.
void ClientCache::GetPhotoXFilesByIds(int32_t peerId, const std::vector<uint32_t>& remoteIds, int32_t revision,
                                      std::vector<XFile>& files) {
  const char* operation = "ClientCache::GetPhotoXFilesByIds()";
  files.clear();
  if (remoteIds.empty()) return;
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s: invoked before initialization of ClientCache", operation);
    return;
  }
  DatabaseHandle handle(*GetDatabase());
  readFilesByRemoteId(handle, operation, CatalogueMedia::kPhoto, peerId, revision, remoteIds.data(), remoteIds.size(),
                      files);
}

// Reads the rows in batches, then puts them back in the order of ids, since an IN list promises no
// order. Results are appended to files. Returns false if a batch failed; the rows of the other
// batches are still delivered.
bool ClientCache::readFilesByRemoteId(DatabaseHandle& handle, const char* operation, CatalogueMedia media,
                                      int32_t peerId, std::optional<int32_t> revision, const uint32_t* ids,
                                      size_t count, std::vector<XFile>& files) {
  const char* table = nullptr;
  switch (media) {
    case CatalogueMedia::kMusic:
      table = "XFILESMUSIC";
      break;
    case CatalogueMedia::kPhoto:
      table = "XFILESPHOTO";
      break;
  }
  // A media value outside the switch has no table to join, and is refused before any SQL is built.
  if (table == nullptr) {
    KIV_ERROR("%s: no files of media %d", operation, static_cast<int>(media));
    return false;
  }
  // Statements of a bounded length; (PeerId, RemoteId) names one row.
  constexpr size_t kIdsPerStatement = 500;
  // Batches collect here first. byId below points into this vector, so nothing may be added to it
  // once that map is built.
  std::vector<XFile> found;
  found.reserve(count);
  bool read = true;
  // 1200 ids make three statements, of 500, 500 and 200 parameters.
  for (size_t first = 0; first < count; first += kIdsPerStatement) {
    CatalogueSql sql;
    sql.AppendFormat("select * from XFILES join %s on XFILES.Id = %s.Id where XFILES.PeerId = %d", table, table,
                     peerId);
    // Three cases: no revision puts no condition on it, so deleted rows are found too; 0 asks for
    // the rows live now; any other number asks for the state at that revision.
    if (revision && *revision == 0) {
      sql.Append(" and RevisionDeleted is null");
    } else if (revision) {
      // A row added in revision 3 and deleted in 7 is found for revisions 3 to 6. At 7 it is gone,
      // because 7 > 7 is false.
      sql.AppendFormat(" and RevisionAdded <= %d and (RevisionDeleted is null or RevisionDeleted > %d)", *revision,
                       *revision);
    }
    sql.Append(" and XFILES.RemoteId in (");
    // The std::min bounds the last batch, which may be shorter. The loop in turn runs only while
    // first < count, so the list inside the parentheses has at least one parameter.
    for (size_t i = first; i < std::min(count, first + kIdsPerStatement); ++i) {
      if (i > first) sql.Append(",");
      // Stored as the 32 bits read signed.
      sql.AppendValue(std::to_string(static_cast<int32_t>(ids[i])));
    }
    sql.Append(")");
    // The call stands left of && on purpose: the other way round, one failed batch would keep the
    // later ones from running.
    read = ReadCatalogueFiles(handle, operation, sql, found) && read;
  }
  std::unordered_map<uint32_t, XFile*> byId;
  // An id repeated across two batches is read twice. emplace keeps the first row and ignores the
  // second.
  for (XFile& file : found) byId.emplace(file.id, &file);
  // A row goes out once moved; an id asked again copies what went out.
  std::unordered_map<uint32_t, size_t> given;
  // Room for the whole answer up front, so the copy of an element of files into files below does
  // not meet a reallocation.
  files.reserve(files.size() + count);
  for (size_t i = 0; i < count; ++i) {
    // For ids 7, 9, 7 the first 7 is moved out of found and its index noted in given. The second 7
    // must copy from files, because the row in found has been emptied by the move.
    if (const auto out = given.find(ids[i]); out != given.end()) {
      files.push_back(files[out->second]);
    } else if (const auto at = byId.find(ids[i]); at != byId.end()) {
      // The index is noted before the push, when files.size() is still the place the row is about
      // to take. It counts files the caller already had.
      given.emplace(ids[i], files.size());
      files.push_back(std::move(*at->second));
    }
  }
  return read;
}

// The live row of that path and name in the media table, with the music names when given.
static std::unique_ptr<XFile> FileByName(DatabaseHandle& handle, const char* table, int32_t peerId,
                                         const std::vector<std::string>& displayPath,
                                         const std::string& displayName, const std::string* musicName,
                                         const std::string* musicArtist) {
  // A display name is required; the path may be empty, which stands for the top level.
  KIV_ASSERT(displayName.size() > 0);
  CatalogueSql sql;
  sql.AppendFormat("select * from XFILES join %s on XFILES.Id = %s.Id where PeerId = %d and DisplayPath = ", table,
                   table, peerId);
  // The path is compared as one joined text, so {"Rock", "Live"} has to equal a stored "Rock|Live"
  // exactly. Subfolders do not match.
  sql.AppendValue(JoinCataloguePath(displayPath));
  sql.Append(" and DisplayName = ");
  sql.AppendValue(displayName);
  // The music names narrow the search only as a pair. With just one pointer set, neither condition
  // is added.
  if (musicName && musicArtist) {
    sql.Append(" and MusicName = ");
    sql.AppendValue(*musicName);
    sql.Append(" and MusicArtist = ");
    sql.AppendValue(*musicArtist);
  }
  sql.Append(" and RevisionDeleted is null");
  return ReadOne(handle, "ClientCache::GetXFileByDisplayName()", sql);
}

// Finds a music file by path and name, with its title and artist as well, to tell apart entries
// that share a path and a name. Empty strings count as values here and must match.
std::unique_ptr<XFile> ClientCache::GetXFileByDisplayName(int32_t peerId, const std::vector<std::string>& displayPath,
                                                          const std::string& displayName,
                                                          const std::string& musicName,
                                                          const std::string& musicArtist) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetXFileByDisplayName invoked before initialization of ClientCache");
    return nullptr;
  }
  DatabaseHandle handle(*GetDatabase());
  return FileByName(handle, "XFILESMUSIC", peerId, displayPath, displayName, &musicName, &musicArtist);
}

// The same lookup without title and artist. If several live rows share the path and name, one of
// them is returned.
std::unique_ptr<XFile> ClientCache::GetXFileByDisplayName(int32_t peerId, const std::vector<std::string>& displayPath,
                                                          const std::string& displayName) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetXFileByDisplayName invoked before initialization of ClientCache");
    return nullptr;
  }
  DatabaseHandle handle(*GetDatabase());
  return FileByName(handle, "XFILESMUSIC", peerId, displayPath, displayName, nullptr, nullptr);
}

// Takes path and name as one list whose last element is the name, and hands over to the overload
// that takes them apart. That overload does the locking, so no lock is held here.
std::unique_ptr<XFile> ClientCache::GetXFileByDisplayName(int32_t peerId,
                                                          const std::vector<std::string>& displayPathAndName,
                                                          const std::string& musicName,
                                                          const std::string& musicArtist) {
  KIV_ASSERT(displayPathAndName.size() > 0);
  // Nothing has an empty path and no name.
  if (displayPathAndName.empty()) return nullptr;
  // {"Music", "Rock", "Song"} becomes the path {"Music", "Rock"} and the name "Song". With no
  // elements, end() - 1 and back() would be undefined, hence the return above.
  std::vector<std::string> path(displayPathAndName.begin(), displayPathAndName.end() - 1);
  return GetXFileByDisplayName(peerId, path, displayPathAndName.back(), musicName, musicArtist);
}

std::unique_ptr<XFile> ClientCache::GetXFileByDisplayName(int32_t peerId,
                                                          const std::vector<std::string>& displayPathAndName) {
  KIV_ASSERT(displayPathAndName.size() > 0);
  // Checked besides the assertion, since the two lines below need at least one element.
  if (displayPathAndName.empty()) return nullptr;
  std::vector<std::string> path(displayPathAndName.begin(), displayPathAndName.end() - 1);
  return GetXFileByDisplayName(peerId, path, displayPathAndName.back());
}

// Searches the photo table. Photos have no title and artist to compare, so null is passed for
// both.
std::unique_ptr<XFile> ClientCache::GetPhotoXFileByDisplayName(int32_t peerId,
                                                               const std::vector<std::string>& displayPath,
                                                               const std::string& displayName) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s: invoked before initialization of ClientCache", "ClientCache::GetPhotoXFileByDisplayName()");
    return nullptr;
  }
  DatabaseHandle handle(*GetDatabase());
  return FileByName(handle, "XFILESPHOTO", peerId, displayPath, displayName, nullptr, nullptr);
}

// Lists the live music entries directly inside a folder. Below the top level the folder must
// itself exist as an entry of its parent, otherwise the result is false. An existing folder
// without entries gives true and an empty list.
bool ClientCache::GetXFilesInFolder(int32_t peerId, std::vector<XFile>& files,
                                    const std::vector<std::string>& parentPath, const std::string& folderName) {
  const char* operation = "ClientCache::GetXFilesInFolder()";
  files.clear();
  const std::string parentText = JoinCataloguePath(parentPath);
  std::string folderText = parentText;
  // Parent {"Music", "Rock"} and folder "Live" give "Music|Rock|Live". Without a parent the result
  // is just "Live", as a leading separator would not match the stored path. With neither, the text
  // is empty and the top level is listed.
  if (!folderName.empty()) {
    if (!parentText.empty()) folderText += '|';
    folderText += folderName;
  }
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetXFilesInFolder invoked before initialization of ClientCache");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  // Shared by both statements below. Its single %d takes the buddy's id, so it must go through
  // AppendFormat.
  const char* select = "select * from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = %d";
  // A folder is a row of its own, stored under its parent's path with isFolder set. A file of that
  // name is refused. Folders at the top level are not checked this way: an unknown one gives an
  // empty list.
  if (!parentText.empty()) {
    CatalogueSql entry;
    entry.AppendFormat(select, peerId);
    entry.Append(" and DisplayPath = ");
    entry.AppendValue(parentText);
    entry.Append(" and DisplayName = ");
    entry.AppendValue(folderName);
    entry.Append(" and RevisionDeleted is null");
    std::unique_ptr<XFile> folder = ReadOne(handle, operation, entry);
    if (!folder || !folder->isFolder) return false;
  }
  CatalogueSql sql;
  sql.AppendFormat(select, peerId);
  sql.Append(" and DisplayPath = ");
  sql.AppendValue(folderText);
  sql.Append(" and RevisionDeleted is null");
  // SIZE_MAX means no limit. The handle can be used again here, because RunCatalogueQuery ended
  // the folder lookup's query.
  ReadRows(handle, operation, sql, files, SIZE_MAX);
  return true;
}

bool ClientCache::GetXFilesInFolderPath(int32_t peerId, std::vector<XFile>& files,
                                        const std::vector<std::string>& folderPath) {
  // An empty path has no last element to split off. It is passed on with an empty folder name,
  // which lists the top level.
  if (folderPath.empty()) return GetXFilesInFolder(peerId, files, folderPath, std::string());
  std::vector<std::string> parent(folderPath.begin(), folderPath.end() - 1);
  return GetXFilesInFolder(peerId, files, parent, folderPath.back());
}

// Collects the remote ids of the supported tracks live at the given revision, in disc, track and
// title order. Null for album, artist or genre leaves that condition out, and those given must
// hold together.
std::unique_ptr<std::vector<uint32_t>> ClientCache::GetSongIds(int32_t peerId, int32_t revision,
                                                               const XMusicProfile& profile, const char* album,
                                                               const char* artist, const char* genre) {
  const char* operation = "ClientCache::GetSongIds()";
  auto ids = std::make_unique<std::vector<uint32_t>>();
  stampLastUse(peerId);
  CatalogueReadLock lock(_readers);
  DatabaseHandle handle(*GetDatabase());
  // One album's tracks come through the album index.
  CatalogueSql sql(album && _browseIndexes ? "select distinct RemoteId " KIV_MUSIC_INDEX_JOIN
                         : "select distinct RemoteId from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id ");
  // Media type 1 is music. This writes the WHERE clause, so the conditions below can each begin
  // with " and ".
  appendSqlWhereCurrent(handle, 1, peerId, revision, sql, profile);
  const struct {
    const char* value;
    const char* condition;
  } conditions[] = {{album, " and MusicAlbum = "}, {artist, " and MusicArtist = "}, {genre, " and MusicGenre = "}};
  for (const auto& condition : conditions) {
    // Tests the pointer, not the text: an empty string adds a condition and selects the tracks
    // whose tag is empty.
    if (!condition.value) continue;
    sql.Append(condition.condition);
    sql.AppendValue(condition.value);
    sql.Append(" ");
  }
  sql.Append(" ORDER BY MusicDiscNumber, MusicTrackNumber, MusicName");
  KIV_INFO("%s: sql=\"%s\"", operation, sql.ForLog().c_str());
  RunCatalogueQuery(handle, operation, sql, [&] {
    // Remote ids are stored as signed numbers, so a stored -1 becomes 4294967295 again.
    ids->push_back(static_cast<uint32_t>(handle.GetInt64("RemoteId")));
    return true;
  });
  return ids;
}

// Decides the type a file is served in. A track marked as raw only keeps its own type, whatever
// the profile says. Otherwise the overload below decides, knowing whether the file belongs to this
// very peer.
XFileType ClientCache::GetFileTypeForProfile(const XFile& file, int32_t peerId, const XMusicProfile& musicProfile,
                                             bool& mustTranscode, bool& isThisPeer) {
  mustTranscode = false;
  if (file.music && file.music->transcodingtype == XFILE_RAW_FORMAT_ONLY) return file.fileType;
  isThisPeer = IsThisPeer(peerId);
  return GetFileTypeForProfile(file, musicProfile, isThisPeer, mustTranscode);
}

// Screen name and location must both match, as one account can be signed in at several locations.
// An unknown id counts as another peer.
bool ClientCache::IsThisPeer(int32_t peerId) {
  Peer peer;
  const bool known = GetPeerServerNameById(peerId, peer);
  KIV_ASSERT(known);
  return known && peer.screenName == _localPeer.screenName && peer.location == _localPeer.location;
}

// Leaves key untouched when the id is unknown, so look at the result before using it.
bool ClientCache::GetPeerServerKeyById(int32_t peerId, std::string& key) {
  Peer peer;
  if (!GetPeerServerNameById(peerId, peer)) return false;
  peer.GetKey(key);
  return true;
}
