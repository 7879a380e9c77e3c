// Starts a configuration as the process does, with this program's own arguments: every
// file (store, log "driver.log") lives in the folder of argv[0]. Exit status 0 when
// Initialize succeeds, 1 when it fails; the command line ends the process itself with 0
// or 255. With LUMIVAST_DRIVER_HOLD set it prints "initialized" and waits for a line on
// standard input before it exits, so that a test can look at the running process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivLog.h"

int main(int argc, char** argv) {
  std::string folder = argc > 0 ? argv[0] : "";
  size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : folder.substr(0, slash);
  KivLogToFile(folder + "/driver.log", 0);

  ConfigManager config;
  ThePeerConfig = &config;
  bool initialized = config.Initialize(argc, argv, true, nullptr, true);
  if (std::getenv("LUMIVAST_DRIVER_HOLD") != nullptr) {
    std::printf("initialized\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  }
  return initialized ? 0 : 1;
}
