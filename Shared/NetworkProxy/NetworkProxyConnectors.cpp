// The proxy protocols, each on a socket already connected to the proxy.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/NetworkProxy/NetworkProxyLog.h"
#include "Shared/KivOpt/KivBase64.h"
#include "Shared/NetworkProxy/NetworkProxy.h"

namespace {

// SOCKS5 sends each of these lengths in a single byte.
constexpr size_t kMaxSocks5Field = 255;

// High byte first, whatever the machine's own order: 8080 is 0x1F90 and becomes 0x1F, 0x90. The
// port must come in host order.
void AppendPort(std::vector<uint8_t>& request, uint16_t hostOrderPort) {
  request.push_back(static_cast<uint8_t>(hostOrderPort >> 8));
  request.push_back(static_cast<uint8_t>(hostOrderPort & 0xFF));
}

// Adds the bare characters. The length byte before them or the NUL after them is up to the caller,
// as SOCKS5 and SOCKS4 differ in this.
void AppendText(std::vector<uint8_t>& request, const std::string& text) {
  request.insert(request.end(), text.begin(), text.end());
}

int Send(int fd, const std::vector<uint8_t>& request) {
  return SocketUtilities::SendFull(fd, request.data(), static_cast<int>(request.size()), 0);
}

// SOCKS4 and SOCKS4A: one request, one 8-byte reply.
int Socks4Exchange(int fd, const std::vector<uint8_t>& request) {
  static const char kName[] = "NetworkProxy::Socks4Connect()";
  if (Send(fd, request) != 0) {
    KIV_ERROR("%s: Failed sending request", kName);
    return -1;
  }
  uint8_t reply[8];
  // Exactly eight bytes are taken, because anything after them already belongs to the destination.
  if (SocketUtilities::RecvFull(fd, reply, sizeof reply, 0, NetworkProxy::kReplyTimeoutMs) != 0) {
    KIV_ERROR("%s: Failed reading response", kName);
    return -1;
  }
  // The second byte is the result, and 90 means granted. The port and address in the remaining
  // bytes are not needed for a CONNECT.
  if (reply[1] == 90) return 0;
  KIV_ERROR("%s: Error response (code=%d, msg=%s)", kName, reply[1],
            NetworkProxy::Socks4ReplyText(reply[1]));
  return -1;
}

// Version 4, CONNECT, port (big-endian), address (network order), user id and its NUL.
std::vector<uint8_t> Socks4Request(uint16_t hostOrderPort, uint32_t address,
                                   const std::string& userId) {
  std::vector<uint8_t> request = {4, 1};
  AppendPort(request, hostOrderPort);
  // Copied byte by byte as it lies in memory, which is right because the address is already in
  // network order. The port above comes in host order and is split by AppendPort.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
  request.insert(request.end(), bytes, bytes + 4);
  AppendText(request, userId);
  request.push_back(0);
  return request;
}

// Whether the text so far ends the head of an HTTP answer.
bool EndsHttpHead(const std::string& text) {
  // Looks at the tail only, so it has to be asked after each added byte, as ReadHttpResponse does.
  // A text that runs past the blank line would not match. Bare line feeds are accepted as well as
  // the standard CRLF pairs.
  const size_t n = text.size();
  return (n >= 4 && text.compare(n - 4, 4, "\r\n\r\n") == 0) ||
         (n >= 2 && text.compare(n - 2, 2, "\n\n") == 0);
}

}  // namespace

namespace NetworkProxy {

const char* Socks4ReplyText(int code) {
  switch (code) {
    case 91: return "Request rejected or failed";
    case 92: return "Request failed because client is not running identd (or not reachable from the server)";
    case 93: return "Request failed because client's identd could not confirm the user ID string in the request";
    default: return "Unknown reason";
  }
}

const char* Socks5ReplyText(int code) {
  // The position in the table is the reply code, so the order must not change.
  static const char* const kTexts[] = {
      "Request granted",
      "General failure",
      "Connection not allowed by ruleset",
      "Network unreachable",
      "Host unreachable",
      "Connection refused by destination host",
      "TTL expired",
      "Command not supported / protocol error",
      "Address type not supported",
  };
  // The code is a byte sent by the proxy and can be as high as 255, while the table ends at 8.
  if (code < 0 || code >= static_cast<int>(std::size(kTexts))) return "Unknown";
  return kTexts[code];
}

int Socks4Connect(int fd, const ProxyDestination& destination, const std::string& userId) {
  static const char kName[] = "NetworkProxy::Socks4Connect()";
  KIV_DEBUG("%s", kName);
  // The request has no field for a name, so the attempt fails before anything is sent.
  if (destination._byName) {
    KIV_ERROR("%s: SOCKS4 supports only IPv4 addresses, not hostnames.", kName);
    return -1;
  }
  // The port is turned to host order because AppendPort expects that, while the address goes in
  // unchanged.
  return Socks4Exchange(fd, Socks4Request(ntohs(destination._sockAddr.sin_port),
                                          destination._sockAddr.sin_addr.s_addr, userId));
}

int Socks4aConnect(int fd, const ProxyDestination& destination, const std::string& userId) {
  KIV_DEBUG("%s", "NetworkProxy::Socks4Connect()");
  // With a real address there is nothing for the proxy to resolve, and the request is the same as
  // in SOCKS4.
  if (!destination._byName) {
    return Socks4Exchange(fd, Socks4Request(destination._port,
                                            destination._sockAddr.sin_addr.s_addr, userId));
  }
  // Address 0.0.0.1 tells the proxy that the name follows the user id.
  std::vector<uint8_t> request = Socks4Request(destination._port, htonl(1), userId);
  // For port 80, user "me" and host "a.b" the request is 4, 1, 0, 80, 0, 0, 0, 1, "me", 0, "a.b",
  // 0, which makes 15 bytes. Each text needs its own NUL, as no lengths are sent.
  AppendText(request, destination._hostname);
  request.push_back(0);
  return Socks4Exchange(fd, request);
}

// Has to run before the request builders, which cast these sizes to one byte without checking. A
// name of 300 characters would be announced as 44, and the proxy would read the rest as the fields
// that follow.
bool ValidateSocks5Request(const ProxyDestination& destination, const std::string& username,
                           const std::string& password) {
  static const char kName[] = "NetworkProxy::ValidateSocks5Request()";
  if (destination._byName && destination._hostname.size() > kMaxSocks5Field) {
    KIV_ERROR("%s: Host name is longer than 255 characters: %s", kName,
              ProxyEscapedForLog(destination._hostname).c_str());
    return false;
  }
  if (username.size() > kMaxSocks5Field) {
    KIV_ERROR("%s: Username is longer than 255 characters: %s", kName,
              ProxyEscapedForLog(username).c_str());
    return false;
  }
  if (password.size() > kMaxSocks5Field) {
    // Unlike the host name and the user name, the password is not written to the log.
    KIV_ERROR("%s: Password is longer than 255 characters", kName);
    return false;
  }
  return true;
}

// The bytes are the version, the number of methods offered and the methods themselves, so the
// second byte must match how many follow.
void Socsk5CreateInitRequest(const std::string& username, std::vector<uint8_t>& request) {
  KIV_DEBUG("%s", "NetworkProxy::Socsk5CreateInitRequest()");
  // No authentication, and user name/password when there is a user name.
  request = username.empty() ? std::vector<uint8_t>{5, 1, 0} : std::vector<uint8_t>{5, 2, 0, 2};
}

void Socks5CreateUserPasswordAuthRequest(const std::string& username,
                                         const std::string& password,
                                         std::vector<uint8_t>& request) {
  KIV_DEBUG("%s", "NetworkProxy::Socks5CreateUserPasswordAuthRequest()");
  // The leading 1 is the version of the password exchange, which is numbered apart from SOCKS5
  // itself. User "me" with password "pw" gives 1, 2, "me", 2, "pw". The assignment also drops the
  // previous request, since Socks5Connect reuses one vector.
  request = {1, static_cast<uint8_t>(username.size())};
  AppendText(request, username);
  request.push_back(static_cast<uint8_t>(password.size()));
  AppendText(request, password);
}

void Socks5CreateConnectRequest(const ProxyDestination& destination,
                                std::vector<uint8_t>& request) {
  if (destination._byName) {
    // Type 3 is a name with its length in front. For "a.b" and port 443 the bytes are 5, 1, 0, 3,
    // 3, "a.b", 1, 187.
    request = {5, 1, 0, 3, static_cast<uint8_t>(destination._hostname.size())};
    AppendText(request, destination._hostname);
    AppendPort(request, destination._port);
  } else {
    request = {5, 1, 0, 1};
    // Address and port are copied from the socket address as they lie, being in network order
    // already. Passing this port through AppendPort would swap its bytes on a little-endian
    // machine.
    const uint8_t* address = reinterpret_cast<const uint8_t*>(&destination._sockAddr.sin_addr);
    request.insert(request.end(), address, address + 4);
    const uint8_t* port = reinterpret_cast<const uint8_t*>(&destination._sockAddr.sin_port);
    request.insert(request.end(), port, port + 2);
  }
  KIV_DEBUG("%s: length=%d", "NetworkProxy::Socks5CreateConnectRequest()",
            static_cast<int>(request.size()));
}

int Socks5ReadConnectReply(int fd, uint32_t timeoutMs) {
  static const char kName[] = "NetworkProxy::Socks5Connect()";
  // Version, reply code, reserved, address type; then the bound address by its type and
  // the port. Reading exactly that leaves the destination's first bytes in the tunnel.
  uint8_t head[4];
  if (SocketUtilities::RecvFull(fd, head, sizeof head, 0, timeoutMs) != 0) {
    KIV_ERROR("%s: Failed to read the connect reply", kName);
    return -1;
  }
  // Checked before the address type, because a refusal ends the attempt and the rest of the reply
  // no longer matters.
  if (head[1] != 0) {
    KIV_ERROR("%s: Error response (code=%d, msg=%s)", kName, head[1], Socks5ReplyText(head[1]));
    return -1;
  }
  int addressLength = 0;
  switch (head[3]) {
    case 1: addressLength = 4; break;
    case 4: addressLength = 16; break;
    case 3: {
      // A name carries its own length in one more byte, which must be read before the size of the
      // remainder is known.
      uint8_t nameLength = 0;
      if (SocketUtilities::RecvFull(fd, &nameLength, 1, 0, timeoutMs) != 0) {
        KIV_ERROR("%s: Failed to read the connect reply", kName);
        return -1;
      }
      addressLength = nameLength;
      break;
    }
    default:
      KIV_ERROR("%s: Unknown address type in the connect reply: %d", kName, head[3]);
      return -1;
  }
  // Room for the longest name a length byte can announce, plus the port, so no answer of the proxy
  // can overrun it.
  uint8_t rest[255 + 2];
  // The values are not used, but they must be taken off the socket or the caller would receive
  // them as the destination's first bytes. With an IPv4 address the whole reply is 4 + 4 + 2 = 10
  // bytes.
  if (SocketUtilities::RecvFull(fd, rest, addressLength + 2, 0, timeoutMs) != 0) {
    KIV_ERROR("%s: Failed to read the connect reply", kName);
    return -1;
  }
  return 0;
}

int Socks5Connect(int fd, const ProxyDestination& destination, const std::string& username,
                  const std::string& password) {
  static const char kName[] = "NetworkProxy::Socks5Connect()";
  if (destination._byName) {
    KIV_DEBUG("%s: hostname=%s", kName, ProxyEscapedForLog(destination._hostname).c_str());
  } else {
    KIV_DEBUG("%s", kName);
  }
  // Done before the first byte is sent, so a field that is too long does not leave the proxy in
  // the middle of a handshake.
  if (!ValidateSocks5Request(destination, username, password)) return -1;

  std::vector<uint8_t> request;
  Socsk5CreateInitRequest(username, request);
  if (Send(fd, request) != 0) {
    KIV_ERROR("%s: Failed sending auth request", kName);
    return -1;
  }
  KIV_DEBUG("%s: sent init request", kName);
  // Two bytes serve both exchanges: version and chosen method first, then version and status of
  // the password check.
  uint8_t answer[2];
  if (SocketUtilities::RecvFull(fd, answer, sizeof answer, 0, kReplyTimeoutMs) != 0) {
    KIV_ERROR("%s: Failed reading auth response", kName);
    return -1;
  }
  if (answer[0] != 5) {
    KIV_ERROR("%s: Wrong auth response: version = %d", kName, answer[0]);
    return -1;
  }
  // Method 0 means the proxy wants no authentication, so the CONNECT request follows directly,
  // even if a user name was offered.
  if (answer[1] == 0) {
    KIV_DEBUG("%s: Using noauth", kName);
  } else if (!username.empty()) {
    Socks5CreateUserPasswordAuthRequest(username, password, request);
    if (Send(fd, request) != 0) {
      KIV_ERROR("%s: Failed sending the user/password auth request", kName);
      return -1;
    }
    if (SocketUtilities::RecvFull(fd, answer, sizeof answer, 0, kReplyTimeoutMs) != 0) {
      KIV_ERROR("%s: Failed reading the user/password auth response", kName);
      return -1;
    }
    // Any status but 0 is a refusal, and the CONNECT request is not sent.
    if (answer[1] != 0) {
      KIV_ERROR("%s: The user/password auth failed", kName);
      return -1;
    }
  } else if (answer[1] == 0xFF) {
    KIV_ERROR("%s: Server didn't pick authentication", kName);
    return -1;
  }

  Socks5CreateConnectRequest(destination, request);
  if (Send(fd, request) != 0) {
    KIV_ERROR("%s: Failed to send connect request", kName);
    return -1;
  }
  // The tunnel counts as open only when this reply grants it. A successful login alone says
  // nothing about the destination.
  return Socks5ReadConnectReply(fd, kReplyTimeoutMs);
}

int ReadHttpResponse(int fd, std::string& response) {
  static const char kName[] = "NetworkProxy::HttpTunnelConnect()";
  response.clear();
  while (!EndsHttpHead(response)) {
    // Bounds the memory and the time that a proxy can use up by sending header lines without end.
    if (response.size() >= kMaxHttpResponse) {
      KIV_ERROR("%s: Response longer than %d bytes without its end", kName,
                static_cast<int>(kMaxHttpResponse));
      return -1;
    }
    // Look first, then take no byte past the blank line: what follows is the tunnel's.
    char piece[256];
    // At least 1 here, since the check above leaves room. A request for 0 bytes would return 0 and
    // look like a closed connection.
    const size_t wanted = std::min(sizeof piece, kMaxHttpResponse - response.size());
    const ssize_t n = KivSockets().Recv(fd, piece, wanted, MSG_PEEK);
    // Peeking has removed nothing from the socket, so an interrupted call can simply be repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KIV_ERROR("%s: Error receiving", kName);
      return -1;
    }
    if (n == 0) break;  // closed by the proxy
    // The bytes are tried on a copy that starts with everything received so far, so a blank line
    // split between two pieces is still found. The response itself changes only after the bytes
    // have really been taken.
    std::string text = response;
    size_t take = 0;
    while (take < static_cast<size_t>(n) && !EndsHttpHead(text)) text.push_back(piece[take++]);
    // Now takes the bytes for good, and they are already waiting in the socket. If the peek showed
    // the blank line followed by "XY", take stops before the X and both letters stay for the
    // caller.
    if (SocketUtilities::RecvFull(fd, piece, static_cast<int>(take), 0, kReplyTimeoutMs) != 0) {
      KIV_ERROR("%s: Error receiving", kName);
      return -1;
    }
    response.swap(text);
    KIV_DEBUG("%s: Received so far: %s", kName, ProxyEscapedForLog(response).c_str());
  }
  KIV_DEBUG("%s: Read full response", kName);
  return 0;
}

int HttpTunnelConnect(int fd, const ProxyDestination& destination, const std::string& username,
                      const std::string& password) {
  static const char kName[] = "NetworkProxy::HttpTunnelConnect()";
  KIV_DEBUG("%s", kName);
  std::string target;
  if (destination._byName) {
    // A name that could end the request line would add lines of the caller's choice.
    if (destination._hostname.find_first_of(std::string("\r\n \0", 4)) != std::string::npos) {
      // The search string is built with an explicit length of 4, because otherwise it would end at
      // its NUL and names containing one would pass. The name is escaped for the log for the same
      // reason it is refused here.
      KIV_ERROR("%s: Host name unfit for a request line: %s", kName,
                ProxyEscapedForLog(destination._hostname).c_str());
      return -1;
    }
    target = destination._hostname;
  } else {
    SocketUtilities::AddrToString(target, destination._sockAddr.sin_addr.s_addr);
  }
  // Both kinds of destination get the port, which CONNECT requires: "example.com" with port 443
  // gives "CONNECT example.com:443 HTTP/1.1".
  target += ":" + std::to_string(destination._port);
  const std::string requestLine = "CONNECT " + target + " HTTP/1.1\r\n";
  std::string credentials;
  // Without a user name no header is sent, and a password given alone is ignored.
  if (!username.empty()) {
    const std::string pair = username + ":" + password;
    credentials = "Proxy-authorization: basic ";
    Base64().Encode(pair.data(), pair.size(), credentials, false);
    credentials += "\r\n";
  }
  // The credentials stay out of the log.
  KIV_DEBUG("%s: Sending=%s", kName, ProxyEscapedForLog(requestLine + "\r\n").c_str());
  // The last CRLF is the blank line that ends the request. Without it the proxy would go on
  // waiting for headers.
  const std::string request = requestLine + credentials + "\r\n";
  if (SocketUtilities::SendFull(fd, request.data(), static_cast<int>(request.size()), 0) != 0) {
    KIV_ERROR("%s: Failed sending request", kName);
    return -1;
  }
  std::string response;
  if (ReadHttpResponse(fd, response) != 0) return -1;
  return CheckHttpResponse(response);
}

int CheckHttpResponse(const std::string& response) {
  static const char kName[] = "NetworkProxy::CheckHttpResponse()";
  KIV_DEBUG("%s", kName);
  const size_t n = response.size();
  // The length of "HTTP/1.1 200", the shortest usual answer with a complete code.
  if (n < 12) {
    KIV_ERROR("%s: Response too short", kName);
    return -1;
  }
  if (response.compare(0, 5, "HTTP/") != 0) {
    KIV_ERROR("%s: Response is not HTTP", kName);
    return -1;
  }
  // The bounds test comes first, so the scans below stop at the end of the text without a check of
  // their own.
  auto isDigit = [&](size_t i) { return i < n && response[i] >= '0' && response[i] <= '9'; };
  // In "HTTP/1.1 200 OK" the scan starts at the first 1, finds the dot at 6 and the space at 8,
  // and compares the code at 9. Stepping over digits allows any version number.
  size_t i = 5;
  while (isDigit(i)) ++i;
  if (i >= n || response[i] != '.') {
    KIV_ERROR("%s: Missing dot %d", kName, static_cast<int>(i));
    return -1;
  }
  ++i;
  while (isDigit(i)) ++i;
  if (i >= n || response[i] != ' ') {
    KIV_ERROR("%s: Missing space %d", kName, static_cast<int>(i));
    return -1;
  }
  while (i < n && response[i] == ' ') ++i;
  // The scan stops at n at the latest, so the unsigned difference cannot wrap. It keeps a text
  // that ends within the code from being compared.
  if (n - i < 3) {
    KIV_ERROR("%s: Parsing HTTP version", kName);
    return -1;
  }
  // Other codes fail, including further successes such as 204. The reason phrase and the headers
  // are not looked at.
  if (response.compare(i, 3, "200") != 0) {
    KIV_ERROR("%s: Response code is not OK", kName);
    return -1;
  }
  return 0;
}

}  // namespace NetworkProxy
