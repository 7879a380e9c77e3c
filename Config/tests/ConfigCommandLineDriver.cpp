// Starts a configuration as the process does, with this program's own arguments: every
// file (store, log "<name>.log") lives in the folder of argv[0]. Exit status 0 when
// Initialize succeeds, 1 when it fails; the command line ends the process itself with 0
// or 255. Then, with LUMIVAST_DRIVER_PROBE set, it logs "driver probe <level>" once at
// each level; with LUMIVAST_DRIVER_LOG_BYTES set, at least that many bytes of information
// lines. With LUMIVAST_DRIVER_HOLD set it prints "initialized" and waits for a line on
// standard input before it exits, so that a test can look at the running process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"

int main(int argc, char** argv) {
  ConfigManager config;
  ThePeerConfig = &config;
  bool initialized = config.Initialize(argc, argv, true, nullptr, true);
  if (std::getenv("LUMIVAST_DRIVER_PROBE") != nullptr) {
    KIV_DEBUG("driver probe debug");
    KIV_INFO("driver probe info");
    KIV_WARNING("driver probe warning");
    KIV_ERROR("driver probe error");
  }
  if (const char* bytes = std::getenv("LUMIVAST_DRIVER_LOG_BYTES")) {
    const std::string filler(1000, 'x');
    for (long logged = 0, wanted = std::atol(bytes); logged < wanted; logged += 1000) {
      KIV_INFO("driver filler %s", filler.c_str());
    }
  }
  if (std::getenv("LUMIVAST_DRIVER_HOLD") != nullptr) {
    std::printf("initialized\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  }
  return initialized ? 0 : 1;
}
