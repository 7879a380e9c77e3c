/*
 * Answers questions about a request from its path, headers and peer address alone: which reply
 * format it prefers, which file a play path names, whether it asks for shutdown, and whether it
 * comes from another site or from the loopback network. No state is kept between calls. For the
 * format, Rate scores one media type against the Accept header, Better picks between two types of
 * the same format, and HttpPrefersHtml compares the HTML result with the XML one.
 */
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
    // Checked after each digit, so value stays far below the 64-bit limit however many digits
    // follow.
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
  // The scheme is compared too, so a page from the same host and port under another scheme does
  // not match.
  return url.GetSchemeId() == kKivUrlSchemeHttp && EqualsNoCase(url.GetHost(), host) &&
         url.GetPort() == port;
}

// Accept ranges read at most; a longer header counts as its first ones.
constexpr size_t kMaxAcceptRanges = 64;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A q-value in thousandths: "0", "1", "0.5", "1.000"; -1 when malformed.
int ReadQuality(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  int value = (text[0] - '0') * 1000;
  text.remove_prefix(1);
  if (text.empty()) return value;
  // The rest may be a point and three digits at most. For "0.25" the digits add 2 * 100 and 5 *
  // 10, giving 250.
  if (text[0] != '.' || text.size() > 4) return -1;
  int scale = 100;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return -1;
    value += (c - '0') * scale;
    scale /= 10;
  }
  // "1.5" comes to 1500 and is refused here, while "1.000" passes.
  return value <= 1000 ? value : -1;
}

// How an Accept header rates one media type: the q of the most specific range that
// matches it (the first of equal ones), and where that range stands in the header.
struct AcceptRating {
  int quality = 0;    // thousandths; 0 when no range matches
  int specific = -1;  // 2 exact, 1 "type/*", 0 "*/*", -1 none
  size_t position = SIZE_MAX;
};

AcceptRating Rate(std::string_view accept, std::string_view type) {
  const std::string_view major = type.substr(0, type.find('/'));
  AcceptRating best;
  size_t position = 0;
  while (!accept.empty() && position < kMaxAcceptRanges) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::string_view params;
    const size_t semicolon = range.find(';');
    if (semicolon != std::string_view::npos) {
      params = range.substr(semicolon + 1);
      range = range.substr(0, semicolon);
    }
    range = Trimmed(range);
    if (range.empty()) continue;
    int quality = 1000;
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string_view param = Trimmed(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // Other parameters are ignored, and if q is repeated the last one counts.
        quality = ReadQuality(param.substr(2));
      }
    }
    // A range with a malformed q is skipped below but keeps its place and uses up one of the 64;
    // empty ranges do neither.
    const size_t here = position++;
    if (quality < 0) continue;
    int specific = -1;
    if (EqualsNoCase(range, type)) {
      specific = 2;
    } else if (range.size() == major.size() + 2 && EqualsNoCase(range.substr(0, major.size()), major) &&
               range.substr(major.size()) == "/*") {
      specific = 1;
    } else if (range == "*/*") {
      specific = 0;
    }
    // Strictly greater, so the first of equally specific ranges wins. A range that does not match
    // has -1 and can never replace the start value.
    if (specific > best.specific) best = AcceptRating{quality, specific, here};
  }
  return best;
}

// The better rating of two types, the earlier one when equal.
AcceptRating Better(const AcceptRating& a, const AcceptRating& b) {
  if (a.quality != b.quality) return a.quality > b.quality ? a : b;
  if ((a.specific == 2) != (b.specific == 2)) return a.specific == 2 ? a : b;
  return a.position <= b.position ? a : b;
}

}  // namespace

bool HttpPrefersHtml(const std::string* accept) {
  if (accept == nullptr) return false;
  const AcceptRating html = Better(Rate(*accept, "text/html"), Rate(*accept, "application/xhtml+xml"));
  const AcceptRating xml = Better(Rate(*accept, "text/xml"), Rate(*accept, "application/xml"));
  if (html.quality == 0 || html.quality < xml.quality) return false;
  if (html.quality > xml.quality) return true;
  // Equal: only an HTML type the client names itself, before any XML type it names.
  return html.specific == 2 && (xml.specific != 2 || html.position < xml.position);
}

std::vector<std::string> HttpSplitText(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  // Only one leading separator is dropped. Empty pieces in the middle are kept, but a trailing
  // separator adds none: "/a//b/" gives "a", "" and "b".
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
  // A segment of "." or ".." would be resolved away as a path step by URL handling; the added
  // "%2f" makes it an ordinary name.
  if (out == "." || out == "..") out += "%2f";
  return out;
}

HttpPlayPathStatus HttpReadPlayPath(std::string_view path, HttpPlayPath& out) {
  // Cleared first and filled only once both ids are read, so a failed call leaves no half-read
  // path behind. Segments after the third are ignored.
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
  // One leading segment of any name may stand before "Shutdown". With three segments two remain,
  // so the path does not match.
  if (segments.size() >= 2) segments.erase(segments.begin());
  return segments.size() == 1 && segments[0] == "Shutdown";
}

// One foreign header is enough, even if the others name this server. A request with none of the
// three headers is not counted as cross-site.
bool HttpIsCrossSiteRequest(const KivHttpHeaders& headers, std::string_view host, uint16_t port) {
  for (const auto& [name, value] : headers.GetFields()) {
    if (KivHttpHeaders::NamesEqual(name, "Sec-Fetch-Site")) {
      // "same-site" still means another origin, such as a sibling host, so it is treated like
      // "cross-site".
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
