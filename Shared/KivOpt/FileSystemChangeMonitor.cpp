/*
 * Watches folder trees with inotify and collects the indexes of the roots in which something
 * changed. ResetDirectories builds the watches and then starts a thread, which polls the inotify
 * descriptor beside a stop eventfd and passes what it reads through handleEvents and handleEvent
 * to recordChange. GetChangedDirectories drains the collected indexes under the mutex that
 * recordChange also takes. When events may have been lost, every root counts as changed; when a
 * folder cannot be watched, monitoring goes off. Descriptors and watches are released by reset,
 * after the thread has been joined.
 */
#include "Shared/KivOpt/FileSystemChangeMonitor.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Shared/KivOpt/KivInotifySystem.h"
#include "Shared/KivThread/KivThreadSystem.h"

// The header spells the mask as a number and does not include the inotify header, so this ties the
// two together: 0x2 + 0x40 + 0x80 + 0x100 + 0x200 = 0x3C2.
static_assert(FileSystemChangeMonitor::WATCH_MASK ==
              (IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE));

namespace {

// Room for many events per read; the kernel never splits one.
constexpr size_t kEventBufferSize = 64 * 1024;
// Longer extensions are in no media row (the file-type table's own limit).
constexpr size_t kMaxExtensionLength = 10;

KivLoggableText Loggable(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

// Whether a file of this name is one the scanner catalogues; names from the disk are
// neither trusted to be UTF-8 nor logged, only their ASCII extension is looked at.
bool IsMediaFileName(const char* name, size_t length) {
  // The last dot counts: "a.b.mp3" is judged by ".mp3".
  const void* dot = memrchr(name, '.', length);
  if (dot == nullptr) return false;
  const char* extension = static_cast<const char*>(dot);
  const size_t extensionLength = length - static_cast<size_t>(extension - name);  // with the dot
  // Lengths include the dot: "name." gives 1 and is refused, ".mp3" gives 4 and passes, and 11 is
  // the longest accepted.
  if (extensionLength < 2 || extensionLength > kMaxExtensionLength + 1) return false;
  for (size_t i = 1; i < extensionLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(extension[i]);
    if (c >= 0x80 || c < 0x20) return false;
  }
  const KivFilePath path(KivUtf8String(extension, static_cast<int32_t>(extensionLength)));
  return GetFileTypeFromPath(path, KIV_MEDIA_KIND_ANY, true) != 0;
}

// ENOTDIR belongs here too: a part of the path may have been replaced by something that is not a
// folder.
bool IsVanished(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

FileSystemChangeMonitor::FileSystemChangeMonitor() = default;

FileSystemChangeMonitor::~FileSystemChangeMonitor() {
  KivMutexLock lock(_mutex);
  // reset expects the mutex held, and gives it up for a while to join the thread.
  reset();
}

void FileSystemChangeMonitor::ResetDirectories(const std::vector<KivFilePath>& directories) {
  KivMutexLock lock(_mutex);
  reset();
  if (directories.empty()) return;
  _directories = directories;
  _inotifyFd = KivSeam<KivInotifySystem>::Get().Init(IN_NONBLOCK | IN_CLOEXEC);
  if (_inotifyFd < 0) {
    KIV_ERROR("FileSystemChangeMonitor::ResetDirectories(): inotify_init() failed.");
    reset();
    return;
  }
  _stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_stopFd < 0) {
    KIV_ERROR("FileSystemChangeMonitor::ResetDirectories(): eventfd() failed with errno %d.", errno);
    reset();
    return;
  }
  for (size_t root = 0; root < _directories.size(); ++root) {
    if (!addWatchDirectory(_directories[root].ToStdString(), root, 0)) {
      // Partial watching would hide changes: release the watches (they are a per-user
      // resource) and let the caller walk the roots on its timer.
      KIV_ERROR("FileSystemChangeMonitor::ResetDirectories(): not every folder can be watched; "
                "change monitoring is off.");
      reset();
      return;
    }
  }
  // Sized before the thread exists, because the thread reads into it without the lock.
  _eventBuffer.resize(kEventBufferSize);
  // An earlier reset may have left this set, and the new thread would then end at its first check.
  _stopRequested = false;
  int rc = KivGetThreadSystem().Create(&_thread, &FileSystemChangeMonitor::threadEntry, this);
  if (rc != 0) {
    KIV_ERROR("FileSystemChangeMonitor::ResetDirectories(): failed to create thread with rc=%d.", rc);
    reset();
    return;
  }
  // Still under the lock taken before the creation: the thread's first look at the flags
  // waits for it, so it sees them set.
  _threadRunning = true;
  _monitoring = true;
}

bool FileSystemChangeMonitor::IsMonitoring() {
  KivMutexLock lock(_mutex);
  return _monitoring;
}

bool FileSystemChangeMonitor::GetChangedDirectories(std::vector<KivFilePath>* directories) {
  directories->clear();
  KivMutexLock lock(_mutex);
  if (!_monitoring) return false;
  // The indexes become paths while the lock is held, so a reset cannot clear _directories in
  // between.
  for (size_t root : _changedDirectories) directories->push_back(_directories[root]);
  _changedDirectories.clear();
  return true;
}

void FileSystemChangeMonitor::reset() {
  // Still true when the thread has ended by itself after stopMonitoring, so that thread is joined
  // here as well.
  if (_threadRunning) {
    _stopRequested = true;
    const uint64_t one = 1;
    // Makes the eventfd readable, which ends a poll in progress. If the write fails, the thread
    // still sees _stopRequested once its wait of at most WAIT_MS runs out.
    if (write(_stopFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      KIV_WARNING("FileSystemChangeMonitor::reset(): cannot wake the monitoring thread (errno %d).", errno);
    }
    const pthread_t thread = _thread;
    // The thread may be waiting for the mutex to record a change.
    _mutex.Unlock();
    // The descriptors and the watch table may be touched only after this returns, since the thread
    // uses them without the lock.
    int rc = KivGetThreadSystem().Join(thread, nullptr);
    _mutex.Lock();
    if (rc != 0) {
      KIV_ASSERT(false);
      KIV_ERROR("FileSystemChangeMonitor::reset(): fail to join with monitoring thread.");
    }
    _threadRunning = false;
  }
  if (_inotifyFd >= 0) {
    KivInotifySystem& inotify = KivSeam<KivInotifySystem>::Get();
    for (const auto& entry : _watchTable) {
      if (entry.first <= 0 || inotify.RemoveWatch(_inotifyFd, entry.first) == 0) continue;
      // EINVAL: the kernel dropped the watch (its folder is gone) and the event saying so
      // was still queued.
      if (errno == EINVAL) continue;
      KIV_ASSERT(false);
      KIV_ERROR("FileSystemChangeMonitor::reset(): fail to remove watch for %d.", entry.first);
    }
    if (close(_inotifyFd) != 0) {
      KIV_ASSERT(false);
      KIV_ERROR("FileSystemChangeMonitor::reset(): fail to close inotify.");
    }
    _inotifyFd = -1;
  }
  _watchTable.clear();
  if (_stopFd >= 0) {
    close(_stopFd);
    _stopFd = -1;
  }
  _directories.clear();
  _changedDirectories.clear();
  _monitoring = false;
}

// Walks the tree with pending as a stack, so deep trees do not use up the call stack. On failure
// the watches already made stay in _watchTable: ResetDirectories releases them at once, while on
// the monitoring thread they wait for the next reset.
bool FileSystemChangeMonitor::addWatchDirectory(const std::string& directory, size_t root, int depth) {
  if (directory.empty()) {
    KIV_ERROR("FileSystemChangeMonitor::addWatchDirectory invalid arg: directory");
    return false;
  }
  if (root >= _directories.size()) {
    KIV_ERROR("FileSystemChangeMonitor::addWatchDirectory invalid arg: parentDirectory");
    return false;
  }
  const std::string rootText = _directories[root].ToStdString();
  KivInotifySystem& inotify = KivSeam<KivInotifySystem>::Get();
  std::set<std::pair<dev_t, ino_t>> seen;  // a bind mount can make a tree its own descendant
  std::vector<std::pair<std::string, int>> pending{{directory, depth}};
  while (!pending.empty()) {
    auto [path, level] = std::move(pending.back());
    pending.pop_back();
    // Level 128 is still watched; a folder at level 129 fails the whole call.
    if (level > MAX_WATCH_DEPTH) {
      KIV_ERROR("FileSystemChangeMonitor::addWatchDirectory: %s lies more than %d levels below "
                "its root.", Loggable(path).Get(), MAX_WATCH_DEPTH);
      return false;
    }
    KIV_INFO("FileSystemChangeMonitor::addWatchDirectory(%s, %s)", Loggable(path).Get(),
             Loggable(rootText).Get());
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      // A missing root, at level 0, is a failure, since no watched parent would report its return.
      if (level > 0 && IsVanished(errno)) continue;
      KIV_ERROR("opendir() returned error %d", errno);
      return false;
    }
    struct stat record;
    if (fstat(dirfd(dir), &record) != 0 || !seen.insert({record.st_dev, record.st_ino}).second) {
      closedir(dir);
      continue;
    }
    // The watch comes before the listing: a subfolder made earlier is found by readdir, one made
    // later raises an event. The other order would leave a gap between them.
    int watch = inotify.AddWatch(_inotifyFd, path.c_str(), WATCH_MASK);
    if (watch < 0) {
      // Saved first, because closedir may change errno.
      const int error = errno;
      closedir(dir);
      if (level > 0 && IsVanished(error)) continue;
      KIV_ERROR("inotify_add_watch returned error %d for directory %s.", error, Loggable(path).Get());
      return false;
    }
    // inotify returns the same descriptor for a folder already watched, so walking a renamed or
    // rewatched tree replaces the old path here instead of adding a second entry.
    _watchTable[watch] = Watch{root, path, level};
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // Symbolic links drop out here. Some file systems give no type, and then lstat decides,
      // which does not follow links either.
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      std::string child = path + "/" + entry->d_name;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat childRecord;
        if (lstat(child.c_str(), &childRecord) != 0) {
          KIV_ERROR("errno %d calling lstat() on file %s", errno, Loggable(child).Get());
          errno = 0;
          continue;
        }
        if (!S_ISDIR(childRecord.st_mode)) continue;
      }
      pending.emplace_back(std::move(child), level + 1);
      errno = 0;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
      KIV_ERROR("readdir() returned error %d for directory %s", error, Loggable(path).Get());
      return false;
    }
  }
  return true;
}

void* FileSystemChangeMonitor::threadEntry(void* arg) {
  FileSystemChangeMonitor* monitor = static_cast<FileSystemChangeMonitor*>(arg);
  KIV_ASSERT(monitor);
  if (monitor != nullptr) monitor->monitorLoop();
  return nullptr;
}

bool FileSystemChangeMonitor::keepRunning() {
  KivMutexLock lock(_mutex);
  return !_stopRequested && _monitoring;
}

void FileSystemChangeMonitor::monitorLoop() {
  KivInotifySystem& inotify = KivSeam<KivInotifySystem>::Get();
  // Both descriptors can be copied once without the lock, as reset closes them only after joining
  // this thread.
  pollfd fds[2] = {{_inotifyFd, POLLIN, 0}, {_stopFd, POLLIN, 0}};
  while (keepRunning()) {
    int ready = KivSockets().Poll(fds, 2, WAIT_MS);
    if (ready < 0) {
      if (errno != EINTR) KIV_ERROR("select(): socket failure: %d, descriptor %d", errno, _inotifyFd);
      continue;
    }
    // A timeout or a wake-up through the eventfd goes back to keepRunning, which decides whether
    // to end.
    if (ready == 0 || fds[1].revents != 0 || (fds[0].revents & POLLIN) == 0) continue;
    ssize_t length = inotify.Read(_inotifyFd, _eventBuffer.data(), _eventBuffer.size());
    if (length < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        KIV_ERROR("read(): socket failure: %d, descriptor %d", errno, _inotifyFd);
      }
      continue;
    }
    handleEvents(_eventBuffer.data(), static_cast<size_t>(length));
  }
}

void FileSystemChangeMonitor::handleEvents(const char* buffer, size_t length) {
  size_t offset = 0;
  while (offset < length) {
    inotify_event event;
    // Each record is a fixed header followed by event.len bytes of name, padded with NULs. With a
    // 16-byte header and "a.mp3" padded to 16, offset moves on by 32 while strnlen gives 5.
    if (length - offset < sizeof event) {
      KIV_ERROR("FileSystemChangeMonitor: truncated inotify event; every root counts as changed.");
      recordAllRoots();
      return;
    }
    // Copied out because the char buffer promises no alignment for the struct.
    std::memcpy(&event, buffer + offset, sizeof event);
    const size_t nameOffset = offset + sizeof event;
    // Compared by subtraction, which cannot wrap: the check above ensures nameOffset is at most
    // length.
    if (event.len > length - nameOffset) {
      KIV_ERROR("FileSystemChangeMonitor: truncated inotify event; every root counts as changed.");
      recordAllRoots();
      return;
    }
    const char* name = buffer + nameOffset;
    handleEvent(event, name, strnlen(name, event.len));
    offset = nameOffset + event.len;
  }
}

void FileSystemChangeMonitor::handleEvent(const inotify_event& event, const char* name, size_t nameLength) {
  // Tested before the table lookup, since an overflow event carries descriptor -1 and belongs to
  // no watch.
  if (event.mask & IN_Q_OVERFLOW) {
    // Lost events may include new folders: watch every tree again, then let every root be
    // walked.
    KIV_WARNING("FileSystemChangeMonitor: the inotify queue overflowed; every root counts as changed.");
    for (size_t root = 0; root < _directories.size(); ++root) {
      if (!addWatchDirectory(_directories[root].ToStdString(), root, 0)) {
        stopMonitoring("a folder could not be watched again after a queue overflow");
        return;
      }
    }
    recordAllRoots();
    return;
  }
  auto found = _watchTable.find(event.wd);
  if (found == _watchTable.end()) {
    if (event.mask & IN_IGNORED) return;
    KIV_WARNING("FileSystemChangeMonitor: event for unknown watch %d; every root counts as changed.", event.wd);
    recordAllRoots();
    return;
  }
  // A copy, because the entry is erased or the table rewritten below while these values are still
  // needed.
  const Watch watch = found->second;
  if (event.mask & IN_IGNORED) {
    // The kernel dropped the watch (folder deleted or unmounted): never remove it again.
    _watchTable.erase(found);
    // Without its watch, changes directly in the root would go unseen, so reports can no longer be
    // relied on. A lost subfolder is just a change of its root.
    if (watch.depth == 0) {
      stopMonitoring("the watch of a root folder is gone");
      return;
    }
    recordChange(watch.root);
    return;
  }
  // Without a name the event concerns the watched folder itself, and the name filters below cannot
  // apply.
  if (nameLength == 0) {
    recordChange(watch.root);
    return;
  }
  // The same rule as in addWatchDirectory, which does not enter such folders.
  if (name[0] == '.') return;
  if (event.mask & IN_ISDIR) {
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Watch the new tree before reporting, so that whatever the scan misses is an event.
      const std::string path = watch.directory + "/" + std::string(name, nameLength);
      // The depth is at least 1 here, so a folder created and removed again at once counts as
      // vanished, not as a failure.
      if (!addWatchDirectory(path, watch.root, watch.depth + 1)) {
        stopMonitoring("a new folder could not be watched");
        return;
      }
    }
    recordChange(watch.root);
    return;
  }
  // Files the scanner ignores (databases, logs, temporary files) must not make it walk.
  if (!IsMediaFileName(name, nameLength)) return;
  recordChange(watch.root);
}

void FileSystemChangeMonitor::recordChange(size_t root) {
  KivMutexLock lock(_mutex);
  // Keeps each index once however many events arrive, so the list cannot outgrow the number of
  // roots.
  if (std::find(_changedDirectories.begin(), _changedDirectories.end(), root) == _changedDirectories.end()) {
    _changedDirectories.push_back(root);
  }
}

void FileSystemChangeMonitor::recordAllRoots() {
  // recordChange locks the mutex for each root, so the caller must not hold it.
  for (size_t root = 0; root < _directories.size(); ++root) recordChange(root);
}

void FileSystemChangeMonitor::stopMonitoring(const char* reason) {
  KIV_ERROR("FileSystemChangeMonitor: %s; change monitoring is off until the folders are set again.", reason);
  KivMutexLock lock(_mutex);
  // Only the flag changes, because this runs on the monitoring thread, which cannot join itself.
  // keepRunning then ends the loop once the events already read are handled, and
  // GetChangedDirectories answers false from now on.
  _monitoring = false;
}
