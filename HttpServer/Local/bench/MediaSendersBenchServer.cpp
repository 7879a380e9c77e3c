// The server of HttpServer/Local/bench/media_bench.sh: a content cache holding one 100 MB song
// (id 1) and 32 songs of 60 s at 320 kbit/s (ids 2-33) as 128 KiB segments, served by an
// HttpServerBase whose "/Play/<id>" does what the play handler does (ring, sender, body).
// Writes the 100 MB song's bytes to the file named by its argument (for nginx), prints its
// port, and serves until its standard input closes. A second argument caps each accepted
// socket's send buffer (bytes): loopback's own grows to 4 MB and takes a whole 2.4 MB song
// at once, so a paced player would never make the ring and the cache wait.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/bench/ContentCacheBenchSupport.h"
#include "HttpServer/HttpServerBase.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/Peer.h"
#include "Xml/PeerWithState.h"
#include "Xml/XFile.h"

namespace {

constexpr uint32_t kBigBytes = 100000000;
constexpr uint32_t kPlayerSongBytes = 320 * 1000 / 8 * 60;  // 60 s at 320 kbit/s
constexpr uint32_t kPlayerSongs = 32;

XFile BenchSong(uint32_t id) {
  XFile file = contentbench::Song(id, id == 1 ? kBigBytes : kPlayerSongBytes);
  file.fileType = FILETYPE_MP3;
  file.GetMusic()->bitrate = 128;  // raw for the default player profile
  file.GetMusic()->stoptime = id == 1 ? 6250000 : 60000;
  return file;
}

class PlayRoute : public KivHttpRequestHandler {
 public:
  PlayRoute(HttpServerBase*& server, int32_t peerId, Peer peer) : _server(server), _peerId(peerId), _peer(peer) {}
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override {
    const std::string& path = request.GetUrl().GetPath();
    const uint32_t id = static_cast<uint32_t>(strtoul(path.c_str() + path.rfind('/') + 1, nullptr, 10));
    if (id < 1 || id > kPlayerSongs + 1) {
      response.SetStatus(404, "File Not Found");
      return 0;
    }
    std::shared_ptr<KivInputStream> readSide;
    std::shared_ptr<KivOutputStream> writeSide;
    HttpServerBase::CreateMediaRing(readSide, writeSide);
    if (_server->SendRemoteMedia(request, response, context, writeSide, _peerId, _peer, BenchSong(id)) != 0) {
      response.SetStatus(404, "File Not Found");
      return 0;
    }
    HttpServerBase::AttachReplyBody(response, readSide);
    return 0;
  }

 private:
  HttpServerBase*& _server;
  const int32_t _peerId;
  const Peer _peer;
};

// Accepted sockets get a fixed send buffer (which also ends the kernel's growing of it).
class CappedSendBuffers : public KivSocketSystemImpl {
 public:
  explicit CappedSendBuffers(int bytes) : _bytes(bytes) {}
  int Accept(int fd, sockaddr* address, socklen_t* length) override {
    const int accepted = KivSocketSystemImpl::Accept(fd, address, length);
    if (accepted >= 0 && SetSockOpt(accepted, SOL_SOCKET, SO_SNDBUF, &_bytes, sizeof _bytes) != 0) {
      perror("SO_SNDBUF");
    }
    return accepted;
  }

 private:
  const int _bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s BIG_FILE_COPY [SEND_BUFFER_BYTES]\n", argv[0]);
    return 2;
  }
  CappedSendBuffers capped(argc == 3 ? atoi(argv[2]) : 0);
  std::unique_ptr<KivScopedSeam<KivSocketSystem>> sockets;
  if (argc == 3) sockets = std::make_unique<KivScopedSeam<KivSocketSystem>>(&capped);
  KivSetTraceLevel(KIV_TRACE_ERROR);
  contentbench::TempStore temp("mediabench");
  if (!temp.Open()) return 1;
  ClientCache& store = temp.Store();
  int result = 0;
  {
    // The buddy has a row, as a listed buddy does.
    std::vector<PeerWithState> list{PeerWithState("bench", "home", PeerState())};
    store.ReceivePeerServersWithState(list);
    const Peer peer("bench", "home");
    const int32_t peerId = ClientCache::makePeerId(peer);
    const std::string database = temp.ContentDatabase();
    bool seeded = contentbench::Seed(database, 1, kBigBytes, peerId);
    for (uint32_t id = 2; seeded && id <= kPlayerSongs + 1; ++id) {
      seeded = contentbench::Seed(database, id, kPlayerSongBytes, peerId);
    }
    // nginx serves the same bytes.
    FILE* copy = fopen(argv[1], "wb");
    std::vector<uint8_t> data(contentbench::kSegment);
    for (uint32_t offset = 0; copy && offset < kBigBytes; offset += contentbench::kSegment) {
      const uint32_t length = std::min(contentbench::kSegment, kBigBytes - offset);
      for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((offset + i) * 7);
      fwrite(data.data(), 1, length, copy);
    }
    if (!seeded || copy == nullptr || fclose(copy) != 0) {
      fprintf(stderr, "seeding failed\n");
      return 1;
    }
    ClientContentCache* cache = temp.Cache();
    if (!cache->Start()) return 1;
    HttpServerBaseSettings settings;
    settings.clientCache = &store;
    settings.reuseAddress = true;
    HttpServerBase* pointer = nullptr;
    auto server = std::make_unique<HttpServerBase>(settings);
    pointer = server.get();
    server->AddRequestHandler(std::make_unique<PlayRoute>(pointer, peerId, peer), "/Play", true);
    if (!server->Initialize()) {
      result = 1;
    } else {
      printf("%d\n", server->GetPort());
      fflush(stdout);
      char buffer[256];
      while (read(0, buffer, sizeof buffer) > 0) {
      }
    }
    server.reset();
    cache->Shutdown();
    cache->WaitShutdownCompletion();
  }
  return result;
}
