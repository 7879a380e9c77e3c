// The web application's rules on outside text: the input is cut at line feeds into a path,
// a Host, an Origin, a Referer and a Sec-Fetch-Site value, fed to the play-path reader,
// the Host check, the cross-site test, the shutdown command's path and the Accept
// negotiation (the last field as an Accept value); the path is also a name that a link's
// path must carry without changing it.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpKit/KivHttpHostCheck.h"
#include "HttpKit/KivUrl.h"
#include "HttpServer/HttpAppRequestRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string fields[5];
  for (std::string& field : fields) {
    const size_t end = rest.find('\n');
    field.assign(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string& path = fields[0];

  HttpPlayPath play;
  const HttpPlayPathStatus status = HttpReadPlayPath(path, play);
  if (status == HttpPlayPathStatus::kOk && HttpSplitPath(path).size() < 3) abort();
  if (status != HttpPlayPathStatus::kOk && (play.peerId != 0 || !play.kind.empty())) abort();
  if (HttpIsShutdownPath(path) && path.find("Shutdown") == std::string::npos) abort();

  // As a name in a link: one segment that is no dot segment, read back by the server.
  const std::string segment = HttpEncodeNameForPath(path);
  if (segment.find('/') != std::string::npos || segment == "." || segment == "..") abort();
  if (!path.empty() && path.back() != '/') {
    const std::vector<std::string> read = HttpSplitPath(KivUrl::PercentDecode("/Browse/Artist/" + segment));
    std::string name;
    for (size_t i = 2; i < read.size(); ++i) name += (i > 2 ? "/" : "") + read[i];
    if (name != path) abort();
  }

  KivHttpHeaders headers;
  headers.Add("Host", fields[1]);
  headers.Add("Origin", fields[2]);
  headers.Add("Referer", fields[3]);
  headers.Add("Sec-Fetch-Site", fields[4]);
  (void)KivHttpRequestNamesThisMachine(false, std::string_view(), headers, "fuzzhost");
  (void)KivHttpRequestNamesThisMachine(true, fields[1], headers, "fuzzhost");
  // The names any page could use are never this machine.
  if (KivHttpIsLocalHostName(fields[1], "fuzzhost") && fields[1].find("evil") != std::string::npos &&
      fields[1].find(':') == std::string::npos) {
    abort();
  }
  (void)HttpIsCrossSiteRequest(headers, fields[1], 8087);
  // Any Accept value: an answer, and HTML never for one that names no HTML type.
  std::string lower = fields[4];
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (HttpPrefersHtml(&fields[4]) && lower.find("html") == std::string::npos) abort();
  // A request naming another site in its Origin is cross-site, whatever else it says.
  KivHttpHeaders foreign;
  foreign.Add("Origin", "http://evil.example");
  foreign.Add("Referer", fields[3]);
  if (!HttpIsCrossSiteRequest(foreign, fields[1], 8087)) abort();
  return 0;
}
