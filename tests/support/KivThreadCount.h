// The threads this process has now, read from /proc: tests and benches use it to see that
// threads a server started are gone again.
#pragma once

#include <dirent.h>

namespace kivtest {

// -1 when /proc cannot be read.
inline int CountProcessThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace kivtest
