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
#include <utility>

#include "Shared/NetworkProxy/NetworkProxySettings.h"

namespace proxytest {

// Installs a query answering these settings for the scope (Current() changes them on the
// way), then puts back the query and the settings it found, also when a test stops early.
class ScopedProxySettings {
 public:
  explicit ScopedProxySettings(const NetworkProxySettings& settings)
      : _previousQuery(KivGetNetworkProxySettingsQuery()), _previousSettings(Current()) {
    Current() = settings;
    KivSetNetworkProxySettingsQuery(&Query);
  }
  ~ScopedProxySettings() {
    KivSetNetworkProxySettingsQuery(_previousQuery);
    Current() = _previousSettings;
  }
  ScopedProxySettings(const ScopedProxySettings&) = delete;
  ScopedProxySettings& operator=(const ScopedProxySettings&) = delete;

  static NetworkProxySettings& Current() {
    static NetworkProxySettings settings;
    return settings;
  }

 private:
  static void Query(NetworkProxySettings& settings) { settings = Current(); }

  const NetworkProxySettingsQuery _previousQuery;
  const NetworkProxySettings _previousSettings;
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

// A SOCKS5 proxy on loopback that asks for a user and password.
inline NetworkProxySettings Socks5WithLogin(int port, std::string username, std::string password) {
  NetworkProxySettings settings = Proxy(NetworkProxySettings::SOCKS5, port);
  settings._username = std::move(username);
  settings._password = std::move(password);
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
