// The peer interface in-process: the start-up scan against an absent or present
// connection-server double, its back-off on the test clock, shutdown during the scan wait,
// the orders of the interface calls and the host callbacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "Core/PeerConfigManager.h"
#include "Core/PeerHooks.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "Shared/KivThread/Processor.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Shared/NetworkProxy/tests/StunTestUtil.h"
#include "tests/support/KivWait.h"

namespace {

using peertest::PeerLog;

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

constexpr char kUnreachable[] =
    "None of the available network interface(s) can reach the Connection Server.";

// Records the notices; each may also call back into the interface, as a host may.
class RecordingCallback : public PeerCallbackInterface {
 public:
  void OnAppProcessorStarted() override {
    _calls += "started;";
    if (_onStarted) _onStarted();
  }
  void OnAppProcessorStopped() override {
    _calls += "stopped;";
    if (_onStopped) _onStopped();
  }
  std::string _calls;
  std::function<void()> _onStarted;
  std::function<void()> _onStopped;
};

// Installs hooks for the test's scope.
class ScopedPeerSideHooks {
 public:
  explicit ScopedPeerSideHooks(const PeerSideHooks& hooks) : _previous(KivGetPeerSideHooks()) {
    KivSetPeerSideHooks(hooks);
  }
  ~ScopedPeerSideHooks() { KivSetPeerSideHooks(_previous); }

 private:
  PeerSideHooks _previous;
};

// A client side that cannot initialize.
class FailingProcessor : public Processor {
 public:
  FailingProcessor() : Processor("FailingProcessor", 1) {}
  bool Initialize() override { return false; }
};

// Every thread creation fails.
class NoThreadSystem : public KivThreadSystem {
 public:
  int Create(pthread_t*, Body, void*) override { return EAGAIN; }
  int Join(pthread_t thread, void** exitValue) override { return pthread_join(thread, exitValue); }
  int Detach(pthread_t thread) override { return pthread_detach(thread); }
};

// PeerShutdown on its own thread: true when it returned within the time. A hung call is
// left behind (detached) so that the failure is reported instead of hanging the test.
bool ShutdownReturnsWithin(std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([done] {
    PeerShutdown();
    done->set_value();
  }).detach();
  return returned.wait_for(limit) == std::future_status::ready;
}

class PeerRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PeerSetCallback(nullptr);
    PeerTerminate();
  }

  // A peer folder naming a double that is no longer there.
  void InitializeWithAbsentDouble() {
    kivtest::ConnectionServerDouble cs;
    ASSERT_TRUE(cs.Start(peertest::DoubleOptions()));
    ASSERT_TRUE(cs.WritePeerFolder(_dir.Path()));
    cs.Stop();
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret1"}));
  }

  // stund, the double naming it and the peer initialised on the folder.
  void InitializeWithDouble(kivtest::ConnectionServerDouble& cs) {
    _stund = stuntest::StartLoopbackStund();
    ASSERT_TRUE(_stund);
    ASSERT_TRUE(cs.Start(peertest::DoubleOptions(_stund->Port(0), _stund->Port(1))));
    ASSERT_TRUE(cs.WritePeerFolder(_dir.Path()));
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret1"}));
  }

  kivtest::TempDir _dir;
  std::unique_ptr<kivtest::Daemon> _stund;
};

TEST_F(PeerRunTest, BacksOffAndShutsDownDuringTheScanWait) {
  ASSERT_NO_FATAL_FAILURE(InitializeWithAbsentDouble());
  KivScopedTestClock clock;
  RecordingCallback callback;
  PeerSetCallback(&callback);
  std::future<bool> run = std::async(std::launch::async, [] { return PeerRun(); });
  // The waits between failed attempts: 10, 20, 40, then 60 s each.
  int attempts = 1;
  for (int wait : {10, 20, 40, 60, 60}) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(PeerLog().find(kUnreachable) == std::string::npos, false);
    EXPECT_EQ(ThePeerConfig->GetNatScanStatus(), 2);
    clock.Advance(static_cast<int64_t>(wait) * 1000 - 1);
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(CountOf(PeerLog(), kUnreachable), attempts) << wait;
    clock.Advance(1);
    ++attempts;
  }
  ASSERT_TRUE(clock.WaitForWaiters(1));
  const auto start = std::chrono::steady_clock::now();
  std::future<void> shutdown = std::async(std::launch::async, [] { PeerShutdown(); });
  // The test clock stands still: a back-off wait the shutdown did not end would never end.
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  // The tree never started: no start notice, only the stop of its deletion.
  EXPECT_EQ(callback._calls, "stopped;");
  EXPECT_NE(PeerLog().find("App processor shutdown complete"), std::string::npos);
}

// The connection server comes up during a back-off wait: the next attempt reaches it and
// the start-up goes on.
TEST_F(PeerRunTest, StartUpGoesOnWhenTheServerAppears) {
  {
    kivtest::ConnectionServerDouble cs;
    ASSERT_NO_FATAL_FAILURE(InitializeWithDouble(cs));
  }
  KivScopedTestClock clock;
  std::future<bool> run = std::async(std::launch::async, [] { return PeerRun(); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(ThePeerConfig->GetNatScanStatus(), 2);
  // A plain listener on the server's port is enough for the probe.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(ThePeerConfig->GetXmlDefaults().CommonConfig.ConnectionServer.TcpPort);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  clock.Advance(10000);
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started = PeerLog().find("App processor started up") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(ThePeerConfig->GetNatScanStatus(), 1);
  EXPECT_EQ(ThePeerConfig->GetNatCategory(), 0x1011);
  PeerShutdown();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  close(listener);
}

TEST_F(PeerRunTest, CallsWithoutAProcessorOnlyWarn) {
  ASSERT_NO_FATAL_FAILURE(InitializeWithAbsentDouble());
  PeerShutdown();
  PeerRequestShutdown();
  EXPECT_FALSE(PeerScanAndRefreshNetwork());
  const std::string log = PeerLog();
  EXPECT_EQ(CountOf(
                log, "The App processor is not created but shutdown was called."),
            2);
  EXPECT_NE(log.find("The app processor is not created but PeerScanAndRefreshNetwork() was called."),
            std::string::npos);
}

TEST_F(PeerRunTest, AnEmptyLocationStopsTheRun) {
  ASSERT_NO_FATAL_FAILURE(InitializeWithAbsentDouble());
  ASSERT_TRUE(ThePeerConfig->SetPeerLocation(KivUtf8String("")));
  EXPECT_FALSE(PeerRun());
  EXPECT_NE(PeerLog().find("Screen Name and Location are required settings for the Peer to start"),
            std::string::npos);
}

TEST_F(PeerRunTest, SharingIsNormalizedWithoutOverwritingStoredValues) {
  ASSERT_NO_FATAL_FAILURE(InitializeWithAbsentDouble());
  ThePeerConfig->SetPhotoFilesSharing(0);
  ThePeerConfig->SetMinimumMediaScanInterval(77);
  ThePeerConfigManager()->NormalizeSharingPreferences();
  EXPECT_EQ(ThePeerConfig->GetPhotoFilesSharing(), 0);
  EXPECT_EQ(ThePeerConfig->GetVideoFilesSharing(), 4);
  EXPECT_EQ(ThePeerConfig->GetMinimumMediaScanInterval(), 77);
  EXPECT_FALSE(ThePeerConfig->GetBonjourBroadcast());
}

// Start-up with the double present: the scan, the report, and an orderly stop.
TEST_F(PeerRunTest, RunsReportsAndStops) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_NO_FATAL_FAILURE(InitializeWithDouble(cs));
  RecordingCallback callback;
  // The notices call back into the interface: no interface lock is held around them.
  bool refreshed = false;
  callback._onStarted = [&] { refreshed = PeerScanAndRefreshNetwork(); };
  callback._onStopped = [&] { PeerRequestShutdown(); };
  PeerSetCallback(&callback);
  std::future<bool> run = std::async(std::launch::async, [] { return PeerRun(); });
  std::string event;
  ASSERT_TRUE(cs.WaitFor("report", 60000, &event)) << cs.Output();
  EXPECT_NE(event.find("alice - home"), std::string::npos) << event;
  EXPECT_NE(event.find("os_name"), std::string::npos) << event;
  EXPECT_EQ(ThePeerConfig->GetNatScanStatus(), 1);
  EXPECT_EQ(ThePeerConfig->GetNatCategory(), 0x1011);
  EXPECT_TRUE(PeerRun());  // a second run while one is running
  EXPECT_NE(PeerLog().find("The App processor is already running."), std::string::npos);
  EXPECT_TRUE(PeerScanAndRefreshNetwork());
  PeerShutdown();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(callback._calls, "started;stopped;");
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE(DeleteLocalDataFiles());
}

// Parts that write what happens to them into one list, from any thread.
class PartEvents {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(event);
  }
  // The position of the first such event, -1 when it did not happen.
  int Position(const std::string& event) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (size_t i = 0; i < _events.size(); ++i) {
      if (_events[i] == event) return static_cast<int>(i);
    }
    return -1;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string text;
    for (const std::string& e : _events) text += e + "; ";
    return text;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _events;
};

class RecordingPart : public Processor {
 public:
  RecordingPart(const char* name, PartEvents* events) : Processor(name, 1), _events(events) {}
  ~RecordingPart() override { _events->Add(GetName() + " deleted"); }
  bool Initialize() override {
    _events->Add(GetName() + " initialised");
    return Processor::Initialize();
  }
  void Shutdown() override {
    _events->Add(GetName() + " stopped");
    Processor::Shutdown();
  }
  bool Process(int32_t) override {
    WaitShutdownRequest();
    return true;
  }

 private:
  PartEvents* _events;
};

// The account side comes after the client side is initialised, stops first and goes
// before it, so the cache it was given outlives it.
TEST_F(PeerRunTest, AccountSideComesAfterTheClientSideAndGoesFirst) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_NO_FATAL_FAILURE(InitializeWithDouble(cs));
  PartEvents events;
  PeerSideHooks hooks = KivGetPeerSideHooks();
  hooks.createClientProcessorManager = [&] { return std::make_unique<RecordingPart>("client", &events); };
  hooks.createAccountProcessor = [&](ClientCache*) {
    events.Add("account created");
    return std::make_unique<RecordingPart>("account", &events);
  };
  ScopedPeerSideHooks scoped(hooks);
  std::future<bool> run = std::async(std::launch::async, [] { return PeerRun(); });
  // Stopped once the tree holds every part.
  ASSERT_TRUE(kivtest::WaitUntil([] { return PeerLog().find("Account processor started") != std::string::npos; }));
  PeerShutdown();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  const std::string all = events.All();
  EXPECT_LT(events.Position("client initialised"), events.Position("account created")) << all;
  EXPECT_LT(events.Position("account created"), events.Position("account initialised")) << all;
  EXPECT_GE(events.Position("account stopped"), 0) << all;
  EXPECT_LT(events.Position("account stopped"), events.Position("client stopped")) << all;
  EXPECT_GE(events.Position("account deleted"), 0) << all;
  EXPECT_LT(events.Position("account deleted"), events.Position("client deleted")) << all;
}

// A tree that cannot initialize is deleted again: its stop notice comes, PeerShutdown
// returns and a later run starts afresh.
TEST_F(PeerRunTest, FailedInitializationLeavesTheInterfaceStopped) {
  ASSERT_NO_FATAL_FAILURE(InitializeWithAbsentDouble());
  PeerSideHooks hooks;
  hooks.createClientProcessorManager = [] { return std::unique_ptr<Processor>(new FailingProcessor()); };
  ScopedPeerSideHooks scoped(hooks);
  RecordingCallback callback;
  bool refreshed = true;
  callback._onStopped = [&] { refreshed = PeerScanAndRefreshNetwork(); };
  PeerSetCallback(&callback);
  EXPECT_FALSE(PeerRun());
  EXPECT_NE(PeerLog().find("App processor FAILED TO INITIALIZE"), std::string::npos);
  EXPECT_EQ(callback._calls, "stopped;");
  EXPECT_FALSE(refreshed);  // the tree was already out of the interface
  EXPECT_TRUE(ShutdownReturnsWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(PeerRun());
  EXPECT_EQ(callback._calls, "stopped;stopped;");
}

// A tree whose threads cannot start, after a complete start-up scan: the same. The next
// run starts, and a host may ask for its shutdown from the start notice, on PeerRun's own
// thread.
TEST_F(PeerRunTest, FailedStartLeavesTheInterfaceStoppedForTheNextRun) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_NO_FATAL_FAILURE(InitializeWithDouble(cs));
  RecordingCallback callback;
  PeerSetCallback(&callback);
  {
    NoThreadSystem noThreads;
    KivScopedSeam<KivThreadSystem> seam(&noThreads);
    EXPECT_FALSE(PeerRun());
  }
  EXPECT_NE(PeerLog().find("App processor FAILED TO START UP"), std::string::npos);
  EXPECT_EQ(callback._calls, "stopped;");
  EXPECT_TRUE(ShutdownReturnsWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(PeerScanAndRefreshNetwork());

  callback._onStarted = [] { PeerShutdown(); };
  std::future<bool> run = std::async(std::launch::async, [] { return PeerRun(); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(callback._calls, "stopped;started;stopped;");
}

// Every thread of the process made through the seam: each may wait at a gate before its
// body, and the bodies still running are counted.
class TrackingThreadSystem : public KivThreadSystem {
 public:
  explicit TrackingThreadSystem(bool open) : _open(open) {}
  int Create(pthread_t* thread, Body body, void* arg) override {
    auto* start = new Start{this, body, arg};
    {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_running;
    }
    const int rc = pthread_create(thread, nullptr, &Run, start);
    if (rc != 0) {
      delete start;
      std::lock_guard<std::mutex> lock(_mutex);
      --_running;
    }
    return rc;
  }
  int Join(pthread_t thread, void** exitValue) override { return pthread_join(thread, exitValue); }
  int Detach(pthread_t thread) override { return pthread_detach(thread); }
  void Open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _changed.notify_all();
  }
  int Running() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _running;
  }

 private:
  struct Start {
    TrackingThreadSystem* self;
    Body body;
    void* arg;
  };
  static void* Run(void* raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    {
      std::unique_lock<std::mutex> lock(start.self->_mutex);
      start.self->_changed.wait(lock, [&] { return start.self->_open; });
    }
    void* result = start.body(start.arg);
    std::lock_guard<std::mutex> lock(start.self->_mutex);
    --start.self->_running;
    return result;
  }
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _open;
  int _running = 0;
};

// Host notices that fail the test when one comes after PeerShutdown returned.
class ClosingCallback : public PeerCallbackInterface {
 public:
  void OnAppProcessorStarted() override { Record("started;"); }
  void OnAppProcessorStopped() override { Record("stopped;"); }
  void Close() { _closed = true; }
  void Reopen() { _closed = false; }
  std::string Calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  bool Late() const { return _late; }

 private:
  void Record(const char* call) {
    if (_closed) _late = true;
    std::lock_guard<std::mutex> lock(_mutex);
    _calls += call;
  }
  std::mutex _mutex;
  std::string _calls;
  std::atomic<bool> _closed{false};
  std::atomic<bool> _late{false};
};

// PeerShutdown after PeerStart returns only once every thread the peer made has ended and
// no notice can come any more, also when the run thread has not yet built its tree; a
// cancelled start leaves the next one alone.
TEST_F(PeerRunTest, ShutdownAfterStartOutlivesEveryPeerThread) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_NO_FATAL_FAILURE(InitializeWithDouble(cs));
  ClosingCallback callback;
  PeerSetCallback(&callback);
  {
    // The run thread waits at the gate: the shutdown comes before it built anything.
    TrackingThreadSystem threads(false);
    KivScopedSeam<KivThreadSystem> seam(&threads);
    ASSERT_EQ(PeerStart(), 0);
    std::future<void> shutdown = std::async(std::launch::async, [&] {
      PeerShutdown();
      callback.Close();
    });
    ASSERT_TRUE(kivtest::WaitUntil(
        [] { return PeerLog().find("cancelling a run that has not begun") != std::string::npos; }));
    threads.Open();
    ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(threads.Running(), 0);
    EXPECT_NE(PeerLog().find("a shutdown came before the run began; not started"), std::string::npos);
    EXPECT_EQ(callback.Calls(), "");
  }
  callback.Reopen();
  {
    TrackingThreadSystem threads(true);
    KivScopedSeam<KivThreadSystem> seam(&threads);
    ASSERT_EQ(PeerStart(), 0);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return callback.Calls() == "started;"; })) << callback.Calls();
    std::future<void> shutdown = std::async(std::launch::async, [&] {
      PeerShutdown();
      callback.Close();
    });
    ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(threads.Running(), 0);
    EXPECT_EQ(callback.Calls(), "started;stopped;");
  }
  EXPECT_FALSE(callback.Late());
}

// Without a readable random device the peer does not start, and says why.
TEST_F(PeerRunTest, UnreadableRandomDeviceStopsTheStartUp) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_TRUE(cs.Start(peertest::DoubleOptions()));
  ASSERT_TRUE(cs.WritePeerFolder(_dir.Path()));
  KivCrypto::SessionRandom unreadable(_dir.File("no-urandom").c_str());
  KivScopedSeam<KivCrypto::SessionRandom> seam(&unreadable);
  EXPECT_FALSE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret1"}));
  const std::string log = PeerLog();
  EXPECT_NE(log.find("Failed to open " + _dir.File("no-urandom")), std::string::npos) << log;
  EXPECT_NE(log.find("The random device cannot be read: the peer cannot make session keys and does not start"),
            std::string::npos);
}

}  // namespace
