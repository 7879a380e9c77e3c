// The connection base: state transitions, the new-stream queue with WaitForNewStream and
// its listener, and the readiness listener, over a minimal test transport.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepNewStreamListener.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/tests/ZepTestConnection.h"
#include "tests/support/KivTestSupport.h"

namespace {

using zeptest::TestConnection;

// A waiter on its own thread, with its result and id.
struct Waiter {
  // Return code and id of the one call. The future comes from std::async, so its destructor blocks
  // until the call has returned: a test must end the wait before its Waiter goes out of scope, or
  // it hangs there.
  std::future<std::pair<int32_t, int>> result;
  Waiter(TestConnection& connection, int32_t timeoutMs) {
    result = std::async(std::launch::async, [&connection, timeoutMs] {
      // A value no test uses as an id, so that a -1 in the result shows the call wrote it.
      int id = 12345;
      int32_t rc = connection.WaitForNewStream(&id, timeoutMs);
      return std::make_pair(rc, id);
    });
  }
  // Measured in real time even while a test clock is installed; 0 only polls.
  bool DoneWithin(int ms) { return result.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
};

class ZepConnectionTest : public ::testing::Test {
 protected:
  // The test transport connects without a socket or peer address. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override { ASSERT_EQ(connection.RdVWithPeer(-1, nullptr, 1, "", "", 0, 0), Zep::E_OK); }
  TestConnection connection;
};

TEST_F(ZepConnectionTest, PendingIdIsReturnedAtOnce) {
  connection.PeerOpens(7);
  int id = -5;
  EXPECT_EQ(connection.WaitForNewStream(&id, 0), Zep::E_OK);
  EXPECT_EQ(id, 7);
  // Each pending id goes to exactly one waiter.
  EXPECT_EQ(connection.WaitForNewStream(&id, 0), Zep::E_TIMEOUT);
  EXPECT_EQ(id, -1);
}

// Steps the test clock to one millisecond before the 500 ms deadline and then onto it, so the test
// proves the exact end of the wait without sleeping.
TEST_F(ZepConnectionTest, TimeOutFollowsTheProcessClock) {
  KivScopedTestClock clock;
  int id = 0;
  EXPECT_EQ(connection.WaitForNewStream(&id, 0), Zep::E_TIMEOUT);
  EXPECT_EQ(id, -1);

  Waiter waiter(connection, 500);
  // The waiter must be blocked on the clock before time moves. If the clock advanced first, the
  // deadline would be counted from the later time and the last step would not reach it.
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(waiter.DoneWithin(0));
  clock.Advance(499);
  EXPECT_TRUE(clock.WaitForWaiters(1));  // its deadline is still ahead
  EXPECT_FALSE(waiter.DoneWithin(0));
  clock.Advance(1);
  // The 5000 ms are real time, a bound for a thread that is slow to wake and not part of the
  // timeout under test.
  ASSERT_TRUE(waiter.DoneWithin(5000));
  EXPECT_EQ(waiter.result.get(), std::make_pair(int32_t{Zep::E_TIMEOUT}, -1));
}

// Which waiter gets which id depends on scheduling, so the ids are compared as a set. It also does
// not matter if the second thread starts late, because an id already pending is returned at once.
TEST_F(ZepConnectionTest, TwoWaitersGetTwoIds) {
  Waiter first(connection, -1);
  Waiter second(connection, -1);
  EXPECT_FALSE(first.DoneWithin(20));
  connection.PeerOpens(3);
  connection.PeerOpens(4);
  ASSERT_TRUE(first.DoneWithin(5000));
  ASSERT_TRUE(second.DoneWithin(5000));
  auto a = first.result.get();
  auto b = second.result.get();
  EXPECT_EQ(a.first, Zep::E_OK);
  EXPECT_EQ(b.first, Zep::E_OK);
  EXPECT_EQ((std::set<int>{a.second, b.second}), (std::set<int>{3, 4}));
}

TEST_F(ZepConnectionTest, ClosingWakesAWaiterWithoutTimeOutAtOnce) {
  Waiter waiter(connection, -1);
  EXPECT_FALSE(waiter.DoneWithin(30));
  ASSERT_EQ(connection.CloseConnection(true), Zep::E_OK);
  ASSERT_TRUE(waiter.DoneWithin(2000));  // not after a 10 s slice
  EXPECT_EQ(waiter.result.get(), std::make_pair(int32_t{Zep::E_NOT_CONNECTED}, -1));

  // Capturing starts only after the first waiter has finished, so the message can come only from
  // this second call, which must fail at once although its timeout is unlimited.
  kivtest::LogCapture log;
  int id = 0;
  EXPECT_EQ(connection.WaitForNewStream(&id, -1), Zep::E_NOT_CONNECTED);
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(log.Contains("ZepConnection::WaitForNewStream(): not connected"));
}

// One waiter has no timeout and the other has 60 s, so when both return within 2 s only the state
// change can have ended them.
TEST_F(ZepConnectionTest, DeathWakesEveryWaiterAndDropsPendingIds) {
  Waiter first(connection, -1);
  Waiter second(connection, 60000);
  EXPECT_FALSE(first.DoneWithin(20));
  connection.SetState(Zep::DEAD);
  for (Waiter* waiter : {&first, &second}) {
    ASSERT_TRUE(waiter->DoneWithin(2000));
    EXPECT_EQ(waiter->result.get(), std::make_pair(int32_t{Zep::E_NOT_CONNECTED}, -1));
  }
  EXPECT_TRUE(connection.IsDeadOrClosed());
}

TEST_F(ZepConnectionTest, ClosedIsFinal) {
  connection.SetState(Zep::CLOSED);
  const int requests[] = {Zep::CONNECTED, Zep::NOT_CONNECTED, Zep::DEAD};
  for (int state : requests) {
    connection.SetState(state);
    EXPECT_EQ(connection.GetState(), Zep::CLOSED);
  }
}

TEST_F(ZepConnectionTest, WaitRecordsActivity) {
  KivScopedTestClock clock(1000000);
  // Built after the clock, because the constructor records the activity time: 1000000 ms reads as
  // 1000 s. The wait 5000 ms later moves it to 1005, even though it only times out.
  TestConnection fresh;
  EXPECT_EQ(fresh.GetLastActivityTime(), 1000u);
  fresh.Connect();
  clock.Advance(5000);
  int id = 0;
  EXPECT_EQ(fresh.WaitForNewStream(&id, 0), Zep::E_TIMEOUT);
  EXPECT_EQ(fresh.GetLastActivityTime(), 1005u);
}

TEST_F(ZepConnectionTest, ReleaseStreamsWithCountTwoDeletesTheStream) {
  int id = -1;
  ASSERT_EQ(connection.OpenStream(&id), Zep::E_OK);
  EXPECT_TRUE(connection.IsStreamOpened(id));
  ZepStream* stream = connection.FindStream(id);  // table + this one
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetRefCount(), 2);
  // The counter is global and other tests add to it, so only the difference counts.
  const int deletedBefore = zeptest::gStreamsDeleted;
  // Gives back both references in one call, the table's and the one from FindStream. The count
  // goes from 2 to 0, which deletes the stream, removes it from the table and nulls the caller's
  // pointer.
  connection.ReleaseStreams(&stream, 2);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(zeptest::gStreamsDeleted, deletedBefore + 1);
  EXPECT_EQ(connection.FindStream(id), nullptr);
  EXPECT_FALSE(connection.IsStreamOpened(id));
}

TEST(ZepNewStreamListener, WatchesSeveralConnections) {
  TestConnection a, b;
  a.Connect();
  b.Connect();
  a.PeerOpens(1);
  a.PeerOpens(2);
  b.PeerOpens(9);
  // Declared after the connections and so destroyed before them, which its destructor needs to
  // unregister. The ids were queued before registration and must still be delivered.
  ZepNewStreamListener listener;
  listener.Register(&a);
  listener.Register(&b);
  std::vector<ZepConnection*> connections;
  std::vector<int> ids;
  // A timeout of 0 only collects what is pending, and a count of -1 takes all of it. The two
  // vectors run in parallel: ids[i] was opened on connections[i].
  ASSERT_EQ(listener.WaitForNewStreams(&connections, &ids, 0, -1), Zep::E_OK);
  ASSERT_EQ(ids, (std::vector<int>{1, 2, 9}));
  EXPECT_EQ(connections, (std::vector<ZepConnection*>{&a, &a, &b}));

  // A second registration of one connection is refused; the listener's destructor
  // unregisters from both connections, so their later notifications touch nothing.
  kivtest::LogCapture log;
  listener.Register(&a);
  EXPECT_TRUE(log.Contains("Assertion failure <!found>"));
  EXPECT_EQ(listener.WaitForNewStreams(&connections, &ids, 0, -1), Zep::E_TIMEOUT);
}

TEST(ZepNewStreamListener, WantedCountLeavesTheRestPending) {
  TestConnection a;
  a.Connect();
  for (int id : {4, 5, 6}) a.PeerOpens(id);
  ZepNewStreamListener listener;
  listener.Register(&a);
  std::vector<ZepConnection*> connections;
  std::vector<int> ids;
  // Asks for two of three ids; the third stays queued in the connection, where a direct wait finds
  // it once the listener is unregistered.
  ASSERT_EQ(listener.WaitForNewStreams(&connections, &ids, 0, 2), Zep::E_OK);
  EXPECT_EQ(ids, (std::vector<int>{4, 5}));
  listener.Unregister(&a);
  int id = -1;
  EXPECT_EQ(a.WaitForNewStream(&id, 0), Zep::E_OK);
  EXPECT_EQ(id, 6);
}

TEST(ZepNewStreamListener, ManyWaitersEachIdOnce) {
  TestConnection connection;
  connection.Connect();
  constexpr int kWaiters = 6;
  constexpr int kIds = 60;
  KivMutex mutex;
  // A multiset, so that an id handed out twice shows up as a difference.
  std::multiset<int> received;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        int id = -1;
        const int32_t rc = connection.WaitForNewStream(&id, -1);
        if (rc != Zep::E_OK) return;
        KivMutexLock lock(mutex);
        received.insert(id);
      }
    });
  }
  for (int id = 0; id < kIds; ++id) connection.NotifyNewStream(id);
  // Polls for up to about 5 s until all 60 ids are in. Closing earlier could end the waiters
  // first, since each leaves at its first result other than E_OK.
  for (int i = 0; i < 5000; ++i) {
    {
      // The inner scope releases the lock before the sleep, so the waiters can go on inserting.
      KivMutexLock lock(mutex);
      if (received.size() == kIds) break;
    }
    usleep(1000);
  }
  // Ends the unlimited waits; without it the joins would block forever. Once the threads are
  // joined, received can be read without the lock.
  connection.CloseConnection(true);
  for (std::thread& thread : threads) thread.join();
  std::multiset<int> expected;
  for (int id = 0; id < kIds; ++id) expected.insert(id);
  EXPECT_EQ(received, expected);
}

// One open stream of a connected test connection, and a listener.
class ZepReadWriteStreamListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection.Connect();
    id = connection.OpenOne();
    ASSERT_NE(id, -1);
  }
  TestConnection connection;
  int id = -1;
  // Declared last and so destroyed first, while the connection it may still be registered with
  // exists.
  ZepReadWriteStreamListener listener;
};

TEST_F(ZepReadWriteStreamListenerTest, SignalsAndStickyErrors) {
  std::vector<ZepReadWriteStreamListener::ReadyStream> ready;
  EXPECT_EQ(listener.WaitForReadyStreams(&ready, 0), Zep::E_TIMEOUT);

  listener.Register(&connection, id, false);  // the test stream is writable at once
  ASSERT_EQ(listener.WaitForReadyStreams(&ready, 0), Zep::E_OK);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].connection, &connection);
  EXPECT_EQ(ready[0].streamId, id);
  EXPECT_EQ(ready[0].status, Zep::READY_TO_WRITE);

  // A pair that is not registered is ignored.
  listener.SignalReadyStream(&connection, id + 1, Zep::READY_TO_READ);
  // Also shows that the wait above consumed the READY_TO_WRITE status: it is reported once, not on
  // every call.
  EXPECT_EQ(listener.WaitForReadyStreams(&ready, 0), Zep::E_TIMEOUT);

  // An error sticks over later statuses.
  kivtest::LogCapture log;
  ASSERT_EQ(connection.CloseStream(id, true), Zep::E_OK);  // signals the error
  EXPECT_TRUE(log.Contains("signal error for stream"));
  listener.SignalReadyStream(&connection, id, Zep::READY_TO_WRITE);
  ASSERT_EQ(listener.WaitForReadyStreams(&ready, 0), Zep::E_OK);
  // The error and the later READY_TO_WRITE share one entry for the pair, and the error is the one
  // kept.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].status, Zep::READY_ERROR);

  // A stream that is gone answers an error at once instead of registering.
  listener.Register(&connection, id, true);
  ASSERT_EQ(listener.WaitForReadyStreams(&ready, 0), Zep::E_OK);
  EXPECT_EQ(ready[0].status, Zep::READY_ERROR);
  listener.Unregister(&connection, id);
  listener.SignalReadyStream(&connection, id, Zep::READY_TO_READ);
  EXPECT_EQ(listener.WaitForReadyStreams(&ready, 0), Zep::E_TIMEOUT);
}

TEST_F(ZepReadWriteStreamListenerTest, WaitEndsWhenAStreamSignals) {
  // Registering for reading leaves nothing to report yet, so the wait blocks until the signal from
  // this thread.
  listener.Register(&connection, id, true);
  auto waited = std::async(std::launch::async, [&] {
    std::vector<ZepReadWriteStreamListener::ReadyStream> ready;
    const int32_t rc = listener.WaitForReadyStreams(&ready, -1);
    return std::make_pair(rc, ready.empty() ? -1 : ready[0].status);
  });
  EXPECT_NE(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  listener.SignalReadyStream(&connection, id, Zep::READY_TO_READ);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::make_pair(int32_t{Zep::E_OK}, int{Zep::READY_TO_READ}));
}

}  // namespace
