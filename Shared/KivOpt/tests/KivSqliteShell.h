// The sqlite3 shell as a second process: runs SQL on a file, and holds an exclusive lock
// on it while a test's own code runs. The shell loads the build's module with the
// collation LUMIVAST and CANONIZE, which writing an indexed catalogue table needs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/KivTestSupport.h"

namespace kivtest {

// The build's module: below the build folder CTest names, or beside a folder above the
// test program when it runs by itself.
inline std::string SqliteShellModule() {
  if (const char* build = std::getenv("LUMIVAST_BINARY_DIR")) return std::string(build) + "/lib/kivsqlite.so";
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  for (int up = 0; up < 4 && folder.rfind('/') != std::string::npos; ++up) {
    folder.erase(folder.rfind('/'));
    if (access((folder + "/lib/kivsqlite.so").c_str(), R_OK) == 0) return folder + "/lib/kivsqlite.so";
  }
  return "";
}

// The command that starts the shell on the file, with options such as "-csv".
inline std::string SqliteShellCommand(const std::string& file, const std::string& options = "") {
  std::string command = "sqlite3 " + options + " ";
  const std::string module = SqliteShellModule();
  if (!module.empty() && access(module.c_str(), R_OK) == 0) command += "-cmd '.load " + module + "' ";
  return command + file;
}

// Output of the sqlite3 shell for one SQL text on the file (paths come from a TempDir).
inline std::string Sqlite3(const std::string& file, const std::string& sql) {
  std::string output;
  WriteFile(file + ".sql", sql + "\n");
  RunCommand(SqliteShellCommand(file) + " < " + file + ".sql 2>&1", &output);
  return output;
}

// A transaction in a running shell fed through a pipe, committed at Release or scope end:
// BEGIN EXCLUSIVE by default, or for example a read ("BEGIN; select ...;") that holds a
// shared lock, which lets others read and write but not commit.
class SqliteLockHolder {
 public:
  explicit SqliteLockHolder(const std::string& file, const std::string& begin = "BEGIN EXCLUSIVE;")
      : _marker(file + ".locked") {
    unlink(_marker.c_str());  // a marker left by an earlier holder would pass for ours
    _shell = popen((SqliteShellCommand(file) + " > " + _marker).c_str(), "w");
    if (!_shell) return;
    fputs((begin + "\nselect 'lock' || 'ed';\n").c_str(), _shell);
    fflush(_shell);
    for (int i = 0; i < 5000 && ReadFile(_marker).find("locked") == std::string::npos; ++i)
      usleep(1000);
    _held = ReadFile(_marker).find("locked") != std::string::npos;
  }
  ~SqliteLockHolder() { Release(); }
  bool Held() const { return _held; }
  void Release() {
    if (!_shell) return;
    fputs("COMMIT;\n.quit\n", _shell);
    pclose(_shell);
    _shell = nullptr;
    _held = false;
  }

 private:
  std::string _marker;
  FILE* _shell = nullptr;
  bool _held = false;
};

}  // namespace kivtest
