// The device host against a real control point (GSSDP and GUPnP through python3-gi, curl,
// xmllint) on host B, the host itself on host A (kivtest::VethHosts). B also holds an
// address on another /24 network.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Shared/KivOpt/SocketUtils.h"
#include "UPnPKit/KivDidlWriter.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"
#include "UPnPKit/tests/SsdpTestSupport.h"
#include "UPnPKit/tests/UpnpProbe.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivNetns.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

constexpr const char* kHostA = "10.77.0.1";
constexpr const char* kHostB = "10.77.0.2";
constexpr const char* kFarB = "10.78.0.2";

// The lines of the probe's output that hold all the texts.
int CountLines(const std::string& output, const std::vector<std::string>& texts) {
  int count = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    bool all = true;
    for (const auto& text : texts) all = all && line.find(text) != std::string::npos;
    if (all) ++count;
    start = end + 1;
  }
  return count;
}

const char* const kUsnSuffixes[] = {
    "::upnp:rootdevice",
    "",
    "::urn:schemas-upnp-org:device:MediaServer:1",
    "::urn:schemas-upnp-org:service:ContentDirectory:1",
    "::urn:schemas-upnp-org:service:ConnectionManager:1",
    "::urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
};

// A unicast search from one of B's addresses: the replies that came within waitMs.
int SearchFrom(const std::string& b, const char* from, int waitMs) {
  int replies = 0;
  kivtest::InNetns(b, [&] {
    const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = kivtest::SsdpAddress(from, 0);
    sockaddr_in to = kivtest::SsdpAddress(kHostA, 1900);
    const std::string search = kivtest::SsdpSearch("upnp:rootdevice", -1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) > 0) {
      pollfd entry{fd, POLLIN, 0};
      char buffer[2048];
      while (poll(&entry, 1, waitMs) == 1 && recv(fd, buffer, sizeof(buffer), 0) > 0) ++replies;
    }
    SocketUtilities::CloseSocket(fd);
    return true;
  });
  return replies;
}

// A media server with one fixed container; Browse of "fail" fails.
class DummyServer : public KivUpnpMediaServerDevice {
 public:
  DummyServer(const std::string& udn) : KivUpnpMediaServerDevice("Dummy", udn, 0, false) {}
  int OnBrowseMetadata(KivUpnpAction& action, const std::string& objectId) override {
    return Answer(action, objectId);
  }
  int OnBrowseDirectChildren(KivUpnpAction& action, const std::string& objectId) override {
    return Answer(action, objectId);
  }
  int OnSearch(KivUpnpAction& action, const std::string& containerId, const std::string&) override {
    return Answer(action, containerId);
  }

 private:
  static int Answer(KivUpnpAction& action, const std::string& id) {
    if (id == "fail") return -1;
    KivUpnpMediaObject music;
    music.isContainer = true;
    music.id = "1";
    music.parentId = "0";
    music.title = "Music \x01";
    music.upnpClass = "object.container";
    music.childCount = 5;
    std::string result = KivDidlWriter::kHeader;
    if (KivDidlWriter::Write(music, KivDidlFilter("*"), result) != 0) return -1;
    result += KivDidlWriter::kFooter;
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"Result", result}, {"NumberReturned", "1"}, {"TotalMatches", "1"}, {"UpdateId", "7"}}) {
      if (action.SetArgumentValue(name, value) != 0) return -1;
    }
    return 0;
  }
};

// The engine runs in A, started from the test's thread inside A (its sockets live there).
class KivUpnpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(hosts.Up({std::string(kHostA) + "/24"},
                         {std::string(kHostB) + "/24", std::string(kFarB) + "/24"}));
    // Replies to B's far address go back over the link.
    ASSERT_EQ(0, hosts.A().Run("ip route add 10.78.0.0/24 dev kA"));
    _inA = std::make_unique<kivtest::ScopedNetns>(hosts.A().Name());
    ASSERT_TRUE(_inA->Ok());
    KivUpnpEngineSettings settings;
    settings.interfaces = {"kA"};
    engine = std::make_unique<KivUpnpEngine>(settings);
    ASSERT_EQ(0, engine->Start());
  }
  void TearDown() override {
    engine.reset();
    _inA.reset();
  }

  kivtest::VethHosts hosts;
  std::unique_ptr<KivUpnpEngine> engine;

 private:
  std::unique_ptr<kivtest::ScopedNetns> _inA;
};

TEST_F(KivUpnpNetnsTest, RealControlPointSeesReadsAndLosesTheDevice) {
  kivtest::Daemon probe("upnp_probe");
  ASSERT_TRUE(probe.Start({"ip", "netns", "exec", hosts.B().Name(), "/usr/bin/python3",
                           kivtest::SourceDir() + "/UPnPKit/tests/upnp_probe.py", "--interface",
                           "kB"},
                          kivtest::Daemon::OutputContains("\"event\": \"ready\""),
                          kivtest::Daemon::Options{{}, nullptr, 20000}))
      << probe.Output();

  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("icon.png"), std::string(64, 'p')));
  const std::string udn = "6b697630-0000-4000-8000-00000000a001";
  auto device = std::make_shared<KivUpnpMediaServerDevice>("Probe: bob:Home", udn, 0, false);
  device->AddIcon({"image/png", 48, 48, 24, "/Images/Main-Mark_48px.png", dir.File("icon.png")});
  ASSERT_EQ(0, engine->AddDevice(device));
  const std::string port = std::to_string(device->GetPort());
  const std::string location = std::string("http://") + kHostA + ":" + port + "/description.xml";

  // Six USNs, each at A's address.
  ASSERT_TRUE(kivtest::WaitUntil([&] {
    int seen = 0;
    for (const char* suffix : kUsnSuffixes) {
      seen += CountLines(probe.RunOutput(), {"\"available\"", "uuid:" + udn + suffix + "\"",
                                             location}) > 0;
    }
    return seen == 6;
  })) << probe.RunOutput();
  // GUPnP read the description and every SCPD.
  ASSERT_TRUE(kivtest::WaitUntil(
      [&] { return CountLines(probe.RunOutput(), {"\"device\"", "uuid:" + udn}) == 1; }))
      << probe.RunOutput();
  const std::vector<std::string> expected = {
      "\"name\": \"Probe: bob:Home\"", "\"model\": \"Windows Media Player Sharing\"",
      "\"manufacturer\": \"Lumivast Media\"", "Main-Mark_48px.png", "\"Browse\"", "\"Search\"",
      "\"GetSearchCapabilities\"", "\"GetSortCapabilities\"", "\"GetSystemUpdateID\"",
      "\"ContainerUpdateIDs\"", "\"SystemUpdateID\"", "\"A_ARG_TYPE_BrowseFlag\"",
      "\"GetProtocolInfo\"", "\"GetCurrentConnectionIDs\"", "\"GetCurrentConnectionInfo\"",
      "\"SourceProtocolInfo\"", "\"SinkProtocolInfo\"", "\"CurrentConnectionIDs\"",
      "\"IsAuthorized\"", "\"RegisterDevice\"", "\"IsValidated\"",
      "\"AuthorizationGrantedUpdateID\"", "\"ValidationRevokedUpdateID\""};
  for (const auto& text : expected) {
    EXPECT_EQ(1, CountLines(probe.RunOutput(), {"\"device\"", text})) << text;
  }
  EXPECT_EQ(0, CountLines(probe.RunOutput(), {"\"error\""})) << probe.RunOutput();

  // curl and xmllint from B accept the description and the SCPDs.
  for (const char* path : {"/description.xml", "/ContentDirectory/scpd.xml",
                           "/ConnectionManager/scpd.xml", "/X_MS_MediaReceiverRegistrar/scpd.xml"}) {
    EXPECT_EQ(0, hosts.B().Run(std::string("sh -c 'curl -sf http://") + kHostA + ":" + port +
                               path + " | xmllint --noout -'"))
        << path;
  }

  // Removed: every USN goes, at once.
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_EQ(0, engine->RemoveDevice(device));
  EXPECT_TRUE(kivtest::WaitUntil([&] {
    int gone = 0;
    for (const char* suffix : kUsnSuffixes) {
      gone += CountLines(probe.RunOutput(),
                         {"\"unavailable\"", "\"uuid:" + udn + suffix + "\""}) > 0;
    }
    return gone == 6;
  }, 10000)) << probe.RunOutput();
  // By the byebyes: without them the entries would last their 30 min max-age.
  EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(10));
  engine->Stop();
}

// GUPnP's ServiceProxy calls every action and subscribes (its SUBSCRIBE is taken; the
// events themselves are checked byte for byte by KivGenaPublisherTest).
TEST_F(KivUpnpNetnsTest, RealControlPointCallsActionsAndSubscribes) {
  // GUPnP's callback names its context's address; the far one is refused (not A's /24).
  ASSERT_EQ(0, hosts.B().Run(std::string("ip addr del ") + kFarB + "/24 dev kB"));
  kivtest::Daemon probe("upnp_probe");
  ASSERT_TRUE(probe.Start({"ip", "netns", "exec", hosts.B().Name(), "/usr/bin/python3",
                           kivtest::SourceDir() + "/UPnPKit/tests/upnp_probe.py", "--interface",
                           "kB", "--exercise"},
                          kivtest::Daemon::OutputContains("\"event\": \"ready\""),
                          kivtest::Daemon::Options{{}, nullptr, 20000}))
      << probe.Output();
  auto device = std::make_shared<DummyServer>("6b697630-0000-4000-8000-00000000a003");
  KivUpnpService* cd = device->GetContentDirectory();
  cd->SetStateVariable("SystemUpdateID", "0");
  cd->SetEventRateMs("SystemUpdateID", 100);  // shortened for the test
  ASSERT_EQ(0, engine->AddDevice(device));

  // The actions come first, then the subscription.
  ASSERT_TRUE(kivtest::WaitUntil([&] {
    return device->GetEventPublisher().GetSubscriberCount(*cd) == 1 &&
           CountLines(probe.RunOutput(), {"\"call\""}) == 11;
  })) << probe.RunOutput();
  const std::string output = probe.RunOutput();
  const struct {
    std::vector<std::string> texts;
  } calls[] = {
      {{"\"Browse\"", "\"ok\": true", "\"NumberReturned\": \"1\"", "\"UpdateID\": \"7\"",
        "<dc:title>Music  </dc:title>"}},
      {{"\"Browse\"", "\"ok\": false", "\"code\": 402"}},
      {{"\"Browse\"", "\"ok\": false", "\"code\": 800"}},
      {{"\"Search\"", "\"ok\": true", "\"TotalMatches\": \"1\""}},
      {{"\"GetSystemUpdateID\"", "\"ok\": true", "\"Id\": \"0\""}},
      {{"\"GetSortCapabilities\"", "\"ok\": true"}},
      {{"\"GetSearchCapabilities\"", "\"ok\": true"}},
      {{"\"GetProtocolInfo\"", "\"ok\": true"}},
      {{"\"GetCurrentConnectionIDs\"", "\"ok\": true", "\"ConnectionIDs\": \"0\""}},
      {{"\"GetCurrentConnectionInfo\"", "\"ok\": true", "\"Direction\": \"Output\"", "\"Status\": \"OK\""}},
      {{"\"GetCurrentConnectionInfo\"", "\"ok\": false", "\"code\": 706"}},
  };
  for (const auto& call : calls) EXPECT_EQ(1, CountLines(output, call.texts)) << call.texts[0] << output;

  ASSERT_EQ(0, engine->RemoveDevice(device));
  EXPECT_EQ(0u, device->GetEventPublisher().GetSubscriberCount(*cd));
  engine->Stop();
}

// A local-only device is not announced to a network its listener refuses: a search from
// B's address on another /24 gets no reply, one from B's address on A's /24 does.
TEST_F(KivUpnpNetnsTest, LocalOnlyDeviceAnswersOnlyTheLocalNetwork) {
  auto device = std::make_shared<KivUpnpMediaServerDevice>(
      "Local", "6b697630-0000-4000-8000-00000000a002", 0, true);
  ASSERT_EQ(0, engine->AddDevice(device));
  EXPECT_EQ(0, SearchFrom(hosts.B().Name(), kFarB, 300));
  EXPECT_TRUE(engine->WaitForCounters(
      [](const KivSsdpCounters& c) { return c.notLocalRefused == 1; }, 10000));
  EXPECT_EQ(1, SearchFrom(hosts.B().Name(), kHostB, 2000));
  // The listener agrees: B's far address is closed out, its near one is served.
  EXPECT_NE(0, hosts.B().Run(std::string("curl -sf --max-time 5 --interface ") + kFarB +
                             " http://" + kHostA + ":" + std::to_string(device->GetPort()) +
                             "/description.xml -o /dev/null"));
  EXPECT_EQ(0, hosts.B().Run(std::string("curl -sf --max-time 5 --interface ") + kHostB +
                             " http://" + kHostA + ":" + std::to_string(device->GetPort()) +
                             "/description.xml -o /dev/null"));
  engine->Stop();
}

}  // namespace

namespace {

// The engine in A with the dummy device, and GUPnP in B once it has found it.
class KivUpnpEventReceiptTest : public ::testing::Test {
 protected:
  // prepare: the ContentDirectory before the device starts. The test goes on only when
  // neither skipped nor failed.
  void StartDevice(const std::function<void(KivUpnpService&)>& prepare = nullptr) {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(hosts.Up(false));
    _inA = std::make_unique<kivtest::ScopedNetns>(hosts.A());
    ASSERT_TRUE(_inA->Ok());
    KivUpnpEngineSettings settings;
    settings.interfaces = {"kA"};
    engine = std::make_unique<KivUpnpEngine>(settings);
    ASSERT_EQ(0, engine->Start());
    device = std::make_shared<DummyServer>("6b697630-0000-4000-8000-00000000a004");
    cd = device->GetContentDirectory();
    if (prepare) prepare(*cd);
    ASSERT_EQ(0, engine->AddDevice(device));
    ASSERT_TRUE(probe.Start(hosts.B(), "kB")) << probe.Output();
    ASSERT_TRUE(probe.WaitForDevice("Dummy")) << probe.Output();
  }
  bool Started() const { return !IsSkipped() && !HasFailure(); }
  void TearDown() override {
    engine.reset();
    _inA.reset();
  }
  uint64_t Delivered() { return device->GetEventPublisher().GetDeliveredCount(*cd); }

  kivtest::UpnpHosts hosts;
  std::unique_ptr<KivUpnpEngine> engine;
  std::shared_ptr<DummyServer> device;
  KivUpnpService* cd = nullptr;
  kivtest::UpnpProbe probe;

 private:
  std::unique_ptr<kivtest::ScopedNetns> _inA;
};

// GUPnP subscribes through the driven probe and receives the moderated changes: at most one
// NOTIFY a period for a variable, each with its latest value, none once the device is gone.
TEST_F(KivUpnpEventReceiptTest, RealControlPointReceivesModeratedChanges) {
  constexpr unsigned kPeriodMs = 500;  // shortened for the test
  StartDevice([](KivUpnpService& directory) {
    directory.SetStateVariable("SystemUpdateID", "0");
    directory.SetEventRateMs("SystemUpdateID", kPeriodMs);
  });
  if (!Started()) return;
  const auto values = [&] {
    std::vector<std::pair<std::string, double>> seen;
    for (const Json::Value& notify : probe.Events("notify")) {
      if (notify["variable"] == "SystemUpdateID") seen.emplace_back(notify["value"].asString(), notify["at"].asDouble());
    }
    return seen;
  };
  ASSERT_TRUE(probe.SubscribeTaken("Dummy", [&] { return Delivered(); })) << probe.Output();
  ASSERT_EQ(values().size(), 1u) << probe.Output();
  EXPECT_EQ(values()[0].first, "0");

  // A burst of changes: the last one arrives, and never two values within a period.
  for (const char* value : {"1", "2", "3"}) cd->SetStateVariable("SystemUpdateID", value);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return !values().empty() && values().back().first == "3"; }))
      << probe.Output();
  const auto seen = values();
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].first, seen[i].first) << probe.Output();
    if (seen[i - 1].first != seen[i].first) {
      EXPECT_GE(seen[i].second - seen[i - 1].second, kPeriodMs / 2000.0) << probe.Output();
    }
  }

  // Removed: the subscription goes with the device, so no later change can be sent.
  ASSERT_EQ(0, engine->RemoveDevice(device));
  EXPECT_EQ(device->GetEventPublisher().GetSubscriberCount(*cd), 0u);
  cd->SetStateVariable("SystemUpdateID", "4");
  EXPECT_EQ(values().back().first, "3");
  EXPECT_TRUE(probe.Events("error").empty()) << probe.Output();
  engine->Stop();
}

// GUPnP drops (answering 200) a NOTIFY that comes before it has read the SUBSCRIBE reply
// (one initial event in four, sent once the reply was written). A hundred subscriptions in a
// row: each takes its initial event.
TEST_F(KivUpnpEventReceiptTest, EverySubscriptionTakesItsInitialEvent) {
  StartDevice();
  if (!Started()) return;
  int dropped = 0;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const uint64_t before = Delivered();
    ASSERT_EQ(probe.Call({{"do", "subscribe"}, {"device", "Dummy"}})["ok"], true);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Delivered() > before; })) << probe.Output();
    const Json::Value settled = probe.Call({{"do", "settle"}, {"device", "Dummy"}});
    dropped += settled["notified"].asInt() == 0;
    ASSERT_EQ(probe.Call({{"do", "unsubscribe"}, {"device", "Dummy"}})["ok"], true);
    // The subscriptions end as they go: 32 a service at most.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return device->GetEventPublisher().GetSubscriberCount(*cd) == 0; }))
        << probe.Output();
  }
  EXPECT_EQ(dropped, 0);
}

}  // namespace
