// Which proxy outgoing connections go through, and where: the record the configuration
// loads from the preferences. Addresses and ports are in network byte order, as stored.
#pragma once

#include <cstdint>

#include "Shared/KivEncoding/KivUtf8String.h"

// One proxy: a host name, or an IPv4 address when it is not 0 (the name is then not
// resolved), and a port.
struct ProxyEndpoint {
  KivUtf8String hostname;
  uint32_t address = 0;  // network byte order
  int32_t port = 0;      // network byte order

  // Something to connect to: a name or an address, and a port.
  bool IsComplete() const { return (!hostname.IsEmpty() || address != 0) && port != 0; }
};

class ProxyConfig {
 public:
  // Kinds 1 and 2 are never loaded; the proxy layer still knows them.
  enum ProxyType : int32_t { NONE = 0, SOCKS4 = 1, SOCKS4A = 2, SOCKS5 = 3, HTTP = 4 };

  ProxyConfig() = default;
  // The first endpoint is the SOCKS proxy of kind 3 or the HTTP proxy of kind 4; https is
  // the HTTPS proxy of kind 4.
  ProxyConfig(int32_t type, const ProxyEndpoint& first, const ProxyEndpoint& https = ProxyEndpoint())
      : _networkProxyType(type), _proxy(first), _httpsProxy(https) {}

  int32_t GetNetworkProxyType() const { return _networkProxyType; }
  // Endpoints by role: an empty endpoint when the kind has no such role.
  const ProxyEndpoint& GetSocksProxy() const { return _networkProxyType == SOCKS5 ? _proxy : _empty; }
  const ProxyEndpoint& GetHttpProxy() const { return _networkProxyType == HTTP ? _proxy : _empty; }
  const ProxyEndpoint& GetHttpsProxy() const { return _networkProxyType == HTTP ? _httpsProxy : _empty; }

  // Kind 3 with a complete SOCKS endpoint, or kind 4 with both endpoints complete.
  bool IsValid() const;
  // Kind 0, both endpoints emptied.
  void Clear();

 private:
  ProxyEndpoint _empty;  // always empty: what a role the kind lacks answers
  int32_t _networkProxyType = NONE;
  ProxyEndpoint _proxy;
  ProxyEndpoint _httpsProxy;
};
