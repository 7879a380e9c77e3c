// The scan driver: on each step of the file server, follows the configured shared roots
// (removing and adding them), keeps the change monitor on the right folders, and walks
// every root inside one full update when the monitor reported a change, a root was added
// or (without a working monitor) the scan interval passed. Every walk visits every root:
// the full update takes a live file it did not see as deleted.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "Config/ConfigManager.h"
#include "MediaLibrary/FileScanner.h"
#include "MediaLibrary/LocalFileDatabase.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivThread/Processor.h"

namespace {

// The two started values are set before the update opens, and the two done values by
// publishLibraryStatus() once the walk is over.
constexpr int32_t SCAN_STATUS_STARTED_MONITORED = 5;
constexpr int32_t SCAN_STATUS_STARTED_TIMED = 9;
constexpr int32_t SCAN_STATUS_DONE = 4;
constexpr int32_t SCAN_STATUS_DONE_EMPTY = 3;
constexpr int32_t NOT_SHARED = 4;

bool IsOneOf(int32_t value, std::initializer_list<int32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

KivLoggableText ScanLogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

// Falls back to the whole directory text when the path cannot be split, so ScanRoot() still gets a
// name.
std::string LastComponent(const std::string& directory) {
  KivFilePath folder;
  KivFilePath name;
  if (!KivFilePath(KivUtf8String(directory)).Split(&folder, &name)) return directory;
  return name.ToStdString();
}

}  // namespace

// An unsupported type only logs, on every call, and counts as not scanned. The other kind is still
// scanned, and when neither is wanted scanFiles() returns at once.
void LocalFileDatabase::Update() {
  if (!IsInitialized()) return;
  if (IsOneOf(_musicSharingType, {1, 6, 2}))
    KIV_ERROR("Music sharing type %d is not supported: music is not scanned", _musicSharingType);
  scanFiles(IsOneOf(_musicSharingType, {0, 3}), IsOneOf(_photoSharingType, {0, 5}));
  if (IsOneOf(_photoSharingType, {8, 9}))
    KIV_ERROR("Photo sharing type %d is not supported: photos are not scanned", _photoSharingType);
}

void LocalFileDatabase::publishLibraryStatus(bool music, bool photos) {
  if (!ThePeerConfig) return;
  struct Kind {
    int32_t kind;
    bool scanned;
    int32_t sharing;
  };
  const Kind kinds[] = {{1, music, ThePeerConfig->GetFilesSharing()}, {2, photos, ThePeerConfig->GetPhotoFilesSharing()}};
  int32_t files = 0;
  for (const Kind& k : kinds) {
    // A kind left out of this scan still shows its counts unless its configured sharing is
    // NOT_SHARED. With music false and sharing 4, both of its numbers are set to 0 and it adds
    // nothing to files.
    const bool shown = k.scanned || k.sharing != NOT_SHARED;
    const int32_t count = shown ? CountMediaFiles(k.kind) : 0;
    files += count;
    ThePeerConfig->SetEstimationStatus(k.kind, count);
    ThePeerConfig->SetCollectionStatus(k.kind, shown ? CountListItems(k.kind) : 0);
  }
  ThePeerConfig->SetFileScanStatus(files != 0 ? SCAN_STATUS_DONE : SCAN_STATUS_DONE_EMPTY);
}

void LocalFileDatabase::scanFiles(bool music, bool photos) {
  if (!music && !photos) return;
  // Without an owner there is nobody to ask for a stop, so the answer is false. It is asked again
  // before each root, because the flag can change during a long pass.
  auto shuttingDown = [this] { return _scanOwner && _scanOwner->GetMustShutdownFlag(); };

  std::vector<KivFilePath> changed;
  const bool monitoring = _changeMonitor->GetChangedDirectories(&changed);
  const uint32_t now = kiv_get_time_ms();
  // A working monitor decides alone, and the interval counts only without one. The unsigned
  // subtraction survives the clock's wrap: a last scan at 4294967000 and now at 704 give 1000 ms.
  // Intervals are in seconds, hence the factor 1000.
  const bool scanDue = monitoring ? !changed.empty() : (!_hasScanned || now - _lastScanTime >= _scanInterval * 1000);
  // Root checks have their own interval, but a due scan never waits for it, since the walk needs
  // the current root sets.
  if (!scanDue && _hasCheckedRoots && now - _lastRootCheckTime < _rootCheckInterval * 1000) return;

  RootSet current;
  RootSet added;
  RootSet removed;
  DetectRootChanges(&current, &added, &removed);
  for (const RootEntry& root : removed) {
    if (shuttingDown()) break;
    // A failed removal is logged and the remaining roots are still handled.
    if (!RootDeletionUpdate(root))
      KIV_ERROR("scanFiles(): FAILURE IN RootDeletionUpdate(%s) type %d", ScanLogText(root.directory).Get(), root.type);
  }
  _lastRootCheckTime = now;
  _hasCheckedRoots = true;

  // Nothing needs walking here. If roots went away, the monitor is still pointed at the remaining
  // ones before leaving.
  if (!scanDue && added.empty()) {
    if (!removed.empty()) {
      std::vector<KivFilePath> directories;
      for (const RootEntry& root : current) directories.emplace_back(KivUtf8String(root.directory));
      _changeMonitor->ResetDirectories(directories);
    }
    return;
  }

  // Records for each added root whether AddRootDirectory() brought back a deleted one. A failed
  // add is recorded too, with whatever the flag then holds, so an entry is missing only when
  // shutdown cut the loop short.
  std::map<RootEntry, bool> isAddedRootUndeletedMap;
  for (const RootEntry& root : added) {
    if (shuttingDown()) break;
    bool undeleted = false;
    if (!AddRootDirectory(root, &undeleted))
      KIV_ERROR("scanFiles(): FAILURE IN AddRootDirectory(%s) type %d", ScanLogText(root.directory).Get(), root.type);
    isAddedRootUndeletedMap[root] = undeleted;
  }
  // Added roots are walked first, then the current ones.
  std::vector<RootEntry> toScan(added.begin(), added.end());
  toScan.insert(toScan.end(), current.begin(), current.end());
  // Without a working monitor this runs on every scan, which gives monitoring another chance to
  // start. It must come before IsMonitoring() is asked below.
  if (!monitoring || !added.empty() || !removed.empty()) {
    KIV_INFO("scanFiles(): resetting monitored directories (monitoring=%d; addedRoot=%d; rmRoot=%d", monitoring ? 1 : 0,
             static_cast<int>(added.size()), static_cast<int>(removed.size()));
    std::vector<KivFilePath> directories;
    for (const RootEntry& root : toScan) directories.emplace_back(KivUtf8String(root.directory));
    _changeMonitor->ResetDirectories(directories);
  }

  if (ThePeerConfig) {
    ThePeerConfig->SetScannedFileCount(0);
    // The first pass is announced as monitored whatever the monitor says; later passes report its
    // real state.
    const bool monitored = _changeMonitor->IsMonitoring() || _firstPass;
    ThePeerConfig->SetFileScanStatus(monitored ? SCAN_STATUS_STARTED_MONITORED : SCAN_STATUS_STARTED_TIMED);
  }
  _firstPass = false;
  const uint32_t start = kiv_get_time_ms();
  KIV_INFO("**** Local file database scan starts");

  bool databaseWasEmpty = false;
  if (!BeginFullUpdate(music, photos, false, &databaseWasEmpty)) {
    KIV_ERROR("scanFiles(): FAILURE IN BeginFullUpdate()");
    return;
  }
  // Turns false only when ScanRoot() fails. A shutdown leaves it true, so code that needs a whole
  // walk must test both.
  bool walked = true;
  {
    // The enclosing block destroys the scanner before the update is ended or aborted.
    FileScanner scanner(this, _scanOwner, databaseWasEmpty);
    scanner.SetPhotoSink(_photoSink);
    for (const RootEntry& root : toScan) {
      if (shuttingDown()) break;
      const int32_t rootId = GetRootIdByDirectory(root);
      if (rootId == 0) {
        KIV_ERROR("scanFiles(): unexpected failure to find rootId. Skipping root dir <%s> type %d",
                  ScanLogText(root.directory).Get(), root.type);
        continue;
      }
      const bool isAdded = added.count(root) != 0;
      const auto undeleted = isAddedRootUndeletedMap.find(root);
      if (isAdded && undeleted == isAddedRootUndeletedMap.end())
        KIV_ERROR("scanFiles(): added root <%s> was not recorded as added; taken as new",
                  ScanLogText(root.directory).Get());
      // An added root that was undeleted is not new: added with undeleted false gives true, added
      // with undeleted true gives false, and a current root always gives false.
      const bool newRoot = isAdded && (undeleted == isAddedRootUndeletedMap.end() || !undeleted->second);
      const bool changedRoot =
          monitoring && std::any_of(changed.begin(), changed.end(), [&root](const KivFilePath& directory) {
            // Only an exact text match with the root counts; a reported folder below it does not
            // set the flag.
            return directory.ToStdString() == root.directory;
          });
      KIV_INFO("**** Scanning root <%s> (addedRoot=%d type=%d newRoot=%d changedDir=%d monitoringAvail=%d)",
               ScanLogText(root.directory).Get(), isAdded ? 1 : 0, root.type, newRoot ? 1 : 0, changedRoot ? 1 : 0,
               monitoring ? 1 : 0);
      if (!scanner.ScanRoot(rootId, newRoot, KivFilePath(KivUtf8String(root.directory)), root.type,
                            LastComponent(root.directory), isAdded || changedRoot)) {
        // One failed root stops the walk, as the update can no longer be ended without losing live
        // files.
        walked = false;
        break;
      }
    }
    // Every pass meets the same refusals again: each file is named once, when first met
    // (again after it was shared or gone), the summary after the first whole walk and
    // when it changes.
    if (walked && !shuttingDown()) {
      std::set<std::string> named;
      for (const FileScanner::SkippedFile& file : scanner.SkippedFiles()) {
        // The reason is part of the key, so a file refused for a different reason is named again.
        std::string key = file.reason + '\n' + file.path;
        if (_skippedFilesNamed.count(key) == 0) {
          KIV_WARNING("File not shared: <%s>: %s", ScanLogText(file.path).Get(), file.reason.c_str());
        }
        named.insert(std::move(key));
      }
      // Replacing the set, not adding to it, drops files that are no longer refused.
      _skippedFilesNamed = std::move(named);
    }
    if (walked && !shuttingDown() && scanner.SkippedSummary() != _skippedSummary) {
      std::string skipped = scanner.SkippedSummary();
      // Reached only when the previous summary was not empty, because the two must differ.
      if (skipped.empty()) {
        KIV_WARNING("Files not shared: none (every media file found is shared)");
      } else {
        KIV_WARNING("Files not shared: %s", ScanLogText(skipped).Get());
      }
      _skippedSummary = std::move(skipped);
    }
  }
  publishLibraryStatus(music, photos);

  const int seconds = static_cast<int>((kiv_get_time_ms() - start) / 1000);
  // Tested before walked, so a shutdown is not logged as a failed scan. Ending the update here
  // would delete the files of unvisited roots.
  if (shuttingDown()) {
    AbortFullUpdate();
    return;
  }
  if (!walked) {
    AbortFullUpdate();
    KIV_ERROR("scanFiles(): **** Local file scan FAILED after %d seconds ****", seconds);
    return;
  }
  if (!EndFullUpdate()) {
    KIV_ERROR("scanFiles(): **** Local file scan FAILED after %d seconds ****", seconds);
    return;
  }
  KIV_INFO("scanFiles(): **** Local file scan successful after %d seconds ****", seconds);
  // The clock is read again, so the interval runs from the end of the scan: a 40 second scan with
  // a 60 second interval is due again 100 seconds after it began. Failed passes never get here, so
  // without a monitor the next call tries again.
  _lastScanTime = kiv_get_time_ms();
  _hasScanned = true;
}
