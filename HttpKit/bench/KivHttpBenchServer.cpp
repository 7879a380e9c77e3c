// Serves one file at every path on a chosen port (keepAlive and stayAlive on) until its
// standard input closes; prints the port first. Driven by http_bench.sh.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "HttpKit/KivHttpServer.h"

namespace {

class FileHandler : public KivHttpRequestHandler {
 public:
  explicit FileHandler(std::string body) : _body(std::move(body)) {}
  int SetupResponse(const KivHttpRequest&, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    response.GetEntity().SetContentType("application/octet-stream");
    response.GetEntity().SetBody(_body);
    return 0;
  }

 private:
  std::string _body;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  KivHttpServer server(0, false, true, false, 0, true, true);
  server.AddRequestHandler(new FileHandler(content.str()), "/", true);
  if (server.Start() != 0) return 1;
  std::printf("%d\n", server.GetPort());
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  server.Stop();
  return 0;
}
