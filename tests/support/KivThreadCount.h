// The threads this process has now, read from /proc: tests and benches use it to see that
// threads a server started are gone again.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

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

// The threads whose name (pthread_setname_np) begins with prefix; -1 when /proc cannot be read.
inline int CountProcessThreadsNamed(const std::string& prefix) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace kivtest
