#include "HttpServer/HttpAppRequestRules.h"

#include <strings.h>

#include "HttpKit/KivUrl.h"

namespace {

// The leading digits of a segment as 32 bits: false when they do not fit.
bool ReadId(std::string_view segment, uint32_t& id) {
  uint64_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  id = static_cast<uint32_t>(value);
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An Origin or Referer naming exactly http://host:port (any path after it).
bool NamesThisServer(const std::string& value, std::string_view host, uint16_t port) {
  KivUrl url;
  if (url.Parse(value, kKivUrlSchemeHttp, 80) != 0 || !url.IsValid()) return false;
  return url.GetSchemeId() == kKivUrlSchemeHttp && EqualsNoCase(url.GetHost(), host) &&
         url.GetPort() == port;
}

}  // namespace

std::vector<std::string> HttpSplitText(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  if (!text.empty() && text.front() == separator) text.remove_prefix(1);
  while (!text.empty()) {
    const size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

std::string HttpEncodeNameForPath(std::string_view name) {
  const std::string encoded = KivUrl::PercentEncode(name, false, false);
  std::string out;
  out.reserve(encoded.size() + 8);
  for (char c : encoded) {
    if (c == '/') {
      out += "%2f";
    } else {
      out += c;
    }
  }
  if (out == "." || out == "..") out += "%2f";
  return out;
}

HttpPlayPathStatus HttpReadPlayPath(std::string_view path, HttpPlayPath& out) {
  out = HttpPlayPath();
  const std::vector<std::string> segments = HttpSplitPath(path);
  if (segments.size() < 3) return HttpPlayPathStatus::kTooShort;
  uint32_t peerId = 0, fileId = 0;
  if (!ReadId(segments[1], peerId) || !ReadId(segments[2], fileId)) {
    return HttpPlayPathStatus::kBadId;
  }
  out.kind = segments[0];
  out.peerId = peerId;
  out.fileId = fileId;
  return HttpPlayPathStatus::kOk;
}

bool HttpIsShutdownPath(std::string_view path) {
  std::vector<std::string> segments = HttpSplitPath(path);
  if (segments.size() >= 2) segments.erase(segments.begin());
  return segments.size() == 1 && segments[0] == "Shutdown";
}

bool HttpIsCrossSiteRequest(const KivHttpHeaders& headers, std::string_view host, uint16_t port) {
  for (const auto& [name, value] : headers.GetFields()) {
    if (KivHttpHeaders::NamesEqual(name, "Sec-Fetch-Site")) {
      if (EqualsNoCase(value, "cross-site") || EqualsNoCase(value, "same-site")) return true;
    } else if (KivHttpHeaders::NamesEqual(name, "Origin") ||
               KivHttpHeaders::NamesEqual(name, "Referer")) {
      if (!NamesThisServer(value, host, port)) return true;
    }
  }
  return false;
}

bool HttpIsLoopbackPeer(const sockaddr_in& address) {
  return address.sin_family == AF_INET && (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}
