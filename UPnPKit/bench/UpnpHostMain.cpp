// kiv-upnp-host: the device host with N dummy MediaServer devices, for the benchmark and for
// trying control points by hand. Prints "READY <ssdp port> <first http port>" and runs until
// its standard input ends.
//   kiv-upnp-host [--devices N] [--port P] [--interface NAME]... [--local-only]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "UPnPKit/KivUpnpMediaServerDevice.h"

int main(int argc, char** argv) {
  int devices = 30;
  bool localOnly = false;
  KivUpnpEngineSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--devices" && i + 1 < argc) {
      devices = std::atoi(argv[++i]);
    } else if (arg == "--port" && i + 1 < argc) {
      settings.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--interface" && i + 1 < argc) {
      settings.interfaces.push_back(argv[++i]);
    } else if (arg == "--local-only") {
      localOnly = true;
    } else {
      std::fprintf(stderr, "usage: %s [--devices N] [--port P] [--interface NAME]... [--local-only]\n",
                   argv[0]);
      return 2;
    }
  }
  KivUpnpEngine engine(settings);
  if (engine.Start() != 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  std::vector<std::shared_ptr<KivUpnpMediaServerDevice>> hosted;
  for (int i = 0; i < devices; ++i) {
    char udn[64];
    std::snprintf(udn, sizeof(udn), "6b697630-0000-4000-8000-%012d", i);
    auto device = std::make_shared<KivUpnpMediaServerDevice>(
        "Dummy " + std::to_string(i), udn, 0, localOnly);
    if (engine.AddDevice(device) != 0) {
      std::fprintf(stderr, "device %d did not start\n", i);
      return 1;
    }
    hosted.push_back(device);
  }
  std::printf("READY %u %d\n", engine.GetPort(), hosted.empty() ? 0 : hosted[0]->GetPort());
  std::fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
  engine.Stop();
  return 0;
}
