// The request queue of a buddy connection under a test clock: which thread takes which
// request in which order, the waits and their end on shutdown, and the activity time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Core/Client/ClientPeerSession.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFileWithProfile.h"
#include "tests/support/KivTestSupport.h"

namespace {

// A whole number of seconds, so that dividing by 1000 in the activity test loses nothing.
constexpr int64_t kStartMs = 1700000000000LL;

// Runs a session without a connection and with a null cache owner, so only its queue, waits and
// times are exercised. The member order matters: the test clock is declared first, so it is in
// place before the session takes its starting activity time, and it is destroyed last. The
// processor is left uninitialised, because some tests need that state; the others call
// Initialize() first.
class ClientPeerSessionQueue : public ::testing::Test {
 protected:
  ClientPeerSessionQueue() : _clock(kStartMs), _session(nullptr, _owner, Peer("bob", "home")) {}
  // A test may already have shut down and closed these itself, so both calls must bear being
  // repeated.
  ~ClientPeerSessionQueue() override {
    _owner.Shutdown();
    _session.Close();
  }

  void Initialize() { ASSERT_TRUE(_owner.Initialize()); }
  // Both constructor arguments get the same number, so Describe() can name the request by it.
  void QueueFile(uint32_t fileId) { ASSERT_TRUE(_session.RequestFileWithProfile(XRequestFileWithProfile(fileId, fileId))); }
  void QueueDatabase(uint32_t fromRevision) { ASSERT_TRUE(_session.RequestFileDatabaseUpdate(fromRevision, 0, 3)); }

  // What a thread takes, letting the clock pass the 0.5 s wait when it must wait:
  // "file N", "database N" or "none".
  std::string Take(bool secondary) {
    // The dequeue blocks on the test clock, so it runs on its own thread while this one moves the
    // time. The clock advances only once a waiter is registered: a step made earlier would not
    // count towards a wait that starts later. A request already queued is returned without any
    // step.
    auto taken = std::async(std::launch::async, [&] { return _session.dequeueRequest(secondary); });
    while (taken.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (_clock.Clock().WaitForWaiters(1, 20)) _clock.Clock().Advance(ClientPeerSession::kQueueWaitMs);
    }
    return Describe(taken.get());
  }
  // A null request is how a dequeue reports that its wait ran out or was ended; "other" matches no
  // expectation, so an unforeseen type fails the test.
  static std::string Describe(const std::unique_ptr<KivXml>& request) {
    if (!request) return "none";
    if (auto* file = dynamic_cast<XRequestFileWithProfile*>(request.get())) {
      return "file " + std::to_string(file->fileId);
    }
    if (auto* database = dynamic_cast<XRequestDatabase*>(request.get())) {
      return "database " + std::to_string(database->fromRevision);
    }
    return "other";
  }

  KivScopedTestClock _clock;
  Processor _owner{"ClientProcessor", 0};
  ClientPeerSession _session;
};

// The catalogue request is queued first yet comes out last, and file 2 overtakes file 1. The final
// "none" needs a full queue wait to pass.
TEST_F(ClientPeerSessionQueue, FileRequestsGoNewestFirstBeforeTheCatalogueRequest) {
  Initialize();
  QueueDatabase(4);
  QueueFile(1);
  QueueFile(2);
  EXPECT_EQ(Take(false), "file 2");
  EXPECT_EQ(Take(false), "file 1");
  EXPECT_EQ(Take(false), "database 4");
  EXPECT_EQ(Take(false), "none");
}

// Revision 9 takes the place of revision 4; the "none" after it shows that the older request was
// not kept behind it.
TEST_F(ClientPeerSessionQueue, OnlyTheLatestCatalogueRequestIsSent) {
  Initialize();
  QueueDatabase(4);
  QueueDatabase(9);
  EXPECT_EQ(Take(false), "database 9");
  EXPECT_EQ(Take(false), "none");
}

// The secondary thread waits in vain although a catalogue request is queued, and must leave it
// there: the primary thread still gets revision 4 at the end.
TEST_F(ClientPeerSessionQueue, SecondaryThreadNeverTakesTheCatalogueRequest) {
  Initialize();
  QueueDatabase(4);
  EXPECT_EQ(Take(true), "none");
  QueueFile(7);
  EXPECT_EQ(Take(true), "file 7");
  EXPECT_EQ(Take(true), "none");
  EXPECT_EQ(Take(false), "database 4");
}

TEST_F(ClientPeerSessionQueue, WaitingThreadTakesARequestQueuedMeanwhile) {
  Initialize();
  auto secondary = std::async(std::launch::async, [&] { return Describe(_session.dequeueRequest(true)); });
  // The thread must be waiting before the request is queued; otherwise it would find the request
  // at once and the signal would go untested.
  ASSERT_TRUE(_clock.Clock().WaitForWaiters(1));
  QueueFile(3);  // no clock step: the queue's signal ends the wait
  EXPECT_EQ(secondary.get(), "file 3");

  auto primary = std::async(std::launch::async, [&] { return Describe(_session.dequeueRequest(false)); });
  ASSERT_TRUE(_clock.Clock().WaitForWaiters(1));
  QueueDatabase(5);
  EXPECT_EQ(primary.get(), "database 5");
}

TEST_F(ClientPeerSessionQueue, RequestsWaitTenSecondsForInitializationThenGiveUp) {
  kivtest::LogCapture log;
  auto queued = std::async(std::launch::async, [&] { return _session.RequestFileDatabaseUpdate(1, 0, 1); });
  ASSERT_TRUE(_clock.Clock().WaitForWaiters(1));
  // The limit is approached in two steps: 100 ms short of ten seconds the caller must still be
  // waiting, and the last 100 ms make it give up and return false.
  _clock.Clock().Advance(ClientPeerSession::kInitializationWaitMs - 100);
  // The step wakes the polling thread; it must be waiting again before the clock is moved further.
  ASSERT_TRUE(_clock.Clock().WaitForWaiters(1));
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  _clock.Clock().Advance(100);
  EXPECT_FALSE(queued.get());
  EXPECT_TRUE(log.Contains("ClientProcessor::waitUntilInitialized() give up waiting on initialization after 10 seconds"));

  // Initialised during the wait: queued at the next step.
  auto late = std::async(std::launch::async, [&] { return _session.RequestFileWithProfile(XRequestFileWithProfile(8, 8)); });
  ASSERT_TRUE(_clock.Clock().WaitForWaiters(1));
  Initialize();
  _clock.Clock().Advance(ClientPeerSession::kPollMs);
  EXPECT_TRUE(late.get());
  EXPECT_EQ(Take(true), "file 8");
}

TEST_F(ClientPeerSessionQueue, ShutdownEndsEveryWaitAtOnce) {
  auto initialization = std::async(std::launch::async, [&] { return _session.waitUntilInitialized(); });
  auto primary = std::async(std::launch::async, [&] { return _session.dequeueRequest(false); });
  auto secondary = std::async(std::launch::async, [&] { return _session.dequeueRequest(true); });
  // All three threads have to be inside their waits, or the shutdown would only be seen on entry.
  ASSERT_TRUE(_clock.Clock().WaitForWaiters(3));
  _owner.Shutdown();
  _session.Close();
  // No clock step: each wait must end on its own.
  for (auto* done : {&primary, &secondary}) {
    ASSERT_EQ(done->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done->get(), nullptr);
  }
  ASSERT_EQ(initialization.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(initialization.get());
  // Requests are refused from now on, without waiting.
  EXPECT_FALSE(_session.RequestFileWithProfile(XRequestFileWithProfile(1, 1)));
}

// The stored time starts at start + 20 and stays there as the clock moves. While a file is coming
// in, the current time is reported instead: 30 s + 60 s gives start + 90. When the count returns
// to zero the stored value shows again, and only touchActivity() replaces it, at 30 + 60 + 5 = 95
// s.
TEST_F(ClientPeerSessionQueue, ActivityStartsTwentySecondsAheadAndFollowsReceivingFiles) {
  const int64_t start = kStartMs / 1000;
  EXPECT_EQ(_session.GetLastActivityTime(), start + 20);
  _clock.Clock().Advance(30000);
  EXPECT_EQ(_session.GetLastActivityTime(), start + 20);
  _session.incrementReceivingFileCount();
  _clock.Clock().Advance(60000);
  EXPECT_EQ(_session.GetLastActivityTime(), start + 90);  // a file coming in counts as now
  _session.decrementReceivingFileCount();
  _clock.Clock().Advance(5000);
  EXPECT_EQ(_session.GetLastActivityTime(), start + 20);
  _session.touchActivity();
  EXPECT_EQ(_session.GetLastActivityTime(), start + 95);
  EXPECT_FALSE(_session.HasAliveConnection());

  kivtest::LogCapture log;
  // The count is already zero here: the surplus decrement is logged as an assertion failure and
  // the test runs on.
  _session.decrementReceivingFileCount();
  EXPECT_TRUE(log.Contains("Assertion failure <_activityReceivingFileCount > 0>"));
}

// Values below two, zero and negative ones included, are raised to two; larger ones pass
// unchanged.
TEST(ClientPeerSessionThreads, AtLeastTwoThreads) {
  const struct {
    int32_t configured, threads;
  } cases[] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}};
  for (const auto& c : cases) EXPECT_EQ(ClientPeerSession::ThreadCount(c.configured), c.threads) << c.configured;
}

}  // namespace

namespace {

// The key is replaced while other threads copy it: every copy is one whole key (its size
// and its bytes from the same write), never a mix.
TEST(ClientPeerSessionKey, CopiesAreWholeWhileTheKeyIsReplaced) {
  Processor owner("ClientProcessor", 0);
  ClientPeerSession session(nullptr, owner, Peer("bob", "home"));
  // Each key repeats one byte and has its own length: 8 bytes of 1, 16 of 2, 32 of 3. The size of
  // a copy therefore tells which byte value it must hold throughout.
  const char* const keys[] = {"0101010101010101", "02020202020202020202020202020202",
                              "0303030303030303030303030303030303030303030303030303030303030303"};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) session.SetSessionKey(KivCrypto::Key(keys[i % 3]));
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const KivCrypto::Key copy = session.GetSessionKey();
        if (copy.GetSize() == 0) continue;  // before the first write
        // A size that belongs to none of the keys gives -1, which no key byte equals, so such a
        // copy counts as torn too.
        const int which = copy.GetSize() == 8 ? 1 : copy.GetSize() == 16 ? 2 : copy.GetSize() == 32 ? 3 : -1;
        for (int i = 0; i < copy.GetSize(); ++i) {
          if (copy.GetData()[i] != which) ++torn;
        }
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  // 2999 = 3 * 999 + 2, so the last write is the third key, whose 64 hex digits make 32 bytes.
  EXPECT_EQ(session.GetSessionKey().GetSize(), 32);  // the last write: keys[2999 % 3]
}

}  // namespace
