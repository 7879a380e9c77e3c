/*
 * Finds out whether a host can be reached by opening real TCP connections, and which local address
 * and hardware address such a connection uses. A name is resolved to a set of addresses that are
 * tried one after another; the local end of the first successful connection is then looked up in
 * the interface list to get the card's MAC. A separate check compares a peer's claimed MAC with
 * the kernel's ARP table, after sending a datagram that makes the kernel fill it. Addresses are in
 * network byte order throughout, while parameters named portHostOrder are converted on the way.
 */
#include "Shared/NetworkProxy/SocketReachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/NetworkProxy.h"
#include "Shared/NetworkProxy/NetworkProxyLog.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"

namespace {

constexpr int kTestConnectSeconds = 30;
constexpr uint16_t kArpProbePort = 34567;
constexpr int kArpRetries = 3;
constexpr uint32_t kArpRetryMs = 1000;
const char kArpTable[] = "/proc/net/arp";
const char kUnresolvedMac[] = "00:00:00:00:00:00";

// Keys of the random order: one generator for the process, seeded once, so that two
// resolutions in the same millisecond still differ.
long NextRandomKey() {
  static KivMutex mutex;
  static std::minstd_rand generator(kiv_get_time_ms());
  // Drawing a number changes the generator's state, so concurrent callers must take turns.
  KivMutexLock lock(mutex);
  return static_cast<long>(generator() & 0x7FFFFFFF);
}

std::string Dotted(uint32_t address) {
  std::string text;
  SocketUtilities::AddrToString(text, address);
  return text;
}

// Closes the interface list however the search ends.
class InterfaceList {
 public:
  InterfaceList() : _ok(KivSockets().GetIfAddrs(&_list) == 0) {}
  ~InterfaceList() {
    // Only a successful query owns a list; after a failure there is nothing to free.
    if (_ok && _list != nullptr) KivSockets().FreeIfAddrs(_list);
  }
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;
  bool Ok() const { return _ok; }
  const ifaddrs* First() const { return _ok ? _list : nullptr; }

 private:
  // Must stay declared before _ok: members are initialised in this order, and the initialiser of
  // _ok writes the list pointer here. The other way round, the nullptr would overwrite the list
  // just obtained.
  ifaddrs* _list = nullptr;
  bool _ok;
};

// An interface without an address has a null ifa_addr, so this check has to come before any cast
// of the address.
bool HasFamily(const ifaddrs* entry, int family) {
  return entry->ifa_name != nullptr && entry->ifa_addr != nullptr &&
         entry->ifa_addr->sa_family == family;
}

// Valid only for an entry that passed HasFamily with AF_INET; the result is in network byte order.
uint32_t Ipv4Of(const ifaddrs* entry) {
  return reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
}

}  // namespace

namespace SocketUtilities {

// Each usable address is stored under a random key, which decides its place in the order of
// attempts. New results are added to what the set already holds, and entries that are not complete
// IPv4 addresses are skipped.
bool ResolveInRandomOrder(const char* host, uint16_t portHostOrder, AddressSet& addresses) {
  addrinfo* list = nullptr;
  if (host == nullptr || ResolveTcp4(host, portHostOrder, &list, &kiv_getaddrinfo) != 0)
    return false;
  if (list == nullptr) return false;
  for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
    if (item->ai_addr == nullptr || item->ai_family != AF_INET ||
        item->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr.s_addr;
    addresses.emplace(NextRandomKey(), address);
  }
  // The addresses were copied into the set, so the resolver's list can go before the result is
  // used.
  kiv_freeaddrinfo(list);
  return !addresses.empty();
}

// On success the caller owns the returned socket and must close it; on failure it is closed here
// and -1 is returned. local is written only when the socket's own name can be read, so callers set
// it beforehand.
int ConnectToAddress(uint32_t address, uint16_t port, int seconds, uint32_t& local,
                     AbortCallback* abort) {
  const int fd = CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == -1) {
    KIV_ERROR("FATAL ERROR - Cannot create socket with error %ld", static_cast<long>(errno));
    return -1;
  }
  KIV_INFO("Created socket %d", fd);
  const sockaddr_in destination = MakeSockAddr(address, port);
  std::string to;
  SockAddrToString(to, destination);
  KIV_INFO("Connecting to %s", to.c_str());
  // The timeout is passed in milliseconds: 30 seconds become 30000.
  if (ConnectWithTimeout(fd, &destination, abort, static_cast<uint32_t>(seconds) * 1000,
                         &kiv_connect) != 0) {
    // Saved first, because logging and closing the socket may change errno.
    const long error = errno;
    KIV_ERROR("Connection to %s failed. Error: %ld", to.c_str(), error);
    CloseSocket(fd);
    return -1;
  }
  int connected = fd;
  sockaddr_in bound;
  if (GetSocketAndOrName(connected, IPPROTO_TCP, 0, bound)) {
    local = bound.sin_addr.s_addr;
    std::string from;
    SockAddrToString(from, bound);
    KIV_INFO("Connected to %s from %s", to.c_str(), from.c_str());
  }
  return fd;
}

// The connection is opened only to be closed again. local changes only on success, and port 0 is
// refused before a socket is created.
bool TestConnection(uint32_t address, uint16_t port, uint32_t& local, AbortCallback* abort) {
  if (port == 0) return false;
  uint32_t used = 0;
  const int fd = ConnectToAddress(address, port, kTestConnectSeconds, used, abort);
  if (fd == -1) {
    KIV_ERROR("Failed to create a test socket");
    return false;
  }
  local = used;
  KivSockets().Shutdown(fd, SHUT_RDWR);
  CloseSocket(fd);
  KIV_INFO("Socket test successful.");
  return true;
}

bool TestConnectionAndGetMac(uint32_t address, uint16_t port, uint32_t& local, std::string& mac,
                             AbortCallback* abort) {
  if (KivGetNetworkProxySettings()._enabled) {
    // Through a proxy the local end belongs to the proxy's connection: nothing to learn.
    uint32_t scratch = 0;
    return TestConnection(address, port, scratch, abort);
  }
  const bool destPortN = port != 0;
  KIV_ASSERT(destPortN);
  local = 0;
  if (!TestConnection(address, port, local, abort)) {
    local = 0;
    return false;
  }
  // A missing MAC does not fail the test: the host was reached, so the result stays true and mac
  // is left empty.
  if (!GetMacAddress(mac, local)) KIV_WARNING("Could not link-level address.");
  return true;
}

// A host that starts with a letter is resolved and its addresses are tried in turn; otherwise the
// text is read as a dotted address and tried once. When no resolved address answers, server and
// local are both 0 again.
bool FindReachableAddress(const char* host, uint16_t portHostOrder, uint32_t& server,
                          uint32_t& local, std::string& mac, AbortCallback* abort) {
  server = 0;
  local = 0;
  if (host == nullptr || host[0] == '\0') return false;
  if (!std::isalpha(static_cast<unsigned char>(host[0]))) {
    server = inet_addr(host);
    return TestConnectionAndGetMac(server, htons(portHostOrder), local, mac, abort);
  }
  AddressSet addresses;
  if (!ResolveInRandomOrder(host, portHostOrder, addresses)) return false;
  for (const auto& [key, address] : addresses) {
    server = address;
    // Asked before each attempt, since one attempt may take up to 30 seconds: four silent
    // addresses could hold the caller for two minutes. Leaving the loop here ends in the same
    // cleared failure result as running out of addresses.
    if (abort != nullptr && abort->MustAbort()) break;
    if (TestConnectionAndGetMac(address, htons(portHostOrder), local, mac, abort)) return true;
  }
  server = 0;
  local = 0;
  return false;
}

// Tries the single address that the resolution returns, with the caller's timeout and without a
// way to abort. The socket is closed whatever the outcome.
bool TestTcpConnection(const char* host, uint16_t portHostOrder, uint32_t timeoutMs) {
  static const char kName[] = "SocketUtilities::TestTcpConnection()";
  KIV_DEBUG("%s", kName);
  sockaddr_in address;
  if (!GetHostResolution(host, portHostOrder, address, &kiv_getaddrinfo, &kiv_freeaddrinfo)) {
    KIV_ERROR("%s: Failed to resolve host %s.", kName, ProxyEscapedForLog(host).c_str());
    return false;
  }
  const int fd = CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == -1) {
    KIV_ERROR("%s: Failed to create socket", kName);
    return false;
  }
  const bool connected = ConnectWithTimeout(fd, &address, nullptr, timeoutMs, &kiv_connect) == 0;
  CloseSocket(fd);
  return connected;
}

int GetLoopbackInterfaceIndex() {
  KivMutexLock lock(InterfaceQueryMutex());
  const InterfaceList interfaces;
  if (!interfaces.Ok()) {
    KIV_ERROR("Failed to get the list of network interfaces. Error: %d", errno);
    return -1;
  }
  // The kernel's index, whatever the number of interfaces and their order.
  for (const ifaddrs* entry = interfaces.First(); entry != nullptr; entry = entry->ifa_next) {
    if (!HasFamily(entry, AF_INET)) continue;
    const bool loopback = entry->ifa_flags & IFF_LOOPBACK;
    const int index = static_cast<int>(if_nametoindex(entry->ifa_name));
    KIV_INFO("Interface  ifrn_name=%s index=%d loopback=%d", entry->ifa_name, index,
             loopback ? 1 : 0);
    // if_nametoindex returns 0 on failure, so an interface that vanished since the list was taken
    // is passed over, as is a loopback that is down.
    if (loopback && (entry->ifa_flags & IFF_UP) && index > 0) return index;
  }
  return -1;
}

// Two upper-case digits per byte with colons between them: the bytes 0x0A, 0x1B give "0A:1B".
// bytes must hold at least count elements.
void MacToString(std::string& text, const uint8_t* bytes, size_t count) {
  text.clear();
  // Room for two digits and the NUL, the most one byte can need.
  char hex[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i > 0) text += ':';
    text += hex;
  }
}

// Reads from the current position of table, which must be its start because the first line is
// dropped as the header. A matching entry counts as found even if its hardware address is still
// unresolved; the caller has to check for that.
bool ReadArpEntry(FILE* table, uint32_t address, std::string& mac) {
  mac.clear();
  char line[200];
  if (std::fgets(line, sizeof line, table) == nullptr) return false;  // the header
  while (std::fgets(line, sizeof line, table) != nullptr) {
    // A full buffer without a newline means the line goes on; a last line that merely lacks its
    // newline has reached the end of the file and is still parsed.
    if (std::strchr(line, '\n') == nullptr && !std::feof(table)) {
      // Longer than any entry: skipped whole, so that its rest is not read as a line.
      int c;
      while ((c = std::fgetc(table)) != EOF && c != '\n') {
      }
      KIV_WARNING("Unable to read ARP entry from the table.");
      continue;
    }
    // "%100s" stores up to 100 characters and the NUL.
    char ip[101];
    char hardware[101];
    char mask[101];
    char device[101];
    unsigned type = 0;
    unsigned flags = 0;
    if (std::sscanf(line, "%100s 0x%x 0x%x %100s %100s %100s\n", ip, &type, &flags, hardware,
                    mask, device) < 6) {
      KIV_WARNING("Unable to read ARP entry from the table.");
      continue;
    }
    KIV_DEBUG("ARP entry IP=%s MAC=%s", ProxyEscapedForLog(ip).c_str(),
              ProxyEscapedForLog(hardware).c_str());
    // inet_addr yields network byte order, the same as address, so no conversion is needed.
    if (inet_addr(ip) == address) {
      KIV_DEBUG("Found matching ARP entry");
      mac = hardware;
      return true;
    }
  }
  return false;
}

bool GetArpEntry(uint32_t address, std::string& mac) {
  mac.clear();
  FILE* table = kiv_fopen(kArpTable, 0, 1);
  if (table == nullptr) {
    KIV_ERROR("Could not read ARP table from %s", kArpTable);
    return false;
  }
  const bool found = ReadArpEntry(table, address, mac);
  std::fclose(table);
  return found;
}

// The list has separate entries per address family. The first pass finds the interface name that
// carries local as its IPv4 address, the second finds the AF_PACKET entry of that name, which
// holds the hardware address.
bool GetMacAddress(std::string& mac, uint32_t local) {
  mac.clear();
  const InterfaceList interfaces;
  if (!interfaces.Ok()) {
    KIV_ERROR("Failed to get the list of network interfaces. Error: %d", errno);
    return false;
  }
  const char* name = nullptr;
  for (const ifaddrs* entry = interfaces.First(); entry != nullptr; entry = entry->ifa_next) {
    if (HasFamily(entry, AF_INET) && Ipv4Of(entry) == local) {
      // Points into the interface list, which lives until the function returns.
      name = entry->ifa_name;
      break;
    }
  }
  if (name == nullptr) {
    KIV_ERROR("Could not find network interface associated with local ip address %s",
              Dotted(local).c_str());
    return false;
  }
  KIV_INFO("Local ip address %s is associated with network interface %s", Dotted(local).c_str(),
           name);
  for (const ifaddrs* entry = interfaces.First(); entry != nullptr; entry = entry->ifa_next) {
    if (!HasFamily(entry, AF_PACKET) || std::strcmp(entry->ifa_name, name) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER) {
      KIV_WARNING("Skipping non-ethernet address for interface %s", name);
      continue;
    }
    // MacToString below reads exactly 6 bytes, so any other length is skipped.
    if (link->sll_halen != 6) {
      KIV_ERROR("Unexpected length %d of ethernet address for interface %s", link->sll_halen,
                name);
      continue;
    }
    MacToString(mac, link->sll_addr, 6);
    KIV_INFO("Found link-level address %s for interface %s", mac.c_str(), name);
    return true;
  }
  KIV_WARNING("Could not find appropriate link-level address for interface %s", name);
  return false;
}

// True when the kernel's ARP entry for peerAddress shows the MAC the peer reported. An empty MAC
// or a zero address never matches.
bool CheckPeerMacAddress(const std::string& ours, const std::string& peers, uint32_t peerAddress) {
  if (peers.empty() || peerAddress == 0) return false;
  if (peers == ours) return true;  // the peer uses this machine's card
  KivMutexLock lock(InterfaceQueryMutex());
  const int fd = CreateSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd == -1) {
    KIV_ERROR("Could not create socket with errno=%d", errno);
    return false;
  }
  // Any datagram makes the kernel resolve the peer's hardware address.
  const sockaddr_in probe = MakeSockAddrHostOrder(ntohl(peerAddress), kArpProbePort);
  const ssize_t sz = KivSockets().SendTo(fd, "PING", 4, 0, reinterpret_cast<const sockaddr*>(&probe),
                                         sizeof probe);
  KIV_ASSERT(sz == 4);
  CloseSocket(fd);
  std::string found;
  GetArpEntry(peerAddress, found);
  // The zero address marks an entry the kernel has not resolved yet, so it is read again up to 3
  // times, 1000 ms apart, about 3 seconds at worst. A missing entry leaves found empty, which ends
  // the loop at once and compares unequal.
  for (int retry = 0; retry < kArpRetries && found == kUnresolvedMac; ++retry) {
    KIV_DEBUG("Found empty address: %s. Retrying shortly.", kUnresolvedMac);
    KivSleepMs(kArpRetryMs);
    GetArpEntry(peerAddress, found);
  }
  // Case is ignored because MacToString writes upper-case digits while the ARP table shows
  // lower-case ones: "0A:1B" must equal "0a:1b".
  const bool result = strcasecmp(peers.c_str(), found.c_str()) == 0;
  KIV_DEBUG("Compare MAC addresses: expected=%s  found=%s, result=%d",
            ProxyEscapedForLog(peers).c_str(), found.c_str(), result ? 1 : 0);
  return result;
}

}  // namespace SocketUtilities
