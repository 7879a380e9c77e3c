// Scripted random numbers and datagram builders for the SSDP tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

#include "Shared/KivOpt/SocketUtils.h"

#include "UPnPKit/KivSsdpCore.h"

namespace kivtest {

// The scripted values in order, then `fallback` for ever.
class ScriptedSsdpRandom : public KivSsdpRandom {
 public:
  // With no argument, a draw that was not scripted gives 0.
  explicit ScriptedSsdpRandom(uint32_t fallback = 0) : _fallback(fallback) {}
  void Push(uint32_t value) { _values.push_back(value); }
  // After Push(5) and Push(7) the draws are 5, 7 and then the fallback for good. The queue has no
  // lock, so Push must not run while another thread draws.
  uint32_t Next() override {
    if (_values.empty()) return _fallback;
    const uint32_t value = _values.front();
    _values.pop_front();
    return value;
  }

 private:
  std::deque<uint32_t> _values;
  uint32_t _fallback;
};

inline sockaddr_in SsdpAddress(const char* address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  // The port goes in network byte order: 1900 is 0x076C and is stored as the bytes 07 6C.
  result.sin_port = htons(port);
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

// The port is thrown away here, so 0 serves as well as any other.
inline in_addr SsdpInAddr(const char* address) { return SsdpAddress(address, 0).sin_addr; }

// A negative mx leaves the MX line out, for searches that lack it, while 0 still writes "MX: 0".
// The search target goes in unchecked, so a test can send a malformed one.
inline std::string SsdpSearch(const std::string& st, int mx = 1) {
  std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                     "MAN: \"ssdp:discover\"\r\n";
  if (mx >= 0) text += "MX: " + std::to_string(mx) + "\r\n";
  return text + "ST: " + st + "\r\n\r\n";
}

// A MediaServer:1 with the three services of the kit.
inline KivSsdpDevice SsdpMediaServer(const std::string& uuid, uint16_t port = 50001) {
  KivSsdpDevice device;
  device.uuid = uuid;
  device.deviceType = "urn:schemas-upnp-org:device:MediaServer:1";
  device.serviceTypes = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                         "urn:schemas-upnp-org:service:ConnectionManager:1",
                         "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"};
  device.httpPort = port;
  return device;
}

// A control point's socket on a loopback address.
class SearchSocket {
 public:
  // Port 0 lets the system pick a free port, so several of these sockets can live side by side. A
  // constructor cannot use ASSERT, so the outcome is kept for the test to check through Ok().
  explicit SearchSocket(const char* address = "127.0.0.1") {
    _fd = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = SsdpAddress(address, 0);
    _ok = _fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~SearchSocket() { SocketUtilities::CloseSocket(_fd); }
  bool Ok() const { return _ok; }
  void Send(uint16_t port, const std::string& bytes) {
    sockaddr_in to = SsdpAddress("127.0.0.1", port);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)));
  }
  // The next datagram within the real-time bound, or "".
  std::string Receive(int timeoutMs = 5000) {
    // A time-out (0) and an error (-1) from poll both end as "".
    pollfd fd{_fd, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) != 1) return "";
    char buffer[9000];
    const ssize_t length = recv(_fd, buffer, sizeof(buffer), 0);
    // An empty datagram gives "" as well, so a caller cannot tell it from silence.
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "";
  }
  // Replies until `count` came (or none for a while).
  std::vector<std::string> ReceiveCount(size_t count) {
    std::vector<std::string> all;
    // Each datagram gets its own full time-out, so the total wait can grow with count. A result
    // shorter than count means that one wait ended with nothing.
    while (all.size() < count) {
      std::string one = Receive();
      if (one.empty()) break;
      all.push_back(one);
    }
    return all;
  }

 private:
  int _fd = -1;
  bool _ok = false;
};

}  // namespace kivtest
