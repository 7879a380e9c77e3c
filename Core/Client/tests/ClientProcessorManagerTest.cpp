// The manager's processors (reaper, entry points, shared references) with processors that
// meet no one, and its initialisation and destruction with local servers that listen nowhere.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientLocalServers.h"
#include "Core/Client/ClientProcessor.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Config/ConfigManager.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerHooks.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/BuddyList.h"
#include "Xml/DaapServerList.h"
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

// Local servers that listen nowhere: an app server's Start fails on a refused port, port 0
// gives kChosenPort; each app server logs its deletion, so its order shows in the log.
class FakeLocalServers : public ClientLocalServerFactory {
 public:
  static constexpr int kChosenPort = 50123;

  explicit FakeLocalServers(std::set<int> refused = {}) : _refused(std::move(refused)) {}
  std::unique_ptr<ClientAppServer> CreateAppServer(CatalogueView*, int port) override {
    return std::make_unique<App>(port, _refused.count(port) != 0);
  }
  std::unique_ptr<ClientPeerServerManager> CreatePeerServerManager(CatalogueView*) override {
    return std::make_unique<Manager>();
  }

  class App : public ClientAppServer {
   public:
    App(int port, bool refused) : _port(port == 0 ? kChosenPort : port), _refused(refused) {}
    ~App() override { KIV_INFO("fake app server on port %d deleted", _port); }
    int Start() override { return _refused ? -1 : 0; }
    int Stop() override { return 0; }
    int GetPort() override { return _port; }
    void SetPeerServerManager(ClientPeerServerManager* manager) override { peerServerManager = manager; }

    ClientPeerServerManager* peerServerManager = nullptr;

   private:
    int _port;
    bool _refused;
  };
  class Manager : public ClientPeerServerManager {
   public:
    Manager() : ClientPeerServerManager("FakePeerServerManager", 1) {}
    bool Process(int32_t) override {
      WaitShutdownRequest();
      return true;
    }
    std::unique_ptr<DaapServerList> GetDaapServerList() override {
      auto list = std::make_unique<DaapServerList>();
      list->servers.emplace(1);
      list->servers->front().name = "fake";
      return list;
    }
  };

 private:
  std::set<int> _refused;
};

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

// Once the buddy lists are set, a peer that leaves them loses its processor and gets no new
// one; this account's own computers and the demo buddy stay served. Before any list, all are.
TEST_F(ClientProcessorManagerTest, AFormerBuddyLosesItsProcessorAndGetsNoNewOne) {
  const Peer bob("bob", "home"), carol("carol", "home"), ownWork("alice", "work"), demo("demo", "Lumivast Demo");
  ASSERT_TRUE(_manager->PreCreateClientProcessor(bob));
  const auto available = [](std::vector<std::string> names) {
    BuddyList list;
    for (const std::string& name : names) list.buddies.emplace_back(name, std::vector<std::string>{"Music"});
    ASSERT_TRUE(ThePeerConfig->SetAvailableMediaBuddyList(list));
  };
  available({"bob", "carol"});
  for (const Peer& peer : {carol, ownWork, demo}) ASSERT_TRUE(_manager->PreCreateClientProcessor(peer));
  _manager->DropFormerBuddies();
  EXPECT_EQ(_manager->GetClientProcessorCount(), 4);
  available({"carol"});
  _manager->DropFormerBuddies();
  EXPECT_EQ(_manager->GetClientProcessorCount(), 3);
  EXPECT_EQ(_manager->Made(0), nullptr);
  EXPECT_FALSE(_manager->PreCreateClientProcessor(bob));
  EXPECT_FALSE(_manager->RequestFileDatabaseUpdate(PeerWithState("bob", "office"), 0, 0));
  EXPECT_EQ(_manager->MadeCount(), 4u);
  EXPECT_EQ(_capture->Count("bob - office is no buddy: no connection to it"), 1);
  // Back on the list: served again.
  available({"carol", "bob"});
  EXPECT_TRUE(_manager->PreCreateClientProcessor(bob));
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

// The app server falls back to a port of its own choosing and Windows Media Connect is
// skipped when their ports are refused; no port at all fails the start; without an
// installed factory no server runs.
TEST_F(ClientProcessorManagerTest, LocalServersComeFromTheInstalledFactory) {
  const int configured = ThePeerConfig->GetHttpPort();
  const int chosen = FakeLocalServers::kChosenPort;
  struct Case {
    const char* name;
    bool installed;
    std::set<int> refused;
    bool initialized;
    int appPort;   // -1: no app server; 0: not looked at
    int httpPort;  // the stored port afterwards
    std::vector<const char*> lines;
  };
  // The fallback comes last: it stores the chosen port.
  const Case cases[] = {
      {"no port", true, {configured, 0}, false, 0, configured, {"FAILURE: could not initialize() HttpAppServer"}},
      {"no factory", false, {}, true, -1, configured, {"no local servers installed"}},
      {"fallback",
       true,
       {configured, kWindowsMediaConnectPort},
       true,
       chosen,
       chosen,
       {"Could not initialize() HttpAppServer using default port, re-trying",
        "FAILURE: could not initialize() Windows Media Connect"}},
  };
  ThePeerConfig->SetEmulateWindowsMediaConnect(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivScopedClientLocalServerFactory servers(c.installed ? std::make_shared<FakeLocalServers>(c.refused) : nullptr);
    _manager.reset();
    _manager = std::make_unique<TestManager>();
    _capture->Clear();
    EXPECT_EQ(_manager->Initialize(), c.initialized);
    for (const char* line : c.lines) EXPECT_TRUE(_capture->Contains(line)) << line;
    if (c.appPort < 0) {
      EXPECT_EQ(_manager->GetAppServer(), nullptr);
      EXPECT_EQ(_manager->GetPeerServerManager(), nullptr);
    } else if (c.appPort > 0) {
      ASSERT_NE(_manager->GetAppServer(), nullptr);
      EXPECT_EQ(_manager->GetAppServer()->GetPort(), c.appPort);
      ASSERT_NE(_manager->GetPeerServerManager(), nullptr);
      // Every app server lists the manager's servers itself.
      for (ClientAppServer* server : {_manager->GetAppServer(), _manager->GetSecondAppServer()}) {
        if (server == nullptr) continue;
        EXPECT_EQ(static_cast<FakeLocalServers::App*>(server)->peerServerManager, _manager->GetPeerServerManager());
      }
    }
    EXPECT_EQ(ThePeerConfig->GetHttpPort(), c.httpPort);
  }
  EXPECT_EQ(kivtest::ReadFile(_dir.File("LumivastMedia.ini")), "HTTP Port=" + std::to_string(chosen) + "\n\n");
}

TEST_F(ClientProcessorManagerTest, DestructionStopsProcessorsBeforeServers) {
  KivScopedClientLocalServerFactory servers(std::make_shared<FakeLocalServers>());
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
  const int second = indexOf("fake app server on port " + secondPort + " deleted");
  const int app = indexOf("fake app server on port " + appPort + " deleted");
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
    ConfigManager* const saved = ThePeerConfig.Get();
    ThePeerConfig = &bare;
    kivtest::OnScopeExit restore([saved] { ThePeerConfig = saved; });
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
