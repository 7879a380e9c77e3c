// /Status and the XML interface over hand-made buddies in a real catalogue store, each
// request through the route table: the status forms' bytes, the scan table, the getpeers
// signature and poll rounds on the test clock, the folder tree, the five photo queries and
// their deltas, the content refusals, and hostile parameters (every body well-formed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpServerBase.h"
#include "HttpServer/App/HttpStatusRequestHandler.h"
#include "HttpServer/App/HttpXmlGetPeersRequestHandler.h"
#include "HttpServer/App/HttpXmlGetPhotosRequestHandler.h"
#include "HttpServer/App/HttpXmlRequestHandler.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"

namespace {

using clientcachetest::List;
using clientcachetest::PhotoFile;
using clientcachetest::TrackFile;

// What a handler left behind after one call, copied out so that a test can compare it once the
// response object is gone. A held poll shows in result as kKivHttpHold. Get fills all six fields,
// while Poll fills only result, status and body, so the other three stay empty there.
struct Reply {
  int result = 0;
  int status = 0;
  std::string protocol;
  std::string type;
  std::string encoding;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Target {
  Target(std::string t, std::string h = "127.0.0.1", uint16_t p = 8087, Headers hs = {})
      : target(std::move(t)), host(std::move(h)), port(p), headers(std::move(hs)) {}
  std::string target;
  std::string host;
  uint16_t port;
  Headers headers;
};

// A photo file from the shared helper with its folder path set, outermost folder first. A photo
// left at the default position of -1, -1 gets no Latitude or Longitude element in a reply, as
// photo 13 shows in the document test.
XFile Photo(uint32_t id, std::vector<std::string> path, uint32_t dateTaken, int32_t latitude = -1,
            int32_t longitude = -1) {
  XFile file = PhotoFile(id, dateTaken, latitude, longitude);
  file.displayPath = std::move(path);
  return file;
}

// 2009-07-15 and 2010-01-10, UTC.
constexpr uint32_t kJuly2009 = 1247616000;
constexpr uint32_t kJanuary2010 = 1263081600;

// alice's photos: two folders of 2009 (one nested), a top folder, two positioned photos,
// and a photo with every text; an album, a face, an event.
std::vector<XFile> AlicePhotos() {
  std::vector<XFile> files;
  // Photos 10 and 11 lie 100 units apart in both coordinates. That is close enough to merge in the
  // cluster test, where their average comes out as 48000050 and 2000050.
  files.push_back(Photo(10, {"2009", "Summer"}, kJuly2009, 48000000, 2000000));
  files.push_back(Photo(11, {"2009", "Summer", "Beach"}, kJuly2009 + 60, 48000100, 2000100));
  files.push_back(Photo(12, {"2009", "Winter"}, kJanuary2010));
  // Photo 13 is alone in its folder, so a query for Misc returns a document with just this photo,
  // and its bytes can be compared whole.
  files.push_back(Photo(13, {"Misc"}, kJanuary2010 + 60));
  // The pointer is taken after the last push_back, because a further one could move the vector's
  // elements. The title and comments hold markup characters and quotes so that the document test
  // can tell element text escaping from attribute escaping.
  XPhoto* full = files.back().GetPhoto();
  full->title = "T <&>";
  full->subject = "S";
  full->tags = "a;b";
  full->comments = "C \"q\"";
  full->cameraMaker = "Maker";
  full->cameraModel = "Model";
  full->location = "Paris";
  return files;
}

// Fixture that calls the handlers directly: the server object is built but not started, so no
// socket is involved and a test sees the handler's return value as well as the response. Tests
// fill the catalogue with the Apply helpers and then ask through Get or Poll.
class HttpXmlInterfaceTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    // The server receives a plain pointer to the catalogue, so the base SetUp has to create that
    // first.
    _server = std::make_unique<HttpAppServer>(_cache.get(), 0, _dir.Path());
  }
  // The server goes first because it was given a plain pointer to the catalogue, which the base
  // class owns.
  void TearDown() override { _server.reset(); }

  // The media the buddy advertises (statistics count only those).
  void Advertise(int32_t id, int types) {
    // Writes the row behind the catalogue's back, so nothing signals a change. The test of the
    // kept count relies on this to tell a signalled change from an unsignalled one.
    Seed("update PEERS set MediaTypes = " + std::to_string(types) + " where Id = " + std::to_string(id) + ";");
  }

  // Returns alice's peer id, with her catalogue at revision 2 after this one delta. The lists sent
  // as 1, 2 and 3 appear in replies with the ids 2, 3 and 4. Items name their list and then their
  // file: the album holds 12 before 10, the face has no item, and the event's only item points at
  // file 999, which alice does not have.
  int32_t ApplyAlice() {
    return Advertised(2, Apply("alice", "home", AlicePhotos(),
                 {List(1, "Holiday", XPLAYLIST_PHOTO_ALBUM), List(2, "Bob", XPLAYLIST_PHOTO_FACE),
                  List(3, "Wedding", XPLAYLIST_PHOTO_EVENT)},
                 {XPlaylistItem(21, 1, 12), XPlaylistItem(22, 1, 10), XPlaylistItem(23, 3, 999)}));
  }
  // A buddy with one track and no photo. Such a buddy counts in the getpeers signature and in the
  // received files but gets no Peer element.
  int32_t ApplyMusicOnly() { return Advertised(1, Apply("carol", "home", {TrackFile(1, "A", "Song", "Album")})); }
  // Takes the id as an argument so that the Apply call inside it has finished, and the peer's row
  // exists, before the update looks for that row.
  int32_t Advertised(int types, int32_t id) {
    Advertise(id, types);
    return id;
  }

  // A target that does not parse is recorded as a failure without stopping the test, so a table of
  // cases runs on to its end.
  KivHttpRequest MakeRequest(const Target& t) {
    KivHttpRequest request;
    request._method = "GET";
    request._protocol = "HTTP/1.1";
    EXPECT_EQ(request._url.SetFromTarget(t.target, t.host, t.port), 0) << t.target;
    for (const auto& [name, value] : t.headers) request._headers.Set(name, value);
    return request;
  }

  // Finds the handler as the first matching row of the route table gives it, so the order of the
  // rows matters. A row that includes children matches by prefix: /xml/getfolders/2009/Summer
  // reaches the /xml/getfolders row, and the handler reads the rest of the path. Other rows need
  // the exact path. Returns null when nothing matches.
  KivHttpRequestHandler* Route(const std::string& path) {
    for (const HttpAppRoute& route : kHttpAppRoutes) {
      const bool match = route.includeChildren ? path.compare(0, std::strlen(route.path), route.path) == 0
                                               : path == route.path;
      if (!match) continue;
      // A matching row without a factory ends the search, even if a later row would match too.
      if (route.make == nullptr) return nullptr;
      _handlers.push_back(route.make(*_server, route));
      return _handlers.back().get();
    }
    return nullptr;
  }

  // Sends one GET through the route table. A missing route is recorded as a failure and gives an
  // empty Reply with status 0, so the checks that follow in the test still run without a null
  // handler.
  Reply Get(const Target& t) {
    const KivHttpRequest request = MakeRequest(t);
    KivHttpRequestHandler* handler = Route(request.GetUrl().GetPath());
    if (handler == nullptr) {
      ADD_FAILURE() << "no route for " << t.target;
      return {};
    }
    // The response starts as a 200 over HTTP/1.1. Any other status or protocol in the Reply was
    // therefore set by the handler, which is what the refusal test uses when it expects HTTP/1.0.
    KivHttpResponse response(200, "OK", "HTTP/1.1");
    Reply reply;
    reply.result = handler->SetupResponse(request, KivHttpRequestContext(), response);
    reply.status = response.GetStatusCode();
    reply.protocol = response.GetProtocol();
    reply.type = response.GetEntity().GetContentType();
    reply.encoding = response.GetEntity().GetContentEncoding();
    reply.body = response.GetEntity().GetBody();
    return reply;
  }
  // Lets a test pass a plain string literal: going from a literal to Target would take two
  // user-defined conversions, which the language does not apply implicitly.
  Reply Get(const std::string& target) { return Get(Target{target}); }

  // One more round of a held poll that began at startMs.
  Reply Poll(const std::string& target, uint32_t startMs) {
    const KivHttpRequest request = MakeRequest(Target{target});
    HttpXmlGetPeersRequestHandler handler(_server.get());
    KivHttpRequestContext context;
    // The handler measures the wait from this moment against the test clock, so a test chooses how
    // long the poll has been held by advancing the clock.
    context.holdStartMs = startMs;
    KivHttpResponse response(200, "OK", "HTTP/1.0");
    Reply reply;
    reply.result = handler.Poll(request, context, response);
    reply.status = response.GetStatusCode();
    reply.body = response.GetEntity().GetBody();
    return reply;
  }

  // Sets what /Status reads from the configuration. Sharing is fixed at 1, the value for which the
  // stored scan state decides the reported one: a stored 4 is reported as 6 and a stored 2 as 3.
  void SetStatusConfig(const char* account, const char* address, int32_t scan) {
    EXPECT_TRUE(_config.SetAccountName(KivUtf8String(account)));
    // inet_addr gives the address in network byte order, and the cast only changes the type, not
    // the bytes.
    EXPECT_TRUE(_config.SetLocalAddress(static_cast<int32_t>(inet_addr(address))));
    EXPECT_TRUE(_config.SetFilesSharing(1));
    EXPECT_TRUE(_config.SetFileScanStatus(scan));
  }

  std::unique_ptr<HttpAppServer> _server;
  // Owns the handlers that Route returns as plain pointers. Growth of the vector moves the owning
  // pointers and not the handlers, so a pointer from an earlier request stays valid.
  std::vector<std::unique_ptr<KivHttpRequestHandler>> _handlers;
};

// A peer id as it appears in URLs and replies: the 32 bits read as an unsigned decimal, so a
// negative id has no minus sign.
std::string Id(int32_t peer) { return HttpRequestHandler::PeerIdText(peer); }

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// ---- /Status

TEST(HttpStatusFormsTest, ExampleMatchesItsBytes) {
  // The values are given by position: version, root, service name, service port, user id, enabled,
  // scan status, received count. All are texts except enabled, which is why numbers appear in
  // quotes in the JSON form.
  HttpStatusValues values{"1601", "http://192.168.1.5:8087/", "xmpp.lumivast.net", "443", "alice", true, "6",
                          "250"};
  EXPECT_EQ(HttpStatusRequestHandler::BuildXml(values),
            std::string(kDeclaration) +
                "<status>\n"
                "  <client version=\"1601\" root=\"http://192.168.1.5:8087/\"></client>\n"
                "  <service name=\"xmpp.lumivast.net\" port=\"443\"></service>\n"
                "  <user id=\"alice\" enabled=\"true\" loggedIn=\"true\"></user>\n"
                "  <scan status=\"6\"></scan>\n"
                "  <clientdb received=\"250\"></clientdb>\n"
                "</status>\n");
  // The members come out in alphabetical order at both levels, and the text ends with a newline
  // followed by a semicolon, so the reply is a script statement and not bare JSON.
  EXPECT_EQ(HttpStatusRequestHandler::BuildJson(values),
            "var agentStatus = {\"client\":{\"root\":\"http://192.168.1.5:8087/\",\"version\":\"1601\"},"
            "\"clientdb\":{\"received\":\"250\"},\"scan\":{\"status\":\"6\"},"
            "\"service\":{\"name\":\"xmpp.lumivast.net\",\"port\":\"443\"},"
            "\"user\":{\"enabled\":true,\"id\":\"alice\",\"loggedIn\":true}}\n;");
}

TEST(HttpStatusFormsTest, TextsAreEscapedInBothForms) {
  // Quotes, a backslash, control bytes, DEL, "/", é, U+1F600 and an invalid byte.
  HttpStatusValues values{"1601", "http://0.0.0.0:80/", "x\xc3\xa9\xf0\x9f\x98\x80/\x7f", "5222",
                          "a\"b\\c\x01\n<&>\xff", false, "0", "0"};
  const std::string json = HttpStatusRequestHandler::BuildJson(values);
  EXPECT_NE(json.find("\"name\":\"x\\u00e9\\ud83d\\ude00/\x7f\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\":\"a\\\"b\\\\c\\u0001\\n<&>\\ufffd\""), std::string::npos) << json;
  // For a user who is not enabled the member is left out entirely, not written as false.
  EXPECT_EQ(json.find("loggedIn"), std::string::npos);
  const std::string prefix = "var agentStatus = ";
  // The cut below counts on this prefix, so the test stops here if it is missing.
  ASSERT_EQ(json.compare(0, prefix.size(), prefix), 0);
  Json::Value parsed;
  std::string errors;
  Json::CharReaderBuilder reader;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  // Cuts off the assignment in front and the two closing characters, the newline and the
  // semicolon, which leaves the object alone for a JSON parser.
  const std::string object = json.substr(prefix.size(), json.size() - prefix.size() - 2);
  ASSERT_TRUE(parser->parse(object.data(), object.data() + object.size(), &parsed, &errors)) << errors;
  EXPECT_EQ(parsed["service"]["name"].asString(), "x\xc3\xa9\xf0\x9f\x98\x80/\x7f");
  const std::string xml = HttpStatusRequestHandler::BuildXml(values);
  // XML escapes the quote inside the attribute but leaves the backslash alone, the reverse of what
  // JSON needs. The search stops at the c, before the control byte.
  EXPECT_NE(xml.find("id=\"a&quot;b\\c"), std::string::npos) << xml;
  EXPECT_NE(xml.find("&lt;&amp;&gt;"), std::string::npos) << xml;
}

// The reply written directly is byte for byte what jsoncpp's value tree and writer give.
TEST(HttpStatusFormsTest, JsonIsWhatTheJsonWriterGives) {
  // Builds the expected reply with jsoncpp. Its objects keep their keys sorted, so the order of
  // the assignments here does not matter, but the handler's direct writing has to follow the
  // sorted order.
  auto reference = [](const HttpStatusValues& values) {
    Json::Value status(Json::objectValue);
    status["client"]["root"] = values.root;
    status["client"]["version"] = values.version;
    status["clientdb"]["received"] = values.received;
    status["scan"]["status"] = values.scanStatus;
    status["service"]["name"] = values.serviceName;
    status["service"]["port"] = values.servicePort;
    status["user"]["enabled"] = values.enabled;
    status["user"]["id"] = values.userId;
    if (values.enabled) status["user"]["loggedIn"] = true;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    return "var agentStatus = " + Json::writeString(builder, status) + "\n;";
  };
  // The texts cover nothing at all, plain letters, control bytes, valid sequences of two, three
  // and four bytes, and broken ones: a stray ff, a c3 with no continuation, and three- and
  // four-byte sequences cut short. The last text needs its length of 10 spelled out, since
  // otherwise it would end at the NUL after three characters.
  const std::string texts[] = {"",
                               "alice",
                               "a\"b\\c\x01\n\t\x1f\x7f</script>",
                               "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd",
                               "\xff\xc3(\xe2\x82\xf0\x9f\x98",
                               std::string("nul\0inside", 10)};
  for (const std::string& text : texts) {
    for (bool enabled : {false, true}) {
      SCOPED_TRACE("text " + std::to_string(&text - texts) + (enabled ? " enabled" : ""));
      HttpStatusValues values{"1601", "http://10.0.0.2:8087/", text, "5222", text, enabled, "4", "12"};
      EXPECT_EQ(HttpStatusRequestHandler::BuildJson(values), reference(values));
    }
  }
}

TEST(HttpStatusFormsTest, ScanTable) {
  // The rows show which input wins. With the server off the answer is 1 whatever the rest says.
  // Sharing of -1 or 4 then gives 2 without looking at the stored state. Otherwise the stored
  // state is mapped, and a value outside the mapping, such as 0, 8 or -5, gives 0 and leaves two
  // traces.
  const struct {
    bool runServer;
    int32_t sharing;
    int32_t stored;
    int expected;
    bool traced;
  } rows[] = {
      {false, 4, 4, 1, false}, {true, -1, 4, 2, false}, {true, 4, 3, 2, false}, {true, 1, 0, 0, true},
      {true, 1, 1, 3, false},  {true, 1, 2, 3, false},  {true, 1, 3, 5, false}, {true, 1, 4, 6, false},
      {true, 1, 5, 4, false},  {true, 1, 6, 4, false},  {true, 1, 7, 4, false}, {true, 1, 8, 0, true},
      {true, 1, 9, 4, false},  {true, 0, 10, 0, true},  {true, 1, -5, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.runServer) + " " + std::to_string(row.sharing) + " " +
                 std::to_string(row.stored));
    // A new capture for each row, so that the counts below concern this row's call alone.
    kivtest::LogCapture log;
    EXPECT_EQ(HttpStatusRequestHandler::ScanStatus(row.runServer, row.sharing, row.stored), row.expected);
    EXPECT_EQ(log.Count("Status: file scan state " + std::to_string(row.stored) + " is not known (sharing " +
                        std::to_string(row.sharing) + ")"),
              row.traced ? 1 : 0);
    EXPECT_EQ(log.Count("Enumeration not handled in switch"), row.traced ? 1 : 0);
  }
}

TEST_F(HttpXmlInterfaceTest, StatusReportsTheExampleThroughTheRoute) {
  // The stored scan state 4 is what makes the reply say 6, as in the scan table.
  SetStatusConfig("alice", "192.168.1.5", 4);
  std::vector<XFile> files;
  // The 250 photos supply the received count. They count only because Advertised then sets the
  // matching media type on the buddy's row.
  for (uint32_t id = 1; id <= 250; ++id) files.push_back(PhotoFile(id, kJuly2009));
  Advertised(2, Apply("bob", "home", std::move(files)));
  const Reply xml = Get(Target{"/Status?user=alice", "192.168.1.5", 8087});
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(xml.encoding, "");  // the charset is in the type; utf-8 is no content coding
  EXPECT_EQ(xml.body, HttpStatusRequestHandler::BuildXml({"1601", "http://192.168.1.5:8087/", "xmpp.lumivast.net",
                                                          "443", "alice", true, "6", "250"}));
  const Reply json = Get(Target{"/Status?user=alice&format=json", "192.168.1.5", 8087});
  EXPECT_EQ(json.type, "application/json");
  EXPECT_EQ(json.encoding, "");
  EXPECT_EQ(json.body, HttpStatusRequestHandler::BuildJson({"1601", "http://192.168.1.5:8087/",
                                                            "xmpp.lumivast.net", "443", "alice", true, "6", "250"}));
  // Another case of "json" is the XML form.
  EXPECT_EQ(Get(Target{"/Status?user=alice&format=JSON", "192.168.1.5", 8087}).body, xml.body);
}

// Both forms name the same user: a name with a control byte is no account name and reads
// as none in each (a NUL once ended the XML name early while JSON kept it whole).
TEST_F(HttpXmlInterfaceTest, StatusFormsNameTheSameUser) {
  // The account is bo, so a user parameter cut short at its NUL or control byte would match it and
  // be reported as enabled. The expected empty id and false rule that out.
  SetStatusConfig("bo", "192.168.1.5", 4);
  const struct {
    const char* user;
    const char* xmlId;
    const char* jsonId;  // the same name in JSON's escapes
    bool enabled;
  } cases[] = {
      {"bo", "bo", "bo", true},
      {"bo%00b", "", "", false},
      {"bo%00", "", "", false},
      {"bo%01b", "", "", false},
      {"bo%09b", "", "", false},
      {"bo%7f", "", "", false},
      {"b%C3%B6", "b\xC3\xB6", "b\\u00f6", false},
      {"b%FFo", "", "", false},  // not UTF-8: no name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string query = std::string("/Status?user=") + c.user;
    const std::string enabled = c.enabled ? "true" : "false";
    const std::string xml = Get(Target{query, "192.168.1.5", 8087}).body;
    // The search text includes the closing quote of the id and the attribute after it, so a name
    // that is only the start of the right one does not match.
    EXPECT_NE(xml.find(std::string("<user id=\"") + c.xmlId + "\" enabled=\"" + enabled + "\""), std::string::npos)
        << xml;
    const std::string json = Get(Target{query + "&format=json", "192.168.1.5", 8087}).body;
    // This works as one search because the sorted keys put enabled directly before id.
    EXPECT_NE(json.find("\"enabled\":" + enabled + ",\"id\":\"" + c.jsonId + "\""), std::string::npos) << json;
  }
}

// Counting the received files is most of a status poll's work: the count is kept, so polls
// in between run no catalogue statement; a change the catalogue signals counts again at
// once, one it does not signal (a buddy's advertised media, who is online) once the keep
// time has passed.
TEST_F(HttpXmlInterfaceTest, StatusCountsOnceUntilTheCatalogueChanges) {
  SetStatusConfig("alice", "192.168.1.5", 4);
  const int32_t carol = ApplyMusicOnly();
  Database& database = *_cache->GetDatabase();
  // Statement counting is switched on after the catalogue has been filled. The polls compare the
  // counter before and after a request, so its absolute value does not matter.
  database.CountStatements();
  // Sends one status poll and checks both the number reported and whether it was counted anew. The
  // counter is read after the step's change has been made, so statements run by the change itself
  // are not mistaken for a count by the poll.
  const auto poll = [&](const char* received, bool counts) {
    const uint64_t before = database.GetStatementCount();
    const std::string body = Get("/Status").body;
    EXPECT_NE(body.find(std::string("<clientdb received=\"") + received + "\">"), std::string::npos) << body;
    EXPECT_EQ(database.GetStatementCount() > before, counts);
  };
  // The steps build on one another and cannot be reordered. Carol's one track gives 1. Setting her
  // media to 0 stays unseen until the clock passes the keep time, then gives 0. Setting it back is
  // unseen as well, until a delta arrives. That delta deletes file 99, which she does not have,
  // and so changes no number itself but still forces the recount to 1.
  const struct {
    const char* step;
    std::function<void()> change;
    const char* received;
    bool counts;
  } steps[] = {
      {"first poll", [] {}, "1", true},
      {"nothing changed", [] {}, "1", false},
      {"unsignalled change, kept", [&] { Advertise(carol, 0); }, "1", false},
      {"keep time passed", [&] { _clock.Advance(HttpServerBase::kReceivedKeepMs); }, "0", true},
      {"unsignalled change back, kept", [&] { Advertise(carol, 1); }, "0", false},
      {"a delta of the buddy", [&] { Delete("carol", "home", {99}); }, "1", true},
      {"kept again", [] {}, "1", false},
      {"the song deleted", [&] { Delete("carol", "home", {1}); }, "0", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.change();
    poll(step.received, step.counts);
  }
}

TEST_F(HttpXmlInterfaceTest, StatusRootPortServiceAndUser) {
  SetStatusConfig("alice", "10.0.0.2", 2);
  // The service name and port come from the common configuration. The name holds a non-ASCII
  // letter, which the XML form passes on as plain UTF-8.
  _config._xmlDefaults.CommonConfig.XmppServer.Name = "ch\xc3\xa2t.example";
  _config._xmlDefaults.CommonConfig.XmppServer.Port = 5222;
  // The user is enabled when the parameter equals the account name exactly, so ALICE does not
  // match alice. A missing parameter and one that is not UTF-8 both read as the empty name, which
  // matches only an empty account. The invalid one also leaves a trace.
  const struct {
    const char* account;
    std::string query;
    uint16_t port;
    const char* enabled;
    const char* id;
    bool invalid;
  } cases[] = {
      {"alice", "", 10243, "false", "", false},
      {"alice", "?user=ALICE", 80, "false", "ALICE", false},
      {"", "", 80, "true", "", false},
      {"", "?user=%ff", 80, "true", "", true},
      {"alice", "?user=%ff", 80, "false", "", true},
      {"alice", "?user=alice", 10243, "true", "alice", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + c.query);
    EXPECT_TRUE(_config.SetAccountName(KivUtf8String(c.account)));
    kivtest::LogCapture log;
    const Reply reply = Get(Target{"/Status" + c.query, "10.0.0.2", c.port});
    // The port in the root is the one of the request, so it changes with each case. The scan
    // status is 3 because the fixture stored state 2.
    const std::string expected = HttpStatusRequestHandler::BuildXml(
        {"1601", "http://10.0.0.2:" + std::to_string(c.port) + "/", "ch\xc3\xa2t.example", "5222", c.id,
         std::strcmp(c.enabled, "true") == 0, "3", "0"});
    EXPECT_EQ(reply.body, expected);
    EXPECT_NE(reply.body.find(std::string("enabled=\"") + c.enabled + "\""), std::string::npos);
    EXPECT_EQ(reply.body.find("loggedIn") != std::string::npos, std::strcmp(c.enabled, "true") == 0);
    EXPECT_EQ(log.Contains("Invalid UTF-8 string"), c.invalid);
  }
  // With the server switched off the status is 1, although the stored scan state is still 2.
  _config._xmlDefaults.CommonConfig.RunServer = false;
  EXPECT_NE(Get("/Status").body.find("<scan status=\"1\"></scan>"), std::string::npos);
}

TEST_F(HttpXmlInterfaceTest, CrossSiteRequestsAreRefused) {
  const int32_t alice = ApplyAlice();
  const std::string p = "?peerId=" + Id(alice) + "&mediaType=PHOTO";
  // Each set holds a single header, so each one has to be enough for a refusal by itself. The
  // Referer differs from the page's own origin only in the last part of the address; the port is
  // the same.
  const Headers foreign[] = {
      {{"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Referer", "http://127.0.0.2:8087/page.html"}},
  };
  const std::string targets[] = {"/Status",           "/Status?format=json", "/xml/getpeers",
                                 "/xml/getfolders" + p, "/xml/getphotos" + p,  "/xml/getcontent" + p + "&id=10"};
  for (const std::string& target : targets) {
    for (const auto& headers : foreign) {
      SCOPED_TRACE(target + " " + headers[0].first);
      kivtest::LogCapture log;
      const Reply reply = Get(Target{target, "127.0.0.1", 8087, headers});
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "");
      EXPECT_TRUE(log.Contains("cross-site request (403)"));
    }
    // The same page's own requests pass.
    const Reply same = Get(Target{target, "127.0.0.1", 8087, {{"Origin", "http://127.0.0.1:8087"}}});
    // Only the refusal is ruled out here, so the check does not depend on what else a target
    // answers.
    EXPECT_NE(same.status, 403) << target;
  }
}

// ---- /xml/getpeers

TEST(HttpXmlSignatureTest, EntriesCannotRunTogether) {
  using H = HttpXmlGetPeersRequestHandler;
  // An entry is the peer id, a dot and the revision, with a dash between entries. Both numbers are
  // written unsigned, so -5 becomes 4294967291 and a dash can only be a separator.
  EXPECT_EQ(H::FormatSignature({{3, 40}, {12, 7}}), "3.40-12.7");
  EXPECT_EQ(H::FormatSignature({}), "");
  EXPECT_EQ(H::FormatSignature({{-5, -1}}), "4294967291.4294967295");
  // Concatenated, both would be "123456".
  EXPECT_NE(H::FormatSignature({{1234, 56}}), H::FormatSignature({{12345, 6}}));
}

TEST_F(HttpXmlInterfaceTest, GetPeersListsLibrariesWithPhotosAndSignsAll) {
  const int32_t alice = ApplyAlice();
  const int32_t carol = ApplyMusicOnly();
  const Reply reply = Get("/xml/getpeers");
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.type, "text/xml; charset=\"utf-8\"");
  // Ordered by name: alice, carol.
  const std::string signature = Id(alice) + ".2-" + Id(carol) + ".2";
  // Carol has no photos and so gets no Peer element, yet her id and revision are in the signature.
  // A change to her library therefore also ends a held poll.
  EXPECT_EQ(reply.body, std::string(kDeclaration) + "<Peers PeerArraySignature=\"" + signature +
                            "\">\n"
                            "  <Peer PeerId=\"" + Id(alice) +
                            "\" Revision=\"2\" DatabaseSignature=\"7\" MediaTypes=\"2\" PhotoFiles=\"4\" "
                            "PhotoCollectionFiles=\"3\" HasGeoLocatedPhoto=\"1\" VideoFiles=\"0\" "
                            "VideoCollectionFiles=\"0\">\n"
                            "    <ScreenName>alice</ScreenName>\n    <Location>home</Location>\n"
                            "  </Peer>\n</Peers>\n");
  // The held signature is current: the poll is held.
  EXPECT_EQ(Get("/xml/getpeers?peerArraySignature=" + signature).result, kKivHttpHold);
}

TEST_F(HttpXmlInterfaceTest, GetPeersPollAnswersAtTheFirstRoundPastTheWait) {
  // Nothing online: the empty signature equals the empty parameter.
  const struct {
    // Rounds come 5 seconds apart, so an answer at 10 means the wait was not yet over at 5 but was
    // over by 10. Asking for 1, -3 or something that is no number ends at the same round as asking
    // for 7, and asking for 1000 ends no later than asking for nothing.
    const char* query;
    int answeredAtSeconds;
  } cases[] = {{"", 125}, {"?changeWait=1", 10}, {"?changeWait=1000", 125}, {"?changeWait=7", 10},
               {"?changeWait=-3", 10}, {"?changeWait=x", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string target = std::string("/xml/getpeers") + c.query;
    ASSERT_EQ(Get(target).result, kKivHttpHold);
    // The start is read from the same test clock that the loop advances, so the elapsed seconds
    // are exact and the test does not really wait.
    const uint32_t start = kiv_get_time_ms();
    int elapsed = 0;
    Reply reply;
    for (;;) {
      _clock.Advance(5000);
      elapsed += 5;
      reply = Poll(target, start);
      // The bound of 200 seconds lets a poll that is not answered fail the check below instead of
      // looping for good.
      if (reply.result != kKivHttpHold || elapsed > 200) break;
    }
    EXPECT_EQ(elapsed, c.answeredAtSeconds);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.body, std::string(kDeclaration) + "<Peers PeerArraySignature=\"\"></Peers>\n");
  }
}

TEST_F(HttpXmlInterfaceTest, GetPeersPollAnswersWhenOneLibraryReplacesAnother) {
  // alice at revision 2, then only bob at revision 2 whose id text differs: any change of
  // the set shows in the signature.
  const int32_t alice = ApplyAlice();
  const std::string before = Id(alice) + ".2";
  const std::string target = "/xml/getpeers?peerArraySignature=" + before;
  ASSERT_EQ(Get(target).result, kKivHttpHold);
  // Takes alice offline directly in her row, with no delta, so that bob is the only buddy left in
  // the signature.
  Seed("update PEERS set XmppPresence = 0, DateLastSeenOnConnectionServer = 0 where Id = " + std::to_string(alice) +
       ";");
  const int32_t bob = Apply("bob", "home", {PhotoFile(1, kJuly2009)});
  // The poll is given a start of this very moment, so no wait can have run out and the answer must
  // come from the changed signature.
  const Reply reply = Poll(target, kiv_get_time_ms());
  ASSERT_EQ(reply.result, 0);
  EXPECT_NE(reply.body.find("PeerArraySignature=\"" + Id(bob) + ".2\""), std::string::npos) << reply.body;
}

TEST_F(HttpXmlInterfaceTest, ShutdownIsMarkedAndSkipsTheContent) {
  const int32_t alice = ApplyAlice();
  // From here getpeers answers at once. Without the shutdown, an empty signature matching an empty
  // parameter would have been held, as the poll test shows.
  _cache->Shutdown();
  EXPECT_EQ(Get("/xml/getpeers").body, std::string(kDeclaration) + "<Peers PeerArraySignature=\"\" MustShutdown=\"1\"></Peers>\n");
  const Reply folders = Get("/xml/getfolders?mediaType=PHOTO&peerId=" + Id(alice));
  // The attributes, the revision among them, are still filled in; only the children are missing.
  EXPECT_EQ(folders.body, std::string(kDeclaration) + "<Folders PeerId=\"" + Id(alice) +
                              "\" FromRevision=\"-1\" Revision=\"2\" MediaType=\"PHOTO\" MustShutdown=\"1\"></Folders>\n");
  const Reply photos = Get("/xml/getphotos?peerId=" + Id(alice));
  EXPECT_NE(photos.body.find("MustShutdown=\"1\"></Photos>"), std::string::npos) << photos.body;
  EXPECT_EQ(photos.body.find("<Photo "), std::string::npos);
  EXPECT_EQ(Get("/xml/getcontent?id=10&peerId=" + Id(alice)).status, 404);
}

// ---- /xml/getfolders

TEST_F(HttpXmlInterfaceTest, GetFoldersTreeListsAndRevisionRule) {
  const int32_t alice = ApplyAlice();
  const std::string p = "?mediaType=PHOTO&peerId=" + Id(alice);
  const std::string head = std::string(kDeclaration) + "<Folders PeerId=\"" + Id(alice) +
                           "\" FromRevision=\"-1\" Revision=\"2\" MediaType=\"PHOTO\"";
  // The tree comes first, then albums, faces and events under their catalogue ids, then the months
  // with the newest first. Folders are nested from the photo paths: photo 11 alone brings in
  // Beach.
  const std::string whole = head +
                            ">\n"
                            "  <Folder Name=\"2009\">\n"
                            "    <Folder Name=\"Summer\">\n"
                            "      <Folder Name=\"Beach\"></Folder>\n"
                            "    </Folder>\n"
                            "    <Folder Name=\"Winter\"></Folder>\n"
                            "  </Folder>\n"
                            "  <Folder Name=\"Misc\"></Folder>\n"
                            "  <Album Name=\"Holiday\" Id=\"2\"></Album>\n"
                            "  <Face Name=\"Bob\" Id=\"3\"></Face>\n"
                            "  <Event Name=\"Wedding\" Id=\"4\"></Event>\n"
                            "  <YearMonth Name=\"2010-01\"></YearMonth>\n"
                            "  <YearMonth Name=\"2009-07\"></YearMonth>\n"
                            "</Folders>\n";
  EXPECT_EQ(Get("/xml/getfolders" + p).body, whole);
  // A client that already holds the current revision gets the head without children. FromRevision
  // stays -1, because folders are sent whole or not at all and not as a delta.
  EXPECT_EQ(Get("/xml/getfolders" + p + "&revision=2").body, head + "></Folders>\n");
  // Only the exact current revision counts as held. An older one, one ahead of the catalogue, a
  // negative one, one that is no number and ones too large for 32 signed bits all get the whole
  // tree.
  for (const char* revision : {"0", "3", "-7", "x", "2147483648", "99999999999"}) {
    EXPECT_EQ(Get("/xml/getfolders" + p + "&revision=" + revision).body, whole) << revision;
  }
  // With a path the reply keeps the chain of parents down to the folder asked for and everything
  // below it. The sibling Winter is left out, and so are the lists and months.
  EXPECT_EQ(Get("/xml/getfolders/2009/Summer" + p).body,
            head +
                ">\n"
                "  <Folder Name=\"2009\">\n"
                "    <Folder Name=\"Summer\">\n"
                "      <Folder Name=\"Beach\"></Folder>\n"
                "    </Folder>\n"
                "  </Folder>\n"
                "</Folders>\n");
}

TEST_F(HttpXmlInterfaceTest, RefusalsAreNotFoundWithTheirTraces) {
  const int32_t alice = ApplyAlice();
  const std::string a = Id(alice);
  // A folder path, a list, a month, a geographic filter and a cluster query exclude one another,
  // and two of them together are refused before either runs. A peerId of 0 counts as missing. The
  // media type is compared by exact case, and getfolders also refuses when it is absent. A case
  // without a trace text checks only the refusal.
  const struct {
    std::string target;
    const char* trace;
  } cases[] = {
      {"/xml/getfolders?peerId=" + a + "&mediaType=photo", "xml/getfolders: unsupported media type <photo>"},
      {"/xml/getfolders?peerId=" + a, "xml/getfolders: unsupported media type <>"},
      {"/xml/getfolders?mediaType=PHOTO", "Http xml: no peerId parameter specified"},
      {"/xml/getfolders?mediaType=PHOTO&peerId=0", "Http xml: no peerId parameter specified"},
      {"/xml/getfolders?mediaType=PHOTO&peerId=77", "Http xml: peer (77) is not online"},
      {"/xml/getphotos?peerId=" + a + "&listId=5&yearMonth=2009-07", "xml/getphotos: only 1 query supported"},
      {"/xml/getphotos/2009?peerId=" + a + "&geoFilter=1", "xml/getphotos: only 1 query supported"},
      {"/xml/getphotos?peerId=" + a + "&geoCluster=1&geoFilter=1", "xml/getphotos: only 1 query supported"},
      {"/xml/getphotos?peerId=" + a + "&listId=999999", nullptr},
      {"/xml/getphotos?peerId=" + a + "&geoFilter=1&south=-100000000", "GetPhotoGeoClusters() failed"},
      {"/xml/getphotos?peerId=" + a + "&geoCluster=1&minDistance=0", "GetPhotoGeoClusters() failed"},
      {"/xml/getcontent?peerId=" + a + "&id=10&mediaType=photo", "xml/getcontent: unsupported media type <photo>"},
      {"/xml/getcontent?peerId=" + a + "&id=999999", "xml/getcontent: no photo 999999"},
      {"/xml/getcontent?id=10", "Http xml: no peerId parameter specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    kivtest::LogCapture log;
    const Reply reply = Get(c.target);
    EXPECT_EQ(reply.status, 404);
    // Get began the response with HTTP/1.1, so this shows that the refusal itself changed the
    // protocol.
    EXPECT_EQ(reply.protocol, "HTTP/1.0");
    EXPECT_EQ(reply.body, "");
    if (c.trace != nullptr) {
      EXPECT_TRUE(log.Contains(c.trace)) << log.Text();
    }
  }
}

// ---- /xml/getphotos

std::string PhotoIds(const std::string& body) {
  // Collects the photo ids in document order, joined by commas, so a comparison also checks the
  // sorting: the album gives 12,10 and not 10,12. The 11 added below is the length of the search
  // text, which does not match the Photos root because of the blank after Photo.
  std::string ids;
  for (size_t at = body.find("<Photo Id=\""); at != std::string::npos; at = body.find("<Photo Id=\"", at + 1)) {
    const size_t start = at + 11;
    ids += (ids.empty() ? "" : ",") + body.substr(start, body.find('"', start) - start);
  }
  return ids;
}

TEST_F(HttpXmlInterfaceTest, GetPhotosQueries) {
  const int32_t alice = ApplyAlice();
  const std::string p = "?peerId=" + Id(alice);
  // A folder query takes only the photos directly in that folder, so Summer gives 10 without
  // Beach's 11. A month must have two digits: 2009-7 finds nothing but is not refused. A revision
  // matters only to the query for all photos. There a current one gives an empty delta from 2,
  // while the geographic filter ignores it and returns its photos whole.
  const struct {
    std::string target;
    const char* ids;
    const char* fromRevision;
  } cases[] = {
      {"/xml/getphotos" + p, "10,11,12,13", "-1"},
      {"/xml/getphotos/2009/Summer" + p, "10", "-1"},
      {"/xml/getphotos/2009/Summer/Beach" + p, "11", "-1"},
      {"/xml/getphotos" + p + "&listId=2", "12,10", "-1"},
      {"/xml/getphotos" + p + "&listId=4", "", "-1"},  // its one item names no photo held
      {"/xml/getphotos" + p + "&yearMonth=2009-07", "10,11", "-1"},
      {"/xml/getphotos" + p + "&yearMonth=2009-7", "", "-1"},
      {"/xml/getphotos" + p + "&geoFilter=1&south=47000000&west=1000000&north=49000000&east=3000000", "10,11",
       "-1"},
      {"/xml/getphotos" + p + "&geoFilter=1&revision=2&south=47000000&west=1000000&north=49000000&east=3000000",
       "10,11", "-1"},
      {"/xml/getphotos" + p + "&geoCluster=1&latitude=48000000&longitude=2000000&minDistance=1000000", "10,11",
       "-1"},
      {"/xml/getphotos" + p + "&revision=2", "", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    kivtest::LogCapture log;
    const Reply reply = Get(c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(PhotoIds(reply.body), c.ids) << reply.body;
    EXPECT_NE(reply.body.find("FromRevision=\"" + std::string(c.fromRevision) + "\""), std::string::npos);
  }
}

TEST_F(HttpXmlInterfaceTest, GetPhotosDocumentPrototypesAndClusters) {
  const int32_t alice = ApplyAlice();
  const std::string a = Id(alice);
  // The host and port of this request differ from the default so that the prototypes can be seen
  // to follow the request.
  const Reply reply = Get(Target{"/xml/getphotos/Misc?peerId=" + a, "192.168.1.5", 8087});
  const std::string prototype = "http://192.168.1.5:8087/xml/getcontent?imageSize=";
  // Each prototype ends in an open id parameter, to which a client appends a photo's id. The
  // ampersands are escaped because these are attributes, while the quotes in Comments stay plain
  // because that is element text. DateTaken is January's constant plus the 60 seconds given to
  // photo 13.
  EXPECT_EQ(reply.body,
            std::string(kDeclaration) + "<Photos PeerId=\"" + a +
                "\" MediaType=\"PHOTO\" FromRevision=\"-1\" Revision=\"2\" DatabaseSignature=\"7\" Path=\"Misc\" "
                "ListId=\"0\" YearMonth=\"\" SmallPhotoUrlPrototype=\"" + prototype + "smallImage&amp;peerId=" + a +
                "&amp;id=\" MediumPhotoUrlPrototype=\"" + prototype + "mediumImage&amp;peerId=" + a +
                "&amp;id=\" LargePhotoUrlPrototype=\"" + prototype + "largeImage&amp;peerId=" + a +
                "&amp;id=\" CustomPhotoUrlPrototype=\"" + prototype + "customImage&amp;peerId=" + a +
                "&amp;id=\">\n"
                "  <Photo Id=\"13\">\n"
                "    <DisplayName>IMG_13.jpg</DisplayName>\n    <Width>640</Width>\n    <Height>480</Height>\n"
                "    <DateTaken>1263081660</DateTaken>\n    <Title>T &lt;&amp;&gt;</Title>\n"
                "    <Subject>S</Subject>\n    <Tags>a;b</Tags>\n    <Comments>C \"q\"</Comments>\n"
                "    <CameraMaker>Maker</CameraMaker>\n    <CameraModel>Model</CameraModel>\n"
                "    <Location>Paris</Location>\n  </Photo>\n</Photos>\n");
  const Reply map = Get("/xml/getphotos?peerId=" + a +
                        "&geoFilter=1&south=47000000&west=1000000&north=49000000&east=3000000&minDistance=1000000");
  EXPECT_NE(map.body.find("GeoFilter=\"1\" South=\"47000000\" West=\"1000000\" North=\"49000000\" "
                          "East=\"3000000\" MinDistance=\"1000000\" SmallPhotoUrlPrototype"),
            std::string::npos)
      << map.body;
  EXPECT_EQ(std::count(map.body.begin(), map.body.end(), '\n') > 0, true);
  EXPECT_NE(map.body.find("<Latitude>48000000</Latitude>"), std::string::npos);
  // Photos 10 and 11 lie well within the minimum distance and become one cluster. It stands at
  // photo 10's position, with the average of the two beside it: (48000000 + 48000100) / 2 is
  // 48000050.
  EXPECT_NE(map.body.find("<GeoCluster Latitude=\"48000000\" Longitude=\"2000000\" AvgLatitude=\"48000050\" "
                          "AvgLongitude=\"2000050\" PhotoCount=\"2\"></GeoCluster>"),
            std::string::npos)
      << map.body;
}

TEST(HttpXmlPhotoElementsTest, ClusterCursorWalksOnce) {
  std::vector<XFile> files = {PhotoFile(1, 0, 10, 10), PhotoFile(2, 0, 20, 20), PhotoFile(3, 0, 30, 30)};
  // Cluster of 3 comes before 2's: 2 finds none after the cursor, and nothing later does.
  const std::vector<PhotoGeoCluster> clusters = {{1, 1, 10, 10, 1, 1}, {3, 3, 30, 30, 1, 3}, {2, 2, 20, 20, 1, 2}};
  KivXmlElement root("Photos");
  // The photos and clusters are walked side by side, and the cluster position only moves forward.
  // Photo 1 takes the first entry. Photo 2 passes over the entry for 3 to reach its own, which is
  // the last, so photo 3 finds nothing left. Clusters therefore have to come in the order of their
  // photos for each to be attached.
  HttpXmlGetPhotosRequestHandler::AddPhotoElements(files, root, &clusters);
  ASSERT_EQ(root.GetChildren().size(), 3u);
  auto hasCluster = [&](size_t i) {
    for (const auto& child : root.GetChildren()[i]->GetChildren()) {
      if (child->GetName() == "GeoCluster") return true;
    }
    return false;
  };
  EXPECT_TRUE(hasCluster(0));
  EXPECT_TRUE(hasCluster(1));
  EXPECT_FALSE(hasCluster(2));
}

TEST_F(HttpXmlInterfaceTest, GetPhotosDeltaFromAHeldRevision) {
  const int32_t alice = ApplyAlice();
  // The deletion is a delta of its own and moves alice from revision 2 to 3, so a client still
  // holding 2 has something to catch up on.
  Delete("alice", "home", {11, 13});
  const std::string p = "?peerId=" + Id(alice);
  const Reply delta = Get("/xml/getphotos" + p + "&revision=2");
  EXPECT_NE(delta.body.find("FromRevision=\"2\" Revision=\"3\""), std::string::npos) << delta.body;
  EXPECT_EQ(PhotoIds(delta.body), "");
  EXPECT_NE(delta.body.find("  <DeletedId Id=\"11\"></DeletedId>\n  <DeletedId Id=\"13\"></DeletedId>\n"), std::string::npos)
      << delta.body;
  // Without a held revision the same catalogue is sent whole: the two remaining photos.
  EXPECT_EQ(PhotoIds(Get("/xml/getphotos" + p).body), "10,12");
}

// ---- hostile input

TEST_F(HttpXmlInterfaceTest, HostileParametersGiveWellFormedAnswers) {
  const int32_t alice = ApplyAlice();
  const std::string a = Id(alice);
  std::string many;
  // Gives a path of 4000 nested folders, 8000 characters long, which is used for both the folder
  // tree and the photo query.
  for (int i = 0; i < 4000; ++i) many += "/x";
  // The numbers sit at the edges of 32 bits and one step beyond: 2147483648 and -2147483649 are
  // just outside the signed range, 4294967295 is the largest unsigned value and 4294967296 is one
  // more. Others mix in dot and empty path segments, NUL bytes, broken UTF-8 and markup
  // characters.
  const std::string targets[] = {
      "/xml/getpeers?peerArraySignature=" + std::string(8192, '7') + "&changeWait=4294967296",
      "/xml/getfolders/" + std::string("..") + "/2009?mediaType=PHOTO&peerId=" + a,
      "/xml/getfolders//2009?mediaType=PHOTO&peerId=" + a,
      "/xml/getfolders/%00?mediaType=PHOTO&peerId=" + a,
      "/xml/getfolders" + many + "?mediaType=PHOTO&peerId=" + a,
      "/xml/getphotos" + many + "?peerId=" + a,
      "/xml/getphotos?peerId=" + a + "&yearMonth=%3c%22%00",
      "/xml/getphotos?peerId=" + a + "&revision=2147483648",
      "/xml/getphotos?peerId=" + a + "&revision=-2147483649",
      "/xml/getphotos?peerId=" + a + "&geoFilter=1&south=-2147483648&west=2147483647&north=x&east=-1",
      "/xml/getphotos?peerId=" + a + "&geoCluster=-1&latitude=2147483647&longitude=-2147483648&minDistance=-1",
      "/xml/getphotos?peerId=" + a + "&listId=4294967295",
      "/xml/getphotos?peerId=" + a + "&listId=-1",
      "/xml/getphotos?peerId=-1",
      "/xml/getcontent?peerId=" + a + "&id=-1",
      "/Status?user=%22%01%ff%3c",
      "/Status?format=json&user=%22%01%ff%3c%5c",
  };
  kivtest::TempDir dir;
  std::string files;
  int n = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.substr(0, 200));
    const Reply reply = Get(target);
    // An answer, a refusal and a held poll are all acceptable here. What matters is that no other
    // status appears and that a body, where there is one, parses.
    EXPECT_TRUE(reply.status == 200 || reply.status == 404 || reply.result == kKivHttpHold) << reply.status;
    // Refusals and held polls have no body to parse, and the JSON form is not XML, so these are
    // not written out.
    if (reply.body.empty() || target.find("format=json") != std::string::npos) continue;
    const std::string path = dir.File("body" + std::to_string(n++) + ".xml");
    std::ofstream(path, std::ios::binary) << reply.body;
    files += " " + path;
  }
  // Makes sure that enough bodies were collected. If nearly all requests came back empty, the
  // parse below would have little or nothing to check.
  ASSERT_GT(n, 5);
  std::string output;
  // One xmllint run parses all the files and fails if any of them is malformed. Its messages are
  // redirected into the output so that a failure names the file.
  EXPECT_EQ(kivtest::RunCommand("xmllint --noout" + files + " 2>&1", &output), 0) << output;
}

TEST_F(HttpXmlInterfaceTest, NegativePeerIdRoundTrips) {
  const int32_t id = -123456789;
  // The row is inserted with a chosen id, because the Apply helper returns an id and does not take
  // one.
  InsertPeer("neg", "home", id);
  // Presence is dated at the test's own time, and the held revision and signature equal the
  // advertised ones, so the buddy is online with nothing left to fetch.
  Seed("update PEERS set XmppPresence = 1, XmppPresenceDate = " + std::to_string(clientcachetest::kNow) +
       ", DatabaseRevision = 2, AdvertisedDatabaseRevision = 2, DatabaseSignature = 7, "
       "AdvertisedDatabaseSignature = 7 where Id = " + std::to_string(id) + ";");
  // A buddy whose id is below zero is online like any other: were it not, the interface
  // would refuse its folders below.
  ASSERT_TRUE(_cache->IsPeerServerOnline(id));
  const std::string text = Id(id);
  // The text is 4294967296 - 123456789. The request below sends it back, so the handler has to
  // turn a number above the signed range into the same negative id to find the buddy.
  EXPECT_EQ(text, "4171510507");
  const Reply reply = Get("/xml/getfolders?mediaType=PHOTO&peerId=" + text);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("PeerId=\"4171510507\""), std::string::npos) << reply.body;
}

}  // namespace
