/*
 * Splits URL text and request targets into their parts. Parse works from the left through scheme,
 * authority and the rest, and keeps its results in locals until the last check that can fail;
 * SetFromTarget takes a path with a host and port supplied by its caller. Both end in
 * SetPathQueryFragment, the one place where the path is decoded.
 */
#include "HttpKit/KivUrl.h"

#include <cctype>
#include <cstring>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHostChar(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool KivParseHostPort(std::string_view text, uint16_t defaultPort, std::string& host,
                      uint16_t& port) {
  std::string_view hostPart = text;
  std::string_view portPart;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : text.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and 8080. The port's colon is
    // looked for only after "]", since the address has colons of its own.
    hostPart = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portPart = rest.substr(1);
      hasPort = true;
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      hostPart = text.substr(0, colon);
      portPart = text.substr(colon + 1);
      hasPort = true;
    }
    if (hostPart.empty()) return false;
    for (char c : hostPart) {
      if (!IsHostChar(static_cast<unsigned char>(c))) return false;
    }
  }
  uint32_t value = defaultPort;
  if (hasPort) {
    // Five digits keep value at 99999 or less, so it cannot overflow before the range test.
    // "00080" passes as 80, while "70000" fails that test.
    if (portPart.empty() || portPart.size() > 5) return false;
    value = 0;
    for (char c : portPart) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  // Both outputs are written only here, so a false result leaves the caller's host and port
  // untouched.
  host.assign(hostPart);
  port = static_cast<uint16_t>(value);
  return true;
}

int KivUrl::SchemeIdOf(std::string_view lowerScheme) {
  if (lowerScheme == "http") return kKivUrlSchemeHttp;
  if (lowerScheme == "daap") return kKivUrlSchemeDaap;
  // An unknown scheme therefore passes Parse only when no particular scheme is expected.
  return kKivUrlSchemeAny;
}

int KivUrl::ParseScheme(std::string_view text, std::string& scheme, int& schemeId,
                        size_t& afterColon) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return kKivHttpInvalidSyntax;
  std::string lower;
  lower.reserve(colon);
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return kKivHttpInvalidSyntax;
    lower.push_back(static_cast<char>(std::tolower(c)));
  }
  scheme = std::move(lower);
  schemeId = SchemeIdOf(scheme);
  afterColon = colon + 1;
  return kKivHttpSuccess;
}

std::string KivUrl::PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within text: "%41" becomes "A", but a final "%4" is copied as it is.
    // Decoded output is not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string KivUrl::PercentEncode(std::string_view text, bool forQuery, bool keepPercent) {
  static const char kReserved[] = " !\"#<>?[\\]^`{|}";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    bool escape = c < 0x20 || c > 0x7E || std::strchr(kReserved, c) != nullptr;
    if (c == '?' && forQuery) escape = false;
    // Overrides the tests above, so keepPercent alone decides: "%20" stays "%20" with it and
    // becomes "%2520" without.
    if (c == '%') escape = !keepPercent;
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

void KivUrl::Clear() { *this = KivUrl(); }

void KivUrl::SetPathQueryFragment(std::string_view rest) {
  // The fragment is cut off first because a "?" after "#" belongs to it: "/a?b#c?d" gives path
  // "/a", query "b" and fragment "c?d". Decoding follows the split, so "%3F" puts a "?" in the
  // path without starting a query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    _fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    _query.assign(rest.substr(question + 1));
    _hasQuery = true;
    rest = rest.substr(0, question);
  }
  _path = rest.empty() ? std::string("/") : PercentDecode(rest);
}

int KivUrl::Parse(std::string_view text, int expectedSchemeId, uint16_t defaultPort) {
  // Runs before text is read, so text must not be a view of this object's own strings. The same
  // holds for both views given to SetFromTarget.
  Clear();
  std::string scheme;
  int id = kKivUrlSchemeAny;
  size_t after = 0;
  if (ParseScheme(text, scheme, id, after) != kKivHttpSuccess) return kKivHttpInvalidSyntax;
  if (expectedSchemeId != kKivUrlSchemeAny && expectedSchemeId != id) {
    return kKivHttpInvalidSyntax;
  }
  std::string_view rest = text.substr(after);
  if (rest.substr(0, 2) != "//") return kKivHttpInvalidSyntax;
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string host;
  uint16_t port = 0;
  if (!KivParseHostPort(authority, defaultPort, host, port)) return kKivHttpInvalidSyntax;
  _scheme = std::move(scheme);
  _schemeId = id;
  _host = std::move(host);
  _port = port;
  // The npos case needs its own branch, as substr throws when its start lies past the end. The
  // empty view then yields the path "/".
  SetPathQueryFragment(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  _valid = true;
  return kKivHttpSuccess;
}

int KivUrl::SetFromTarget(std::string_view target, std::string_view host, uint16_t port) {
  Clear();
  if (target.empty() || target.front() != '/') return kKivHttpInvalidSyntax;
  _scheme = "http";
  _schemeId = kKivUrlSchemeHttp;
  // Stored as given, without the checks of KivParseHostPort.
  _host.assign(host);
  _port = port;
  SetPathQueryFragment(target);
  _valid = true;
  return kKivHttpSuccess;
}
