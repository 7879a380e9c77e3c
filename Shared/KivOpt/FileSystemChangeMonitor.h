// Tells the scan driver which shared roots changed since it last asked: an inotify watch
// on every folder below each root, and one thread that turns events into changed roots.
// A change anywhere below a root is reported as that root.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"

struct inotify_event;

class FileSystemChangeMonitor {
 public:
  // IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE.
  static constexpr uint32_t WATCH_MASK = 0x3C2;
  // Folders deeper than this below their root are not watched, and monitoring goes off.
  static constexpr int MAX_WATCH_DEPTH = 128;
  // The thread looks at its stop flag at least this often (a reset wakes it at once).
  static constexpr int WAIT_MS = 1000;

  FileSystemChangeMonitor();
  ~FileSystemChangeMonitor();
  FileSystemChangeMonitor(const FileSystemChangeMonitor&) = delete;
  FileSystemChangeMonitor& operator=(const FileSystemChangeMonitor&) = delete;

  // Stops any current monitoring and watches these roots from now on; an empty list
  // leaves the monitor idle. When some folder cannot be watched the monitor stays idle
  // too, so that the caller falls back to timed walks instead of trusting partial reports.
  void ResetDirectories(const std::vector<KivFilePath>& directories);
  // Whether change reports can be relied on.
  bool IsMonitoring();
  // Empties the list; when monitoring, moves the roots changed since the last call into
  // it (each once) and answers true; otherwise false.
  bool GetChangedDirectories(std::vector<KivFilePath>* directories);

 private:
  struct Watch {
    size_t root;            // index into _directories
    std::string directory;  // the watched folder, for walking folders created in it
    int depth;              // levels below the root (0: the root itself)
  };

  void reset() KIV_REQUIRES(_mutex);
  // Watches the tree below directory (an explicit stack, no symbolic links, names
  // beginning with "." skipped, each (device, inode) once). False after a logged failure:
  // some folder of the tree is left unwatched. A folder below a root that vanished before
  // it could be watched is no failure: its removal is an event of its own.
  bool addWatchDirectory(const std::string& directory, size_t root, int depth);
  static void* threadEntry(void* monitor);
  void monitorLoop();
  bool keepRunning();
  void handleEvents(const char* buffer, size_t length);
  void handleEvent(const inotify_event& event, const char* name, size_t nameLength);
  void recordChange(size_t root);
  void recordAllRoots();
  void stopMonitoring(const char* reason);

  KivMutex _mutex;
  bool _monitoring KIV_GUARDED_BY(_mutex) = false;
  bool _threadRunning KIV_GUARDED_BY(_mutex) = false;
  bool _stopRequested KIV_GUARDED_BY(_mutex) = false;
  pthread_t _thread KIV_GUARDED_BY(_mutex){};
  std::vector<size_t> _changedDirectories KIV_GUARDED_BY(_mutex);  // root indexes, no repeats

  // The roots, the watch table and the descriptors are written by ResetDirectories and
  // reset (under the mutex) only while no monitoring thread runs: before it is created and
  // after it is joined. While it runs, the thread alone reads them, and it alone writes the
  // watch table (folders created later, watches the kernel dropped), so it needs no lock.
  std::vector<KivFilePath> _directories;
  std::map<int, Watch> _watchTable;
  int _inotifyFd = -1;
  int _stopFd = -1;  // eventfd: a reset wakes the thread at once
  std::vector<char> _eventBuffer;
};
