// Helpers shared by the tests: temporary folders and a log captured in a file.
#pragma once

#include <string>
#include <vector>

namespace kivtest {

// A fresh folder under $TMPDIR, removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return _path; }
  std::string File(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// Sends the root logger to a temporary file with the system's layout at the given level
// for the capture's lifetime, so a test can assert what was logged.
class LogCapture {
 public:
  explicit LogCapture(int traceLevel = 0);
  ~LogCapture();
  std::string Text() const;
  std::vector<std::string> Lines() const;
  // Number of logged lines containing the text.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear();

 private:
  TempDir _dir;
  std::string _file;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
// Runs a shell command; returns its exit status and fills output (stdout) when given.
int RunCommand(const std::string& command, std::string* output = nullptr);
// The project root (tests run there; LUMIVAST_SOURCE_DIR when set).
std::string SourceDir();

}  // namespace kivtest
