// Requests a LAN client can send at will, each different (random ids, random peers), to the
// web application, a buddy's DAAP share and its UPnP device on a real catalogue store and
// real sockets, under a peer's log set-up: 10,000 of each grow the log by a bounded amount
// and its first line stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
#include "HttpServer/Local/tests/PeerServerManagerTestSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivLogLimiter.h"
#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivTestSupport.h"

namespace {

// One kept-alive connection: a request out, its whole reply (head and Content-Length body) in.
class Client {
 public:
  explicit Client(int port) : _port(port), _fd(kivhttptest::Connect(port)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (_fd >= 0) close(_fd);
  }
  // The reply's status, 0 when the connection failed.
  int Ask(const std::string& method, const std::string& target, const std::string& headers = "",
          const std::string& body = "", std::string* replyBody = nullptr) {
    const std::string host = "127.0.0.1:" + std::to_string(_port);
    kivhttptest::SendText(_fd, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                                   (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                                   "\r\n" + body);
    size_t end = std::string::npos;
    while ((end = _in.find("\r\n\r\n")) == std::string::npos) {
      if (!Read()) return 0;
    }
    const std::string head = _in.substr(0, end);
    size_t length = 0;
    const size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    while (_in.size() < end + 4 + length) {
      if (!Read()) return 0;
    }
    if (replyBody != nullptr) *replyBody = _in.substr(end + 4, length);
    _in.erase(0, end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  bool Read() {
    char buffer[16384];
    const ssize_t n = read(_fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    _in.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int _port;
  int _fd;
  std::string _in;
};

class OutsiderLogTest : public managertest::PeerServerManagerTestBase<HttpPeerServerManager> {
 protected:
  void SetUp() override {
    PeerServerManagerTestBase::SetUp();
    _bud = Apply("bud", "den", {clientcachetest::TrackFile(1, "A", "a", "X")});
    MakeManager();
    _manager->RunCycle();
    _daapPort = _manager->GetDaapServerPort("bud - den");
    ASSERT_NE(_daapPort, 0);
    _device = _manager->GetUpnpDevice("bud - den");
    ASSERT_NE(_device, nullptr);
    _app = std::make_unique<HttpAppServer>(_cache.get(), 0, _resources.Path());
    ASSERT_EQ(_app->Start(), 0);
  }
  void TearDown() override {
    _app.reset();
    _device.reset();
    PeerServerManagerTestBase::TearDown();
    KivLogReset();
  }
  // The session a DAAP client logs in to (mlid's number).
  std::string DaapSession(Client& daap) {
    std::string reply;
    EXPECT_EQ(daap.Ask("GET", "/login", "", "", &reply), 200);
    const size_t at = reply.find("mlid");
    if (at == std::string::npos || at + 12 > reply.size()) return "";
    uint32_t id = 0;
    for (size_t k = at + 8; k < at + 12; ++k) id = id << 8 | static_cast<uint8_t>(reply[k]);
    return std::to_string(id);
  }

  int32_t _bud = 0;
  int _daapPort = 0;
  std::shared_ptr<HttpUPnPServer> _device;
  kivtest::TempDir _resources;
  std::unique_ptr<HttpAppServer> _app;
};

TEST_F(OutsiderLogTest, VariedRequestsCostABoundedLog) {
  KivScopedTestClock clock;
  kivtest::TempDir dir;
  const std::string file = dir.File("peer.log");
  ASSERT_TRUE(KivLogToFile(file, KIV_TRACE_INFO, 5242880, 2));
  KivTraceLimiter().Reset();
  KIV_INFO("before the flood");
  const std::string firstLine = kivtest::ReadFile(file);
  ASSERT_FALSE(firstLine.empty());

  // Each route on connections and a DAAP session of its own: the minute between two routes
  // ends kept-alive connections and idle sessions.
  struct Clients {
    Client app, daap, upnp;
    std::string session;
  };
  const KivUpnpServiceTable& cd = _device->GetContentDirectory()->GetTable();
  std::mt19937 random(115);
  const auto any = [&] { return std::to_string(random() % 4000000000u); };
  const auto browse = [&](const std::string& objectId) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:Browse xmlns:u=\"" +
           std::string(cd.serviceType) + "\"><ObjectID>" + objectId +
           "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
           "<RequestedCount>10</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  };
  const std::string soapHeaders =
      "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + std::string(cd.serviceType) + "#Browse\"\r\n";
  const struct Route {
    const char* name;
    std::function<int(Clients&)> ask;  // one request; its status
    int status;
    const char* line;  // a line the route writes
  } routes[] = {
      {"/Play of a random peer and file",
       [&](Clients& c) { return c.app.Ask("GET", "/Play/" + any() + "/" + any() + ".mp3"); }, 404, "Play: no file"},
      {"/Browse/Container of a random peer",
       [&](Clients& c) { return c.app.Ask("GET", "/Browse/Container/" + any() + "?peerId=" + any()); }, 200,
       "has no list"},
      {"DAAP song of a random id",
       [&](Clients& c) { return c.daap.Ask("GET", "/databases/1/items/" + any() + ".mp3?session-id=" + c.session); },
       404, "DAAP request"},
      {"DAAP container of a random id",
       [&](Clients& c) {
         return c.daap.Ask("GET", "/databases/1/containers/" + any() + "/items?session-id=" + c.session);
       },
       404, "Failed to find container"},
      {"UPnP Browse of an unknown object",
       [&](Clients& c) { return c.upnp.Ask("POST", cd.ControlPath(), soapHeaders, browse(any() + "$" + any())); }, 500,
       "UPnP Browse: no object"},
      {"UPnP media of a random id", [&](Clients& c) { return c.upnp.Ask("GET", "/Play/" + any() + ".mp3"); }, 404,
       "UPnP media"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    Clients c{Client(_app->GetPort()), Client(_daapPort), Client(_device->GetPort()), ""};
    c.session = DaapSession(c.daap);
    ASSERT_FALSE(c.session.empty());
    const auto sizeBefore = std::filesystem::file_size(file);
    for (int i = 0; i < 10000; ++i) {
      const int status = route.ask(c);
      ASSERT_EQ(status, route.status) << i;
    }
    const auto growth = std::filesystem::file_size(file) - sizeBefore;
    const std::string text = kivtest::ReadFile(file);
    // Unlimited, 170 to 600 bytes a request: 2 to 6 MB.
    EXPECT_LT(growth, 16u * 1024u) << growth;
    EXPECT_NE(text.find(route.line), std::string::npos);
    EXPECT_EQ(text.substr(0, firstLine.size()), firstLine);
    std::cout << route.name << ": 10,000 requests grew the log by " << growth << " bytes\n";
    // A minute on: the next route starts with a new budget, and the counts come with it.
    clock.Advance(KivLogLimiter::kIntervalMs);
  }
  // Each site's count once its minute is over: what it did not write is said, not lost.
  Clients c{Client(_app->GetPort()), Client(_daapPort), Client(_device->GetPort()), ""};
  c.session = DaapSession(c.daap);
  const std::string counted = kivtest::ReadFile(file);
  for (const char* count : {"Play: no file %u of peer %d ... repeated 9990 more times in the last 60 s",
                            "UPnP Browse: no object <%s> ... repeated 9990 more times in the last 60 s"}) {
    EXPECT_NE(counted.find(count), std::string::npos) << count;
  }
  // Every route at once, within one minute: each site's burst alone would pass the budget,
  // which holds the lot; the next minute sums what it refused.
  const auto sizeBefore = std::filesystem::file_size(file);
  for (int i = 0; i < 3000; ++i) {
    const Route& route = routes[i % std::size(routes)];
    ASSERT_EQ(route.ask(c), route.status) << route.name;
  }
  const auto growth = std::filesystem::file_size(file) - sizeBefore;
  std::cout << "every route at once: 3,000 requests grew the log by " << growth << " bytes\n";
  EXPECT_LE(growth, KivLogLimiter::kBudgetBytes) << growth;
  clock.Advance(KivLogLimiter::kIntervalMs);
  EXPECT_EQ(c.app.Ask("GET", "/Play/1/2.mp3"), 404);
  EXPECT_NE(kivtest::ReadFile(file).find("Lines set off from outside: "), std::string::npos);
}

}  // namespace
