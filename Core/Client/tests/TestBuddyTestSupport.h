// The demo buddy's tests: the 36 demo files (CTest fixture DemoFiles), the range server
// fixture (tests/support/range_server.py) run on a free port of 127.0.0.1 with its
// request log, and a sink that records what a player got.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace testbuddytest {

inline std::string DemoFileDir() {
  if (const char* dir = std::getenv("LUMIVAST_DEMO_FILES")) return dir;
  if (const char* build = std::getenv("LUMIVAST_BINARY_DIR")) return std::string(build) + "/demo-files";
  return "build/demo-files";
}
inline std::string DemoFile(const std::string& name) { return kivtest::ReadFile(DemoFileDir() + "/" + name); }

// One request as the server logged it.
struct LoggedRequest {
  std::string line;
  std::string range;  // "" without a Range header
};

class RangeServer {
 public:
  RangeServer() : _daemon("range-server") {}
  // Serves the demo files with the given switches.
  bool Start(const std::vector<std::string>& switches = {}) {
    std::vector<std::string> argv = {"python3",  kivtest::SourceDir() + "/tests/support/range_server.py",
                                     "--root",   DemoFileDir(),
                                     "--port",   "{port0}",
                                     "--log",    "{dir}/requests.jsonl"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return _daemon.Start(argv, kivtest::Daemon::OutputContains("READY"));
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_daemon.Port()) + "/demo/"; }
  std::vector<LoggedRequest> Requests() const {
    std::vector<LoggedRequest> requests;
    std::istringstream lines(kivtest::ReadFile(_daemon.Dir() + "/requests.jsonl"));
    static const std::regex entry("\\{\"line\": \"([^\"]*)\", \"range\": (null|\"([^\"]*)\")\\}");
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (std::regex_match(line, match, entry)) requests.push_back({match[1], match[3]});
    }
    return requests;
  }
  void Stop() { _daemon.Stop(); }

 private:
  kivtest::Daemon _daemon;
};

}  // namespace testbuddytest
