/*
 * Walks the folders of a shared root and brings the catalogue in line with the disk. ScanRoot
 * keeps a stack of folders; scanDirectory reads one of them, filters its entries, and hands files
 * to addFile and subfolders to addFolder and the stack. Both ask the database first and insert
 * only what it wants, so an unchanged file is never parsed. The lookups and inserts belong to a
 * full update that this code neither begins nor ends. A refused file is tallied with its reason
 * and the walk goes on; a failed insert stops it.
 */
#include "MediaLibrary/FileScanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "Config/ConfigManager.h"
#include "MediaLibrary/AlbumArtSizeCache.h"
#include "MediaLibrary/FileDatabase.h"
#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/PhotoDecoder.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/XFile.h"

namespace {

// Gives ParseSfa the three-argument shape that the table's function pointer needs; the flag is
// dropped.
bool ParseSfaFill(XFile* xfile, const KivFilePath& path, bool) { return ParseSfa(xfile, path); }

// The parser of each range of file types; the rest is refused.
struct ParserRow {
  int32_t first;
  int32_t last;
  const char* name;
  bool (*parse)(XFile*, const KivFilePath&, bool);
};
// Both ends of a row are inclusive and no ranges overlap, so at most one row matches: 104 goes to
// ParsePhoto, while 7, 101 and 111 match nothing and are refused.
constexpr ParserRow kParsers[] = {
    {2, 4, "ParseM4x", ParseM4x},  // M4P, M4B, M4A
    {5, 5, "ParseMp3", ParseMp3},
    {6, 6, "ParseSfa", ParseSfaFill},  // WMA: always refused
    {8, 8, "ParseFLAC", ParseFLAC},
    {102, 110, "ParsePhoto", ParsePhoto},  // 101 (JPEG 2000) is not parsed
    {112, 131, "ParsePhoto", ParsePhoto},
};

// Lets addFile tell two refusals apart: a type without a row is a format that is not shared, a
// type with a row whose parser failed is a damaged file.
bool HasParser(int32_t type) {
  return std::any_of(std::begin(kParsers), std::end(kParsers),
                     [type](const ParserRow& row) { return type >= row.first && type <= row.last; });
}

// Why a file is not shared, as the summary and the log name it (README.md, "What it
// shares", lists the same).
constexpr const char* kNotSharedFormat = "this format is not shared";
constexpr const char* kEmpty = "empty";
constexpr const char* kTooSmall = "under 128 bytes, too small to hold media";
constexpr const char* kTooLarge = "4 GiB or larger";
// The fallback reason: used when a parser exists for the type but refused the file without leaving
// a reason of its own.
constexpr const char* kDamaged = "could not be read (damaged, or not what its name says)";
constexpr const char* kNameNotUtf8 = "the name is not valid UTF-8";
constexpr const char* kHidden = "hidden (the name begins with a dot)";
constexpr const char* kNotRegular = "a link or special file (links are not followed)";
static_assert(FileScanner::MIN_FILE_SIZE == 128, "kTooSmall names the limit");

// Media formats the system does not share, by extension (lower case), named in the
// summary; other files not shared are counted as "other".
constexpr struct {
  // Must be lower case and without the dot, because UnsharedFormat lowers only the file's side
  // before comparing.
  const char* extension;
  // Extensions with the same text here fall into one group of the summary: an .ogg and an .oga
  // file count as two Ogg Vorbis files.
  const char* format;
} kUnsharedFormats[] = {
    {"ogg", "Ogg Vorbis"}, {"oga", "Ogg Vorbis"}, {"opus", "Opus"}, {"wav", "WAV"}, {"aif", "AIFF"},
    {"aiff", "AIFF"}, {"ape", "Monkey's Audio"}, {"wv", "WavPack"}, {"mpc", "Musepack"}, {"mka", "Matroska audio"},
    {"dsf", "DSD"}, {"dff", "DSD"}, {"heic", "HEIC"}, {"heif", "HEIC"}, {"webp", "WebP"}, {"avif", "AVIF"},
    {"cr2", "camera raw"}, {"nef", "camera raw"}, {"arw", "camera raw"}, {"dng", "camera raw"},
};

// Looks only at what follows the last dot, so "a.b.OGG" is found as "ogg". Null when there is no
// dot or no row matches, which the caller turns into "other".
const char* UnsharedFormat(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string extension = name.substr(dot + 1);
  // Lowers ASCII letters only, whatever the locale, and so leaves the bytes of multi-byte UTF-8
  // characters alone.
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& row : kUnsharedFormats) {
    if (extension == row.extension) return row.format;
  }
  return nullptr;
}

// The name of a parsed file's format in the summary.
std::string FormatName(int32_t fileType) {
  switch (fileType) {
    case FILETYPE_MP3: return "MP3";
    case FILETYPE_FLAC: return "FLAC";
    case FILETYPE_WMA: return "WMA";
    case FILETYPE_M4A: case FILETYPE_M4B: case FILETYPE_M4P: case FILETYPE_ALAC: return "MPEG-4 audio";
    case FILETYPE_JP2: return "JPEG 2000";
    // Image types need no case of their own: 104 gives "photo". A type of 100 or less without a
    // case gives "media".
    default: return fileType > 100 ? "photo" : "media";
  }
}

// Text from the disk, escaped for a log line; built only when a line is written.
KivLoggableText logText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

// An empty part adds no slash, so entries directly in the root get the handle "a.mp3" and not
// "/a.mp3", and the root's own empty relative path yields the root directory itself. These
// relative paths are the handles the database looks rows up by, so changing their form would make
// known files look new.
std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory).append(1, '/').append(name);
  return path;
}

}  // namespace

bool addFileTypeInfo(XFile* xfile, const KivFilePath& absolutePath) {
  KivLoggableText path(absolutePath.GetString(), absolutePath.GetOctetCount());
  const int32_t type = GetFileTypeFromPath(absolutePath, KIV_MEDIA_KIND_ANY, true);
  // Set before any parser runs, so that after a refusal addFile can still read the type to name
  // the format and pick the reason.
  xfile->fileType = static_cast<XFileType>(type);
  for (const ParserRow& row : kParsers) {
    if (type < row.first || type > row.last) continue;
    KIV_INFO("Calling %s <%s>", row.name, path.Get());
    const bool parsed = row.parse(xfile, absolutePath, true);
    KIV_INFO("%s returned %s for <%s>", row.name, parsed ? "true" : "false", path.Get());
    return parsed;
  }
  if (type == FILETYPE_UNKNOWN) {
    KIV_WARNING("addFileTypeInfo: Unknown file type for <%s>", path.Get());
  } else if (type == FILETYPE_INVALID) {
    KIV_ERROR("addFileTypeInfo: got an FILETYPE_INVALID for <%s>", path.Get());
  } else {
    if (type == FILETYPE_ALAC)
      KIV_WARNING("addFileTypeInfo: ALAC is read only inside .m4a files, not <%s>", path.Get());
    KIV_ERROR("addFileTypeInfo: unhandled file type %d for <%s>", type, path.Get());
  }
  return false;
}

FileScanner::FileScanner(FileDatabase* database, Processor* owner, bool fullSpeed)
    : _database(database),
      _owner(owner),
      _fullSpeed(fullSpeed),
      _pacer(std::make_unique<Pacer>(SLOW_PERCENT, PACER_TIME_SLICE_MS)) {
  if (ThePeerConfig) ThePeerConfig->SetScannedFileCount(0);
}

// The covers' sizes serve one pass: their bytes are not kept between scans.
FileScanner::~FileScanner() { AlbumArtSizes().Clear(); }

// Without an owner a scan cannot be interrupted.
bool FileScanner::shutdownRequested() const { return _owner && _owner->GetMustShutdownFlag(); }

// Chooses the speed afresh for each entry: full speed wins, then a priority scan or an update that
// has already changed something, else the slow rate. HasPendingChanges takes the database mutex,
// and the order of the tests avoids that call when the answer is not needed.
void FileScanner::pace(bool priority) {
  int percent = SLOW_PERCENT;
  if (_fullSpeed) {
    percent = 100;
  } else if (priority || _database->HasPendingChanges()) {
    percent = PRIORITY_PERCENT;
  }
  _pacer->SetPercent(percent);
  _pacer->Pace();
}

// Counts the files whose row stands as well as those just added; folders and skipped files are
// left out.
void FileScanner::countFile() {
  ++_scannedCount;
  if (ThePeerConfig) ThePeerConfig->SetScannedFileCount(_scannedCount);
}

// False for an invalid type, a failed insert or a shutdown seen before the walk starts. A shutdown
// during the walk ends it with true, so true does not mean that every folder was read.
bool FileScanner::ScanRoot(int32_t rootId, bool newRoot, const KivFilePath& rootPath, int32_t rootType,
                           const std::string& rootName, bool priority) {
  const std::string root = rootPath.ToStdString();
  KivLoggableText rootLog(root.data(), root.size());
  if (rootType < ROOT_TYPE_MUSIC || rootType > ROOT_TYPE_VIDEO) {
    KIV_ERROR("Invalid type %d for root: abs:<%s> - rel:<%s>", rootType, rootLog.Get(), "");
    return false;
  }
  KIV_INFO("Scan root type %d: abs:<%s> - rel:<%s>", rootType, rootLog.Get(), "");
  // The root folder has a row of its own under the empty handle, compared with size and time 0
  // like other folders.
  if (_database->IsFileToBeScannedAndInserted(rootId, newRoot, "", 0, 0, true)) {
    auto entry = std::make_unique<XFile>(std::vector<std::string>{}, rootName, 0, 0, 0, true);
    if (_database->AddFile(rootId, "", std::move(entry)) == 0) return false;
  }
  if (shutdownRequested()) return false;

  // Cleared for each root, so a directory reachable from two roots is walked in both; only a
  // repeat within one root is stopped.
  _visited.clear();
  struct stat status {};
  if (stat(root.c_str(), &status) == 0) _visited.insert({status.st_dev, status.st_ino});
  // A stack instead of recursion: the folder pushed last is read first, and each directory stream
  // is closed before the next opens, so depth costs no open handles. With A then B found in the
  // root, B and all below it are walked before A.
  std::vector<Folder> pending;
  pending.push_back(Folder{"", {rootName}, 0});
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    if (!scanDirectory(rootId, newRoot, root, rootType, folder, &pending, priority)) return false;
    if (shutdownRequested()) return true;
  }
  return true;
}

// Identifies a folder by device and inode, since a mount can show the same directory under another
// path. The insert both tests and records, so it must be called just once per folder found.
bool FileScanner::firstVisit(const std::string& absolutePath, const struct stat& status) {
  if (_visited.insert({status.st_dev, status.st_ino}).second) return true;
  KIV_WARNING("Skipping folder <%s>: already walked in this root (a mount loop)",
              logText(absolutePath).Get());
  return false;
}

// Answers false only when a row could not be inserted; an unreadable directory or entry is logged
// and passed over. The root type arrives here as the media kind, so the two numberings have to
// agree.
bool FileScanner::scanDirectory(int32_t rootId, bool newRoot, const std::string& rootPath, int32_t kind,
                                const Folder& folder, std::vector<Folder>* pending, bool priority) {
  const std::string directory = joinPath(rootPath, folder.relativePath);
  KivLoggableText directoryLog(directory.data(), directory.size());
  DIR* stream = opendir(directory.c_str());
  if (!stream) {
    KIV_WARNING("Failed to open directory <%s>. Error %d", directoryLog.Get(), errno);
    return true;
  }
  bool result = true;
  while (result && !shutdownRequested()) {
    pace(priority);
    // Polled again because a shutdown may have been raised while pacing.
    if (shutdownRequested()) break;
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first is what tells the two apart.
    errno = 0;
    const struct dirent* entry = readdir(stream);
    if (!entry) {
      if (errno != 0) KIV_WARNING("Failed to get directory entry. Directory: <%s>. Error %d", directoryLog.Get(), errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    // Tested before lstat, so a hidden folder is passed over whole and counts as one skipped
    // entry, whatever it contains.
    if (name[0] == '.') {
      skip(joinPath(directory, name), "", kHidden);
      continue;
    }
    if (!IsValidUtf8(name.data(), static_cast<int32_t>(name.size()))) {
      KivLoggableText nameLog(name.data(), name.size());
      KIV_WARNING("In directory: <%s>, file <%s> skipped: %s", directoryLog.Get(), nameLog.Get(), kNameNotUtf8);
      skip(joinPath(directory, name), "", kNameNotUtf8);
      continue;
    }
    const std::string relativePath = joinPath(folder.relativePath, name);
    const std::string absolutePath = joinPath(rootPath, relativePath);
    // lstat describes a link itself and not its target, so links end in the last branch below and
    // are never followed.
    struct stat status {};
    if (lstat(absolutePath.c_str(), &status) != 0) {
      KIV_ERROR("errno %d calling lstat() on file %s", errno, logText(absolutePath).Get());
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      // A name ending in a dot has no extension (and the type look-up asserts one).
      const bool hasExtension = name.back() != '.';
      if (!hasExtension || GetFileTypeFromPath(KivFilePath(KivUtf8String(name)), kind, true) == 0) {
        KIV_DEBUG("Skipping file %s (in folder %s), unsupported file type", logText(name).Get(),
                  logText(folder.relativePath).Get());
        skipUnshared(absolutePath, name, kind, hasExtension);
        continue;
      }
      // 127 bytes are refused, 128 go on. The limit is cast to the signed off_t to keep the
      // comparison signed.
      if (status.st_size < static_cast<off_t>(MIN_FILE_SIZE)) {
        skip(absolutePath, FormatName(GetFileTypeFromPath(KivFilePath(KivUtf8String(name)), kind, true)),
             status.st_size == 0 ? kEmpty : kTooSmall);
        continue;
      }
      // The catalogue's sizes are 32 bits: a larger file would show a wrong size.
      if (static_cast<uint64_t>(status.st_size) > UINT32_MAX) {
        KIV_WARNING("Skipping file %s: its size %" PRId64 " does not fit 32 bits", logText(absolutePath).Get(),
                    static_cast<int64_t>(status.st_size));
        skip(absolutePath, "media", kTooLarge);
        continue;
      }
      result = addFile(rootId, newRoot, absolutePath, relativePath, folder.displayPath, name, status);
      KIV_INFO("Processing file(%s)", logText(relativePath).Get());
    } else if (S_ISDIR(status.st_mode)) {
      // The root has depth 0, so a folder at exactly MAX_SCAN_DEPTH is still walked; one level
      // deeper gets neither a row nor a visit.
      if (folder.depth + 1 > MAX_SCAN_DEPTH) {
        KIV_WARNING("Skipping folder <%s>: deeper than %d levels", logText(absolutePath).Get(), MAX_SCAN_DEPTH);
        continue;
      }
      // Comes before addFolder, so that a directory met again gets no second row.
      if (!firstVisit(absolutePath, status)) continue;
      result = addFolder(rootId, newRoot, relativePath, folder.displayPath, name);
      if (result) {
        // Children need this folder's name in their display path, while addFolder was given the
        // parent's: {"Music"} becomes {"Music", "Rock"} for what lies in Rock.
        std::vector<std::string> displayPath = folder.displayPath;
        displayPath.push_back(name);
        pending->push_back(Folder{relativePath, std::move(displayPath), folder.depth + 1});
      }
    } else {
      KIV_INFO("Skipping %s - not a regular file. d_type = %d st_mode = %x st_size = %" PRId64, logText(absolutePath).Get(),
               static_cast<int>(entry->d_type), static_cast<unsigned>(status.st_mode),
               static_cast<int64_t>(status.st_size));
      skip(absolutePath, "", kNotRegular);
    }
  }
  // The loop is left only by its condition or a break, never by a return, so the stream is closed
  // on every path.
  closedir(stream);
  if (!result) KIV_INFO("A fatal error occurred while scanning directory <%s>. Scanning stopped.", directoryLog.Get());
  return result;
}

bool FileScanner::addFolder(int32_t rootId, bool newRoot, const std::string& relativePath,
                            const std::vector<std::string>& displayPath, const std::string& name) {
  if (!_database->IsFileToBeScannedAndInserted(rootId, newRoot, relativePath, 0, 0, true)) return true;
  auto entry = std::make_unique<XFile>(displayPath, name, 0, 0, 0, true);
  return _database->AddFile(rootId, relativePath, std::move(entry)) != 0;
}

// True when the file was added, already known or refused, so the scan continues; false only when
// the insert failed.
bool FileScanner::addFile(int32_t rootId, bool newRoot, const std::string& absolutePath,
                          const std::string& relativePath, const std::vector<std::string>& displayPath,
                          const std::string& name, const struct stat& status) {
  if (status.st_size == 0) {
    KIV_INFO("Skipping file <%s> with size = 0.", logText(absolutePath).Get());
    skip(absolutePath, "", kEmpty);
    return true;
  }
  // Fits because both callers have already refused sizes above UINT32_MAX.
  const auto size = static_cast<uint32_t>(status.st_size);
  const auto mtime = static_cast<uint32_t>(status.st_mtime);
  if (!_database->IsFileToBeScannedAndInserted(rootId, newRoot, relativePath, mtime, size, false)) {
    countFile();
    return true;
  }
  // The change time is stored with the entry but plays no part in the lookup above, which compares
  // only modification time and size.
  auto entry = std::make_unique<XFile>(displayPath, name, static_cast<uint32_t>(status.st_ctime), mtime, size, false);
  const KivFilePath path{KivUtf8String(absolutePath)};
  // Discards any reason an earlier file left behind, so that one taken after the parse belongs to
  // this file.
  TakeMusicRefusalReason();
  TakePhotoRefusalReason();
  if (!addFileTypeInfo(entry.get(), path)) {
    const char* reason = TakeMusicRefusalReason();
    if (!reason) reason = TakePhotoRefusalReason();
    if (!reason && !HasParser(entry->fileType)) reason = kNotSharedFormat;
    skip(absolutePath, FormatName(entry->fileType), reason ? reason : kDamaged);
    // For a modified file the lookup has already removed the old row, so a file that no longer
    // parses leaves the catalogue.
    return true;
  }
  const bool photo = entry->GetMediaType() == XMEDIA_TYPE_PHOTO;
  const int32_t fileType = entry->fileType;
  uint32_t width = 0;
  uint32_t height = 0;
  // Read now because the entry is moved into AddFile below and cannot be used afterwards.
  if (photo) {
    width = entry->GetPhoto()->width;
    height = entry->GetPhoto()->height;
  }
  if (_database->AddFile(rootId, relativePath, std::move(entry)) == 0) return false;
  // Reached only after the insert succeeded, so the sink is never given a photo that has no row.
  if (photo && _photoSink) {
    if (!_fullSpeed) _photoSink->ForgetPhoto(absolutePath);
    if (width == 0 || height == 0 || fileType <= 0)
      KIV_ERROR("Photo <%s> queued for scaling without a type or size (type %d, %ux%u)",
                logText(absolutePath).Get(), fileType, width, height);
    _photoSink->QueuePhoto(absolutePath, fileType, width, height);
  }
  KIV_DEBUG("File <%s> was added.", logText(absolutePath).Get());
  countFile();
  return true;
}

// Groups by the texts of format and reason, so equal wording falls into one group; the path is
// kept separately for each file.
void FileScanner::skip(const std::string& absolutePath, const std::string& format, const char* reason) {
  ++_skipped[{format, reason}];
  _skippedFiles.push_back(SkippedFile{absolutePath, reason});
}

void FileScanner::skipUnshared(const std::string& absolutePath, const std::string& name, int32_t kind,
                               bool hasExtension) {
  // Shared in the other kind of folder (a cover in a music folder, a song among photos).
  const int32_t anyKind = hasExtension ? GetFileTypeFromPath(KivFilePath(KivUtf8String(name)), KIV_MEDIA_KIND_ANY, true) : 0;
  // A type found for any kind means that only the folder is wrong. Otherwise the extension table
  // names the format: "a.wav" is counted as WAV, "notes.txt" as "other".
  if (anyKind != 0 && kind != KIV_MEDIA_KIND_ANY) {
    skip(absolutePath, FormatName(anyKind),
         kind == KIV_MEDIA_KIND_MUSIC   ? "not shared from a music folder"
         : kind == KIV_MEDIA_KIND_PHOTO ? "not shared from a photo folder"
                                        : "not shared from a video folder");
    return;
  }
  const char* format = UnsharedFormat(name);
  skip(absolutePath, format ? format : "other", kNotSharedFormat);
}

std::string FileScanner::SkippedSummary() const {
  std::vector<std::pair<int, const std::pair<std::string, std::string>*>> groups;
  for (const auto& [group, count] : _skipped) groups.emplace_back(count, &group);
  // Largest group first; the stable sort keeps groups of equal count in the order of _skipped, so
  // the text is the same for the same tally.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string summary;
  for (const auto& [count, group] : groups) {
    if (!summary.empty()) summary += "; ";
    // Three empty MP3 files and one hidden entry give "3 MP3 files: empty; 1 file: hidden (the
    // name begins with a dot)". With nothing skipped the result is empty.
    summary += std::to_string(count) + " " + (group->first.empty() ? "" : group->first + " ") +
               (count == 1 ? "file: " : "files: ") + group->second;
  }
  return summary;
}

// Takes single files outside any root walk. stat follows links here, unlike the walk, and no type
// is checked beforehand: addFile refuses unsupported ones after the lookup. A file that cannot be
// examined is passed over; a shutdown or a failed insert answers false.
bool FileScanner::Scan(const std::vector<std::string>& fileList, bool priority) {
  for (const std::string& file : fileList) {
    if (shutdownRequested()) return false;
    pace(priority);
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) {
      KIV_ERROR("FileScanner::Scan(fileList): error calling stat() on file %s. Skipping it",
                logText(file).Get());
      continue;
    }
    if (static_cast<uint64_t>(status.st_size) > UINT32_MAX) {
      KIV_WARNING("Skipping file %s: its size %" PRId64 " does not fit 32 bits",
                  logText(file).Get(), static_cast<int64_t>(status.st_size));
      skip(file, "media", kTooLarge);
      continue;
    }
    const size_t slash = file.rfind('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    // Listed files go under root id 0 with the path as given for their handle and an empty display
    // path; "/m/a.mp3" gets the name "a.mp3".
    if (!addFile(0, false, file, file, {}, name, status)) return false;
  }
  return true;
}
