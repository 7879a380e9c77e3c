// The sqlite3 shell as a second process: runs SQL on a file, and holds an exclusive lock
// on it while a test's own code runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/KivTestSupport.h"

namespace kivtest {

// Output of the sqlite3 shell for one SQL text on the file (paths come from a TempDir).
inline std::string Sqlite3(const std::string& file, const std::string& sql) {
  std::string output;
  WriteFile(file + ".sql", sql + "\n");
  RunCommand("sqlite3 " + file + " < " + file + ".sql 2>&1", &output);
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
    _shell = popen(("sqlite3 " + file + " > " + _marker).c_str(), "w");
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
