// Proxy-aware replacements of getaddrinfo, freeaddrinfo, gethostbyname and connect. With no
// proxy enabled (NetworkProxySettings.h) they are the system's calls (through the socket
// seam). With a proxy enabled, names resolve to fake addresses of the ResolutionTable and
// kiv_connect opens a tunnel to the destination through the proxy: SOCKS4, SOCKS4A, SOCKS5
// or HTTP CONNECT. A proxy is a third party: its answers are read by their own lengths, so
// bytes the destination sends after them stay in the tunnel for the caller.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivOpt/SocketUtils.h"

// The shapes and results of the system calls; kiv_getaddrinfo gives -11 (EAI_SYSTEM) when
// a fake address cannot be made. kiv_connect: 0 when connected to the destination, directly
// or through a tunnel; -1 with errno telling a failure (never EINPROGRESS once a proxy was
// involved).
int kiv_getaddrinfo(const char* host, const char* service, const addrinfo* hints,
                    addrinfo** result);
void kiv_freeaddrinfo(addrinfo* result);
// The entry lives in storage of the calling thread that its next call overwrites.
hostent* kiv_gethostbyname(const char* name);
int kiv_connect(int fd, const sockaddr* address, socklen_t length);

// Where a tunnel leads: a host name the proxy resolves, or an IPv4 address.
struct ProxyDestination {
  sockaddr_in _sockAddr = {};  // when not by name
  std::string _hostname;       // when by name
  bool _byName = false;
  uint16_t _port = 0;  // host byte order
};

// Never aborts.
class DummyCallback : public AbortCallback {
 public:
  bool MustAbort() override { return false; }
};

namespace NetworkProxy {

// Each waits for a proxy's answer this long.
constexpr uint32_t kReplyTimeoutMs = 10000;
// An HTTP CONNECT answer longer than this without its blank line fails.
constexpr size_t kMaxHttpResponse = 16384;

// The protocols, on a socket connected to the proxy: 0 when the tunnel is open, else -1
// (the socket stays connected to the proxy; the caller closes it).
int Socks4Connect(int fd, const ProxyDestination& destination, const std::string& userId);
int Socks4aConnect(int fd, const ProxyDestination& destination, const std::string& userId);
int Socks5Connect(int fd, const ProxyDestination& destination, const std::string& username,
                  const std::string& password);
int HttpTunnelConnect(int fd, const ProxyDestination& destination, const std::string& username,
                      const std::string& password);

// SOCKS5 steps. Names, user names and passwords longer than 255 bytes cannot be sent.
bool ValidateSocks5Request(const ProxyDestination& destination, const std::string& username,
                           const std::string& password);
void Socsk5CreateInitRequest(const std::string& username, std::vector<uint8_t>& request);
void Socks5CreateUserPasswordAuthRequest(const std::string& username,
                                         const std::string& password,
                                         std::vector<uint8_t>& request);
void Socks5CreateConnectRequest(const ProxyDestination& destination,
                                std::vector<uint8_t>& request);
// Reads the CONNECT reply, its bound address by its type: 0 when the request was granted.
int Socks5ReadConnectReply(int fd, uint32_t timeoutMs);

// 0 when the text starts with an HTTP status line of code 200, else -1.
int CheckHttpResponse(const std::string& response);
// Reads an HTTP answer up to its blank line (and no further) into response: 0, or -1 on a
// socket error or an answer longer than kMaxHttpResponse.
int ReadHttpResponse(int fd, std::string& response);

const char* Socks5ReplyText(int code);
const char* Socks4ReplyText(int code);

}  // namespace NetworkProxy
