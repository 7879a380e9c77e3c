// The inotify calls of the change monitor behind a seam, so that tests can make a watch
// fail (the per-user watch limit) or hand the monitor events the kernel rarely sends
// (a queue overflow).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class KivInotifySystem {
 public:
  virtual ~KivInotifySystem() = default;
  // Each answers as the system call does: a descriptor or count, or -1 with errno set.
  virtual int Init(int flags) = 0;
  virtual int AddWatch(int fd, const char* path, uint32_t mask) = 0;
  virtual int RemoveWatch(int fd, int watch) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;

  // The real calls (KivSeam<KivInotifySystem>).
  static KivInotifySystem& DefaultImpl();
};

class KivInotifySystemImpl : public KivInotifySystem {
 public:
  int Init(int flags) override;
  int AddWatch(int fd, const char* path, uint32_t mask) override;
  int RemoveWatch(int fd, int watch) override;
  ssize_t Read(int fd, void* buffer, size_t size) override;
};
