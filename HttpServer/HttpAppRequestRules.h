// The pure rules the web application's handlers apply to outside text: the segments of a
// path, the ids of a play path, the shutdown command's path, and whether a request may
// come from a page of another site. No I/O, so the fuzzer drives them directly.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HttpKit/KivHttpHeaders.h"

// Pieces of text at separator: one leading separator skipped, empty pieces between two
// separators kept, no empty last piece.
std::vector<std::string> HttpSplitText(std::string_view text, char separator);
// A path's segments at "/", as HttpSplitText cuts them.
inline std::vector<std::string> HttpSplitPath(std::string_view path) { return HttpSplitText(path, '/'); }

// A catalogue name as the last part of a link's path ("/Browse/Artist/" + it): percent-
// encoded as every name of the pages, "/" as "%2f", and "." or ".." followed by "%2f" (a
// browser reads "%2E" as a dot too), so that no name can make the link name another path.
// Decoded and split by the server, the path's segments from the third on give the name
// back (a name ending in "/" excepted: an empty last segment is dropped).
std::string HttpEncodeNameForPath(std::string_view name);

enum class HttpPlayPathStatus {
  kOk,
  kTooShort,  // fewer than three segments
  kBadId,     // a peer or file id wider than 32 bits
};

// "/<kind>/<peer id>/<file id>...": each id is the segment's leading digits (none: 0), so
// an extension such as ".mp3" is ignored.
struct HttpPlayPath {
  std::string kind;
  uint32_t peerId = 0;
  uint32_t fileId = 0;
};
HttpPlayPathStatus HttpReadPlayPath(std::string_view path, HttpPlayPath& out);

// "/Shutdown", "/Shutdown/" and "/Shutdown/Shutdown": of two or more segments the first
// is dropped; exactly "Shutdown" must remain.
bool HttpIsShutdownPath(std::string_view path);

// True when a request may come from a page of another site: "Sec-Fetch-Site" is
// "cross-site" or "same-site", or "Origin" or "Referer" names another scheme, host or port
// than http://host:port ("null", or a value that is no URL, counts as another).
bool HttpIsCrossSiteRequest(const KivHttpHeaders& headers, std::string_view host, uint16_t port);

// Whether an Accept header prefers an HTML page to an XML document: the best q-value
// (RFC 9110, the most specific range wins) of text/html or application/xhtml+xml is above
// that of text/xml or application/xml, or equal and named explicitly before them, as a
// browser's "text/html,...,application/xml;q=0.9" does. No header, "*/*" alone, a
// malformed value or one naming no HTML type: false (players and scripts get XML).
bool HttpPrefersHtml(const std::string* accept);

// 127.0.0.0/8 (address in network byte order).
bool HttpIsLoopbackPeer(const sockaddr_in& address);
