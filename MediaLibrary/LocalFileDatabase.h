// The file database of this peer's own shared folders: the sharing settings it was built
// with (a change of one throws the file away at the next start), the shared roots as the
// configuration gives them, and the change monitor of the scan driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "MediaLibrary/FileDatabase.h"
#include "MediaLibrary/FileScanner.h"
#include "Shared/KivOpt/FileSystemChangeMonitor.h"

// A file row as the request threads serve it: the active root's directory and the handle
// below it kept apart, so that the opener can walk from the root without following links.
struct ServedFileRow {
  int32_t rootId = 0;
  std::string rootDirectory;
  std::string handle;
  XFileType fileType = FILETYPE_UNKNOWN;
  int32_t mediaKind = 0;  // the part the row fills: music 1, photo 2, video 4, none 0
};

class LocalFileDatabase : public FileDatabase {
 public:
  // The sharing types are read from ThePeerConfig here, once: a changed setting takes
  // effect at the next start, through a reset.
  LocalFileDatabase(Processor* owner, const Peer& ownIdentity, const KivFilePath& databaseFolder,
                    uint32_t scanInterval, int32_t importInterval, uint32_t maxChangePerDelta);
  ~LocalFileDatabase() override;

  // True at once when already initialised.
  bool Initialize() override;
  // Resets a file built with other sharing types, one that lost a shared root, or one
  // older than the configured reset interval.
  bool MustResetDatabase(DatabaseHandle& handle, int32_t creationDate) override;
  // The tables, then the CONFIGS row of the current sharing types.
  bool InitializeTables(DatabaseHandle& handle) override;

  // Compares the configured roots with the active ROOTS rows: current = both, added =
  // configured only, removed = stored only. True when a root was added or removed.
  bool DetectRootChanges(RootSet* current, RootSet* added, RootSet* removed);
  int32_t GetRootIdByDirectory(const RootEntry& root);

  // File lookups of the request threads; each reads under the database mutex and never
  // changes the file. Before initialisation each logs and answers false (0).
  //
  // The absolute path of a file row, live or soft-deleted, while its root is active: the
  // root's directory, "/", the handle (the handle alone for root id 0), and its file type
  // when asked. False (traced) for a missing row, an empty handle, a folder or a removed
  // root.
  bool GetFilePathById(uint32_t fileId, KivFilePath* path, XFileType* fileType = nullptr);
  // The same row for serving: false (traced) also for root id 0, whose absolute handles
  // lie under no shared root.
  bool GetServedFileById(uint32_t fileId, ServedFileRow* row);
  // What a transcoder needs of a music row. The outputs start as 2 channels, 44,100 Hz,
  // usage 0 and no album art, which stay when there is no row (true all the same); a row
  // without music columns gives 0, 0 and "".
  bool GetMusicTranscodingInfo(uint32_t fileId, uint16_t* channels, uint32_t* sampleRate, XFileUsage* usage,
                               std::string* albumArt);
  // The video's size; true, the outputs untouched, when there is no row.
  bool GetVideoSize(uint32_t fileId, uint32_t* height, uint32_t* width);
  // The id of the live file (not folder) at the path, 0 when none. absolute: the path is
  // the handle of root id 0. Otherwise the first active root of the type whose directory
  // is the path's leading folders, compared without regard to ASCII letter case, gives the
  // root and the rest of the path the handle; the root itself gives 0.
  int64_t GetFileIdByPath(const std::string& path, bool absolute, int32_t rootType);

  int32_t GetMusicSharingType() const { return _musicSharingType; }
  int32_t GetPhotoSharingType() const { return _photoSharingType; }
  int32_t GetVideoSharingType() const { return _videoSharingType; }
  uint32_t GetScanInterval() const { return _scanInterval; }
  uint32_t GetRootCheckInterval() const { return _rootCheckInterval; }
  FileSystemChangeMonitor& GetChangeMonitor() { return *_changeMonitor; }

  // One step of the file server: one scan pass under the sharing types
  // (LocalFileDatabaseScan.cpp).
  void Update();
  // Where the scanner sends the photos it parsed (the photo cache); null: nowhere.
  void SetPhotoSink(FileScannerPhotoSink* sink) { _photoSink = sink; }

 private:
  // The form that runs on a given handle (the reset decision's, during initialisation).
  bool detectRootChanges(DatabaseHandle& handle, RootSet* current, RootSet* added, RootSet* removed);
  // The row of a file (not a folder) with a usable handle, its root's directory when the
  // root is active; false (traced) otherwise.
  bool readServedRow(uint32_t fileId, ServedFileRow* served, const char* method) KIV_EXCLUDES(_databaseMutex);
  // The shared folders of every kind whose sharing type shares them.
  RootSet configuredRoots() const;
  int32_t sharingType(int32_t rootType) const;
  // One pass of the scan driver: root changes, then a walk of every root when one is due.
  void scanFiles(bool music, bool photos);
  void publishLibraryStatus(bool music, bool photos);

  const int32_t _musicSharingType;
  const int32_t _photoSharingType;
  const int32_t _videoSharingType;
  const uint32_t _scanInterval;
  const uint32_t _rootCheckInterval;
  const int32_t _importInterval;
  std::unique_ptr<FileSystemChangeMonitor> _changeMonitor;

  // The scan driver's state, on the file server's thread only.
  Processor* const _scanOwner;
  FileScannerPhotoSink* _photoSink = nullptr;
  bool _hasScanned = false;  // a walk succeeded: _lastScanTime is meaningful
  bool _hasCheckedRoots = false;
  bool _firstPass = true;
  std::optional<std::string> _skippedSummary;  // the files not shared, as the last summary line said
  std::set<std::string> _skippedFilesNamed;     // reason and path of each file not shared, as logged
  uint32_t _lastScanTime = 0;
  uint32_t _lastRootCheckTime = 0;
};
