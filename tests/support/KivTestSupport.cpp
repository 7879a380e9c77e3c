/*
 * Gives tests a temporary folder, a log captured in a file, and helpers for files, shell commands
 * and the source root. LogCapture keeps its log in a TempDir of its own and reads the file afresh
 * for each query.
 */
#include "tests/support/KivTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivLogLimiter.h"

namespace kivtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lumivast-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  _path = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there and does not throw out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(_path, ec);
}

LogCapture::LogCapture(int traceLevel) : _file(_dir.File("test.log")) {
  KivLogToFile(_file, traceLevel);
  // Each test starts with every limited line's allowance.
  KivTraceLimiter().Reset();
}

// The body runs before _dir is destroyed, so the log is reset while its folder still exists.
LogCapture::~LogCapture() { KivLogReset(); }

std::string LogCapture::Text() const { return ReadFile(_file); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int LogCapture::Count(const std::string& text) const {
  // A log of many MiB is searched whole, not first cut into a string per line. Each line
  // with the text counts once; text with a line break is in no line.
  if (text.find('\n') != std::string::npos) return 0;
  const std::string all = Text();
  const std::string_view view(all);
  int n = 0;
  for (std::size_t start = 0; start < view.size();) {
    const std::size_t at = view.find(text, start);
    if (at == std::string_view::npos) break;
    ++n;
    // Going on after the line's end keeps a second match in it from counting: "ab ab\nab" gives 2
    // for "ab".
    const std::size_t end = view.find('\n', at);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return n;
}

void LogCapture::Clear() { std::ofstream(_file, std::ios::trunc); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    // Reads to the end even when nobody wants the output, so the command cannot block on a full
    // pipe.
    if (output) output->append(buf, n);
  }
  int status = pclose(pipe);
  // A shell that did not exit normally gives -1, like a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SourceDir() {
  const char* dir = std::getenv("LUMIVAST_SOURCE_DIR");
  return dir && *dir ? dir : std::filesystem::current_path().string();
}

}  // namespace kivtest
