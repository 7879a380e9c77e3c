// Scripted random numbers and datagram builders for the SSDP tests.
#pragma once

#include <arpa/inet.h>

#include <deque>
#include <string>

#include "UPnPKit/KivSsdpCore.h"

namespace kivtest {

// The scripted values in order, then `fallback` for ever.
class ScriptedSsdpRandom : public KivSsdpRandom {
 public:
  explicit ScriptedSsdpRandom(uint32_t fallback = 0) : _fallback(fallback) {}
  void Push(uint32_t value) { _values.push_back(value); }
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
  result.sin_port = htons(port);
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

inline in_addr SsdpInAddr(const char* address) { return SsdpAddress(address, 0).sin_addr; }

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

}  // namespace kivtest
