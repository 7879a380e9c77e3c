// Opens a served file for reading without trusting the path the scan recorded: a file
// replaced by a symbolic link after the scan, or a folder on the way replaced by one, must
// not let a writer of a shared folder make the server send any file it can read.
#pragma once

#include <string>

enum SharedFileOpenResult : int {
  SHARED_FILE_OPENED = 0,
  SHARED_FILE_ROOT_UNUSABLE = 1,  // the root directory cannot be opened
  SHARED_FILE_BAD_HANDLE = 2,     // empty, absolute, or with "." / ".." / empty parts
  SHARED_FILE_LINK_OR_MISSING = 3,  // a part is missing, a symbolic link, or unreadable
  SHARED_FILE_NOT_REGULAR = 4,    // the last part is not a regular file
};

// The root directory is opened as configured (it may itself be a link the user chose);
// every part of handle below it is opened with O_NOFOLLOW from its parent's descriptor,
// and the file must be regular. On success *fd is a read-only descriptor (close-on-exec),
// else -1. Each refusal is logged with the escaped path.
SharedFileOpenResult OpenSharedFile(const std::string& rootDirectory, const std::string& handle, int* fd);

// "/proc/self/fd/<fd>": the opened file for libraries that take a path.
std::string DescriptorPath(int fd);
