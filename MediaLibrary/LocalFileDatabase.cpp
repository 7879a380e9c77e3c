/*
 * Looks up shared files by id or path, and decides at start-up whether the stored database still
 * fits the configuration. The constructor reads the three sharing types once; MustResetDatabase
 * compares them and the configured roots with the CONFIGS and ROOTS rows, and InitializeTables
 * writes the CONFIGS row that a later start compares against. Each file lookup takes
 * _databaseMutex, checks initialized(), calls commitGroup and only then opens a handle for its
 * queries. Looking up by id joins a root's directory with a row's handle, and looking up by path
 * splits a path back into those two parts.
 */
#include "MediaLibrary/LocalFileDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <iterator>
#include <vector>

#include "Config/ConfigManager.h"
#include "MediaLibrary/XFileColumns.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"

namespace {

// Fills the unused places of unsupportedTypes. Contains compares it like any other value, so it
// must stay a number that no sharing type takes.
constexpr int32_t kNone = INT32_MIN;
// Stands in neither list of any kind below, so configuredRoots takes no folders for it and the
// constructor logs no error about it.
constexpr int32_t kNotShared = 4;

// What each media kind's sharing type means, and where its folders come from.
struct SharingKind {
  int32_t rootType;
  const char* folderLabel;  // of the start-up trace; null: not traced
  // The folders of a kind become roots only while its sharing type is in this list.
  std::array<int32_t, 2> sharedTypes;
  // These types only cause an error line at start-up. A type in neither list shares nothing
  // either, but without that line.
  std::array<int32_t, 3> unsupportedTypes;
  // Member pointers, called through ThePeerConfig, let one loop handle all kinds without a switch.
  int32_t (ConfigManager::*sharingType)();
  bool (ConfigManager::*folders)(std::vector<KivFilePath>&);
};

// The music row must stay first, because KindOf falls back to the first row.
const SharingKind kSharingKinds[] = {
    {ROOT_TYPE_MUSIC, "music", {0, 3}, {1, 2, 6}, &ConfigManager::GetFilesSharing, &ConfigManager::GetNewSharedFolders},
    {ROOT_TYPE_PHOTO, "photos", {0, 5}, {8, 9, kNone}, &ConfigManager::GetPhotoFilesSharing,
     &ConfigManager::GetNewPhotoSharedFolders},
    {ROOT_TYPE_VIDEO, nullptr, {0, 7}, {kNone, kNone, kNone}, &ConfigManager::GetVideoFilesSharing,
     &ConfigManager::GetNewVideoSharedFolders},
};

template <size_t N>
bool Contains(const std::array<int32_t, N>& values, int32_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// An unknown root type gets the music row, unlike sharingType(), which treats one as video.
const SharingKind& KindOf(int32_t rootType) {
  for (const SharingKind& kind : kSharingKinds)
    if (kind.rootType == rootType) return kind;
  return kSharingKinds[0];
}

// Runs while the constructor initialises its const members, so a missing configuration has to give
// a usable value here: 4, with which nothing is shared.
int32_t ReadSharingType(int32_t rootType) {
  if (!ThePeerConfig) {
    KIV_ERROR("LocalFileDatabase: no configuration; nothing is shared");
    return kNotShared;
  }
  return (ThePeerConfig->*KindOf(rootType).sharingType)();
}

std::vector<KivFilePath> ConfiguredFolders(const SharingKind& kind) {
  std::vector<KivFilePath> folders;
  if (ThePeerConfig) (ThePeerConfig->*kind.folders)(folders);
  return folders;
}

KivLoggableText LocalDatabaseLogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

// A text column of the query's row, whole (NULs included); "" for NULL.
std::string ColumnBytes(DatabaseQuery& row, const char* column) {
  const void* bytes = nullptr;
  int32_t size = 0;
  row.GetBlob(column, &bytes, &size);
  return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

// The lookup's query with the file id bound, standing on the row when there is one; a
// failing statement is logged.
bool LookUpRow(DatabaseHandle& handle, DatabaseQuery& query, uint32_t fileId, const char* method) {
  // The id is bound as 64 bits because an unsigned id such as 3,000,000,000 would turn negative as
  // a signed 32-bit number. The order of the tests matters: a statement is bound only when valid
  // and stepped only when bound.
  if (query.IsValid() && query.BindInt64(1, fileId) && query.Next(KIV_DB_WHERE)) return true;
  // SQLITE_DONE means the statement ran to its end without a row, which is a plain miss. The
  // caller gets false for a miss and for a failure alike; only the log tells them apart.
  if (handle.GetLastError() != SQLITE_DONE) KIV_ERROR("%s: SQL error", method);
  return false;
}

// Bytes outside A to Z stay as they are, so the bytes of a multi-byte UTF-8 letter must match
// exactly, whatever the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the path lies below the root directory: the directory's bytes lead the path,
// regardless of ASCII letter case, and end at a folder boundary (the directory ends with
// "/", or the path has one right after it). "/music" is not a root of "/musicbox/a.mp3".
bool IsBelowRoot(const std::string& path, const std::string& directory) {
  // The length test also keeps path[directory.size()] below within the string. A path equal to the
  // directory is the root itself and does not count as below it.
  if (directory.empty() || path.size() <= directory.size()) return false;
  for (size_t i = 0; i < directory.size(); ++i)
    if (AsciiLower(path[i]) != AsciiLower(directory[i])) return false;
  // For "/music" and "/Music/a.mp3" the six leading bytes match and path[6] is "/", so the path is
  // below. For "/music/" the directory's own last byte settles it.
  return directory.back() == '/' || path[directory.size()] == '/';
}

}  // namespace

// The root check interval is the scan interval capped at 5: a scan interval of 60 gives 5, one of
// 3 gives 3, so roots are never checked less often than files are scanned.
LocalFileDatabase::LocalFileDatabase(Processor* owner, const Peer& ownIdentity, const KivFilePath& databaseFolder,
                                     uint32_t scanInterval, int32_t importInterval, uint32_t maxChangePerDelta)
    : FileDatabase(owner, ownIdentity, databaseFolder, maxChangePerDelta),
      _musicSharingType(ReadSharingType(ROOT_TYPE_MUSIC)),
      _photoSharingType(ReadSharingType(ROOT_TYPE_PHOTO)),
      _videoSharingType(ReadSharingType(ROOT_TYPE_VIDEO)),
      _scanInterval(scanInterval),
      _rootCheckInterval(std::min<uint32_t>(scanInterval, 5)),
      _importInterval(importInterval),
      _changeMonitor(std::make_unique<FileSystemChangeMonitor>()),
      _scanOwner(owner) {
  KIV_INFO(
      "Local File Database initialized with scanInterval=%d and rootCheckInterval=%d and importInterval=%d and "
      "maxChangePerDelta=%d",
      static_cast<int32_t>(_scanInterval), static_cast<int32_t>(_rootCheckInterval), _importInterval,
      static_cast<int32_t>(maxChangePerDelta));
  KIV_INFO("Music file Sharing: %d and Playlist Sharing: %d. Photo file sharing %d. Video file sharing %d",
           _musicSharingType, 1, _photoSharingType, _videoSharingType);
  for (const SharingKind& kind : kSharingKinds) {
    if (Contains(kind.unsupportedTypes, sharingType(kind.rootType)))
      KIV_ERROR("Sharing type %d of root type %d is not supported: not scanned", sharingType(kind.rootType),
                kind.rootType);
    // Comes after the check for unsupported types, so that video, which has no label, still gets
    // that check.
    if (!kind.folderLabel) continue;
    // The trace lists the folders as configured, even when the kind's sharing type does not share
    // them.
    const std::vector<KivFilePath> folders = ConfiguredFolders(kind);
    KIV_INFO("Config %s folders: %d folders:", kind.folderLabel, static_cast<int32_t>(folders.size()));
    for (const KivFilePath& folder : folders) KIV_INFO("\t%s", LocalDatabaseLogText(folder.ToStdString()).Get());
  }
}

// The monitor goes first: its thread must not outlive the database it reports to.
LocalFileDatabase::~LocalFileDatabase() { _changeMonitor.reset(); }

// Any type other than music and photo gets the video setting.
int32_t LocalFileDatabase::sharingType(int32_t rootType) const {
  switch (rootType) {
    case ROOT_TYPE_MUSIC:
      return _musicSharingType;
    case ROOT_TYPE_PHOTO:
      return _photoSharingType;
    default:
      return _videoSharingType;
  }
}

bool LocalFileDatabase::Initialize() {
  if (IsInitialized()) return true;
  return FileDatabase::Initialize();
}

bool LocalFileDatabase::InitializeTables(DatabaseHandle& handle) {
  // The base class goes first: the CONFIGS table has to exist before a row can be inserted.
  if (!FileDatabase::InitializeTables(handle)) return false;
  // The fixed text takes 119 characters, three numbers at most 11 each and the playlist's 1 one
  // more; with the terminator that makes 154, so 160 holds the longest statement. A longer column
  // list needs a larger buffer.
  char sql[160];
  snprintf(sql, sizeof sql,
           "INSERT into CONFIGS (MusicFileSharingType, PlaylistSharingType, PhotoFileSharingType, "
           "VideoFileSharingType) values(%d,%d,%d,%d)",
           _musicSharingType, 1, _photoSharingType, _videoSharingType);
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("SQL error");
    return false;
  }
  return true;
}

// Runs inside Initialize, which holds the database mutex.
bool LocalFileDatabase::MustResetDatabase(DatabaseHandle& handle, int32_t creationDate) KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (FileDatabase::MustResetDatabase(handle, creationDate)) return true;
  // Without a CONFIGS row these stay 0 and then match only if all three current types are 0.
  int32_t music = 0;
  int32_t photo = 0;
  int32_t video = 0;
  {
    // The inner block ends this query before the handle is used for the next one.
    DatabaseQuery configs(handle, "select * from CONFIGS");
    if (configs.IsValid() && configs.Next(KIV_DB_WHERE)) {
      music = configs.GetInt("MusicFileSharingType");
      photo = configs.GetInt("PhotoFileSharingType");
      video = configs.GetInt("VideoFileSharingType");
    }
  }
  // The playlist type is stored as a constant 1, so it is not compared.
  if (music != _musicSharingType || photo != _photoSharingType || video != _videoSharingType) return true;

  RootSet current;
  RootSet added;
  RootSet removed;
  // The private form is used because the mutex is already held here; DetectRootChanges would lock
  // it again.
  detectRootChanges(handle, &current, &added, &removed);
  // Added roots alone keep the file. A folder moved from "/music" to "/audio" shows up as one
  // added and one removed root, and so resets it.
  if (!removed.empty()) {
    KIV_INFO("LocalFileDatabase: some root dirs removed: resetting peer-server database");
    return true;
  }
  // Milliseconds become seconds, the unit of creationDate.
  const int64_t now = kiv_get_time_ms64() / 1000;
  // Without a configuration, a freshly built ServerConfigClass supplies the default interval.
  const int64_t resetDays = ThePeerConfig ? ThePeerConfig->GetXmlDefaults().ServerConfig.DatabaseResetIntervalInDays
                                          : ServerConfigClass().DatabaseResetIntervalInDays;
  // With an interval of 30 days the limit is 2,592,000 seconds: a file exactly that old is kept,
  // and one second more resets it. The 64-bit resetDays keeps the product from overflowing.
  return now - creationDate > resetDays * 86400;
}

bool LocalFileDatabase::DetectRootChanges(RootSet* current, RootSet* added, RootSet* removed) {
  KivMutexLock lock(_databaseMutex);
  // The sets are emptied here too, so that a caller who ignores the result does not act on old
  // contents.
  if (!initialized()) {
    current->clear();
    added->clear();
    removed->clear();
    return false;
  }
  // Declared after the lock, the handle is destroyed before the mutex is released.
  DatabaseHandle handle(*GetDatabase());
  return detectRootChanges(handle, current, added, removed);
}

int32_t LocalFileDatabase::GetRootIdByDirectory(const RootEntry& root) {
  KivMutexLock lock(_databaseMutex);
  // 0 stands for no root; in a file row it marks a handle that is an absolute path.
  if (!initialized()) return 0;
  DatabaseHandle handle(*GetDatabase());
  return getRootIdByDirectory(handle, root);
}

RootSet LocalFileDatabase::configuredRoots() const {
  RootSet roots;
  for (const SharingKind& kind : kSharingKinds) {
    // A kind that is not shared adds nothing, so its stored roots come out as removed in
    // detectRootChanges.
    if (!Contains(kind.sharedTypes, sharingType(kind.rootType))) continue;
    for (const KivFilePath& folder : ConfiguredFolders(kind)) roots.insert({kind.rootType, folder.ToStdString()});
  }
  return roots;
}

// Takes no lock itself; the caller must hold the database mutex. With A and B configured and B and
// C stored, current becomes B, added A and removed C.
bool LocalFileDatabase::detectRootChanges(DatabaseHandle& handle, RootSet* current, RootSet* added,
                                          RootSet* removed) {
  current->clear();
  added->clear();
  removed->clear();
  RootSet stored;
  {
    DatabaseQuery query(handle, "select * from ROOTS where Deleted == 0");
    while (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      RootEntry item;
      item.type = query.GetInt("RootType");
      // Such a row can equal no configured root, since those have only the three known types, so
      // it ends up in removed.
      if (item.type != ROOT_TYPE_MUSIC && item.type != ROOT_TYPE_PHOTO && item.type != ROOT_TYPE_VIDEO)
        KIV_ERROR("ROOTS row of unknown RootType %d taken all the same", item.type);
      // Text that is not UTF-8 is logged by the string class and taken as an empty path.
      item.directory = KivUtf8String(query.GetText("Directory")).ToStdString();
      stored.insert(std::move(item));
    }
  }
  const RootSet configured = configuredRoots();
  // The set algorithms need both inputs sorted the same way, which RootSet provides. The common
  // roots come first because both differences below subtract them.
  std::set_intersection(configured.begin(), configured.end(), stored.begin(), stored.end(),
                        std::inserter(*current, current->end()));
  std::set_difference(configured.begin(), configured.end(), current->begin(), current->end(),
                      std::inserter(*added, added->end()));
  std::set_difference(stored.begin(), stored.end(), current->begin(), current->end(),
                      std::inserter(*removed, removed->end()));
  for (const RootEntry& root : *added)
    KIV_INFO("Detected folder type %d configured: <%s>", root.type, LocalDatabaseLogText(root.directory).Get());
  for (const RootEntry& root : *removed)
    KIV_INFO("Detected folder type %d removed: <%s>", root.type, LocalDatabaseLogText(root.directory).Get());
  return !added->empty() || !removed->empty();
}

bool LocalFileDatabase::readServedRow(uint32_t fileId, ServedFileRow* served, const char* method) {
  *served = ServedFileRow();
  // One lock covers both queries, so the file row and its root row belong to the same state of the
  // database.
  KivMutexLock lock(_databaseMutex);
  if (!initialized()) {
    KIV_ERROR("%s: the database is not initialised", method);
    return false;
  }
  commitGroup(method);
  DatabaseHandle handle(*GetDatabase());
  bool isFolder = false;
  KivFilePath fileHandle;
  {
    // A soft-deleted row is served too while its root is active.
    DatabaseQuery row(handle, "select RootId, FileHandle, IsFolder, FileType, " KIV_ROW_MEDIA_KIND
                              " as MediaKind from XFILES where Id = ?");
    if (LookUpRow(handle, row, fileId, method)) {
      served->rootId = row.GetInt("RootId");
      isFolder = row.GetInt("IsFolder") != 0;
      // Text that is not UTF-8 is logged by the string class and taken as no handle.
      fileHandle = KivFilePath(KivUtf8String(ColumnBytes(row, "FileHandle")));
      served->fileType = static_cast<XFileType>(row.GetInt("FileType"));
      served->mediaKind = row.GetInt("MediaKind");
    }
  }
  // One test catches several cases: a missing row leaves the handle empty, as do a NULL column and
  // unusable text. By now served may be partly filled, so its contents count only when the result
  // is true.
  if (fileHandle.IsEmpty() || fileHandle.GetError() != KIV_STRING_OK || isFolder) {
    KIV_INFO("%s: failed to retrieve XFILE for fileId=%u (rootId=%d and isFolder=%d)", method, fileId,
             served->rootId, isFolder ? 1 : 0);
    return false;
  }
  served->handle = fileHandle.ToStdString();
  // With root id 0 the handle is already the whole path, so there is no directory to look up and
  // rootDirectory stays empty.
  if (served->rootId == 0) return true;
  // Files of a removed root are never served, even while their rows exist.
  DatabaseQuery root(handle, "select Directory from ROOTS where Id == ? and Deleted == 0");
  if (LookUpRow(handle, root, static_cast<uint32_t>(served->rootId), method)) {
    KivFilePath directory(KivUtf8String(ColumnBytes(root, "Directory")));
    if (!directory.IsEmpty() && directory.GetError() == KIV_STRING_OK) {
      served->rootDirectory = directory.ToStdString();
      return true;
    }
  }
  KIV_INFO("%s: failed to retrieve root directory for rootId=%d (fileId=%u)", method, served->rootId, fileId);
  return false;
}

bool LocalFileDatabase::GetFilePathById(uint32_t fileId, KivFilePath* path, XFileType* fileType) {
  *path = KivFilePath();
  ServedFileRow served;
  if (!readServedRow(fileId, &served, "LocalFileDatabase::GetFilePathById()")) return false;
  // Set before the joined path is checked, so it can be written even when the result is false.
  if (fileType) *fileType = served.fileType;
  // Root "/music" and handle "rock/a.mp3" join to "/music/rock/a.mp3"; for root id 0 the handle is
  // used alone.
  KivFilePath joined(KivUtf8String(served.rootId == 0 ? served.handle : served.rootDirectory));
  if (served.rootId != 0) joined.Append(KivFilePath(KivUtf8String(served.handle)));
  if (joined.IsEmpty() || joined.GetError() != KIV_STRING_OK) return false;
  *path = joined;
  return true;
}

bool LocalFileDatabase::GetServedFileById(uint32_t fileId, ServedFileRow* row) {
  static const char kMethod[] = "LocalFileDatabase::GetServedFileById()";
  if (!readServedRow(fileId, row, kMethod)) return false;
  // A row of root id 0 passes readServedRow but is turned away here, because an opener that walks
  // down from a root has no starting point for it.
  if (row->rootId != 0) return true;
  KIV_WARNING("%s: fileId=%u lies under no shared root; not served", kMethod, fileId);
  return false;
}

bool LocalFileDatabase::GetMusicTranscodingInfo(uint32_t fileId, uint16_t* channels, uint32_t* sampleRate,
                                                XFileUsage* usage, std::string* albumArt) {
  *channels = 2;
  *sampleRate = 44100;
  *usage = XFILE_USAGE_NONE;
  albumArt->clear();
  KivMutexLock lock(_databaseMutex);
  if (!initialized()) {
    KIV_ERROR("LocalFileDatabase::GetMusicTranscodingInfo(): the database is not initialised");
    return false;
  }
  commitGroup("LocalFileDatabase::GetMusicTranscodingInfo()");
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery row(handle,
                    "select MusicChannels, MusicSampleRate, Usage, MusicAlbumArt, MusicAlbumArtSize, "
                    "MusicAlbumArtType from XFILES where Id = ?");
  if (LookUpRow(handle, row, fileId, "LocalFileDatabase::GetMusicTranscodingInfo()")) {
    *channels = static_cast<uint16_t>(row.GetInt("MusicChannels"));
    *sampleRate = static_cast<uint32_t>(row.GetInt("MusicSampleRate"));
    *usage = static_cast<XFileUsage>(row.GetInt("Usage"));
    *albumArt = ColumnBytes(row, "MusicAlbumArt");
  }
  // True even after a failed query, which LookUpRow has logged; false means only that the database
  // is not initialised.
  return true;
}

bool LocalFileDatabase::GetVideoSize(uint32_t fileId, uint32_t* height, uint32_t* width) {
  KivMutexLock lock(_databaseMutex);
  if (!initialized()) {
    KIV_ERROR("LocalFileDatabase::GetVideoSize(): the database is not initialised");
    return false;
  }
  commitGroup("LocalFileDatabase::GetVideoSize()");
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery row(handle, "select VideoHeight, VideoWidth from XFILES where Id = ?");
  // A miss or a failed query leaves height and width as the caller set them and still gives true,
  // so the caller must initialise both.
  if (LookUpRow(handle, row, fileId, "LocalFileDatabase::GetVideoSize()")) {
    *height = static_cast<uint32_t>(row.GetInt("VideoHeight"));
    *width = static_cast<uint32_t>(row.GetInt("VideoWidth"));
  }
  return true;
}

// Finds the root, then the file below it. With "/music" as root 3, "/Music/rock/a.mp3" matches its
// first 6 bytes, the handle starts at byte 7, and the last query looks for "rock/a.mp3" under
// RootId 3.
int64_t LocalFileDatabase::GetFileIdByPath(const std::string& path, bool absolute, int32_t rootType) {
  static const char kMethod[] = "LocalFileDatabase::GetFileIdByPath()";
  KivMutexLock lock(_databaseMutex);
  if (!initialized()) {
    KIV_ERROR("%s: the database is not initialised", kMethod);
    return 0;
  }
  commitGroup(kMethod);
  DatabaseHandle handle(*GetDatabase());
  // These starting values are already the whole answer for an absolute path: root id 0 and the
  // full path as handle.
  int32_t rootId = 0;
  std::string fileHandle = path;
  if (!absolute) {
    // Only logged: the query below still runs and can match just those roots stored with that
    // type.
    if (rootType == ROOT_TYPE_UNKNOWN)
      KIV_ERROR("%s: relative path <%s> without a root type", kMethod, LocalDatabaseLogText(path).Get());
    std::string directory;
    {
      DatabaseQuery roots(handle, "select Id, Directory from ROOTS where Deleted == 0 and RootType == ?");
      bool ok = roots.IsValid() && roots.BindInt(1, rootType);
      while (ok && roots.Next(KIV_DB_WHERE)) {
        std::string candidate = ColumnBytes(roots, "Directory");
        // The first directory that leads the path ends the search; no longer match is looked for.
        if (!IsBelowRoot(path, candidate)) continue;
        rootId = roots.GetInt("Id");
        directory = std::move(candidate);
        break;
      }
      // After a match the loop stops before the statement has finished, so its state means an
      // error only when no root was found.
      if (rootId == 0 && handle.GetLastError() != SQLITE_DONE) KIV_ERROR("%s: SQL error", kMethod);
    }
    if (rootId == 0) {
      KIV_INFO("Filepath <%s> is not under any shared root", LocalDatabaseLogText(path).Get());
      return 0;
    }
    // The handle follows the directory's separator; it names something.
    const size_t start = directory.back() == '/' ? directory.size() : directory.size() + 1;
    // "/music/" passes IsBelowRoot for "/music", but its handle would start at 7, the path's
    // length, and be empty.
    if (start >= path.size()) {
      KIV_ERROR("%s: path <%s> names its root folder, not a file in it", kMethod, LocalDatabaseLogText(path).Get());
      return 0;
    }
    fileHandle = path.substr(start);
  }
  DatabaseQuery file(handle,
                     "select Id from XFILES where RootId = ?  and FileHandle = ? and RevisionDeleted is null and "
                     "IsFolder = 0");
  if (file.IsValid() && file.BindInt(1, rootId) &&
      file.BindText(2, fileHandle.data(), static_cast<int32_t>(fileHandle.size())) && file.Next(KIV_DB_WHERE))
    return file.GetInt64("Id");
  // A missing file and a failed query both give 0; only the failure is logged.
  if (handle.GetLastError() != SQLITE_DONE) KIV_ERROR("%s: SQL error", kMethod);
  return 0;
}
