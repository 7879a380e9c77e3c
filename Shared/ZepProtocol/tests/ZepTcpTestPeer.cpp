/*
 * Joins two sockets for TCP tests, through a socat process or through two forwarding threads in
 * the test itself, and makes and hashes test bytes. The socat relay counts as started once the
 * kernel's socket table shows its first port, and side 0 has to connect before side 1. In the
 * in-process relay one mutex guards the pause and stop flags, which each thread checks before it
 * reads the next chunk.
 */
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Shared/KivOpt/SocketUtils.h"

namespace zeptest {

bool IsListening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is LISTEN; a connection already accepted on this port has another state and does not
    // count.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

bool TcpRelay::Start() {
  kivtest::Daemon::Options options;
  options.portTypes = {SOCK_STREAM, SOCK_STREAM};
  return _daemon.Start({"socat", "TCP-LISTEN:{port0},bind=127.0.0.1,reuseaddr",
                        "TCP-LISTEN:{port1},bind=127.0.0.1,reuseaddr"},
                       [](kivtest::Daemon& d) { return IsListening(d.Port(0)); }, options);
}

JoinedSockets::~JoinedSockets() {
  if (a >= 0) SocketUtilities::CloseSocket(a);
  if (b >= 0) SocketUtilities::CloseSocket(b);
  relay.Stop();
}

int TcpRelay::Connect(int side) {
  const int port = _daemon.Port(side);
  // Waits up to 250 * 20 ms = 5 s, then tries anyway: a port that never listens ends in -1 below.
  for (int i = 0; i < 250 && !IsListening(port); ++i) KivSleepMs(20);
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return -1;
  sockaddr_in address = SocketUtilities::MakeSockAddrHostOrder(INADDR_LOOPBACK, static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    SocketUtilities::CloseSocket(fd);
    return -1;
  }
  return fd;
}

PausableRelay::PausableRelay(int bufferBytes) {
  for (int side = 0; side < 2; ++side) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    for (int fd : pair) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    _ends[side] = pair[0];
    _relayEnds[side] = pair[1];
  }
  // Started only once both pairs exist, since each thread uses both relay ends.
  for (int side = 0; side < 2; ++side) _threads[side] = std::thread([this, side] { Forward(side); });
}

void PausableRelay::SetReading(int side, bool reading) {
  std::lock_guard<std::mutex> lock(_mutex);
  _reading[side] = reading;
  _changed.notify_all();
}

void PausableRelay::Forward(int side) {
  const int from = _relayEnds[side];
  const int to = _relayEnds[1 - side];
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [&] { return _reading[side] || _stopping; });
      if (_stopping) break;
    }
    const ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t sent = send(to, buffer.data() + done, got - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += sent;
    }
    _forwarded[side] += static_cast<uint64_t>(got);
  }
  // Passes the end of input on as a half-close; the opposite direction keeps running.
  shutdown(to, SHUT_WR);
}

void PausableRelay::Stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    _changed.notify_all();
  }
  for (int fd : _relayEnds) {
    // Wakes a thread blocked in recv or send, which the condition variable cannot reach.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : _threads) {
    if (thread.joinable()) thread.join();
  }
  // Closed only after the joins, so no thread can touch a reused descriptor number; -1 lets the
  // destructor call Stop again.
  for (int& fd : _relayEnds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::string Sha256(const uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::vector<uint8_t> PatternBytes(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // The + 1 starts seed 0 at x = 1, as xorshift never leaves 0; its first byte is then 0x21 (x =
  // 0x42021).
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace zeptest
