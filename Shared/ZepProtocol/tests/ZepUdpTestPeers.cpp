/*
 * Gives tests real UDP endpoints on loopback, a way to bring two connections together, and a
 * checked bulk transfer between them. ConnectedPair binds two sockets on one address, and Meet
 * runs both rendezvous at the same time, through a UdpRelay when a drop rule is given. The relay's
 * own thread receives on two sockets and drops, holds or forwards what arrives; other threads see
 * its work through atomic counters and a capture list behind a mutex. MoveData is the step after a
 * successful Meet and compares digests per stream.
 */
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>

#include "Shared/KivBase/KivPort.h"

namespace zeptest {

uint32_t PrivateLoopbackAddress() {
  static std::atomic<uint32_t> next{0};
  const uint32_t n = next.fetch_add(1);
  // 127.P.N.M: P from the process id, N.M from a counter (never 0 or 255 in the last byte).
  const uint32_t process = 64 + static_cast<uint32_t>(getpid()) % 128;
  // The first call (n = 0) gives 127.P.0.1, n = 249 gives 127.P.0.250 and n = 250 moves on to
  // 127.P.1.1.
  return (127u << 24) | (process << 16) | (((n / 250) % 256) << 8) | (1 + n % 250);
}

// The port stays 0, so the kernel picks a free one and SocketAddress has to be asked for it. The
// caller owns the returned descriptor.
int BoundUdpSocket(uint32_t host) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    SocketUtilities::CloseSocket(fd);
    return -1;
  }
  return fd;
}

sockaddr_in SocketAddress(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. A number that has been
// reused for another file also counts as open.
bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

void UdpRawPeer::SendRdv(const sockaddr_in& to, int type, const std::string& location, const std::string& name,
                      uint32_t connectionId, int version) {
  ZepRdvPayload payload;
  payload.Build(connectionId, location, name);
  ZepUdpPacket packet(version, type, payload.GetBuffer(), payload.GetSize());
  packet.SetChecksum();
  sendto(_socket, packet.GetBuffer(), static_cast<size_t>(packet.GetDatagramSize()), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends the bytes exactly as given, with no checksum filled in, so a test can send malformed
// datagrams.
void UdpRawPeer::Send(const sockaddr_in& to, const std::vector<uint8_t>& datagram) {
  sendto(_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The wait starts afresh after each datagram, so steady traffic keeps this going beyond waitMs.
// Datagrams shorter than a header are read and left out.
std::vector<int> UdpRawPeer::ReadTypes(int waitMs) {
  std::vector<int> types;
  for (;;) {
    pollfd fd{_socket, POLLIN, 0};
    if (poll(&fd, 1, waitMs) != 1) return types;
    uint8_t buffer[ZEP_MAX_DATAGRAM_SIZE];
    const ssize_t size = recv(_socket, buffer, sizeof buffer, 0);
    if (size >= ZEP_HEADER_SIZE) types.push_back(buffer[2]);
  }
}

UdpRelay::UdpRelay(const sockaddr_in& a, const sockaddr_in& b, DropRule drop, uint32_t host, HoldRule hold,
                   bool capture)
    : _a(a),
      _b(b),
      _drop(std::move(drop)),
      _hold(std::move(hold)),
      _capture(capture),
      _sideA(BoundUdpSocket(host)),
      _sideB(BoundUdpSocket(host)) {
  // Started in the body, when both sockets and all other members are ready for Run to use.
  _thread = std::thread([this] { Run(); });
}

// The thread must be joined before the sockets close, because it polls them. It notices _stop
// within about 20 ms, the longest poll; datagrams still held are discarded.
UdpRelay::~UdpRelay() {
  _stop = true;
  _thread.join();
  SocketUtilities::CloseSocket(_sideA);
  SocketUtilities::CloseSocket(_sideB);
}

std::vector<std::vector<uint8_t>> UdpRelay::TakeCapture() {
  KivMutexLock lock(_captureMutex);
  return std::move(_captured);
}

// Records before sending, so a datagram that has reached its receiver is already in the capture.
// It leaves from the socket the receiver itself sends to, so each end sees a single peer address.
void UdpRelay::Forward(bool fromA, const uint8_t* data, std::size_t size) {
  if (_capture) {
    KivMutexLock lock(_captureMutex);
    _captured.emplace_back(data, data + size);
  }
  const sockaddr_in& to = fromA ? _b : _a;
  sendto(fromA ? _sideB : _sideA, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void UdpRelay::Run() {
  uint8_t buffer[2048];
  while (!_stop.load()) {
    const uint32_t now = kiv_get_time_ms();
    std::size_t kept = 0;
    int waitMs = 20;
    for (std::size_t i = 0; i < _holding.size(); ++i) {
      HeldDatagram& held = _holding[i];
      // The signed difference survives the wrap of the 32-bit clock: due at 5 with now at
      // 0xFFFFFFFB leaves 10 ms.
      const int32_t left = static_cast<int32_t>(held.dueMs - now);
      if (left <= 0) {
        Forward(held.fromA, held.bytes.data(), held.bytes.size());
        continue;
      }
      waitMs = std::min<int>(waitMs, left);
      // Closes the gaps left by forwarded entries while keeping arrival order: if the first of
      // three is due, the other two move to slots 0 and 1. The test avoids moving an entry onto
      // itself.
      if (kept != i) _holding[kept] = std::move(held);
      ++kept;
    }
    _holding.resize(kept);
    pollfd fds[2] = {{_sideA, POLLIN, 0}, {_sideB, POLLIN, 0}};
    if (poll(fds, 2, waitMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t size = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (size < 0) continue;
      // What arrives on the side A talks to came from A and goes out of B's side to B.
      const bool fromA = i == 0;
      // Both rules run on the relay thread, so state they share with a test needs its own
      // synchronisation. A dropped datagram never reaches the hold rule or the capture.
      if (_drop && _drop(fromA, buffer, static_cast<std::size_t>(size))) {
        ++_dropped;
        continue;
      }
      const uint32_t holdMs = _hold ? _hold(fromA, buffer, static_cast<std::size_t>(size)) : 0;
      if (holdMs > 0) {
        ++_held;
        // Captured only when it is finally forwarded, so the capture shows the order of sending,
        // not of arrival.
        _holding.push_back({kiv_get_time_ms() + holdMs, fromA, std::vector<uint8_t>(buffer, buffer + size)});
        continue;
      }
      Forward(fromA, buffer, static_cast<std::size_t>(size));
    }
  }
}

ConnectedPair::ConnectedPair(const ZepConfig* config) {
  const int version = ZepManager::GetZepUdpVersion();
  a = config ? std::make_unique<ZepUdpConnection>(version, *config) : std::make_unique<ZepUdpConnection>(version);
  b = config ? std::make_unique<ZepUdpConnection>(version, *config) : std::make_unique<ZepUdpConnection>(version);
  host = PrivateLoopbackAddress();
  socketA = BoundUdpSocket(host);
  socketB = BoundUdpSocket(host);
}

// Resetting the relay joins its thread, so no drop rule can still be running when the connections
// go.
ConnectedPair::~ConnectedPair() {
  relay.reset();  // its drop rules may look at the connections
  a.reset();
  b.reset();
  // Closed by their connections after a rendezvous, else still ours.
  if (resultA != Zep::E_OK) SocketUtilities::CloseSocket(socketA);
  if (resultB != Zep::E_OK) SocketUtilities::CloseSocket(socketB);
}

bool ConnectedPair::Meet(int behaviour, UdpRelay::DropRule drop, int32_t timeoutMs) {
  sockaddr_in toB = SocketAddress(socketB);
  sockaddr_in toA = SocketAddress(socketA);
  // The relay needs the real addresses, so it is built before they are replaced by its own. For a
  // relay that loses nothing, pass a rule that returns false.
  if (drop) {
    relay = std::make_unique<UdpRelay>(toA, toB, std::move(drop), host);
    toB = relay->ForA();
    toA = relay->ForB();
  }
  // Each side waits for the other, so one runs on a helper thread. resultA may be read only after
  // the join.
  std::thread sideA([&] { resultA = a->RdVWithPeer(socketA, &toB, behaviour, kLocation, kName, 7, timeoutMs); });
  resultB = b->RdVWithPeer(socketB, &toA, behaviour, kLocation, kName, 7, timeoutMs);
  sideA.join();
  return resultA == Zep::E_OK && resultB == Zep::E_OK;
}

namespace {

// The same seed gives the same bytes on any machine, since shifts fix the byte order. With size 6,
// the second random value supplies only its two low bytes.
std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < size; i += 4) {
    const uint32_t value = random();
    for (std::size_t j = 0; j < 4 && i + j < size; ++j) data[i + j] = static_cast<uint8_t>(value >> (8 * j));
  }
  return data;
}

std::string Sha256(const uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

// Senders and receivers run at the same time, one thread per stream and side. Digests are matched
// by stream id, so both ends must know a stream by the same id.
bool MoveData(ZepUdpConnection& from, ZepUdpConnection& to, int streams, std::size_t size) {
  std::vector<std::thread> threads;
  KivMutex mutex;
  std::map<int, std::string> sent, received;
  std::atomic<bool> failed{false};
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      int id = -1;
      if (from.OpenStream(&id) != Zep::E_OK) {
        failed = true;
        return;
      }
      const std::vector<uint8_t> data = Pattern(size, static_cast<uint32_t>(i + 1));
      {
        KivMutexLock lock(mutex);
        sent[id] = Sha256(data.data(), data.size());
      }
      // A size of 100000 goes out as 65536 and then 34464 bytes; size 0 sends nothing and just
      // closes the stream.
      for (std::size_t offset = 0; offset < size; offset += 64 * 1024) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<std::size_t>(64 * 1024, size - offset));
        if (from.Send(id, data.data() + offset, chunk) != Zep::E_OK) {
          failed = true;
          return;
        }
      }
      if (from.CloseStream(id, false) != Zep::E_OK) failed = true;
    });
  }
  for (int i = 0; i < streams; ++i) {
    int id = -1;
    if (to.WaitForNewStream(&id, 10000) != Zep::E_OK) {
      failed = true;
      // Leaves only the loop: the threads already started use these locals by reference and must
      // still be joined below.
      break;
    }
    threads.emplace_back([&, id] {
      std::vector<uint8_t> data;
      std::vector<uint8_t> buffer(64 * 1024);
      for (;;) {
        int32_t got = 0;
        const int32_t result = to.Recv(id, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, 30000);
        // Appended before the result is checked, so bytes that arrive together with an end code
        // are counted.
        data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        if (result == Zep::E_END_OF_STREAM) break;
        if (result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) {
          failed = true;
          return;
        }
      }
      KivMutexLock lock(mutex);
      received[id] = Sha256(data.data(), data.size());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The size check also catches two streams given the same id, where one digest would overwrite
  // the other.
  return !failed.load() && sent.size() == static_cast<std::size_t>(streams) && sent == received;
}

}  // namespace zeptest
