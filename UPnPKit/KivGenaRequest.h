// A GENA request on an event URL read from its method and headers (SUBSCRIBE, renewal,
// UNSUBSCRIBE), and the check of a subscriber's callback URL. No I/O: the publisher keeps
// the subscriptions. Bounds: CALLBACK at most 1 KiB and 4 URLs; TIMEOUT read without
// overflow and clamped to [30, 1800] s.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

class KivHttpHeaders;

constexpr size_t kKivGenaMaxCallbackHeader = 1024;
constexpr size_t kKivGenaMaxCallbacks = 4;
constexpr size_t kKivGenaMaxCallbackPath = 512;
constexpr unsigned kKivGenaMinTimeoutSeconds = 30;
constexpr unsigned kKivGenaMaxTimeoutSeconds = 1800;

// Where a NOTIFY goes: an address (network byte order) and the request-line path.
struct KivGenaCallback {
  sockaddr_in address{};
  std::string path;
  std::string host;  // "a.b.c.d:port", the NOTIFY's HOST
};

struct KivGenaRequest {
  enum class Kind { kSubscribe, kRenew, kUnsubscribe };
  Kind kind = Kind::kSubscribe;
  std::vector<std::string> callbackUrls;  // as sent, not yet checked
  unsigned timeoutSeconds = kKivGenaMaxTimeoutSeconds;
  std::string sid;

  // 0 when the request is readable, else the HTTP status to answer (400, 405, 412).
  static int Parse(std::string_view method, const KivHttpHeaders& headers, KivGenaRequest& out);
  // "Second-<n>" or "Second-infinite" (letter case ignored), clamped; anything else 1800.
  static unsigned ParseTimeout(std::string_view value);
  // The URLs of "<url1><url2>..."; false for another form or past the bounds.
  static bool ParseCallbackUrls(std::string_view value, std::vector<std::string>& urls);
};

// An http URL with an IPv4 literal (never resolved) in the /24 of the address the
// subscription came in on, or a loopback address for a loopback subscriber; not the
// /24's network or broadcast address, nor multicast; a path without spaces or control
// bytes, at most 512 bytes. False (nothing filled) otherwise.
bool KivGenaCheckCallback(std::string_view url, const sockaddr_in& localAddress,
                          const sockaddr_in& remoteAddress, KivGenaCallback& out);
