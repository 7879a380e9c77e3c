/*
 * Passes each inotify operation of the change monitor straight to the kernel, errno left as the
 * call set it; the one stateless real object is built on first use.
 */
#include "Shared/KivOpt/KivInotifySystem.h"

#include <sys/inotify.h>
#include <unistd.h>

KivInotifySystem& KivInotifySystem::DefaultImpl() {
  static KivInotifySystemImpl real;
  return real;
}

int KivInotifySystemImpl::Init(int flags) { return inotify_init1(flags); }

int KivInotifySystemImpl::AddWatch(int fd, const char* path, uint32_t mask) {
  return inotify_add_watch(fd, path, mask);
}

int KivInotifySystemImpl::RemoveWatch(int fd, int watch) { return inotify_rm_watch(fd, watch); }

ssize_t KivInotifySystemImpl::Read(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
