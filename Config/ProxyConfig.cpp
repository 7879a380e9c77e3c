/*
 * Judges whether a proxy record is usable for its kind, and resets it to no proxy.
 */
#include "Config/ProxyConfig.h"

bool ProxyConfig::IsValid() const {
  if (_networkProxyType == SOCKS5) return _proxy.IsComplete();
  return _networkProxyType == HTTP && _proxy.IsComplete() && _httpsProxy.IsComplete();
}

void ProxyConfig::Clear() {
  _networkProxyType = NONE;
  _proxy = ProxyEndpoint();
  _httpsProxy = ProxyEndpoint();
}
