// Walks the shared folders for one scan pass of the file database: skips what cannot be
// shared, asks the database whether each folder and file is new or changed, parses the
// new and changed files and hands their entries to the database. Photos that parse are
// handed to the photo cache sink for scaling. Runs on the file server's thread only.
//
// The walk keeps its own stack of folders (no recursion, no open directory per level),
// stops below MAX_SCAN_DEPTH and never enters a folder (device, inode) it has met in the
// same root, so a bind-mount loop ends with a log line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/Pacer.h"

class FileDatabase;
class Processor;
class XFile;

// Where the scanner sends the photos it parsed: the photo cache.
class FileScannerPhotoSink {
 public:
  virtual ~FileScannerPhotoSink() = default;
  // A changed photo's old scaled copies are stale.
  virtual void ForgetPhoto(const std::string& absolutePath) = 0;
  virtual void QueuePhoto(const std::string& absolutePath, int32_t fileType, uint32_t width, uint32_t height) = 0;
};

// Sets the entry's file type from the path and runs the matching parser (fill defaults
// on); false when the file must stay out of the catalogue.
bool addFileTypeInfo(XFile* xfile, const KivFilePath& absolutePath);

class FileScanner {
 public:
  // Files below this size are never parsed, counted or added.
  static constexpr uint32_t MIN_FILE_SIZE = 128;
  // Folders deeper than this below a root are skipped (logged).
  static constexpr int MAX_SCAN_DEPTH = 64;
  static constexpr int SLOW_PERCENT = 10;
  static constexpr int PRIORITY_PERCENT = 90;
  static constexpr int PACER_TIME_SLICE_MS = 50;

  // database: filled, not owned. owner: its shutdown flag stops the walk (may be null).
  // fullSpeed: the database was empty when the pass began; no pauses, no stale photos.
  FileScanner(FileDatabase* database, Processor* owner, bool fullSpeed);
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  // rootType 1 music, 2 photo, 3 video. False when the pass must be given up.
  bool ScanRoot(int32_t rootId, bool newRoot, const KivFilePath& rootPath, int32_t rootType,
                const std::string& rootName, bool priority);
  // Files given by absolute path, outside any root.
  bool Scan(const std::vector<std::string>& fileList, bool priority);

  void SetPhotoSink(FileScannerPhotoSink* sink) { _photoSink = sink; }
  // The files of this pass that are not shared, grouped by format and reason, most first:
  // "24 Ogg Vorbis files: this format is not shared; 1 FLAC file: only 16-bit stereo FLAC
  // is shared; 2 files: the name is not valid UTF-8"; empty when every one is shared.
  // Every entry of the shared folders that is not catalogued is counted once (a hidden
  // folder once, not its files).
  std::string SkippedSummary() const;
  struct SkippedFile {
    std::string path;  // absolute, as the disk names it
    std::string reason;
  };
  // Each file of this pass that is not shared, in the order met.
  const std::vector<SkippedFile>& SkippedFiles() const { return _skippedFiles; }
  int32_t GetScannedCount() const { return _scannedCount; }
  Pacer& GetPacer() { return *_pacer; }

 private:
  struct Folder {
    std::string relativePath;
    std::vector<std::string> displayPath;
    int depth;
  };

  bool shutdownRequested() const;
  void pace(bool priority);
  void countFile();
  // One directory: its files are added, its folders added and pushed onto pending.
  bool scanDirectory(int32_t rootId, bool newRoot, const std::string& rootPath, int32_t kind, const Folder& folder,
                     std::vector<Folder>* pending, bool priority);
  bool addFolder(int32_t rootId, bool newRoot, const std::string& relativePath,
                 const std::vector<std::string>& displayPath, const std::string& name);
  bool addFile(int32_t rootId, bool newRoot, const std::string& absolutePath, const std::string& relativePath,
               const std::vector<std::string>& displayPath, const std::string& name, const struct stat& status);
  void skip(const std::string& absolutePath, const std::string& format, const char* reason);
  // A file whose name gives no type shared in this kind of folder.
  void skipUnshared(const std::string& absolutePath, const std::string& name, int32_t kind, bool hasExtension);
  // False (logged) for a folder met before in this root.
  bool firstVisit(const std::string& absolutePath, const struct stat& status);

  FileDatabase* const _database;
  Processor* const _owner;
  const bool _fullSpeed;
  std::unique_ptr<Pacer> _pacer;
  int32_t _scannedCount = 0;
  FileScannerPhotoSink* _photoSink = nullptr;
  std::set<std::pair<dev_t, ino_t>> _visited;
  std::map<std::pair<std::string, std::string>, int> _skipped;  // (format, reason): files
  std::vector<SkippedFile> _skippedFiles;
};
