// Shared pieces of the proxy tests: settings installed for a scope, loopback sockets, an
// echo round trip.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "Shared/NetworkProxy/NetworkProxySettings.h"

namespace proxytest {

// Installs a query answering these settings for the scope.
class ScopedProxySettings {
 public:
  explicit ScopedProxySettings(const NetworkProxySettings& settings) {
    Current() = settings;
    KivSetNetworkProxySettingsQuery(&Query);
  }
  ~ScopedProxySettings() {
    KivSetNetworkProxySettingsQuery(nullptr);
    Current() = NetworkProxySettings();
  }
  ScopedProxySettings(const ScopedProxySettings&) = delete;
  ScopedProxySettings& operator=(const ScopedProxySettings&) = delete;

  static NetworkProxySettings& Current() {
    static NetworkProxySettings settings;
    return settings;
  }

 private:
  static void Query(NetworkProxySettings& settings) { settings = Current(); }
};

inline NetworkProxySettings Proxy(int32_t type, int port, std::string hostname = "",
                                  uint32_t hostOrderAddress = INADDR_LOOPBACK) {
  NetworkProxySettings settings;
  settings._enabled = true;
  settings._type = type;
  NetworkProxyEndpoint endpoint;
  endpoint._hostname = std::move(hostname);
  endpoint._address = hostOrderAddress ? htonl(hostOrderAddress) : 0;
  endpoint._port = htons(static_cast<uint16_t>(port));
  if (type == NetworkProxySettings::HTTP) {
    settings._httpsProxy = endpoint;
  } else {
    settings._socksProxy = endpoint;
  }
  return settings;
}

inline sockaddr_in Address(uint32_t hostOrderAddress, int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

inline void SetReceiveTimeoutMs(int fd, int ms) {
  timeval value = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// Sends the text and reads as many bytes back (an echo destination): what came back.
inline std::string EchoRoundTrip(int fd, const std::string& text) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return "(send failed)";
  }
  SetReceiveTimeoutMs(fd, 5000);
  std::string back;
  char buffer[256];
  while (back.size() < text.size()) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<size_t>(n));
  }
  return back;
}

// The bytes of a protocol message written as numbers.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text.push_back(static_cast<char>(value));
  return text;
}

}  // namespace proxytest
