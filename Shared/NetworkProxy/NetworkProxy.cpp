/*
 * Stands between callers and the system's resolver and connect, and decides on each call from the
 * current settings whether a proxy is involved. When the proxy is to resolve names, a lookup
 * returns an index from the ResolutionTable dressed up as an IPv4 address, and kiv_connect later
 * turns that address back into the name it sends to the proxy. A caller must therefore pass the
 * address on unchanged. Address records made here are remembered in one locked set shared by all
 * threads, while host entries live in per-thread storage.
 */
#include "Shared/NetworkProxy/NetworkProxy.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/NetworkProxy/NetworkProxyLog.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Shared/NetworkProxy/ResolutionTable.h"

namespace {

// The single error value ProxyGetAddrInfo returns, whatever went wrong.
constexpr int kEaiSystem = -11;
constexpr uint32_t kProxyConnectTimeoutMs = 5000;
constexpr int kProxyReceiveTimeoutSeconds = 10;

// Names travel to the proxy, which resolves them: every kind but SOCKS4.
bool DefersResolution(const NetworkProxySettings& settings) {
  // A plain SOCKS4 request has room for an IPv4 address only, so for that kind the name has to be
  // resolved locally before connecting.
  return settings._enabled && settings._type != NetworkProxySettings::SOCKS4;
}

// The records this layer made, so that kiv_freeaddrinfo releases each the way it was made
// whatever the settings are by then.
struct FakeAddrInfo {
  // Must stay the first member: callers hold a pointer to it, and Take and kiv_freeaddrinfo cast
  // that pointer back to the whole record.
  addrinfo _info;
  sockaddr_in _address;
};

class FakeRecords {
 public:
  void Add(FakeAddrInfo* record) KIV_EXCLUDES(_mutex) {
    KivMutexLock lock(_mutex);
    _records.insert(record);
  }
  // True when the record was made here (and is forgotten now).
  bool Take(addrinfo* record) KIV_EXCLUDES(_mutex) {
    KivMutexLock lock(_mutex);
    // The pointer may belong to the system's resolver, so it is only compared with the stored ones
    // and not followed. Erasing and testing in one step under the lock lets just one caller win a
    // record.
    return _records.erase(reinterpret_cast<FakeAddrInfo*>(record)) == 1;
  }

 private:
  KivMutex _mutex;
  std::unordered_set<FakeAddrInfo*> _records KIV_GUARDED_BY(_mutex);
};

FakeRecords& Fakes() {
  // Created on first use and shared by the whole process, so a record may be freed on another
  // thread than the one that made it.
  static FakeRecords records;
  return records;
}

// Gives a single TCP record over IPv4. Null hints are accepted, but hints asking for another
// family, socket type or protocol fail, since a tunnel carries nothing else.
int ProxyGetAddrInfo(const char* host, const char* service, const addrinfo* hints,
                     addrinfo** result) {
  static const char kName[] = "proxy_getaddrinfo()";
  if (hints == nullptr) {
    KIV_DEBUG("%s hints is NULL", kName);
  } else if (hints->ai_family != AF_INET || hints->ai_socktype != SOCK_STREAM ||
             (hints->ai_protocol != 0 && hints->ai_protocol != IPPROTO_TCP)) {
    KIV_ERROR("%s: Invalid hint specification.", kName);
    return kEaiSystem;
  }
  if (host == nullptr || result == nullptr) {
    KIV_ERROR("%s: No host name to resolve", kName);
    return kEaiSystem;
  }
  uint32_t index = 0;
  if (!ResolutionTable::Instance().GetIp(host, index)) return kEaiSystem;
  KIV_DEBUG("%s: Using fake IP %d for host %s", kName, static_cast<int>(index),
            ProxyEscapedForLog(host).c_str());

  // The parentheses zero the whole record, including the padding of the socket address, before the
  // fields are set.
  auto* record = new FakeAddrInfo();
  record->_address.sin_family = AF_INET;
  // A service of "443" gives port 443, and a null service gives port 0.
  record->_address.sin_port =
      htons(service ? static_cast<uint16_t>(std::strtol(service, nullptr, 10)) : 0);
  // The index becomes the address itself: index 5 reads as 0.0.0.5. ProxyConnect hands the same
  // network-order value to GetHostname to find the name again.
  record->_address.sin_addr.s_addr = htonl(index);
  record->_info.ai_flags = 0;
  record->_info.ai_family = AF_INET;
  record->_info.ai_socktype = SOCK_STREAM;
  record->_info.ai_protocol = IPPROTO_TCP;
  record->_info.ai_addrlen = sizeof(sockaddr_in);
  record->_info.ai_addr = reinterpret_cast<sockaddr*>(&record->_address);
  record->_info.ai_canonname = nullptr;
  record->_info.ai_next = nullptr;
  // Registered before the caller can see it; otherwise kiv_freeaddrinfo would hand it to the
  // system's release function.
  Fakes().Add(record);
  *result = &record->_info;
  return 0;
}

// A host entry filled by this layer, as gethostbyname's static one.
struct HostEntry {
  hostent _entry;
  std::string _name;
  std::vector<in_addr> _addresses;
  std::vector<char*> _addressList;
  char* _aliases[1] = {nullptr};

  // The hostent only points into the other members, so they have to outlive it and the entry must
  // not be copied. The addresses are stored in full before pointers to them are collected, because
  // a growing vector would move them. The closing null ends the list for callers, who get no
  // count.
  hostent* Fill(const std::string& name, const std::vector<in_addr>& addresses) {
    _name = name;
    _addresses = addresses;
    _addressList.clear();
    for (in_addr& address : _addresses) _addressList.push_back(reinterpret_cast<char*>(&address));
    _addressList.push_back(nullptr);
    _entry.h_name = _name.data();
    _entry.h_aliases = _aliases;
    _entry.h_addrtype = AF_INET;
    _entry.h_length = sizeof(in_addr);
    _entry.h_addr_list = _addressList.data();
    return &_entry;
  }
};

HostEntry& TheHostEntry() {
  thread_local HostEntry entry;
  return entry;
}

// gethostbyname through the socket seam: the IPv4 addresses of the name, in order, once
// each.
hostent* SystemGetHostByName(const char* name) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Fixing one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (KivSockets().GetAddrInfo(name, nullptr, &hints, &list) != 0 || list == nullptr) {
    return nullptr;
  }
  std::vector<in_addr> addresses;
  for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
    if (item->ai_addr == nullptr || item->ai_family != AF_INET ||
        item->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    const in_addr address = reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr;
    bool known = false;
    // A linear search keeps the resolver's order, which a sorted set would lose.
    for (const in_addr& seen : addresses) known = known || seen.s_addr == address.s_addr;
    if (!known) addresses.push_back(address);
  }
  // The resolver puts the canonical name on the first record only. It is copied here because the
  // next line frees the list it lives in.
  const std::string canonical = list->ai_canonname ? list->ai_canonname : name;
  KivSockets().FreeAddrInfo(list);
  if (addresses.empty()) return nullptr;
  return TheHostEntry().Fill(canonical, addresses);
}

// A failed connect must not read as one in progress to a caller that polls (the tunnel
// is either complete or failed by now).
int FailConnect() {
  // An errno of 0 is replaced too, so a failure that set none, such as an unresolved proxy name,
  // still reports an error.
  if (errno == 0 || errno == EINPROGRESS || errno == EAGAIN || errno == EINTR ||
      errno == EALREADY) {
    errno = ECONNREFUSED;
  }
  return -1;
}

// The endpoint of the kind as a socket address; false when its name does not resolve.
bool ProxyEndpointAddress(const NetworkProxySettings& settings, sockaddr_in& address) {
  static const NetworkProxyEndpoint kNoEndpoint;
  const NetworkProxyEndpoint* endpoint = &kNoEndpoint;
  if (settings._type == NetworkProxySettings::HTTP) {
    endpoint = &settings._httpsProxy;
  } else if (settings._type == NetworkProxySettings::SOCKS5) {
    endpoint = &settings._socksProxy;
  } else {
    // The settings hold no endpoint for the SOCKS4 kinds.
    KIV_ERROR("%s: proxy type %d has no endpoint", "proxy_connect()", static_cast<int>(settings._type));
  }
  // A numeric address takes precedence, and the host name is looked up only when there is none.
  if (endpoint->_address != 0) {
    address = SocketUtilities::MakeSockAddr(endpoint->_address, endpoint->_port);
    return true;
  }
  // The system functions are passed in so that the proxy's own name gets a real address. Through
  // kiv_getaddrinfo it would become a fake one that nothing can connect to.
  if (!endpoint->_hostname.empty() &&
      SocketUtilities::GetHostResolution(endpoint->_hostname.c_str(), 0, address,
                                         &KivSystemGetAddrInfo, &KivSystemFreeAddrInfo)) {
    // Copied without htons, so the settings must hold the port in network order already. The
    // lookup was made with port 0, which this replaces.
    address.sin_port = endpoint->_port;
    return true;
  }
  KIV_ERROR("%s: Failed to resolve proxy name: %s", "proxy_connect()",
            ProxyEscapedForLog(endpoint->_hostname).c_str());
  return false;
}

int ProxyConnect(int fd, const sockaddr_in& destination, const NetworkProxySettings& settings) {
  static const char kName[] = "proxy_connect()";
  KIV_DEBUG("%s", kName);
  DummyCallback noAbort;
  if (destination.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    std::string text;
    SocketUtilities::SockAddrToString(text, destination);
    KIV_DEBUG("%s: Loopback interface. Don't use the proxy at %s\n", kName, text.c_str());
    if (SocketUtilities::ConnectWithTimeout(fd, &destination, &noAbort, kProxyConnectTimeoutMs,
                                            &KivSystemConnect) != 0) {
      return FailConnect();
    }
    return 0;
  }
  KIV_DEBUG("%s: ProxyType=%d", kName, static_cast<int>(settings._type));
  sockaddr_in proxy;
  if (!ProxyEndpointAddress(settings, proxy)) return FailConnect();
  std::string proxyText;
  SocketUtilities::SockAddrToString(proxyText, proxy);
  KIV_DEBUG("%s: Using the  proxy at %s\n", kName, proxyText.c_str());

  // Set before the handshake because ReadHttpResponse peeks with a plain Recv that takes no time
  // limit of its own.
  SocketUtilities::SetReceiveTimeout(fd, kProxyReceiveTimeoutSeconds);
  const int connected = SocketUtilities::ConnectWithTimeout(
      fd, &proxy, &noAbort, kProxyConnectTimeoutMs, &KivSystemConnect);

  ProxyDestination target;
  target._port = ntohs(destination.sin_port);
  // A hit means the address is one of the fake ones, and the name behind it is sent. A miss means
  // the caller had a real address, for example one given in numbers, which goes to the proxy as it
  // is.
  if (ResolutionTable::Instance().GetHostname(destination.sin_addr.s_addr, target._hostname)) {
    target._byName = true;
  } else {
    KIV_WARNING("%s: Failed to find hostname for address %#x. Will try to use it as real IP",
                kName, static_cast<unsigned>(ntohl(destination.sin_addr.s_addr)));
    target._sockAddr = destination;
  }
  if (connected != 0) return FailConnect();

  int result = -1;
  switch (settings._type) {
    case NetworkProxySettings::SOCKS4:
      result = NetworkProxy::Socks4Connect(fd, target, settings._username);
      break;
    case NetworkProxySettings::SOCKS4A:
      result = NetworkProxy::Socks4aConnect(fd, target, settings._username);
      break;
    case NetworkProxySettings::SOCKS5:
      result = NetworkProxy::Socks5Connect(fd, target, settings._username, settings._password);
      break;
    case NetworkProxySettings::HTTP:
      result = NetworkProxy::HttpTunnelConnect(fd, target, settings._username,
                                               settings._password);
      break;
    default:
      KIV_ERROR("%s Unknown proxy type", kName);
      break;
  }
  // The protocol functions report only 0 or -1, so errno is set here and not taken from whichever
  // socket call came last.
  if (result != 0) {
    errno = ECONNREFUSED;  // connected to the proxy, but no tunnel
    return -1;
  }
  return 0;
}

}  // namespace

int kiv_getaddrinfo(const char* host, const char* service, const addrinfo* hints,
                    addrinfo** result) {
  KIV_DEBUG("%s: %s", "kiv_getaddrinfo()", ProxyEscapedForLog(host).c_str());
  if (!DefersResolution(KivGetNetworkProxySettings())) {
    return KivSockets().GetAddrInfo(host, service, hints, result);
  }
  return ProxyGetAddrInfo(host, service, hints, result);
}

void kiv_freeaddrinfo(addrinfo* result) {
  KIV_DEBUG("%s", "kiv_freeaddrinfo()");
  if (result == nullptr) {
    if (DefersResolution(KivGetNetworkProxySettings())) {
      KIV_WARNING("%s: NULL pointer passed", "proxy_freeaddrinfo()");
    }
    return;
  }
  // The record leaves the set before it is deleted. Otherwise a system record later allocated at
  // the same address could be mistaken for it. There is no chain to follow, since ai_next is null
  // in records made here.
  if (Fakes().Take(result)) {
    delete reinterpret_cast<FakeAddrInfo*>(result);
    return;
  }
  KivSockets().FreeAddrInfo(result);
}

hostent* kiv_gethostbyname(const char* name) {
  KIV_DEBUG("%s: hostname=%s", "kiv_gethostbyname()", ProxyEscapedForLog(name).c_str());
  if (name == nullptr) return nullptr;
  if (!DefersResolution(KivGetNetworkProxySettings())) return SystemGetHostByName(name);
  static const char kName[] = "proxy_gethostbyname()";
  uint32_t index = 0;
  if (!ResolutionTable::Instance().GetIp(name, index)) return nullptr;
  KIV_DEBUG("%s: Using fake IP %d for host %s", kName, static_cast<int>(index),
            ProxyEscapedForLog(name).c_str());
  in_addr fake;
  fake.s_addr = htonl(index);
  // The entry carries the name as asked for and one fake address, so callers that walk the list
  // find exactly one.
  return TheHostEntry().Fill(name, {fake});
}

int kiv_connect(int fd, const sockaddr* address, socklen_t length) {
  static const char kName[] = "kiv_connect()";
  // The length is checked before the family is relied on, and the address is then copied out, so
  // the caller's buffer need not be aligned for sockaddr_in.
  const bool ipv4 = address != nullptr && length >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
                    address->sa_family == AF_INET;
  sockaddr_in destination = {};
  if (ipv4) std::memcpy(&destination, address, sizeof destination);
  std::string dotted = "?";
  if (ipv4) SocketUtilities::AddrToString(dotted, destination.sin_addr.s_addr);
  KIV_DEBUG("%s: (%s, %d)", kName, dotted.c_str(), ipv4 ? ntohs(destination.sin_port) : 0);

  // A copy, so the kind, the endpoint and the credentials used for one connection come from the
  // same settings even if they change meanwhile.
  const NetworkProxySettings settings = KivGetNetworkProxySettings();
  if (!settings._enabled) return KivSockets().Connect(fd, address, length);
  if (!ipv4) {
    // The proxy carries IPv4 destinations only; going around it would leak the connection.
    KIV_ERROR("%s: Only IPv4 destinations go through the proxy", kName);
    errno = EAFNOSUPPORT;
    return -1;
  }
  return ProxyConnect(fd, destination, settings);
}
