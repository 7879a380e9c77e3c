// Eventing on the test clock: NOTIFYs are caught by an in-process recording HTTP server on
// loopback and checked field by field.
#include "UPnPKit/KivGenaPublisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivHttpRequestHandler.h"
#include "HttpKit/KivHttpServer.h"
#include "Shared/KivBase/KivPort.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivThreadCount.h"
#include "tests/support/KivWait.h"

namespace {

struct Notify {
  std::string path;
  std::string sid;
  std::string seq;
  std::string nt;
  std::string nts;
  std::string host;
  std::string contentType;
  std::string body;
  // Read from kiv_get_time_ms() when the handler runs, so it shows when the event arrived, not
  // when the variable changed.
  uint32_t atMs = 0;
};

// Takes NOTIFYs, records them and answers 200 (or 503 while refusing).
class Recorder {
 public:
  // The handler sits at "/" and takes the paths below it too, so a test can give its subscribers
  // different paths and tell them apart by Notify::path.
  Recorder() {
    KivHttpServerSettings settings;
    _server = std::make_unique<KivHttpServer>(settings);
    _server->AddRequestHandler(std::make_unique<Handler>(*this), "/", true);
    EXPECT_EQ(0, _server->Start());
  }
  // The server has to stop here: _server is declared first and so destroyed last, when the mutex
  // and lists its handler uses are already gone.
  ~Recorder() { _server->Stop(); }
  int GetPort() { return _server->GetPort(); }
  std::string Callback(const std::string& path) {
    return "<http://127.0.0.1:" + std::to_string(GetPort()) + path + ">";
  }
  // Waits for the n-th NOTIFY (1-based), in real time: a condition's timed wait would follow
  // the test clock and never end.
  Notify WaitFor(size_t n) {
    const bool arrived = kivtest::WaitUntil([&] { return Count() >= n; }, 10000);
    EXPECT_TRUE(arrived) << "NOTIFY " << n << " did not come";
    KivMutexLock lock(_mutex);
    // Count() has released the lock by now, but the list only grows, so an arrived entry is still
    // there. After a timeout an empty Notify goes back, and the caller's checks fail instead of
    // reading past the end.
    return _notifies.size() >= n ? _notifies[n - 1] : Notify();
  }
  // Counts accepted NOTIFYs from all subscribers together. Refused ones are kept apart and do not
  // shift the numbers WaitFor uses.
  size_t Count() {
    KivMutexLock lock(_mutex);
    return _notifies.size();
  }
  size_t Refused() {
    KivMutexLock lock(_mutex);
    return _refused.size();
  }
  std::vector<Notify> RefusedNotifies() {
    KivMutexLock lock(_mutex);
    return _refused;
  }
  // Set under the lock the handler holds while it chooses a list, so a NOTIFY ends up either
  // accepted or refused, not both.
  void SetRefusing(bool refusing) {
    KivMutexLock lock(_mutex);
    _refusing = refusing;
  }

 private:
  class Handler : public KivHttpRequestHandler {
   public:
    explicit Handler(Recorder& recorder) : _recorder(recorder) {}
    int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                      KivHttpResponse& response) override {
      auto header = [&](const char* name) {
        const std::string* value = request.GetHeaders().Get(name);
        return value == nullptr ? std::string("<none>") : *value;
      };
      // Filled by position. Nearly all fields are strings, so reordering Notify without changing
      // this line would still compile and mix up the headers.
      Notify notify{request.GetUrl().GetPath(), header("SID"), header("SEQ"), header("NT"),
                    header("NTS"), header("HOST"), header("CONTENT-TYPE"), request.GetBody(),
                    kiv_get_time_ms()};
      EXPECT_EQ("NOTIFY", request.GetMethod());
      KivMutexLock lock(_recorder._mutex);
      if (_recorder._refusing) {
        response.SetStatus(503, "Service Unavailable");
        _recorder._refused.push_back(notify);
      } else {
        _recorder._notifies.push_back(notify);
      }
      return 0;
    }

   private:
    Recorder& _recorder;
  };

  std::unique_ptr<KivHttpServer> _server;
  KivMutex _mutex;
  std::vector<Notify> _notifies KIV_GUARDED_BY(_mutex);
  bool _refusing KIV_GUARDED_BY(_mutex) = false;
  std::vector<Notify> _refused KIV_GUARDED_BY(_mutex);
};

sockaddr_in Loopback() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// What a test needs from a response; sid and timeout stay empty when the header is missing.
struct Reply {
  int status = 0;
  std::string sid;
  std::string timeout;
};

// One event request straight to the publisher; the written callback runs as the server
// would run it once the reply is out.
Reply Request(KivGenaPublisher& publisher, KivUpnpService& service, const char* method,
              const std::vector<std::pair<std::string, std::string>>& headers) {
  KivHttpRequest request;
  request._method = method;
  for (const auto& [name, value] : headers) request._headers.Add(name, value);
  KivHttpRequestContext context;
  context.localAddress = context.remoteAddress = Loopback();
  // Starts out as 200, so any other status in the reply was set by the publisher.
  KivHttpResponse response(200, "OK", "HTTP/1.1");
  publisher.ProcessEventRequest(request, context, service, response);
  Reply reply;
  reply.status = response.GetStatusCode();
  if (const std::string* sid = response.GetHeaders().Get("SID")) reply.sid = *sid;
  if (const std::string* timeout = response.GetHeaders().Get("TIMEOUT")) reply.timeout = *timeout;
  // Runs on the test's own thread, after the reply's fields have been copied.
  response.RunWrittenCallback();
  return reply;
}

// Sends the headers of a new subscription: CALLBACK and NT, no SID. Renewals carry a SID instead
// and go through Request directly.
Reply Subscribe(KivGenaPublisher& publisher, KivUpnpService& service, const std::string& callback,
                const char* timeout = "Second-300") {
  return Request(publisher, service, "SUBSCRIBE",
                 {{"CALLBACK", callback}, {"NT", "upnp:event"}, {"TIMEOUT", timeout}});
}

// Builds the expected event body, with the properties in the order given. Values go in unchanged,
// so a test must pass them already escaped.
std::string PropertySet(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  for (const auto& [name, value] : values) {
    body += "<e:property><" + name + ">" + value + "</" + name + "></e:property>";
  }
  return body + "</e:propertyset>";
}

// Two services on one publisher: _cd has both of its variables limited to one event per 2000 ms,
// _cm has no rate set. Together they show that moderation, SIDs, limits and counts are kept per
// service.
class KivGenaPublisherTest : public ::testing::Test {
 protected:
  KivGenaPublisherTest() : _cd(KivContentDirectoryTable()), _cm(KivConnectionManagerTable()) {
    // Values and rates are set before the publisher knows the services, so they form the starting
    // state an initial event reports.
    _cd.SetStateVariable("SystemUpdateID", "5");
    _cd.SetStateVariable("ContainerUpdateIDs", "1,5");
    _cd.SetEventRateMs("SystemUpdateID", 2000);
    _cd.SetEventRateMs("ContainerUpdateIDs", 2000);
    _cm.SetStateVariable("SourceProtocolInfo", "http-get:*:audio/mpeg:*");
    _publisher.AddService(_cd);
    _publisher.AddService(_cm);
    EXPECT_TRUE(_publisher.Start());
  }
  // One test has already called Stop() itself, so a second call must do no harm.
  ~KivGenaPublisherTest() override { _publisher.Stop(); }

  // Members are destroyed in reverse order: the publisher goes first, while the recorder, services
  // and clock it works with still exist.
  KivScopedTestClock _clock;
  KivUpnpService _cd;
  KivUpnpService _cm;
  Recorder _recorder;
  KivGenaPublisher _publisher{KivGenaClientTimes{500, 500, 1000}};
};

TEST_F(KivGenaPublisherTest, InitialEventThenModeratedLatestValues) {
  const uint32_t start = kiv_get_time_ms();
  const Reply reply = Subscribe(_publisher, _cd, _recorder.Callback("/cd/event"));
  ASSERT_EQ(200, reply.status);
  EXPECT_EQ("Second-300", reply.timeout);
  // 5 characters of "uuid:" and the 36 of a UUID's text form.
  ASSERT_EQ(41u, reply.sid.size());
  EXPECT_EQ("uuid:", reply.sid.substr(0, 5));
  // Index 19 is 5 for the prefix plus 14, where a UUID has its version digit; 4 marks a random
  // one.
  EXPECT_EQ('4', reply.sid[19]);

  const Notify initial = _recorder.WaitFor(1);
  EXPECT_EQ("/cd/event", initial.path);
  EXPECT_EQ(reply.sid, initial.sid);
  EXPECT_EQ("0", initial.seq);
  EXPECT_EQ("upnp:event", initial.nt);
  EXPECT_EQ("upnp:propchange", initial.nts);
  EXPECT_EQ("127.0.0.1:" + std::to_string(_recorder.GetPort()), initial.host);
  EXPECT_EQ("text/xml; charset=\"utf-8\"", initial.contentType);
  // The initial event carries both variables in one property set, though neither has changed.
  EXPECT_EQ(PropertySet({{"SystemUpdateID", "5"}, {"ContainerUpdateIDs", "1,5"}}), initial.body);

  // Three changes inside the period: one event, after it, with the latest values only.
  _cd.SetStateVariable("SystemUpdateID", "6");
  // Overwrites the 6 before it could be sent, so 6 must not appear in any event.
  _cd.SetStateVariable("SystemUpdateID", "7");
  _cd.SetStateVariable("ContainerUpdateIDs", "1,7");
  // Stops 1 ms short of the 2000 ms period; the next step completes it.
  _clock.Advance(1999);
  _clock.Advance(1);
  const Notify second = _recorder.WaitFor(2);
  EXPECT_EQ("1", second.seq);
  EXPECT_EQ(PropertySet({{"SystemUpdateID", "7"}, {"ContainerUpdateIDs", "1,7"}}), second.body);
  // The stamp is taken on arrival, so an event sent before the period ended would show up here.
  // The unsigned difference also holds if the clock wraps.
  EXPECT_GE(second.atMs - start, 2000u);

  // A variable without moderation goes at once, alone.
  const Reply cm = Subscribe(_publisher, _cm, _recorder.Callback("/cm"));
  // The recorder numbers across services: two events went to /cd/event, so this is the third,
  // while its own SEQ starts at 0.
  const Notify cmInitial = _recorder.WaitFor(3);
  EXPECT_EQ(cm.sid, cmInitial.sid);
  EXPECT_EQ("0", cmInitial.seq);
  // Holds characters that XML reserves, to show that values are escaped in the body.
  _cm.SetStateVariable("CurrentConnectionIDs", "0 & <1>");
  const Notify cmChange = _recorder.WaitFor(4);
  EXPECT_EQ("1", cmChange.seq);
  EXPECT_EQ(PropertySet({{"CurrentConnectionIDs", "0 &amp; &lt;1&gt;"}}), cmChange.body);
  EXPECT_EQ(1u, _publisher.GetSubscriberCount(_cd));
  EXPECT_EQ(1u, _publisher.GetSubscriberCount(_cm));
}

TEST_F(KivGenaPublisherTest, RenewUnsubscribeAndExpiry) {
  const Reply first = Subscribe(_publisher, _cm, _recorder.Callback("/first"), "Second-30");
  ASSERT_EQ(200, first.status);
  EXPECT_EQ("Second-30", first.timeout);
  // Waiting for one initial event before the next subscription fixes the order of arrival, on
  // which the numbers used below depend.
  _recorder.WaitFor(1);
  const Reply second = Subscribe(_publisher, _cm, _recorder.Callback("/second"), "Second-60");
  _recorder.WaitFor(2);

  // Renewal keeps the SID; errors name their statuses.
  const Reply renewed = Request(_publisher, _cm, "SUBSCRIBE", {{"SID", first.sid}, {"TIMEOUT", "Second-45"}});
  EXPECT_EQ(200, renewed.status);
  EXPECT_EQ(first.sid, renewed.sid);
  EXPECT_EQ("Second-45", renewed.timeout);
  EXPECT_EQ(412, Request(_publisher, _cm, "SUBSCRIBE", {{"SID", "uuid:unknown"}}).status);
  // The SID is valid, but for _cm: it is looked up within the service the request names.
  EXPECT_EQ(412, Request(_publisher, _cd, "SUBSCRIBE", {{"SID", first.sid}}).status);  // other service
  // A SID together with NT is contradictory and gives 400, where an unknown SID gives 412.
  EXPECT_EQ(400, Request(_publisher, _cm, "SUBSCRIBE", {{"SID", first.sid}, {"NT", "upnp:event"}}).status);
  EXPECT_EQ(412, Subscribe(_publisher, _cm, "<http://10.1.2.3/x>").status);  // not our network

  // The unsubscribed one hears nothing more.
  EXPECT_EQ(200, Request(_publisher, _cm, "UNSUBSCRIBE", {{"SID", second.sid}}).status);
  // The first UNSUBSCRIBE removed the SID, so repeating it is the same as naming an unknown one.
  EXPECT_EQ(412, Request(_publisher, _cm, "UNSUBSCRIBE", {{"SID", second.sid}}).status);
  _cm.SetStateVariable("CurrentConnectionIDs", "1");
  const Notify change = _recorder.WaitFor(3);
  EXPECT_EQ("/first", change.path);
  // SEQ goes on from the initial event's 0. The renewal neither restarted it nor caused another
  // initial event, or the third NOTIFY would be a different one.
  EXPECT_EQ("1", change.seq);

  // Renewed to 45 s: still there at 44.999 s, gone at 45 s.
  _clock.Advance(44999);
  // The test clock has not moved since the renewal. At 44.999 s the first 30 s are long over, so
  // the renewed time is what counts. The event is awaited before the last millisecond, so it can't
  // race with the expiry.
  _cm.SetStateVariable("CurrentConnectionIDs", "2");
  EXPECT_EQ("/first", _recorder.WaitFor(4).path);
  _clock.Advance(1);
  // Expiry is noticed on the publisher's thread, hence the polling.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _publisher.GetSubscriberCount(_cm) == 0; }));
  _cm.SetStateVariable("CurrentConnectionIDs", "3");
  // A fresh subscriber's initial event is the next thing recorded: nothing went to /first.
  Subscribe(_publisher, _cm, _recorder.Callback("/late"));
  EXPECT_EQ("/late", _recorder.WaitFor(5).path);
}

TEST_F(KivGenaPublisherTest, RefusedEventIsRetriedThenTheSubscriberDropped) {
  const Reply reply = Subscribe(_publisher, _cm, _recorder.Callback("/refused"));
  _recorder.WaitFor(1);
  // The recorder stores a NOTIFY before its reply is out. Waiting for the publisher's own count
  // makes sure SEQ 0 is finished before refusals begin.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _publisher.GetDeliveredCount(_cm) == 1; }));
  _recorder.SetRefusing(true);
  _cm.SetStateVariable("CurrentConnectionIDs", "1");
  // The first attempt must be in before the value changes again, or it could already carry "2" and
  // the check of refused[0] would fail.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _recorder.Refused() == 1; }));
  // Tried again a second later with the same SEQ and the latest value.
  _cm.SetStateVariable("CurrentConnectionIDs", "2");
  _clock.Advance(1000);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _recorder.Refused() == 2; }));
  // Two refusals are not enough to drop the subscriber.
  EXPECT_EQ(1u, _publisher.GetSubscriberCount(_cm));
  // Brings the third attempt, 2000 ms after the first; its refusal ends the subscription.
  _clock.Advance(1000);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _publisher.GetSubscriberCount(_cm) == 0; }));
  const std::vector<Notify> refused = _recorder.RefusedNotifies();
  ASSERT_EQ(3u, refused.size());
  // A refused event does not use up its number, so the three attempts share SEQ 1.
  for (const Notify& notify : refused) EXPECT_EQ("1", notify.seq);
  // Refused deliveries are not counted as taken, nor given to the other service.
  EXPECT_EQ(1u, _publisher.GetDeliveredCount(_cm));
  EXPECT_EQ(0u, _publisher.GetDeliveredCount(_cd));
  EXPECT_EQ(PropertySet({{"CurrentConnectionIDs", "1"}}), refused[0].body);
  EXPECT_EQ(PropertySet({{"CurrentConnectionIDs", "2"}}), refused[2].body);

  // A refused initial event is sent again, still as SEQ 0.
  const Reply again = Subscribe(_publisher, _cm, _recorder.Callback("/again"));
  // Still refusing at this point. The dropped subscription's SID is not used again.
  EXPECT_NE(reply.sid, again.sid);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _recorder.Refused() == 4; }));
  // Must come before the clock moves, so that the retry one second later is accepted.
  _recorder.SetRefusing(false);
  _clock.Advance(1000);
  // The second accepted NOTIFY: the four refused ones are not in this count.
  const Notify initial = _recorder.WaitFor(2);
  EXPECT_EQ(again.sid, initial.sid);
  EXPECT_EQ("0", initial.seq);
  // One delivery to /refused and one to /again: the service's count outlives the subscriber it
  // came from.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return _publisher.GetDeliveredCount(_cm) == 2; }));
}

TEST_F(KivGenaPublisherTest, AtMostThirtyTwoSubscribersAService) {
  for (size_t i = 0; i < kKivGenaMaxSubscribers; ++i) {
    ASSERT_EQ(200, Subscribe(_publisher, _cd, _recorder.Callback("/s" + std::to_string(i))).status);
  }
  EXPECT_EQ(503, Subscribe(_publisher, _cd, _recorder.Callback("/one-more")).status);
  EXPECT_EQ(200, Subscribe(_publisher, _cm, _recorder.Callback("/other-service")).status);
  // Waits for the initial events of both services, one per accepted subscription. None is then
  // still on its way to disturb the count taken after Stop.
  EXPECT_EQ("0", _recorder.WaitFor(kKivGenaMaxSubscribers + 1).seq);
  // Stop drops every subscription, and nothing is sent after it.
  _publisher.Stop();
  EXPECT_EQ(0u, _publisher.GetSubscriberCount(_cd));
  const size_t before = _recorder.Count();
  _cm.SetStateVariable("CurrentConnectionIDs", "9");
  _clock.Advance(5000);
  EXPECT_EQ(before, _recorder.Count());
}

// A publisher without subscribers holds no thread (most devices never get one); the first
// subscription starts it and Stop ends it. A subscription once stopped is refused.
TEST(KivGenaPublisherThreadTest, TheThreadComesWithTheFirstSubscriber) {
  // Works without the fixture, whose recorder runs a server that would blur the thread count.
  KivUpnpService cd(KivContentDirectoryTable());
  KivGenaPublisher publisher(KivGenaClientTimes{200, 200, 200});
  publisher.AddService(cd);
  const int before = kivtest::CountProcessThreads();
  ASSERT_TRUE(publisher.Start());
  EXPECT_EQ(before, kivtest::CountProcessThreads());
  // Nobody listens there: deliveries fail, no thread of a server answers them. Counted
  // from the first subscription on: a sanitizer's runtime may start a thread of its own
  // with the process's first.
  ASSERT_EQ(200, Subscribe(publisher, cd, "<http://127.0.0.1:9/nobody>").status);
  const int withThread = kivtest::CountProcessThreads();
  EXPECT_GT(withThread, before);
  ASSERT_EQ(200, Subscribe(publisher, cd, "<http://127.0.0.1:9/again>").status);
  // The second subscriber is served by the thread already running.
  EXPECT_EQ(withThread, kivtest::CountProcessThreads());
  publisher.Stop();
  // Measured against withThread, not before, so a helper thread of the runtime does not matter:
  // Stop ends exactly one.
  EXPECT_EQ(withThread - 1, kivtest::CountProcessThreads());
  EXPECT_EQ(503, Subscribe(publisher, cd, "<http://127.0.0.1:9/late>").status);
  EXPECT_EQ(0u, publisher.GetSubscriberCount(cd));
}

// Through a real device: curl subscribes and the initial event follows the written reply.
TEST(KivGenaDeviceTest, CurlSubscribeGetsTheInitialEvent) {
  // Declared before the device, so it is still listening when the device stops.
  Recorder recorder;
  KivUpnpMediaServerDevice device("Events", "events-device", 0, false);
  ASSERT_EQ(0, device.Start());
  std::string output;
  // With -i curl prints the response headers too, and the checks below read the status line,
  // TIMEOUT and SID from them.
  kivtest::RunCommand("curl -s -i --max-time 10 -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: " +
                          recorder.Callback("/dev") + "' -H 'TIMEOUT: Second-100' "
                          "'http://127.0.0.1:" + std::to_string(device.GetPort()) +
                          "/ContentDirectory/event'",
                      &output);
  EXPECT_EQ(0u, output.find("HTTP/1.1 200 OK\r\n")) << output;
  EXPECT_NE(std::string::npos, output.find("TIMEOUT: Second-100\r\n"));
  const Notify initial = recorder.WaitFor(1);
  // The SID is not known beforehand; the reply and the NOTIFY must agree on it.
  EXPECT_NE(std::string::npos, output.find("SID: " + initial.sid + "\r\n"));
  // A fresh device reports update ID 0 and no changed containers; the empty value still gets its
  // element.
  EXPECT_EQ(PropertySet({{"SystemUpdateID", "0"}, {"ContainerUpdateIDs", ""}}), initial.body);
  std::string unsubscribe;
  // The body is thrown away and -w prints the status code, so the output is just "200".
  kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' -X UNSUBSCRIBE -H 'SID: " + initial.sid +
                          "' 'http://127.0.0.1:" + std::to_string(device.GetPort()) +
                          "/ContentDirectory/event'",
                      &unsubscribe);
  EXPECT_EQ("200", unsubscribe);
  EXPECT_EQ(0, device.Stop());
}

}  // namespace
