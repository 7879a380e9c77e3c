// Serves, until its standard input closes, on a chosen port (keepAlive and stayAlive on;
// prints the port first): the small file from memory at every path, and, when a large file
// is named, "/file/<any>" with the file reply and "/ring/<any>" through a 32 KiB ring
// filled by a producer thread, both with ranges. Driven by http_bench.sh.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpKit/KivHttpFileReply.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivRingBufferStream.h"
#include "HttpKit/PlatinumOutputStreamWrapper.h"

namespace {

// Answers each request with a copy of the body held in memory, so serving it reads no file.
class MemoryHandler : public KivHttpRequestHandler {
 public:
  explicit MemoryHandler(std::string body) : _body(std::move(body)) {}
  int SetupResponse(const KivHttpRequest&, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    response.GetEntity().SetContentType("application/octet-stream");
    response.GetEntity().SetBody(_body);
    return 0;
  }

 private:
  std::string _body;
};

// Leaves the whole reply, ranges included, to KivHttpFileReply; only the path is kept here, not an
// open file.
class FileHandler : public KivHttpRequestHandler {
 public:
  explicit FileHandler(std::string path) : _path(std::move(path)) {}
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    return KivHttpFileReply::SetupResponse(request, response, _path);
  }

 private:
  std::string _path;
};

// Like a media reply: the ring's read side is the body, a producer thread reads the file
// region in blocks and writes them through the content cache's sink.
class RingHandler : public KivHttpRequestHandler {
 public:
  static constexpr uint32_t kBlockSize = 32 * 1024;

  explicit RingHandler(std::string path) : _path(std::move(path)) {}
  ~RingHandler() override {
    // A std::thread destroyed while still joinable ends the process, so each producer is joined
    // before the vector goes.
    for (std::thread& thread : _producers) thread.join();
  }
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    const int fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Seeking to the end only measures the file; the offset left there does no harm, as the
    // producer reads with pread at its own positions.
    const off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (size < 0) {
      // The file may have opened and still refuse to seek, as a pipe does, so the descriptor is
      // closed before the 404.
      if (fd >= 0) close(fd);
      response.SetStatus(404, "File Not Found");
      return 0;
    }
    uint64_t first = 0, count = static_cast<uint64_t>(size);
    KivHttpByteRange range;
    const std::string* header = request.GetHeaders().Get("Range");
    if (header && KivHttpFileReply::ParseRange(*header, range) &&
        KivHttpFileReply::ResolveRange(range, count, first, count)) {
      response.SetStatus(206, "Partial Content");
      // The last position is inclusive, hence the -1: 100 bytes from 100 in a file of 1000 give
      // "bytes 100-199/1000".
      response.GetHeaders().Set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(first + count - 1) + "/" +
                                                     std::to_string(size));
    }
    std::shared_ptr<KivInputStream> in;
    std::shared_ptr<KivOutputStream> out;
    KivRingBufferStream::Create(in, out);
    response.GetEntity().SetContentType("application/octet-stream");
    response.GetEntity().SetInputStream(in);
    response.GetEntity().SetContentLength(static_cast<int64_t>(count));
    // No byte limit is needed, since the producer's loop stops at first + count by itself.
    auto sink = std::make_shared<PlatinumOutputStreamWrapper>(out, -1);
    KivMutexLock lock(_mutex);
    // The lambda copies all it needs and holds its own reference to the sink, so it can outlast
    // this call. From here the thread owns fd and closes it.
    _producers.emplace_back([sink, fd, first, count] {
      std::vector<uint8_t> block(kBlockSize);
      // A range of 70000 bytes goes out as blocks of 32768, 32768 and 4464 when each read is full.
      // The position moves by what pread returned, so a short read just makes a smaller block.
      for (uint64_t at = first; at < first + count;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, first + count - at));
        const ssize_t got = pread(fd, block.data(), want, static_cast<off_t>(at));
        // Stops at a read error, at a file that has become shorter, or when the sink refuses the
        // block because its reader left.
        if (got <= 0 || !sink->Write(block.data(), static_cast<uint32_t>(got))) break;
        at += static_cast<uint64_t>(got);
      }
      // Reached on each way out of the loop: ends the ring after good writes, aborts it after a
      // failed one.
      sink->Close();
      close(fd);
    });
    return 0;
  }

 private:
  std::string _path;
  KivMutex _mutex;
  std::vector<std::thread> _producers KIV_GUARDED_BY(_mutex);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s SMALL_FILE [LARGE_FILE]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  KivHttpServer server(KivHttpServerSettings{.keepAlive = true, .reuseAddress = true, .stayAlive = true});
  if (argc == 3) {
    server.AddRequestHandler(std::make_unique<FileHandler>(argv[2]), "/file/", true);
    server.AddRequestHandler(std::make_unique<RingHandler>(argv[2]), "/ring/", true);
  }
  server.AddRequestHandler(std::make_unique<MemoryHandler>(content.str()), "/", true);
  if (server.Start() != 0) return 1;
  std::printf("%d\n", server.GetPort());
  // Output to a pipe is held in a buffer, so without the flush a script waiting for the port would
  // not see it.
  std::fflush(stdout);
  char byte;
  // The bytes read are ignored; the loop blocks until standard input ends or fails, and the server
  // runs meanwhile.
  while (read(0, &byte, 1) > 0) {
  }
  server.Stop();
  return 0;
}
