// Shared pieces of the STUN tests: a real stund (on loopback or in a namespace), a raw
// probe that tells when it answers, and a scripted STUN peer on 127.0.0.1 that records
// every datagram it gets and answers as a test tells it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/NetworkProxy/StunMessage.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivNetns.h"

namespace stuntest {

constexpr uint32_t kLoopback2 = 0x7F000002;  // stund's second address on loopback
// The public side of tools/netns-nat.sh.
constexpr uint32_t kPublic1 = 0xCB00710A;  // 203.0.113.10
constexpr uint32_t kPublic2 = 0xCB00710B;  // 203.0.113.11
constexpr uint32_t kRouterPublic = 0xCB007101;  // 203.0.113.1
constexpr uint32_t kPrivateHost = 0x0A000002;  // 10.0.0.2
constexpr uint16_t kStunPort1 = 3478;
constexpr uint16_t kStunPort2 = 3479;

// A binding request from the socket: true when a well-formed answer came within waitMs.
inline bool Probe(int fd, uint32_t address, int port, int waitMs) {
  StunMessage request;
  request._msgHdr._msgType = STUN_BINDING_REQUEST;
  request._msgHdr._id[0] = 0x77;
  char bytes[STUN_MAX_MESSAGE_SIZE];
  const size_t length = stunEncodeMessage(request, bytes, sizeof bytes);
  const sockaddr_in to = proxytest::Address(address, port);
  if (sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return false;
  }
  pollfd entry = {fd, POLLIN, 0};
  if (poll(&entry, 1, waitMs) != 1) return false;
  const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
  StunMessage answer;
  return n > 0 && stunParseMessage(bytes, static_cast<size_t>(n), answer);
}

inline bool ProbeFromNewSocket(uint32_t address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const bool answered = fd >= 0 && Probe(fd, address, port, 100);
  if (fd >= 0) close(fd);
  return answered;
}

// stund on 127.0.0.1 and 127.0.0.2, on the UDP ports Port(0) and Port(1).
inline std::unique_ptr<kivtest::Daemon> StartLoopbackStund() {
  auto stund = std::make_unique<kivtest::Daemon>("stund");
  kivtest::Daemon::Options options;
  options.portTypes = {SOCK_DGRAM, SOCK_DGRAM};
  const bool started = stund->Start(
      {"stund", "-v", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "{port0}", "-o", "{port1}"},
      [](kivtest::Daemon& d) {
        return ProbeFromNewSocket(INADDR_LOOPBACK, d.Port(0)) &&
               ProbeFromNewSocket(kLoopback2, d.Port(1));
      },
      options);
  if (!started) {
    ADD_FAILURE() << stund->Output();
    return nullptr;
  }
  return stund;
}

// stund in the namespace on 203.0.113.10 and 203.0.113.11, ports 3478 and 3479.
inline std::unique_ptr<kivtest::Daemon> StartStundIn(const std::string& ns) {
  auto stund = std::make_unique<kivtest::Daemon>("stund in " + ns);
  kivtest::Daemon::Options options;
  options.portTypes = {};
  const bool started = stund->Start(
      {"ip", "netns", "exec", ns, "stund", "-v", "-h", "203.0.113.10", "-a", "203.0.113.11",
       "-p", "3478", "-o", "3479"},
      [ns](kivtest::Daemon&) {
        return kivtest::InNetns(ns, [] { return ProbeFromNewSocket(kPublic1, kStunPort1); });
      },
      options);
  if (!started) {
    ADD_FAILURE() << stund->Output();
    return nullptr;
  }
  return stund;
}

// An answer to the request: its transaction id (the first byte replaced when testNumber is
// not negative) and a MAPPED-ADDRESS.
inline std::string Answer(const std::string& request, uint32_t mappedAddress, uint16_t mappedPort,
                          int testNumber = -1) {
  StunMessage answer;
  answer._msgHdr._msgType = STUN_BINDING_RESPONSE;
  if (request.size() >= STUN_HEADER_SIZE) {
    std::memcpy(answer._msgHdr._id, request.data() + 4, STUN_TRANSACTION_ID_SIZE);
  }
  if (testNumber >= 0) answer._msgHdr._id[0] = static_cast<uint8_t>(testNumber);
  answer._hasMappedAddress = true;
  answer._mappedAddress._family = 1;
  answer._mappedAddress._addr = mappedAddress;
  answer._mappedAddress._port = mappedPort;
  char bytes[STUN_MAX_MESSAGE_SIZE];
  return std::string(bytes, stunEncodeMessage(answer, bytes, sizeof bytes));
}

// A STUN peer on 127.0.0.1 run by a script: for each datagram (and its index from 0) the
// script lists the replies, each sent back to the datagram's source after its delay.
class ScriptedPeer {
 public:
  struct Reply {
    std::string _bytes;
    int _delayMs = 0;
  };
  using Script = std::function<std::vector<Reply>(const std::string& datagram, int index)>;

  explicit ScriptedPeer(Script script) : _script(std::move(script)) {
    _fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = proxytest::Address(INADDR_LOOPBACK, 0);
    socklen_t length = sizeof address;
    bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    _stop = true;
    _thread.join();
    close(_fd);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t Port() const { return _port; }
  std::vector<std::string> Datagrams() {
    KivMutexLock lock(_mutex);
    return _datagrams;
  }

 private:
  void Run() {
    while (!_stop) {
      pollfd entry = {_fd, POLLIN, 0};
      if (poll(&entry, 1, 10) != 1) continue;
      char bytes[4096];
      sockaddr_in from = {};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(_fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      const std::string datagram(bytes, static_cast<size_t>(n));
      int index;
      {
        KivMutexLock lock(_mutex);
        index = static_cast<int>(_datagrams.size());
        _datagrams.push_back(datagram);
      }
      for (const Reply& reply : _script(datagram, index)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply._delayMs));
        sendto(_fd, reply._bytes.data(), reply._bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
               length);
      }
    }
  }

  Script _script;
  int _fd = -1;
  uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  KivMutex _mutex;
  std::vector<std::string> _datagrams KIV_GUARDED_BY(_mutex);
  std::thread _thread;
};

}  // namespace stuntest
