#include "Shared/KivBase/KivPort.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::LogCapture;
using kivtest::TempDir;

TEST(KivPortTest, SystemClockAgreesWithTheTimeOfDay) {
  int64_t before = static_cast<int64_t>(time(nullptr)) * 1000;
  int64_t now = kiv_get_time_ms64();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 2000);
  EXPECT_LE(kiv_get_time_ms() - static_cast<uint32_t>(now), 1000u);
}

TEST(KivPortTest, MillisecondClockWrapsAt32Bits) {
  KivScopedTestClock clock((int64_t{1} << 32) - 10);
  uint32_t start = kiv_get_time_ms();
  EXPECT_EQ(start, 0xFFFFFFF6u);
  clock.Advance(25);
  uint32_t later = kiv_get_time_ms();
  EXPECT_EQ(later, 15u);
  EXPECT_EQ(later - start, 25u);  // intervals by unsigned subtraction survive the wrap
  EXPECT_EQ(kiv_get_time_ms64(), (int64_t{1} << 32) + 15);
}

TEST(KivPortTest, OpenRefusesUnknownPathKindsWithoutTouchingFiles) {
  TempDir dir;
  std::string path = dir.File("f");
  ASSERT_TRUE(kivtest::WriteFile(path, "x"));
  for (uint32_t kind : {0u, 3u}) {
    errno = 0;
    EXPECT_EQ(kiv_open(path.c_str(), O_RDONLY, kind), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(kiv_fopen(path.c_str(), 0, kind), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  errno = 0;
  EXPECT_EQ(kiv_open(nullptr, O_RDONLY, 1), -1);
  EXPECT_EQ(errno, ENOENT);
  for (uint32_t kind : {1u, 2u}) {
    int fd = kiv_open(path.c_str(), O_RDONLY, kind);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
}

TEST(KivPortTest, FopenModeIndexIsTakenModulo6) {
  TempDir dir;
  std::string path = dir.File("f");
  ASSERT_TRUE(kivtest::WriteFile(path, "old content"));
  FILE* f = kiv_fopen(path.c_str(), 7, 2);  // 7 % 6 == 1: "w" truncates
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  fclose(f);
  EXPECT_EQ(kivtest::ReadFile(path), "new");
  f = kiv_fopen(path.c_str(), 2, 1);  // "a"
  ASSERT_NE(f, nullptr);
  fputs("!", f);
  fclose(f);
  EXPECT_EQ(kivtest::ReadFile(path), "new!");
}

TEST(KivPortTest, StatOfAMissingFileLogsErrnoAndPath) {
  LogCapture log(0);
  TempDir dir;
  std::string missing = dir.File("missing");
  struct stat st;
  EXPECT_EQ(kiv_stat(missing.c_str(), &st), -1);
  EXPECT_EQ(log.Count("errno 2 calling stat() on file " + missing), 1);
  EXPECT_EQ(kiv_stat(dir.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A file name cannot forge a log line: its control bytes are written escaped.
  EXPECT_EQ(kiv_stat(dir.File("a\nERROR forged").c_str(), &st), -1);
  EXPECT_EQ(log.Count("errno 2 calling stat() on file " + dir.File("a\\x0AERROR forged")), 1);
  EXPECT_EQ(log.Count("\nERROR forged"), 0);
}

TEST(KivPortTest, TimedWaitOnTestClockEndsWhenTimeIsAdvanced) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition cond;
  std::atomic<int> result{-1};
  const uint32_t start = kiv_get_time_ms();  // taken here: the thread may start late
  std::thread waiter([&] {
    KivMutexLock lock(mutex);
    int rc = 0;
    for (uint32_t elapsed = 0; elapsed < 60000; elapsed = kiv_get_time_ms() - start) {
      rc = cond.TimedWait(mutex, 60000 - elapsed);
    }
    result = rc == 0 ? ETIMEDOUT : rc;
  });
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(result.load(), -1);
  clock.Advance(59999);
  EXPECT_TRUE(clock.WaitForWaiters(1));  // its deadline is still ahead: not woken
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), ETIMEDOUT);
}

// A loop that reads the clock, is overtaken by an Advance, and only then waits until its
// deadline: the wait must not be measured from the moved clock (it would never end).
TEST(KivPortTest, DeadlineWaitOvertakenByTheClockEndsAtOnce) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition cond;
  const int64_t readAt = kiv_get_time_ms64();
  clock.Advance(1000);
  KivMutexLock lock(mutex);
  EXPECT_EQ(ETIMEDOUT, cond.TimedWaitUntil(mutex, readAt + 1000));
  EXPECT_EQ(ETIMEDOUT, cond.TimedWaitUntil(mutex, readAt));
}

TEST(KivPortTest, DeadlineWaitOnTestClockEndsWhenTheDeadlineIsPassed) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition cond;
  const int64_t deadline = kiv_get_time_ms64() + 500;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    KivMutexLock lock(mutex);
    int rc = 0;
    while (rc == 0) rc = cond.TimedWaitUntil(mutex, deadline);
    result = rc;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(499);
  ASSERT_TRUE(clock.WaitForWaiters(1));  // still ahead: not woken
  EXPECT_EQ(-1, result.load());
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(ETIMEDOUT, result.load());
}

TEST(KivPortTest, RealDeadlineWaitTimesOut) {
  KivMutex mutex;
  KivCondition cond;
  const int64_t start = kiv_get_time_ms64();
  KivMutexLock lock(mutex);
  EXPECT_EQ(ETIMEDOUT, cond.TimedWaitUntil(mutex, start - 5));
  int rc;
  do {
    rc = cond.TimedWaitUntil(mutex, start + 30);
  } while (rc == 0);
  EXPECT_GE(kiv_get_time_ms64() - start, 29);
}

// One Advance ends every wait whose deadline it passes, each with ETIMEDOUT, and no other.
TEST(KivPortTest, AdvanceWakesEveryWaiterItPassesAtOnce) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition conds[3];  // one each: a wake of one condition reaches all its waiters
  const uint32_t timeouts[] = {100, 200, 300};
  std::atomic<int> results[3];
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    results[i] = -1;
    waiters.emplace_back([&, i] {
      KivMutexLock lock(mutex);
      results[i] = conds[i].TimedWait(mutex, timeouts[i]);
    });
  }
  EXPECT_TRUE(clock.WaitForWaiters(3));
  const int64_t realStart = KivClock::DefaultImpl().NowMs();
  clock.Advance(250);
  waiters[0].join();
  waiters[1].join();
  EXPECT_LT(KivClock::DefaultImpl().NowMs() - realStart, 1000) << "the wake waited on real time";
  EXPECT_EQ(results[0].load(), ETIMEDOUT);
  EXPECT_EQ(results[1].load(), ETIMEDOUT);
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(results[2].load(), -1);
  clock.Clock().Set(clock.Clock().NowMs() + 50);  // Set passes deadlines as Advance does
  waiters[2].join();
  EXPECT_EQ(results[2].load(), ETIMEDOUT);
}

// A clock that goes away ends the waits still on it as wakes; their callers go on with
// the clock installed then.
TEST(KivPortTest, DestroyedTestClockReleasesItsWaiters) {
  KivMutex mutex;
  KivCondition cond;
  std::atomic<int> result{-1};
  auto clock = std::make_unique<KivScopedTestClock>();
  std::thread waiter([&] {
    KivMutexLock lock(mutex);
    result = cond.TimedWait(mutex, 60000);
  });
  EXPECT_TRUE(clock->WaitForWaiters(1));
  clock.reset();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(KivPortTest, WaitForWaitersGivesUpWhenNobodyWaits) {
  KivTestClock clock;
  EXPECT_FALSE(clock.WaitForWaiters(1, 20));
}

TEST(KivPortTest, TimedWaitOnTestClockWakesOnSignal) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition cond;
  bool flag = false;
  std::thread waiter([&] {
    KivMutexLock lock(mutex);
    while (!flag) {
      if (cond.TimedWait(mutex, 1000) == ETIMEDOUT) break;
    }
  });
  {
    KivMutexLock lock(mutex);
    flag = true;
    cond.Signal();
  }
  waiter.join();
  EXPECT_TRUE(flag);
}

// A signal that races with the clock's own bookkeeping must still end the caller's wait.
TEST(KivPortTest, PingPongOnTestClockLosesNoSignal) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition cond;
  int turn = 0;
  const int rounds = 2000;
  auto player = [&](int me) {
    for (int i = 0; i < rounds; ++i) {
      KivMutexLock lock(mutex);
      while (turn % 2 != me) cond.TimedWait(mutex, 1000);
      ++turn;
      cond.Broadcast();
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  EXPECT_EQ(turn, 2 * rounds);
}

// Moving the clock while the waiters come and go loses no wake (a lost one would hang),
// and no wait ends before its time.
TEST(KivPortTest, AdvancingWhileWaitersComeAndGoLosesNoWake) {
  KivScopedTestClock clock;
  KivMutex mutex;
  KivCondition cond;
  std::atomic<int> early{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        KivMutexLock lock(mutex);
        const uint32_t start = kiv_get_time_ms();
        while (cond.TimedWait(mutex, 5) != ETIMEDOUT) {
          // another waiter's wake: wait again
        }
        if (kiv_get_time_ms() - start < 5) ++early;
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) clock.Advance(5);
  });
  for (std::thread& waiter : waiters) waiter.join();
  done = true;
  mover.join();
  EXPECT_EQ(early.load(), 0);
}

TEST(KivPortTest, RealTimedWaitTimesOut) {
  KivMutex mutex;
  KivCondition cond;
  uint32_t start = kiv_get_time_ms();
  {
    KivMutexLock lock(mutex);
    int rc;
    do {
      rc = cond.TimedWait(mutex, 30);
    } while (rc == 0 && kiv_get_time_ms() - start < 30);
  }
  EXPECT_GE(kiv_get_time_ms() - start, 29u);
}

TEST(KivPortTest, RealSleepLastsItsFullTime) {
  uint32_t start = kiv_get_time_ms();
  KivSleepMs(25);
  EXPECT_GE(kiv_get_time_ms() - start, 25u);

  // 4294968 ms is 4294968000 us: 704 us once cut to 32 bits. A child process sleeps so
  // that the test can end the sleep by killing it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KivSleepMs(4294968);
    _exit(0);
  }
  usleep(200000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "a sleep of 71 minutes ended early";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
}

TEST(KivPortTest, SleepOnTestClockWaitsForAdvance) {
  KivScopedTestClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    KivSleepMs(5000);
    done = true;
  });
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(done.load());
  clock.Advance(4999);
  EXPECT_TRUE(clock.WaitForWaiters(1));  // still asleep
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
