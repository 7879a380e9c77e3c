/*
 * Opens a file below a root one path part at a time, each from the descriptor of the folder before
 * it. OpenSharedFile checks the handle's parts as it goes, with FdHolder closing what is left
 * behind on every return. The last descriptor passes to the caller, who must close it.
 */
#include "ServerCore/SharedFileOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"

namespace {

// Closes the descriptor it holds when it goes out of scope.
class FdHolder {
 public:
  explicit FdHolder(int fd) : _fd(fd) {}
  ~FdHolder() {
    if (_fd >= 0) close(_fd);
  }
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;
  int Get() const { return _fd; }
  void Reset(int fd) {
    if (_fd >= 0) close(_fd);
    _fd = fd;
  }
  // Leaves -1 behind, so the destructor does not close the descriptor handed out.
  int Release() {
    const int fd = _fd;
    _fd = -1;
    return fd;
  }

 private:
  int _fd;
};

SharedFileOpenResult Refuse(SharedFileOpenResult result, const char* why, const std::string& root,
                            const std::string& handle, int error) {
  KIV_WARNING("OpenSharedFile: %s <%s> under <%s> (%s)", why, KivLoggableText(handle.data(), handle.size()).Get(),
              KivLoggableText(root.data(), root.size()).Get(), error ? strerror(error) : "-");
  return result;
}

}  // namespace

SharedFileOpenResult OpenSharedFile(const std::string& rootDirectory, const std::string& handle, int* fd) {
  *fd = -1;
  // A NUL byte is refused because c_str() would end there, and the name opened would be shorter
  // than the one checked.
  if (handle.empty() || handle.front() == '/' || handle.find('\0') != std::string::npos)
    return Refuse(SHARED_FILE_BAD_HANDLE, "refused handle", rootDirectory, handle, 0);
  FdHolder current(open(rootDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.Get() < 0)
    return Refuse(SHARED_FILE_ROOT_UNUSABLE, "cannot open the root of", rootDirectory, handle, errno);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = handle.find('/', start);
    const std::string part = handle.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Doubled and trailing slashes show up as empty parts: "a//b" and "a/" are both refused.
    if (part.empty() || part == "." || part == "..")
      return Refuse(SHARED_FILE_BAD_HANDLE, "refused handle", rootDirectory, handle, 0);
    if (slash == std::string::npos) {
      // O_NONBLOCK: a FIFO put in place of the file must not hold the request thread.
      FdHolder file(openat(current.Get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.Get() < 0)
        return Refuse(SHARED_FILE_LINK_OR_MISSING, "cannot open (missing or a link)", rootDirectory, handle, errno);
      struct stat info {};
      // Asks the open descriptor, not the name, so the check covers the very file that will be
      // read.
      if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Refuse(SHARED_FILE_NOT_REGULAR, "not a regular file", rootDirectory, handle, 0);
      // The flag was needed for the open alone; the caller gets a descriptor in ordinary blocking
      // mode.
      const int flags = fcntl(file.Get(), F_GETFL);
      if (flags >= 0) fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
      *fd = file.Release();
      return SHARED_FILE_OPENED;
    }
    const int next = openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return Refuse(SHARED_FILE_LINK_OR_MISSING, "cannot open a folder (missing or a link) of", rootDirectory,
                    handle, errno);
    // The parent may be closed only now, after its child was opened from it.
    current.Reset(next);
    start = slash + 1;
  }
}

// The path is good only while fd stays open.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
