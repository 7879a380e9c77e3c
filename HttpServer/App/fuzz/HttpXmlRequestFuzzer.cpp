// Request targets through /Status and the four XML handlers, in process, over a small
// catalogue whose names hold markup, quotes, "/", invalid UTF-8 and control bytes, with
// the buddy online. The first byte picks a route, the second the peerId and headers; the
// rest is the path suffix and query as sent. Only 200, 403, 404 or 503 (or a held poll) may
// come back, a refusal without a body, and every body parses (XML, or the JSON script).
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/fuzz/ClientFuzzSupport.h"
#include "HttpServer/App/fuzz/AppFuzzSupport.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "Xml/XFile.h"

namespace {

using appfuzz::Check;

// The number of entries sets where the indexes in Server() wrap around. The three lists are named
// after entries 0, 2 and 4.
const char* const kNames[] = {"<b>", "Night/Day", "100% Hits", "a&b", "\"q\" 'a'", "\xc3\xa9", "\xff\xfe\x01", "x"};

HttpAppServer* Server() {
  // Built on the first input and kept until the process ends, so all inputs run against the same
  // catalogue.
  static HttpAppServer* server = [] {
    appfuzz::FuzzCatalogue catalogue;
    constexpr uint32_t kCount = std::size(kNames);
    for (uint32_t i = 0; i < 24; ++i) {
      // Two folder levels that vary at different speeds: for i = 9 the photo lies in "Night/Day"
      // and, below it, "a&b". Each top folder gets three photos.
      XFile file({kNames[i % kCount], kNames[(i / 3) % kCount]}, std::string(kNames[i % kCount]) + ".jpg", 1, 2, 3,
                 false);
      file.id = i + 1;
      file.fileType = FILETYPE_JPEG;
      file.SetMediaType(XMEDIA_TYPE_PHOTO);
      XPhoto* photo = file.GetPhoto();
      photo->width = 640;
      photo->height = 480;
      photo->dateTaken = 1200000000 + i * 2600000;
      photo->title = kNames[(i + 1) % kCount];
      // Photos with an even i carry the pair -1, -1 that the photo handler takes as "no position";
      // i = 3 gives 3000000 and 1500000. Both ways of writing a photo are thus reached.
      photo->latitude = i % 2 ? static_cast<int32_t>(i * 1000000) : -1;
      photo->longitude = i % 2 ? static_cast<int32_t>(i * 500000) : -1;
      catalogue.files.push_back(file);
    }
    for (uint32_t i = 0; i < 3; ++i) {
      // Three lists with consecutive collection types. List 2 holds photos 2, 7, 12 and 17, and
      // the highest id used is 18, so each item names one of the 24 photos.
      catalogue.AddList(i + 1, kNames[i * 2], XPLAYLIST_PHOTO_ALBUM + static_cast<int32_t>(i), 4, 5);
    }
    HttpAppServer* made = appfuzz::ServeCatalogue(
        "xmlfuzz",
        "insert into PEERS (Id, Name, Location, DateLastAliveConnection, MediaTypes, XmppPresence, "
        "DateLastSeenOnConnectionServer, AdvertisedDatabaseSignature) values (7, 'b', 'h', 0, 2, 1, 2000000000, 1)",
        std::move(catalogue));
    // With the library offline, CheckPeer would answer each peerId=7 with a 404 and the code
    // behind it would go unexercised without any sign, so the run stops here instead.
    if (!made->GetClientCache()->IsPeerServerOnline(7)) std::abort();  // listed far ahead: online for the whole run
    return made;
  }();
  return server;
}

// A minimal well-formedness check of the writer's output: declaration, balanced tags,
// quoted attributes, no raw "<" in text or values, "&" only as an entity or a character
// reference.
bool WellFormedXml(std::string_view text) {
  constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (text.substr(0, kDeclaration.size()) != kDeclaration) return false;
  // Names of the elements still open, innermost last. They are views into text, which outlives
  // them.
  std::vector<std::string_view> open;
  bool rootSeen = false;
  size_t at = kDeclaration.size();
  auto entityOk = [&](size_t amp) {
    const size_t semi = text.find(';', amp);
    // Leaves room for at most five characters between "&" and ";". For "&quot;" the distance is 5,
    // and a stray "&" whose next ";" lies further off is refused.
    if (semi == std::string_view::npos || semi - amp > 6) return false;
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    // The hexadecimal form has to be tried first, since "#x9" also begins with "#" and would fail
    // the decimal test at the "x". A bare "#x" without digits falls through to that test and is
    // refused there.
    if (name.size() > 2 && name.substr(0, 2) == "#x") {  // a character reference: tab, CR, LF in values
      return std::all_of(name.begin() + 2, name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    }
    if (name.size() > 1 && name[0] == '#') {
      return std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
  };
  while (at < text.size()) {
    const char c = text[at];
    if (c == '&') {
      if (!entityOk(at)) return false;
      // Steps over the "&" alone; the rest, such as "amp;", then passes as ordinary text. Outside
      // the root those letters are refused by the next test.
      ++at;
      continue;
    }
    if (c != '<') {
      if (open.empty() && c != '\n' && c != ' ') return false;
      ++at;
      continue;
    }
    if (at + 1 < text.size() && text[at + 1] == '/') {
      const size_t end = text.find('>', at);
      // The closing name must equal the innermost open one exactly, so both crossed tags and
      // "</Photo >" with its space are refused.
      if (end == std::string_view::npos || open.empty() || text.substr(at + 2, end - at - 2) != open.back()) {
        return false;
      }
      open.pop_back();
      at = end + 1;
      continue;
    }
    if (open.empty() && rootSeen) return false;
    size_t i = at + 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])))) ++i;
    // A name needs at least one letter or digit, which also rules out comments and processing
    // instructions after the declaration.
    if (i == at + 1) return false;
    const std::string_view name = text.substr(at + 1, i - at - 1);
    // Attributes: name="value".
    for (;;) {
      if (i >= text.size()) return false;
      if (text[i] == '>') {
        open.push_back(name);
        rootSeen = true;
        at = i + 1;
        break;
      }
      // An element closed in its own tag never goes on the stack, but it counts as the root:
      // "<Peers/>" alone is a complete document.
      if (text.compare(i, 2, "/>") == 0) {
        rootSeen = true;
        at = i + 2;
        break;
      }
      // Exactly one space comes before each attribute. A second space, or one before "/>", leaves
      // the attribute name empty and fails below.
      if (text[i] != ' ') return false;
      ++i;
      const size_t nameStart = i;
      while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
      if (i == nameStart || text.compare(i, 2, "=\"") != 0) return false;
      i += 2;
      const size_t close = text.find('"', i);
      if (close == std::string_view::npos) return false;
      for (size_t v = i; v < close; ++v) {
        if (text[v] == '<' || (text[v] == '&' && !entityOk(v))) return false;
      }
      i = close + 1;
    }
  }
  return open.empty() && rootSeen;
}

bool ParsesAsScript(const std::string& body) {
  constexpr std::string_view kPrefix = "var agentStatus = ";
  // The length test comes before the subtractions below, which would wrap around on a shorter
  // body. For "var agentStatus = {}\n;" the prefix takes 18 characters and the ending 2, leaving
  // "{}" to parse.
  if (body.compare(0, kPrefix.size(), kPrefix) != 0 || body.size() < kPrefix.size() + 2) return false;
  if (body.compare(body.size() - 2, 2, "\n;") != 0) return false;
  const std::string json = body.substr(kPrefix.size(), body.size() - kPrefix.size() - 2);
  Json::CharReaderBuilder builder;
  // Without this, text after the first complete JSON value would go unnoticed.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  return reader->parse(json.data(), json.data() + json.size(), &value, &errors) && value.isObject();
}

std::vector<const HttpAppRoute*> CoveredRoutes() {
  std::vector<const HttpAppRoute*> routes;
  for (const HttpAppRoute& route : kHttpAppRoutes) {
    const std::string_view name = route.handlerClass;
    if (name == "HttpStatusRequestHandler" || name.substr(0, 7) == "HttpXml") routes.push_back(&route);
  }
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpAppServer* server = Server();
  static const std::vector<const HttpAppRoute*> routes = CoveredRoutes();
  // The status page and the four XML handlers. A route added or renamed so that CoveredRoutes
  // picks up more or fewer rows stops the run at the first input, and this number has to change
  // along with the table.
  Check(routes.size() == 5);
  clientfuzz::Input in(data, size);
  const HttpAppRoute& aimed = *routes[in.Byte() % routes.size()];
  const uint8_t flags = in.Byte();
  // The two bytes read above are not part of the suffix; the minimum keeps the start and length
  // within inputs shorter than two bytes.
  std::string rest(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 2), size - std::min<size_t>(size, 2));
  std::string target = aimed.path;
  // With the first bit set, the input's text continues a query after "&"; without it, the text
  // follows the path directly and can add folders or its own "?". The large peerId turns into -1
  // in ReadPeerId, an id this catalogue does not hold.
  if (flags & 1) target += (flags & 2 ? "?peerId=7&mediaType=PHOTO&" : "?peerId=4294967295&");
  target += rest;

  KivHttpRequest request;
  request._method = "GET";
  request._protocol = "HTTP/1.1";
  // A target that the URL parser rejects never reaches a handler, so the input is dropped and does
  // not count as a failure.
  if (request._url.SetFromTarget(target, flags & 4 ? "192.168.1.5" : "127.0.0.1", flags & 8 ? 80 : 8087) != 0) {
    return 0;
  }
  if (flags & 16) request._headers.Set("Origin", flags & 32 ? "http://127.0.0.1:8087" : "http://evil.example");
  const HttpAppRoute* found = appfuzz::RouteOf(request.GetUrl().GetPath());
  // The suffix may have changed the path so that it reaches another route than the one aimed at.
  // The handler is made from the route found, and paths outside the covered rows are dropped.
  // Comparing pointers works because both come from the same table.
  if (found == nullptr || std::find(routes.begin(), routes.end(), found) == routes.end()) return 0;
  const HttpAppRoute& route = *found;
  auto handler = route.make(*server, route);
  KivHttpResponse response(200, "OK", "HTTP/1.1");
  const int result = handler->SetupResponse(request, KivHttpRequestContext(), response);
  if (result == kKivHttpHold) {
    // A held poll has no reply to examine, and the input ends here without waiting. From any other
    // route a hold is a failure.
    Check(std::string_view(route.path) == "/xml/getpeers");
    return 0;
  }
  Check(result == 0);
  const int status = response.GetStatusCode();
  Check(status == 200 || status == 403 || status == 404 || status == 503);
  const std::string& body = response.GetEntity().GetBody();
  if (status != 200) {
    Check(body.empty());
    return 0;
  }
  // The content of the photo sender is a stream; documents are bodies.
  if (std::string_view(route.path) == "/xml/getcontent") return 0;
  // The content type decides which parser the body has to satisfy; anything not labelled as JSON
  // must be a well-formed XML document.
  if (response.GetEntity().GetContentType() == "application/json") {
    Check(ParsesAsScript(body));
  } else {
    Check(WellFormedXml(body));
  }
  return 0;
}
