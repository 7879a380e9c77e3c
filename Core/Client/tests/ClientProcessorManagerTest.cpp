// The manager's processors (reaper, entry points, shared references) with processors that
// meet no one, and its initialisation and destruction with real servers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientProcessor.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerHooks.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "HttpServer/HttpAppServer.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/PeerWithState.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivScopedGlobal.h"

namespace {

// Waits for its shutdown; its initialisation may be held at a gate.
class IdleClientProcessor : public ClientProcessor {
 public:
  IdleClientProcessor(ClientProcessorManagerInterface* manager, const Peer& peer, std::shared_future<void> gate)
      : ClientProcessor(manager, peer), _gate(std::move(gate)) {}
  bool Initialize() override {
    if (_gate.valid()) _gate.wait();
    return ClientProcessor::Initialize();
  }
  bool Process(int32_t) override {
    WaitShutdownRequest();
    return true;
  }

 private:
  std::shared_future<void> _gate;
};

class TestManager : public ClientProcessorManager {
 public:
  std::shared_ptr<ClientProcessor> newClientProcessor(const Peer& peer) override {
    auto processor = std::make_shared<IdleClientProcessor>(this, peer, gate);
    std::lock_guard<std::mutex> lock(_madeMutex);
    _made.push_back(processor);
    _madeChanged.notify_all();
    return processor;
  }
  // Blocks (real time) until count processors were made; false after 20 s.
  bool WaitMade(size_t count) {
    std::unique_lock<std::mutex> lock(_madeMutex);
    return _madeChanged.wait_for(lock, std::chrono::seconds(20), [&] { return _made.size() >= count; });
  }
  std::shared_ptr<ClientProcessor> Made(size_t index) {
    std::lock_guard<std::mutex> lock(_madeMutex);
    return index < _made.size() ? _made[index].lock() : nullptr;
  }
  size_t MadeCount() {
    std::lock_guard<std::mutex> lock(_madeMutex);
    return _made.size();
  }

  std::shared_future<void> gate;

 private:
  std::mutex _madeMutex;
  std::condition_variable _madeChanged;
  std::vector<std::weak_ptr<ClientProcessor>> _made;
};

Peer Buddy(int n) { return Peer(("buddy" + std::to_string(n)).c_str(), "home"); }

// A listening socket on every address, or -1 when the port is taken.
int TryHoldPort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Other tests' peers may hold the port for a while: wait for it, up to 10 s.
int HoldPort(int port) {
  for (int tries = 0; tries < 200; ++tries) {
    const int fd = TryHoldPort(port);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

class ClientProcessorManagerTest : public ::testing::Test {
 protected:
  // The double only for a complete peer folder: these processors meet no one.
  void SetUp() override {
    ASSERT_TRUE(_cs.Start(peertest::DoubleOptions()));
    ASSERT_TRUE(_cs.WritePeerFolder(_dir.Path()));
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret2"}));
    // After the peer's own log set-up, with the debug lines.
    _capture = std::make_unique<kivtest::LogCapture>(KIV_TRACE_DEBUG);
  }
  void TearDown() override {
    _manager.reset();
    _capture.reset();
    PeerTerminate();
  }

  kivtest::TempDir _dir;
  kivtest::ConnectionServerDouble _cs;
  std::unique_ptr<kivtest::LogCapture> _capture;
  std::unique_ptr<TestManager> _manager = std::make_unique<TestManager>();
};

TEST_F(ClientProcessorManagerTest, IdleProcessorsGoInOnePass) {
  KivScopedTestClock clock;
  for (int n = 0; n < 7; ++n) ASSERT_TRUE(_manager->PreCreateClientProcessor(Buddy(n)));
  ASSERT_EQ(_manager->GetClientProcessorCount(), 7);
  clock.Advance(50 * 1000);  // all idle for 30 s beyond their first-activity delay
  for (size_t n = 2; n < 7; ++n) _manager->Made(n)->GetSession().touchActivity();
  _manager->reapInactiveClientProcessors();
  EXPECT_EQ(_manager->GetClientProcessorCount(), 5);
  EXPECT_EQ(_manager->Made(0), nullptr);
  EXPECT_EQ(_manager->Made(1), nullptr);
  EXPECT_EQ(_capture->Count("is inactive beyond min lifetime"), 2);
  // Below six processors only the maximum idle time counts: 239 s stay, 240 s go.
  clock.Advance(239 * 1000);
  _manager->reapInactiveClientProcessors();
  EXPECT_EQ(_manager->GetClientProcessorCount(), 5);
  clock.Advance(1000);
  _manager->reapInactiveClientProcessors();
  EXPECT_EQ(_manager->GetClientProcessorCount(), 0);
  EXPECT_EQ(_capture->Count("is inactive beyond max lifetime"), 5);
  EXPECT_EQ(_capture->Count("Shutdown of inactive client of peer <buddy"), 7);
}

TEST_F(ClientProcessorManagerTest, NewProcessorIsSparedItsFirstTwentySeconds) {
  KivScopedTestClock clock;
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(_manager->PreCreateClientProcessor(Buddy(n)));
  struct Step {
    int64_t atSeconds;  // since the creation
    int count;          // after the pass
  };
  // Activity counts from 20 s after the creation: idle beyond 20 s from 41 s on (one goes,
  // leaving 5), beyond 239 s from 260 s on.
  const Step steps[] = {{15, 6}, {40, 6}, {41, 5}, {259, 5}, {260, 0}};
  int64_t now = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atSeconds);
    clock.Advance((step.atSeconds - now) * 1000);
    now = step.atSeconds;
    _manager->reapInactiveClientProcessors();
    EXPECT_EQ(_manager->GetClientProcessorCount(), step.count);
  }
}

TEST_F(ClientProcessorManagerTest, NamesDifferingInCaseShareAProcessor) {
  ASSERT_TRUE(_manager->PreCreateClientProcessor(Peer("Bob", "Home")));
  ASSERT_TRUE(_manager->PreCreateClientProcessor(Peer("bob", "HOME")));
  ASSERT_TRUE(_manager->RequestFileDatabaseUpdate(PeerWithState("BOB", "home"), 0, 0));
  EXPECT_EQ(_manager->GetClientProcessorCount(), 1);
  EXPECT_EQ(_manager->MadeCount(), 1u);
  ASSERT_TRUE(_manager->PreCreateClientProcessor(Peer("bob", "office")));
  EXPECT_EQ(_manager->GetClientProcessorCount(), 2);
}

TEST_F(ClientProcessorManagerTest, SlowInitialisationStallsNoOtherCaller) {
  KivScopedTestClock clock;  // the waiter's polls show as waits on it
  std::promise<void> release;
  _manager->gate = release.get_future().share();
  const PeerWithState bob("bob", "home");
  auto creator = std::async(std::launch::async, [&] { return _manager->RequestFileDatabaseUpdate(bob, 0, 0); });
  ASSERT_TRUE(_manager->WaitMade(1));
  // A second request finds the processor and waits for its initialisation.
  auto waiter = std::async(std::launch::async, [&] { return _manager->RequestFileDatabaseUpdate(bob, 0, 0); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Other callers go on while both wait; one that stalled would still be blocked when the
  // gate opens, long after its answer was due.
  auto others = std::async(std::launch::async, [&] {
    for (int round = 0; round < 3; ++round) {
      std::vector<Peer> alive{Buddy(9)};
      _manager->GetAliveClientPeers(&alive);
      EXPECT_TRUE(alive.empty());
      EXPECT_EQ(_manager->GetClientProcessorCount(), 1);
    }
  });
  EXPECT_EQ(others.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(creator.get());
  clock.Advance(ClientPeerSession::kPollMs);  // the waiter's next look finds it initialised
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(_manager->MadeCount(), 1u);
  others.get();
}

TEST_F(ClientProcessorManagerTest, RefreshDropsEveryProcessorAndFlagsTheListConnection) {
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(_manager->PreCreateClientProcessor(Buddy(n)));
  _manager->RefreshConnections();
  EXPECT_EQ(_manager->GetClientProcessorCount(), 0);
  EXPECT_EQ(_manager->Made(0), nullptr);
  EXPECT_EQ(_capture->Count("will be deleted"), 3);
  EXPECT_TRUE(_manager->testAndResetRefreshFlag());
  EXPECT_FALSE(_manager->testAndResetRefreshFlag());
  EXPECT_EQ(_capture->Count("Resetting connection refresh flag"), 1);
  // The next request makes a new one.
  ASSERT_TRUE(_manager->PreCreateClientProcessor(Buddy(0)));
  EXPECT_EQ(_manager->MadeCount(), 4u);
}

TEST_F(ClientProcessorManagerTest, HeldPortsFallBackOrAreSkipped) {
  const int held8087 = HoldPort(8087);
  const int held10243 = HoldPort(ClientProcessorManager::kWindowsMediaConnectPort);
  if (held8087 < 0 || held10243 < 0) {
    if (held8087 >= 0) close(held8087);
    if (held10243 >= 0) close(held10243);
    GTEST_SKIP() << "ports 8087 and 10243 stay in use by another program";
  }
  ThePeerConfig->SetEmulateWindowsMediaConnect(true);
  ASSERT_TRUE(_manager->Initialize());
  const int port = _manager->GetAppServer()->GetPort();
  EXPECT_GE(port, 50000);
  EXPECT_LE(port, 64999);
  EXPECT_TRUE(_capture->Contains("Could not initialize() HttpAppServer using default port, re-trying"));
  EXPECT_TRUE(_capture->Contains("FAILURE: could not initialize() Windows Media Connect"));
  EXPECT_EQ(ThePeerConfig->GetHttpPort(), port);
  EXPECT_EQ(kivtest::ReadFile(_dir.File("LumivastMedia.ini")), "HTTP Port=" + std::to_string(port) + "\n\n");
  close(held8087);
  close(held10243);
}

TEST_F(ClientProcessorManagerTest, DestructionStopsProcessorsBeforeServers) {
  ThePeerConfig->SetEmulateWindowsMediaConnect(true);
  ASSERT_TRUE(_manager->Initialize());
  ASSERT_NE(_manager->GetSecondAppServer(), nullptr);
  const std::string appPort = std::to_string(_manager->GetAppServer()->GetPort());
  const std::string secondPort = std::to_string(_manager->GetSecondAppServer()->GetPort());
  ASSERT_TRUE(_manager->PreCreateClientProcessor(Buddy(1)));
  _capture->Clear();
  _manager.reset();
  const std::vector<std::string> lines = _capture->Lines();
  auto indexOf = [&](const std::string& text) {
    for (size_t n = 0; n < lines.size(); ++n) {
      if (lines[n].find(text) != std::string::npos) return static_cast<int>(n);
    }
    return -1;
  };
  const int processor = indexOf("ClientProcessor WaitShutdownCompletion done");
  const int second = indexOf("Deleting HttpServer object on port " + secondPort + " ");
  const int app = indexOf("Deleting HttpServer object on port " + appPort + " ");
  ASSERT_GE(processor, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(app, 0);
  EXPECT_LT(processor, second);
  EXPECT_LT(second, app);
}

TEST(ClientProcessorManagerInitTest, EmptyDatabaseFolderIsRefused) {
  kivtest::LogCapture log;
  ConfigManager bare;
  {
    kivtest::ScopedOverride<ConfigManager*> config(ThePeerConfig, &bare);
    ClientProcessorManager manager;
    EXPECT_FALSE(manager.Initialize());
    EXPECT_EQ(manager.GetClientCache(), nullptr);
  }
  EXPECT_TRUE(log.Contains("FAILURE: DatabaseFolder needs to be specified"));
}

// The entry installs the client side beside the hooks other parts installed.
TEST(ClientSideHooksTest, InstallsTheManagerBesideOtherHooks) {
  const PeerSideHooks saved = KivGetPeerSideHooks();
  kivtest::OnScopeExit restore([saved] { KivSetPeerSideHooks(saved); });
  PeerSideHooks others;
  others.initPhotoParser = [] { return true; };
  KivSetPeerSideHooks(others);
  KivInstallClientSideHooks();
  const PeerSideHooks hooks = KivGetPeerSideHooks();
  EXPECT_TRUE(hooks.initPhotoParser);
  ASSERT_TRUE(hooks.createClientProcessorManager && hooks.clientCacheOf && hooks.refreshConnections);
  std::unique_ptr<Processor> made = hooks.createClientProcessorManager();
  auto* manager = dynamic_cast<ClientProcessorManager*>(made.get());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(hooks.clientCacheOf(*made), nullptr);  // none before its initialisation
  hooks.refreshConnections(*made);
  EXPECT_TRUE(manager->testAndResetRefreshFlag());
}

}  // namespace
