// The web application server for app_bench.sh: serves the route table with the given
// resource folder on a chosen port (printed first) until its standard input closes. No
// catalogue: /daapservers answers the empty list.
#include <unistd.h>

#include <cstdio>

#include "HttpServer/App/HttpAppServer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESOURCE_FOLDER\n", argv[0]);
    return 2;
  }
  HttpAppServer server(nullptr, 0, argv[1]);
  if (server.Start() != 0) return 1;
  std::printf("%d\n", server.GetPort());
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return server.Stop();
}
