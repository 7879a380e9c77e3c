// What the peer asks about its network: which address of a server it can reach, and from
// which local address and network card; the kernel's index of the loopback interface; and
// whether a remote peer sits on this machine's network segment. The connection tests
// resolve and connect through the proxy layer, so they behave as a real connection would.
// A network card is named by its Ethernet address, "00:1A:2B:3C:4D:5E" (MacToString).
// Addresses and ports are in network byte order unless a name says HostOrder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "Shared/KivOpt/SocketUtils.h"

namespace SocketUtilities {

// The addresses of one name under random keys: iterated in key order, a new random order
// at every resolution.
using AddressSet = std::map<long, uint32_t>;

// True when the host resolved (through kiv_getaddrinfo) to at least one address.
bool ResolveInRandomOrder(const char* host, uint16_t portHostOrder, AddressSet& addresses);

// A TCP connection made within the time-out (through kiv_connect): the socket, with the
// local address it uses; -1 when none could be made.
int ConnectToAddress(uint32_t address, uint16_t port, int seconds, uint32_t& local,
                     AbortCallback* abort = nullptr);

// True when a connection could be made; local: the local address it used. Port 0 is false
// at once, silently.
bool TestConnection(uint32_t address, uint16_t port, uint32_t& local,
                    AbortCallback* abort = nullptr);

// As TestConnection, and the Ethernet address of the card that holds the local address
// (empty when it has none). Through a proxy only the connection is tested: local address
// and card are left as they were.
bool TestConnectionAndGetMac(uint32_t address, uint16_t port, uint32_t& local, std::string& mac,
                             AbortCallback* abort = nullptr);

// The first reachable address of the host (a dotted address, or a name whose addresses are
// tried in random order): true with the server address, the local address and the card.
// The abort callback (may be null) ends the connection attempts within its poll interval.
bool FindReachableAddress(const char* host, uint16_t portHostOrder, uint32_t& server,
                          uint32_t& local, std::string& mac, AbortCallback* abort = nullptr);

// True when a TCP connection to host:port (host order) can be made within the time-out.
bool TestTcpConnection(const char* host, uint16_t portHostOrder, uint32_t timeoutMs);

// The kernel's interface index of an up loopback interface, or -1.
int GetLoopbackInterfaceIndex();

// The bytes as "%02X" joined by ":".
void MacToString(std::string& text, const uint8_t* bytes, size_t count);

// The hardware address the kernel's ARP table ("/proc/net/arp") holds for the address
// (lower case, "00:00:00:00:00:00" while it is being resolved): true when there is an
// entry; mac is empty otherwise.
bool GetArpEntry(uint32_t address, std::string& mac);
// The same search in a table of that form read from the file (header line first).
bool ReadArpEntry(FILE* table, uint32_t address, std::string& mac);

// The Ethernet address of the interface holding the local address.
bool GetMacAddress(std::string& mac, uint32_t local);

// Whether the peer sits on this machine's network segment: its advertised card is ours, or
// is the one the ARP table holds for its address (letter case aside) once a datagram to it
// made the kernel resolve it.
bool CheckPeerMacAddress(const std::string& ours, const std::string& peers, uint32_t peerAddress);

}  // namespace SocketUtilities
