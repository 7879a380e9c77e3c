// The proxy settings as the proxy layer reads them. The configuration sits above this
// library, so it installs a query that fills the record; the query is asked on every use,
// so a change of the settings applies to the next connection. Without a query (and after
// nullptr) no proxy is used. Tests install their own.
#pragma once

#include <cstdint>
#include <string>

// One proxy endpoint: a host name, or an IPv4 address used in its place when not 0.
// Address and port in network byte order.
struct NetworkProxyEndpoint {
  std::string _hostname;
  uint32_t _address = 0;
  uint16_t _port = 0;
};

struct NetworkProxySettings {
  // The proxy kinds (the configuration selects only SOCKS5 and HTTP).
  enum Type : int32_t { NONE = 0, SOCKS4 = 1, SOCKS4A = 2, SOCKS5 = 3, HTTP = 4 };

  bool _enabled = false;
  int32_t _type = NONE;
  NetworkProxyEndpoint _socksProxy;  // used for SOCKS5
  NetworkProxyEndpoint _httpsProxy;  // used for HTTP (CONNECT)
  std::string _username;
  std::string _password;  // never logged
};

// Fills the record (it starts as the default: no proxy).
using NetworkProxySettingsQuery = void (*)(NetworkProxySettings& settings);
void KivSetNetworkProxySettingsQuery(NetworkProxySettingsQuery query);
// Removes query if it is the one installed (another owner's query stays).
void KivRemoveNetworkProxySettingsQuery(NetworkProxySettingsQuery query);
NetworkProxySettingsQuery KivGetNetworkProxySettingsQuery();
// The settings now: what the installed query fills in, or no proxy without one.
NetworkProxySettings KivGetNetworkProxySettings();
