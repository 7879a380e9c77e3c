// Real UDP connections on loopback for the tests: bound sockets, a pair of connections that
// meet at once, a hand-driven raw peer, an in-process relay that drops chosen datagrams,
// and the data runs whose bytes are compared by SHA-256.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepUdpConnection.h"

namespace zeptest {

constexpr const char* kLocation = "home";
constexpr const char* kName = "alice";

// A loopback address (host order) no other pair of this or another test process uses.
uint32_t PrivateLoopbackAddress();
// A UDP socket bound to host:0 (host in host order), or -1.
int BoundUdpSocket(uint32_t host = INADDR_LOOPBACK);
sockaddr_in SocketAddress(int socket);
bool IsOpenDescriptor(int fd);

// A peer driven by hand: sends crafted RDV packets and reads what arrives.
class UdpRawPeer {
 public:
  explicit UdpRawPeer(uint32_t host = INADDR_LOOPBACK) : _socket(BoundUdpSocket(host)) {}
  ~UdpRawPeer() { SocketUtilities::CloseSocket(_socket); }
  sockaddr_in Address() const { return SocketAddress(_socket); }
  void SendRdv(const sockaddr_in& to, int type, const std::string& location = kLocation,
               const std::string& name = kName, uint32_t connectionId = 7, int version = 2);
  void Send(const sockaddr_in& to, const std::vector<uint8_t>& datagram);
  // The types of the datagrams that arrive within waitMs (until none for waitMs).
  std::vector<int> ReadTypes(int waitMs);

 private:
  int _socket;
};

// Two sockets joined through the relay's own two sockets; drop(fromA, datagram) decides,
// hold(fromA, datagram) may keep one back for some ms (so that later ones overtake it), and
// with capture every datagram passed on is kept.
class UdpRelay {
 public:
  using DropRule = std::function<bool(bool fromA, const uint8_t* data, std::size_t size)>;
  using HoldRule = std::function<uint32_t(bool fromA, const uint8_t* data, std::size_t size)>;
  // The relay's sockets are bound to host (host order).
  UdpRelay(const sockaddr_in& a, const sockaddr_in& b, DropRule drop, uint32_t host = INADDR_LOOPBACK,
           HoldRule hold = nullptr, bool capture = false);
  ~UdpRelay();
  // Where A must send to reach B, and B to reach A.
  sockaddr_in ForA() const { return SocketAddress(_sideA); }
  sockaddr_in ForB() const { return SocketAddress(_sideB); }
  int Dropped() const { return _dropped.load(); }
  int Held() const { return _held.load(); }
  // What was passed on, in order (with capture).
  std::vector<std::vector<uint8_t>> TakeCapture();

 private:
  struct HeldDatagram {
    uint32_t dueMs;
    bool fromA;
    std::vector<uint8_t> bytes;
  };
  void Run();
  void Forward(bool fromA, const uint8_t* data, std::size_t size);

  sockaddr_in _a, _b;
  DropRule _drop;
  HoldRule _hold;
  const bool _capture;
  int _sideA, _sideB;
  std::atomic<int> _held{0};
  std::vector<HeldDatagram> _holding;  // the relay thread's
  KivMutex _captureMutex;
  std::vector<std::vector<uint8_t>> _captured KIV_GUARDED_BY(_captureMutex);
  std::atomic<bool> _stop{false};
  std::atomic<int> _dropped{0};
  std::thread _thread;
};

// Two connections, each on its own loopback socket (optionally through a relay).
class ConnectedPair {
 public:
  explicit ConnectedPair(const ZepConfig* config = nullptr);
  ~ConnectedPair();
  // Both rendezvous at once; true when both answer 0.
  bool Meet(int behaviour = ZepUdpConnection::CONNECT_DIRECT, UdpRelay::DropRule drop = nullptr,
            int32_t timeoutMs = 5000);

  std::unique_ptr<ZepUdpConnection> a, b;
  // A loopback address of this pair alone: rendezvous packets are told apart by the peer's
  // address, so tests running side by side on 127.0.0.1 would answer each other's.
  uint32_t host;
  int socketA = -1, socketB = -1;
  int32_t resultA = -1, resultB = -1;
  std::unique_ptr<UdpRelay> relay;
};

// Sends size bytes of a pattern (seeded by stream index) on each of streams new streams of
// from; to reads them; true when every stream's SHA-256 matches.
bool MoveData(ZepUdpConnection& from, ZepUdpConnection& to, int streams, std::size_t size);

}  // namespace zeptest
