// The manager's UPnP half on a real catalogue store and a real engine (unicast on
// loopback): a device per online buddy, found by a search, gone with the buddy; a buddy
// back within its DAAP grace, a failed start and a changed port.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Core/Client/ClientProcessorManager.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/Local/tests/PeerServerManagerTestSupport.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "UPnPKit/tests/SsdpTestSupport.h"
#include "tests/support/KivSocketFaults.h"

namespace {

using kivtest::SearchSocket;
using kivtest::SsdpSearch;

using kivhttptest::PortOpen;

class PeerServerManagerUpnpTest : public managertest::PeerServerManagerTestBase<HttpPeerServerManager> {
 protected:
  void SetUp() override {
    PeerServerManagerTestBase::SetUp();
    _bud = Apply("bud", "den", {clientcachetest::TrackFile(1, "A", "a", "X")});
    Seed("update PEERS set UUID = 'b0d00000-0000-4000-8000-000000000001' where Id = " + std::to_string(_bud) + ";");
    MakeManager();
    ASSERT_NE(_manager->GetUpnpEnginePort(), 0);
  }
  // The USN of the buddy's device when a search for it finds it, else "".
  std::string Find() {
    SearchSocket cp;
    EXPECT_TRUE(cp.Ok());
    cp.Send(_manager->GetUpnpEnginePort(), SsdpSearch("uuid:b0d00000-0000-4000-8000-000000000001", -1));
    const std::string reply = cp.Receive(2000);
    const size_t at = reply.find("\r\nUSN: ");
    return at == std::string::npos ? "" : reply.substr(at + 7, reply.find("\r\n", at + 7) - at - 7);
  }
  int StoredPort() {
    std::string uuid;
    int32_t port = -1;
    int32_t kinds = 0;
    EXPECT_TRUE(_cache->GetPeerProperties(_bud, uuid, port, kinds));
    return port;
  }

  int32_t _bud = 0;
  // A test installs it for a scope; the manager's servers and engine poll through it until
  // TearDown has stopped the manager, before this goes.
  kivtest::FaultySocketSystem _faulty;
};

TEST_F(PeerServerManagerUpnpTest, DeviceFollowsTheBuddy) {
  _manager->RunCycle();
  auto device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetInfo().friendlyName, "den: bud:den (via me - desk)");
  EXPECT_EQ(Find(), "uuid:b0d00000-0000-4000-8000-000000000001");
  const int port = device->GetPort();
  EXPECT_TRUE(PortOpen(port));
  EXPECT_EQ(StoredPort(), port);  // the new port is kept for the next creation
  device.reset();

  _manager->RunCycle();  // still online: nothing new
  EXPECT_EQ(_manager->GetUpnpDeviceCount(), 1u);

  SetOnline(_bud, false);
  _manager->RunCycle();  // no grace for devices
  EXPECT_EQ(_manager->GetUpnpDeviceCount(), 0u);
  EXPECT_FALSE(PortOpen(port));
  EXPECT_EQ(Find(), "");
  // The DAAP server waits out its grace meanwhile.
  EXPECT_NE(_manager->GetDaapServerPort("bud - den"), 0);

  // Back within the grace: the device comes back, on its stored port.
  SetOnline(_bud, true);
  _manager->RunCycle();
  device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetPort(), port);
  EXPECT_EQ(Find(), "uuid:b0d00000-0000-4000-8000-000000000001");
}

// Each server is told once as it starts and once as it stops: the device at once, the DAAP
// server past its grace.
TEST_F(PeerServerManagerUpnpTest, ObserverHearsEachStartAndStop) {
  class Recorder : public PeerServerObserver {
   public:
    void PeerServerChanged(const PeerServerEvent& event) override {
      KivMutexLock lock(_mutex);
      _events.push_back(std::string(event.started ? "start " : "stop ") +
                        (event.kind == PeerServerEvent::Kind::DAAP ? "daap " : "upnp ") + event.key + " " +
                        std::to_string(event.port) + (event.name.empty() ? "" : " " + event.name));
    }
    std::vector<std::string> Take() {
      KivMutexLock lock(_mutex);
      return std::exchange(_events, {});
    }

   private:
    KivMutex _mutex;
    std::vector<std::string> _events KIV_GUARDED_BY(_mutex);
  };
  static Recorder recorder;  // outlives the manager, which TearDown ends
  recorder.Take();  // a repeated run's
  TearDown();
  MakeManager(&recorder);
  _manager->RunCycle();
  const std::string daap = std::to_string(_manager->GetDaapServerPort("bud - den"));
  auto device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  const std::string upnp = std::to_string(device->GetPort());
  device.reset();
  EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"start daap bud - den " + daap,
                                                       "start upnp bud - den " + upnp + " den: bud:den (via me - desk)"}));
  _manager->RunCycle();
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{});

  SetOnline(_bud, false);
  _manager->RunCycle();
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"stop upnp bud - den " + upnp + " den: bud:den (via me - desk)"});
  _clock.Advance(15001);
  _manager->RunCycle();
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"stop daap bud - den " + daap});
  EXPECT_EQ(_manager->GetDaapServerCount(), 0u);
}

// The buddy's own computer announces "den: bud:den" for its own device: a control point
// that sees both must tell them apart. Only the local peer's device keeps the bare name.
TEST_F(PeerServerManagerUpnpTest, DeviceNamesSayWhoseComputerServesThem) {
  Apply("me", "desk", {clientcachetest::TrackFile(1, "B", "b", "Y")});
  Apply("me", "attic", {clientcachetest::TrackFile(1, "C", "c", "Z")});
  _manager->RunCycle();
  const struct {
    const char* key;
    const char* name;
  } cases[] = {
      {"bud - den", "den: bud:den (via me - desk)"},
      {"me - attic", "attic: me:attic (via me - desk)"},  // the account's other computer
      {"me - desk", "desk: me:desk"},
  };
  for (const auto& c : cases) {
    auto device = _manager->GetUpnpDevice(c.key);
    ASSERT_NE(device, nullptr) << c.key;
    EXPECT_EQ(device->GetInfo().friendlyName, c.name);
  }
}

TEST_F(PeerServerManagerUpnpTest, FailedStartIsRetriedNextCycle) {
  {
    KivScopedSeam<KivSocketSystem> seam(&_faulty);
    _faulty.FailNext(kivtest::FaultySocketSystem::kGetIfAddrs, ENOMEM);
    kivtest::LogCapture log;
    _manager->RunCycle();
    EXPECT_TRUE(log.Contains("failed to start (-20008)")) << log.Text();
  }
  EXPECT_EQ(_manager->GetUpnpDeviceCount(), 0u);
  EXPECT_EQ(Find(), "");
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetUpnpDeviceCount(), 1u);
  EXPECT_EQ(Find(), "uuid:b0d00000-0000-4000-8000-000000000001");
}

TEST_F(PeerServerManagerUpnpTest, TakenPortIsReplacedAndStored) {
  // The stored port is held by someone else.
  const int holder = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = kivtest::SsdpAddress("0.0.0.0", 0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int taken = ntohs(address.sin_port);
  ASSERT_TRUE(_cache->SetUPnPPort(_bud, taken));
  kivtest::LogCapture log;
  _manager->RunCycle();
  auto device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  EXPECT_NE(device->GetPort(), taken);
  EXPECT_EQ(StoredPort(), device->GetPort());
  EXPECT_TRUE(log.Contains("created - changing port from " + std::to_string(taken) + " to " +
                           std::to_string(device->GetPort())))
      << log.Text();
  SocketUtilities::CloseSocket(holder);
}

TEST_F(PeerServerManagerUpnpTest, SettingsDecide) {
  const int32_t self = Apply("me", "desk", {clientcachetest::TrackFile(3, "C", "c", "Z")});
  SetOnline(self, true);
  _config._xmlDefaults.ClientConfig.UPnPShowsLocalPeerServer = false;
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetUpnpDevice("me - desk"), nullptr);
  EXPECT_NE(_manager->GetUpnpDevice("bud - den"), nullptr);
  _config._xmlDefaults.ClientConfig.UPnPShowsLocalPeerServer = true;
  _manager->RunCycle();
  EXPECT_NE(_manager->GetUpnpDevice("me - desk"), nullptr);

  // Off: no engine at all.
  ASSERT_TRUE(_config.SetUPnPEnabled(false));
  HttpPeerServerManager off(_cache.get());
  EXPECT_EQ(off.GetUpnpEnginePort(), 0);
  off.RunCycle();
  EXPECT_EQ(off.GetUpnpDeviceCount(), 0u);
  off.Shutdown();
  off.WaitShutdownCompletion();
}

// Songs go to port 10243 only while a server of this process listens there: a second peer
// on the machine finds it held by the first, whose server knows none of its buddies.
TEST_F(PeerServerManagerUpnpTest, MediaConnectPortOnlyWhileOurs) {
  ASSERT_TRUE(_config.SetEmulateWindowsMediaConnect(true));
  ASSERT_FALSE(HttpAppServer::ServesMediaConnectPort());
  {
    kivtest::LogCapture log;
    _manager->RunCycle();
    EXPECT_TRUE(log.Contains("no server of ours on port 10243")) << log.Text();
  }
  auto device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->IsEmulatingMediaConnect());
  device.reset();

  HttpAppServer ours(nullptr, kWindowsMediaConnectPort);
  if (ours.Start() != 0) GTEST_SKIP() << "port 10243 is held by another program";
  EXPECT_TRUE(HttpAppServer::ServesMediaConnectPort());
  SetOnline(_bud, false);
  _manager->RunCycle();
  SetOnline(_bud, true);
  _manager->RunCycle();
  device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->IsEmulatingMediaConnect());
  ours.Stop();
  EXPECT_FALSE(HttpAppServer::ServesMediaConnectPort());
}

}  // namespace
