// The web application server over real sockets with curl: which handler a path reaches, static files,
// the shutdown command with its checks, the DAAP server list, and the factory.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>

#include "Core/Client/ClientCache.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Local/HttpLocalServers.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
#include "HttpServer/HttpRequestHandler.h"
#include "Shared/KivBase/KivPort.h"
#include "Xml/DaapServerList.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivhttptest::Connect;
using kivhttptest::ReadUntilClose;
using kivhttptest::SendText;

// Names the concrete handler class behind a route lookup. Dereferencing inside typeid gives the
// object's dynamic type, so rows can compare with the most derived class; a null handler becomes
// "none", which lets the table state that no row matches.
std::string ClassOf(const KivHttpRequestHandler* handler) {
  if (handler == nullptr) return "none";
  int status = 0;
  const char* mangled = typeid(*handler).name();
  // __cxa_demangle returns a malloc'd buffer that the caller owns, hence std::free as the deleter.
  // On failure it returns null, and unique_ptr then calls no deleter.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // If demangling fails, the mangled name is returned, so the comparison fails with something
  // readable instead of building a string from null.
  return status == 0 && name ? name.get() : mangled;
}

// Which handler a request path reaches: the first row that matches wins, an exact row only
// for its own path, a prefix row for any path that starts with its characters.
TEST(HttpAppRoutesTest, PathsReachTheirHandlers) {
  // Rows that sit close together pin the order and kind of match. "/Browse/Containers" reaches the
  // playlists page, while "/Browse/ContainersX" falls through to the by-container prefix, which
  // compares characters and not whole segments. "/Browse/Container/All Songs" has its own handler,
  // but the same path with "/2" added goes to the by-container one.
  const struct {
    const char* path;
    const char* handlerClass;
  } cases[] = {
      {"/Browse", "HttpBrowseRootRequestHandler"},
      {"/Browse/", "none"},
      {"/browse", "none"},
      {"/Browse/Containers", "HttpBrowsePlaylistsRequestHandler"},
      {"/Browse/Container/All Artists", "HttpBrowseArtistsRequestHandler"},
      {"/Browse/Container/All Albums", "HttpBrowseAlbumsRequestHandler"},
      {"/Browse/Container/All Genres", "HttpBrowseGenresRequestHandler"},
      {"/Browse/Container/All Songs", "HttpBrowseSongsRequestHandler"},
      {"/Browse/Container/All Photos", "HttpBrowsePhotosRequestHandler"},
      {"/Browse/Container/All Songs/2", "HttpBrowseByContainerRequestHandler"},
      {"/Browse/Container/Road Trip", "HttpBrowseByContainerRequestHandler"},
      {"/Browse/ContainersX", "HttpBrowseByContainerRequestHandler"},
      {"/Browse/Artist/Abba", "HttpBrowseByArtistRequestHandler"},
      {"/Playlist/Artist/Abba", "HttpBrowseByArtistRequestHandler"},
      {"/Browse/Album/Arrival", "HttpBrowseByAlbumRequestHandler"},
      {"/Playlist/Album/Arrival", "HttpBrowseByAlbumRequestHandler"},
      {"/Browse/Genre/Pop", "HttpBrowseByGenreRequestHandler"},
      {"/Playlist/Genre/Pop", "HttpBrowseByGenreRequestHandler"},
      {"/Playlist/Container/All Songs", "HttpBrowseSongsRequestHandler"},
      {"/Playlist/Container/All Albums", "HttpBrowseSongsRequestHandler"},
      {"/Playlist/Container/All Genres", "HttpBrowseSongsRequestHandler"},
      {"/Playlist/Container/All Artists", "HttpBrowseSongsRequestHandler"},
      {"/Playlist/Container/Road Trip", "HttpBrowseByContainerRequestHandler"},
      {"/Browse/Photos/2020", "HttpBrowsePhotosRequestHandler"},
      {"/View/12", "HttpPlayRequestHandler"},
      {"/Play/12", "HttpPlayRequestHandler"},
      {"/Playlist", "HttpPlayRequestHandler"},
      {"/WMPNSSv4/12", "HttpPlayRequestHandler"},
      {"/Status", "HttpStatusRequestHandler"},
      {"/Status/x", "none"},
      {"/Search", "HttpSearchRequestHandler"},
      {"/Styles/Lumivast.css", "HttpFileRequestHandler"},
      {"/Images/b", "HttpFileRequestHandler"},
      {"/Scripts/app.JS", "HttpFileRequestHandler"},
      {"/favicon.ico", "HttpFileRequestHandler"},
      {"/Shutdown", "HttpCommandRequestHandler"},
      {"/daapservers", "HttpDaapServersRequestHandler"},
      {"/xml/getpeers", "HttpXmlGetPeersRequestHandler"},
      {"/xml/getpeers/1", "none"},
      {"/xml/getfolders/music", "HttpXmlGetFoldersRequestHandler"},
      {"/xml/getphotos/1", "HttpXmlGetPhotosRequestHandler"},
      {"/xml/getcontent", "HttpXmlGetContentRequestHandler"},
      {"/", "none"},
      {"", "none"},
  };
  // The lookup needs only the route table, so the server is never started, has no catalogue and
  // gets an empty resource folder.
  kivtest::TempDir resources;
  HttpAppServer server(nullptr, 0, resources.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ClassOf(server.FindRequestHandler(c.path)), c.handlerClass);
  }
}

// Replaces an existing file. Binary mode keeps the bytes exactly as given, since the tests compare
// served bodies with them.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Returns the file's bytes, or an empty string when it cannot be opened. Callers that need real
// content therefore assert that the result is not empty, and Curl() relies on a missing output
// file reading as an empty body.
std::string ReadServedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server on a chosen port whose resource folder is a temporary folder with the shipped
// stylesheet, a few files, and things beside the folders that must never be served.
class HttpAppServerTest : public ::testing::Test {
 protected:
  // Fills the resource folder before the server is created and started, and reads the port last,
  // because port 0 lets the system choose one and the number is known only after Start().
  void SetUp() override {
    for (const char* folder : {"Styles", "Images", "Scripts"}) {
      ASSERT_EQ(mkdir(_resources.File(folder).c_str(), 0755), 0);
    }
    // Without the variable the stylesheet is looked up from the current directory, so the test
    // must then run from the top of the source tree.
    const char* source = getenv("LUMIVAST_SOURCE_DIR");
    _css = ReadServedFile(std::string(source != nullptr ? source : ".") +
                    "/HttpServer/App/web/Styles/Lumivast.css");
    ASSERT_FALSE(_css.empty());
    WriteFile(_resources.File("Styles/Lumivast.css"), _css);
    WriteFile(_resources.File("Styles/Peers.xsl"), "<xsl:stylesheet/>");
    WriteFile(_resources.File("Scripts/app.JS"), "var a = 1;\n");
    WriteFile(_resources.File("Images/b"), "image");
    WriteFile(_resources.File("config.xml"), "secret config");
    WriteFile(_resources.File("LumivastMedia.db"), "secret database");
    // The name begins with the characters of "Styles", so a check that compared only characters,
    // without the separator, would take this file as part of that folder.
    WriteFile(_resources.File("Stylesheet.css"), "beside the folder");
    // A link's target is resolved from the folder holding the link, so this one leads out of
    // Styles to the database, while the next one stays inside. StaticFiles expects 404 for the
    // first and the stylesheet for the second.
    ASSERT_EQ(symlink("../LumivastMedia.db", _resources.File("Styles/db.css").c_str()), 0);
    ASSERT_EQ(symlink("Lumivast.css", _resources.File("Styles/link.css").c_str()), 0);
    _server = std::make_unique<HttpAppServer>(nullptr, 0, _resources.Path());
    ASSERT_EQ(_server->Start(), 0);
    _port = std::to_string(_server->GetPort());
  }

  // curl's status code and, with body, the body; options go before the URL.
  std::string Curl(const std::string& options, std::string* body = nullptr) {
    const std::string out = _resources.File("curl.out");
    // A reply without a body may leave no output file, so the previous one is removed first;
    // otherwise the last reply's bytes would be read as this reply's body.
    unlink(out.c_str());
    std::string code;
    // The result is the status, a space and the content type, so a reply without a type gives "403
    // " with the space at its end. curl exits with 0 for HTTP errors too, as -f is not given; a
    // nonzero exit means that the transfer itself failed, for example at the 5 second limit.
    EXPECT_EQ(kivtest::RunCommand("curl -s --max-time 5 -o " + out +
                                      " -w '%{http_code} %{content_type}' " + options,
                                  &code),
              0)
        << options;
    if (body != nullptr) *body = ReadServedFile(out);
    return code;
  }
  // The single quotes are for the shell that runs curl: without them it would interpret characters
  // such as the backslashes and "?" in the tested paths.
  std::string Url(const std::string& path) { return "'http://127.0.0.1:" + _port + path + "'"; }

  // Declared before the server, so it is destroyed after it: the folder exists for as long as the
  // server may read from it.
  kivtest::TempDir _resources;
  std::string _css;
  std::unique_ptr<HttpAppServer> _server;
  std::string _port;
};

TEST_F(HttpAppServerTest, StaticFiles) {
  std::string body;
  EXPECT_EQ(Curl(Url("/Styles/Lumivast.css"), &body), "200 text/css");
  EXPECT_EQ(body, _css);
  EXPECT_EQ(Curl(Url("/Styles/link.css"), &body), "200 text/css");  // a link inside the folder
  EXPECT_EQ(body, _css);
  // Both ends of a byte range are inclusive, so 0-3 asks for four bytes, and the partial reply
  // must be the first four of the stylesheet.
  EXPECT_EQ(Curl("-r 0-3 " + Url("/Styles/Lumivast.css"), &body), "206 text/css");
  EXPECT_EQ(body, _css.substr(0, 4));
  EXPECT_EQ(Curl(Url("/Styles/Peers.xsl"), &body), "200 text/xsl");
  // The upper-case extension must still select the JavaScript type; "Images/b" below has no
  // extension and gets the general binary type.
  EXPECT_EQ(Curl(Url("/Scripts/app.JS"), &body), "200 application/javascript");
  EXPECT_EQ(body, "var a = 1;\n");
  EXPECT_EQ(Curl(Url("/Images/b"), &body), "200 application/octet-stream");
  // With -I curl sends HEAD and writes the headers to its output file, so only the status and type
  // are compared here, not a body.
  EXPECT_EQ(Curl("-I " + Url("/Styles/Peers.xsl")), "200 text/xsl");

  // curl normally resolves "/../" itself before sending; --path-as-is keeps the path as written so
  // that the server has to judge it. The rows vary the spelling: escaped dots, escaped slashes,
  // backslashes, and an escaped NUL after a valid name. "%252e" decodes once to "%2e" and would
  // become a dot only if decoded twice. --request-target puts the path in the request line
  // whatever the URL says.
  const std::string never[] = {
      "--path-as-is " + Url("/Styles/%2e%2e/config.xml"),
      "--path-as-is " + Url("/Styles/%2f..%2fconfig.xml"),
      "--path-as-is " + Url("/Styles/%252e%252e/config.xml"),
      "--path-as-is " + Url("/Styles/..\\config.xml"),
      "--path-as-is " + Url("/Styles/../config.xml"),
      "--path-as-is " + Url("/Images/a\\..\\b"),
      "--path-as-is " + Url("/Styles/Lumivast.css%00"),
      "--path-as-is --request-target 'http://127.0.0.1/Styles/../config.xml' " + Url("/"),
      Url("/Styles/db.css"),  // a link out of the folder
      Url("/Styles"),
      Url("/Styles/"),
      Url("/Stylesheet.css"),
      Url("/Styles/%ff.css"),  // not UTF-8
      Url("/Styles/missing.css"),
  };
  for (const std::string& options : never) {
    SCOPED_TRACE(options);
    // The trailing space shows that the refusal has no content type, and the body must be empty
    // too, so nothing of a file reaches the client.
    EXPECT_EQ(Curl(options, &body).substr(0, 4), "404 ");
    EXPECT_EQ(body, "");
  }
  // The refusal is the handlers' own.
  const int fd = Connect(_server->GetPort());
  SendText(fd, "GET /Styles/../config.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The 29 characters are the whole status line with its CR LF. "HTTP/1.0" and "File Not Found"
  // tell this reply from the one for a path without a route, which Routing reads as "HTTP/1.1 404
  // Not Found".
  EXPECT_EQ(ReadUntilClose(fd).substr(0, 29), "HTTP/1.0 404 File Not Found\r\n");
  close(fd);
}

// Browsers ask for /favicon.ico on every page: the icon of Images, as the build renders it.
TEST_F(HttpAppServerTest, Favicon) {
  std::string body;
  // The route exists, but the fixture has put no icon in Images yet, so the request must end in
  // 404.
  EXPECT_EQ(Curl(Url("/favicon.ico"), &body).substr(0, 4), "404 ");
  const std::string icon = ReadServedFile(std::string(KIV_ICON_FOLDER) + "/Images/favicon.ico");
  ASSERT_FALSE(icon.empty());
  // Written while the server is running: the next request must find it, so the earlier 404 may not
  // be remembered.
  WriteFile(_resources.File("Images/favicon.ico"), icon);
  EXPECT_EQ(Curl(Url("/favicon.ico"), &body), "200 image/x-icon");
  EXPECT_EQ(body, icon);
  std::string format;
  // curl.out still holds the icon from the last Curl() call, so this must come before the next
  // call, which deletes the file. The "ico:" prefix names the format, as the file's extension does
  // not. An icon may hold several images, each printed on its own line, so a 32x32 one may be
  // anywhere in the output.
  ASSERT_EQ(kivtest::RunCommand("identify -format '%m %wx%h\\n' ico:" + _resources.File("curl.out"), &format), 0);
  EXPECT_NE(format.find("ICO 32x32"), std::string::npos) << format;
  EXPECT_EQ(Curl(Url("/favicon.ico/x")).substr(0, 4), "404 ");
  // The same file under its folder path gets the general binary type, so image/x-icon belongs to
  // the "/favicon.ico" route and not to the extension.
  EXPECT_EQ(Curl(Url("/Images/favicon.ico")), "200 application/octet-stream");
}

TEST_F(HttpAppServerTest, Routing) {
  std::string body;
  // "/daapserversX" succeeds because that route matches as a prefix, while "/Status/" and
  // "/xml/getpeers/x" fail because theirs are exact.
  const struct {
    const char* path;
    const char* code;
  } cases[] = {
      {"/", "404"},          {"/unrouted", "404"},    {"/Status/", "404"},
      {"/xml/getpeers/x", "404"}, {"/daapserversX", "200"}, {"/Shutdownx", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Curl(Url(c.path), &body).substr(0, 3), c.code);
  }
  const int fd = Connect(_server->GetPort());
  SendText(fd, "GET /unrouted HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadUntilClose(fd).substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  close(fd);
}

// A plain request from this machine shuts the peer down; a page of another site cannot.
TEST_F(HttpAppServerTest, Shutdown) {
  kivtest::LogCapture log;
  const std::string origin = "http://127.0.0.1:" + _port;
  // A request without browser headers, as curl sends by default, is accepted. Once Sec-Fetch-Site,
  // Origin or Referer is present it has to name this server's own origin: "same-site" is not
  // enough, and neither is "Origin: null". Further path segments give 404, except for
  // "/Shutdown/Shutdown".
  const struct {
    std::string options;
    const char* code;
  } cases[] = {
      {Url("/Shutdown"), "200 text/plain"},
      {Url("/Shutdown/"), "200 text/plain"},
      {Url("/Shutdown/Shutdown"), "200 text/plain"},
      {Url("/Shutdown?now=1"), "200 text/plain"},
      {"-X POST " + Url("/Shutdown"), "200 text/plain"},
      {"-H 'Sec-Fetch-Site: same-origin' -H 'Origin: " + origin + "' " + Url("/Shutdown"),
       "200 text/plain"},
      {"-H 'Referer: " + origin + "/Browse' " + Url("/Shutdown"), "200 text/plain"},
      {"-H 'Sec-Fetch-Site: cross-site' " + Url("/Shutdown"), "403 "},
      {"-H 'Sec-Fetch-Site: same-site' " + Url("/Shutdown"), "403 "},
      {"-H 'Origin: null' " + Url("/Shutdown"), "403 "},
      {"-H 'Origin: http://127.0.0.1:1' " + Url("/Shutdown"), "403 "},
      {"-H 'Origin: http://evil.example' " + Url("/Shutdown"), "403 "},
      {"-H 'Referer: http://evil.example/page.html' " + Url("/Shutdown"), "403 "},
      {"-H 'Referer: https://127.0.0.1:" + _port + "/' " + Url("/Shutdown"), "403 "},
      {Url("/Shutdown/now"), "404 "},
      {Url("/Shutdown/a/b"), "404 "},
  };
  // Running total of accepted commands. The server goes on answering after each one, so a single
  // instance can serve the whole table.
  int shutdowns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string body;
    EXPECT_EQ(Curl(c.options, &body), c.code);
    const bool done = std::string(c.code) == "200 text/plain";
    EXPECT_EQ(body, done ? "Shutdown initiated..." : "");
    if (done) ++shutdowns;
    // Compared after every case, not just at the end, so a refused request that still asked for a
    // shutdown is caught at its own row.
    EXPECT_EQ(log.Count("Requesting App processor shutdown..."), shutdowns);
  }
  // Seven rows expect 403: two with Sec-Fetch-Site, three with Origin and two with Referer. The
  // two 404 rows must not add to this message.
  EXPECT_EQ(log.Count("Shutdown refused for 127.0.0.1: cross-site request (403)"), 7);
}

// A program on another machine of the network may not shut the peer down. The peer is this
// machine on a non-loopback address (the local listener accepts its own network).
TEST_F(HttpAppServerTest, ShutdownFromTheNetworkIsRefused) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string address;
  // Takes the first IPv4 address outside 127.x.x.x; the loop ends once address is set.
  for (ifaddrs* entry = list; entry != nullptr && address.empty(); entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
              sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) address = text;
  }
  freeifaddrs(list);
  if (address.empty()) GTEST_SKIP() << "no address but loopback";
  kivtest::LogCapture log;
  const int fd = Connect(_server->GetPort(), address.c_str(), address.c_str());
  ASSERT_GE(fd, 0);
  // This carries no browser headers, just like the plain request that the Shutdown test sees
  // accepted over loopback, so the address alone must cause the refusal.
  SendText(fd, "GET /Shutdown HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadUntilClose(fd).substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
  close(fd);
  EXPECT_TRUE(log.Contains("Shutdown refused for " + address + ": not a local program (403)"));
  EXPECT_FALSE(log.Contains("Requesting App processor shutdown"));
}

// The list's XML with its terminating NUL, no content type, on both instances.
TEST_F(HttpAppServerTest, DaapServersOnBothInstances) {
  // It shares the first server's folder but, with port 0, gets a port of its own, so both can run
  // at once.
  HttpAppServer second(nullptr, 0, _resources.Path());
  ASSERT_EQ(second.Start(), 0);
  DaapServerList empty;
  // servers is optional: emplace() makes it present and empty, which is not the same value as an
  // absent list.
  empty.servers.emplace();
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(SerializeXmlMessage(empty, false, bytes));
  // Built from the iterators and not from a C string, so the NUL at the end stays part of the
  // expected bytes.
  const std::string expected(bytes.begin(), bytes.end());
  ASSERT_EQ(expected.back(), '\0');
  for (int port : {_server->GetPort(), second.GetPort()}) {
    SCOPED_TRACE(port);
    const int fd = Connect(port);
    SendText(fd, "GET /daapservers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string reply = ReadUntilClose(fd);
    close(fd);
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(reply.substr(end + 4), expected);
    EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
    // The length has to count the terminating NUL as well; expected.size() includes it.
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"),
              std::string::npos);
  }
}

// "/daapservers" lists the servers of the manager the client side handed the app server,
// the empty list before it has one.
TEST_F(HttpAppServerTest, DaapServersOfTheManager) {
  class Manager : public ClientPeerServerManager {
   public:
    Manager() : ClientPeerServerManager("TestPeerServerManager", 1) {}
    bool Process(int32_t) override { return true; }
    // The caller owns what it receives, so each request gets a copy and the original stays
    // available for the comparison below.
    std::unique_ptr<DaapServerList> GetDaapServerList() override { return std::make_unique<DaapServerList>(list); }
    DaapServerList list;
  };
  Manager manager;
  manager.list.servers.emplace(2);
  // The second name holds characters that XML must escape, and 70000 does not fit in 16 bits, so a
  // reply that narrowed the port would differ from the serialized list.
  const std::pair<const char*, uint32_t> servers[] = {{"alice - home", 3689}, {"bob - <work> & \"co\"", 70000}};
  for (size_t n = 0; n < 2; ++n) {
    (*manager.list.servers)[n].name = servers[n].first;
    (*manager.list.servers)[n].host = "127.0.0.1";
    (*manager.list.servers)[n].port = servers[n].second;
  }
  auto body = [&] {
    const int fd = Connect(_server->GetPort());
    SendText(fd, "GET /daapservers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string reply = ReadUntilClose(fd);
    close(fd);
    const size_t end = reply.find("\r\n\r\n");
    // Without a header end the whole reply is returned, so the failed comparison prints what
    // really arrived.
    return end == std::string::npos ? reply : reply.substr(end + 4);
  };
  auto serialized = [](const DaapServerList& list) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(SerializeXmlMessage(list, false, bytes));
    return std::string(bytes.begin(), bytes.end());
  };
  DaapServerList empty;
  empty.servers.emplace();
  EXPECT_EQ(body(), serialized(empty));
  _server->SetPeerServerManager(&manager);
  EXPECT_EQ(body(), serialized(manager.list));
  // The manager is a local of this test while the fixture's server lives until after the test
  // body, so the pointer is withdrawn before the manager is destroyed.
  _server->SetPeerServerManager(nullptr);
}

// The playlist's type comes from the query; CR/LF there stays inside its one header.
TEST_F(HttpAppServerTest, PlaylistTypeIsOneHeader) {
  class PlaylistRoute : public HttpRequestHandler {
   public:
    using HttpRequestHandler::HttpRequestHandler;
    // Exposes SetPlaylistContentType() through a small route, so the header can be tested without
    // a catalogue or a real playlist.
    int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                      KivHttpResponse& response) override {
      SetPlaylistContentType(request, response);
      response.GetEntity().SetBody("list");
      return 0;
    }
  };
  HttpAppServer server(nullptr, 0, _resources.Path());
  server.AddRequestHandler(std::make_unique<PlaylistRoute>(&server), "/test/playlist", false);
  ASSERT_EQ(server.Start(), 0);
  const int fd = Connect(server.GetPort());
  // The ctype value decodes to "a", CR, LF and "Set-Cookie: x". Copied unchanged into the header,
  // it would start a second header line.
  SendText(fd, "GET /test/playlist?format=xspf&ctype=a%0d%0aSet-Cookie:%20x HTTP/1.1\r\n"
               "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string reply = ReadUntilClose(fd);
  close(fd);
  // Adding 2 keeps the CR LF of the last header. getline then removes only the LF, which is why
  // the expected line below still ends with a CR.
  std::istringstream lines(reply.substr(0, reply.find("\r\n\r\n") + 2));
  int types = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("Set-Cookie", 0), 0u) << reply;
    if (line.rfind("Content-Type:", 0) == 0) {
      ++types;
      // CR and LF have each become a space, hence the two after "a", and the decoded space before
      // "x" has become "+". The type comes from ctype although the query also has a format.
      EXPECT_EQ(line, "Content-Type: a  Set-Cookie:+x; charset=\"utf-8\"\r");
    }
  }
  EXPECT_EQ(types, 1) << reply;
}

TEST(HttpPeerServerManagerTest, WaitsForShutdownAndListsNoServer) {
  std::unique_ptr<DaapServerList> list;
  {
    // The clock is declared before the manager and so outlives it. The list is declared outside
    // the block because it is examined after both are gone: it must not depend on the manager that
    // made it.
    KivScopedTestClock clock;
    HttpPeerServerManager manager(nullptr);
    ASSERT_TRUE(manager.Initialize());
    ASSERT_TRUE(manager.Start());
    // Waits until the manager's thread is sleeping on the test clock, so that the advance below
    // has a waiter to wake.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // Its cycles pass without ending the thread.
    clock.Advance(ClientCache::PEER_MAINTENANCE_INTERVAL * 1000);
    ASSERT_TRUE(clock.WaitForWaiters(1));
    list = manager.GetDaapServerList();
    // Shutdown() comes first and the wait second: the thread has to be asked to end before its end
    // can be awaited.
    manager.Shutdown();
    EXPECT_TRUE(manager.WaitShutdownCompletion());
  }
  ASSERT_NE(list, nullptr);
  // The list must be present and empty, not absent, which is the same distinction as in the
  // "/daapservers" tests.
  ASSERT_TRUE(list->servers.has_value());
  EXPECT_TRUE(list->servers->empty());
}

// The program installs the HTTP servers as the client side's local servers.
TEST(HttpLocalServersTest, InstalledFactoryMakesTheHttpServers) {
  // Begins with no factory installed, so the one found below has to come from
  // KivInstallHttpLocalServers().
  KivScopedClientLocalServerFactory restore(nullptr);
  KivInstallHttpLocalServers();
  std::shared_ptr<ClientLocalServerFactory> factory = KivGetClientLocalServerFactory();
  ASSERT_NE(factory, nullptr);
  std::unique_ptr<ClientAppServer> app = factory->CreateAppServer(nullptr, 0);
  // A borrowed pointer to the same object, which app still owns; the cast gives null if the
  // factory made some other kind of server.
  auto* http = dynamic_cast<HttpAppServer*>(app.get());
  ASSERT_NE(http, nullptr);
  ASSERT_EQ(app->Start(), 0);
  // The port is read once through the client side's interface and once by a qualified call to the
  // HTTP base, and both must report the same listener.
  EXPECT_EQ(app->GetPort(), http->HttpServerBase::GetPort());
  std::string output;
  // "/daapservers" answers without a catalogue, so the null cache given to the factory is enough
  // for a complete request.
  ASSERT_EQ(kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                                    std::to_string(app->GetPort()) + "/daapservers",
                                &output),
            0);
  EXPECT_EQ(output, "200");
  EXPECT_EQ(app->Stop(), 0);
  std::unique_ptr<ClientPeerServerManager> manager = factory->CreatePeerServerManager(nullptr);
  // The manager is only created, not initialized or started. A null result would also fail here,
  // since dynamic_cast of null gives null.
  EXPECT_NE(dynamic_cast<HttpPeerServerManager*>(manager.get()), nullptr);
}

}  // namespace
