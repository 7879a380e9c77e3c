/*
 * Turns an event request into a KivGenaRequest and decides which callback addresses may be used.
 * Parse tells the kind of request from the method and the presence of SID, and leaves the callback
 * URLs as raw text. KivGenaCheckCallback then judges one URL at a time, since that needs the two
 * addresses of the connection, and fills the address, path and host a NOTIFY is built from.
 * Nothing is kept between calls.
 */
#include "UPnPKit/KivGenaRequest.h"

#include <arpa/inet.h>
#include <strings.h>

#include "HttpKit/KivHttpHeaders.h"

namespace {

std::string_view GenaTrim(std::string_view text) { return KivHttpHeaders::TrimBlanks(text); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool IsLoopback(uint32_t hostOrder) { return (hostOrder >> 24) == 127; }

}  // namespace

unsigned KivGenaRequest::ParseTimeout(std::string_view value) {
  value = GenaTrim(value);
  if (!StartsWithNoCase(value, "Second-")) return kKivGenaMaxTimeoutSeconds;
  value.remove_prefix(7);
  if (value.size() == 8 && strncasecmp(value.data(), "infinite", 8) == 0) {
    return kKivGenaMaxTimeoutSeconds;
  }
  if (value.empty()) return kKivGenaMaxTimeoutSeconds;
  // For "Second-99999" the value grows 9, 99, 999, 9999 and stays there, which the clamp below
  // makes 1800; "Second-5" gives 30.
  unsigned seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return kKivGenaMaxTimeoutSeconds;
    // Saturates above the clamp, so no count of digits overflows.
    seconds = seconds > kKivGenaMaxTimeoutSeconds ? seconds : seconds * 10 + unsigned(c - '0');
  }
  if (seconds < kKivGenaMinTimeoutSeconds) return kKivGenaMinTimeoutSeconds;
  if (seconds > kKivGenaMaxTimeoutSeconds) return kKivGenaMaxTimeoutSeconds;
  return seconds;
}

bool KivGenaRequest::ParseCallbackUrls(std::string_view value, std::vector<std::string>& urls) {
  urls.clear();
  if (value.size() > kKivGenaMaxCallbackHeader) return false;
  value = GenaTrim(value);
  while (!value.empty()) {
    if (value.front() != '<') return false;
    const size_t close = value.find('>');
    // A fifth URL fails the whole header rather than being dropped. urls may then still hold the
    // ones already read, so its content counts only on true.
    if (close == std::string_view::npos || urls.size() == kKivGenaMaxCallbacks) return false;
    urls.emplace_back(value.substr(1, close - 1));
    value = GenaTrim(value.substr(close + 1));
  }
  return !urls.empty();
}

// SID decides between a renewal and a new subscription, and may not come with CALLBACK or NT. That
// mix is looked for before an empty SID, so it gets 400 rather than 412.
int KivGenaRequest::Parse(std::string_view method, const KivHttpHeaders& headers,
                          KivGenaRequest& out) {
  out = KivGenaRequest();
  const std::string* sid = headers.Get("SID");
  const std::string* callback = headers.Get("CALLBACK");
  const std::string* nt = headers.Get("NT");
  const std::string* timeout = headers.Get("TIMEOUT");
  if (method == "UNSUBSCRIBE") {
    if (callback != nullptr || nt != nullptr) return 400;
    if (sid == nullptr || GenaTrim(*sid).empty()) return 412;
    out.kind = Kind::kUnsubscribe;
    out.sid.assign(GenaTrim(*sid));
    return 0;
  }
  if (method != "SUBSCRIBE") return 405;
  if (timeout != nullptr) out.timeoutSeconds = ParseTimeout(*timeout);
  if (sid != nullptr) {
    if (callback != nullptr || nt != nullptr) return 400;
    if (GenaTrim(*sid).empty()) return 412;
    out.kind = Kind::kRenew;
    out.sid.assign(GenaTrim(*sid));
    return 0;
  }
  if (nt == nullptr || GenaTrim(*nt) != "upnp:event") return 412;
  if (callback == nullptr || !ParseCallbackUrls(*callback, out.callbackUrls)) return 412;
  out.kind = Kind::kSubscribe;
  return 0;
}

bool KivGenaCheckCallback(std::string_view url, const sockaddr_in& localAddress,
                          const sockaddr_in& remoteAddress, KivGenaCallback& out) {
  if (!StartsWithNoCase(url, "http://")) return false;
  url.remove_prefix(7);
  const size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);
  if (path.size() > kKivGenaMaxCallbackPath) return false;
  // The path is copied unchanged into the request line of the NOTIFY, where a blank or line break
  // would end it early.
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  const size_t colon = authority.find(':');
  const std::string host(authority.substr(0, colon));
  unsigned port = 80;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    // Five digits keep the number at 99999 at most, so it cannot overflow before the range is
    // tested.
    if (digits.empty() || digits.size() > 5) return false;
    port = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + unsigned(c - '0');
    }
    if (port == 0 || port > 65535) return false;
  }
  in_addr address{};
  // inet_pton takes only the four-part dotted form: no names, no short forms.
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  const uint32_t target = ntohl(address.s_addr);
  const uint32_t local = ntohl(localAddress.sin_addr.s_addr);
  const uint32_t remote = ntohl(remoteAddress.sin_addr.s_addr);
  if ((target >> 28) == 0xE) return false;  // multicast
  bool allowed = false;
  if (IsLoopback(target)) {
    allowed = IsLoopback(remote);
  } else if ((target & 0xFFFFFF00u) == (local & 0xFFFFFF00u) && !IsLoopback(local)) {
    const uint32_t hostPart = target & 0xFFu;
    allowed = hostPart != 0 && hostPart != 0xFFu;
  }
  if (!allowed) return false;
  out.address = sockaddr_in{};
  out.address.sin_family = AF_INET;
  out.address.sin_addr = address;
  out.address.sin_port = htons(static_cast<uint16_t>(port));
  out.path.assign(path);
  out.host = host + ":" + std::to_string(port);
  return true;
}
