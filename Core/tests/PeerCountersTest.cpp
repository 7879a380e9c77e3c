/*
 * Checks the load formula, the handling of ids outside the table, and that balanced concurrent
 * additions cancel out.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Core/PeerCounters.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(PeerCountersTest, Load) {
  // Each file served weighs 40 and each received 20, capped at 100: {2, 1} gives exactly 100, {3,
  // 0} would give 120.
  struct Case {
    int served, received, load;
  } cases[] = {{0, 0, 0}, {1, 0, 40}, {0, 1, 20}, {1, 1, 60}, {2, 1, 100}, {3, 0, 100}, {0, 6, 100}};
  for (const Case& c : cases) {
    PeerCounters counters;
    counters.Add(PeerCounters::kFilesServed, c.served);
    counters.Add(PeerCounters::kFilesReceived, c.received);
    EXPECT_EQ(counters.GetLoad(), c.load) << c.served << "/" << c.received;
  }
}

TEST(PeerCountersTest, IdsOutsideTheTable) {
  kivtest::LogCapture log;
  PeerCounters counters;
  for (int id : {-1, 2}) {
    counters.Add(id, 5);
    EXPECT_EQ(counters.Get(id), 0);
  }
  EXPECT_EQ(counters.Get(0) + counters.Get(1), 0);
  // Two bad ids, each reported once by Add and once by Get.
  EXPECT_EQ(log.Count("(counterId >= 0) && (counterId < (int) _counters.size())"), 4);
}

TEST(PeerCountersTest, ConcurrentUseReturnsToZero) {
  PeerCounters& counters = PeerCounters::Instance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads share each counter, so the uncapped load could reach 4 * 40 + 4 * 20 = 240.
        counters.Add(t % 2, 1);
        EXPECT_LE(counters.GetLoad(), 100);
        counters.Add(t % 2, -1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counters.Get(PeerCounters::kFilesServed), 0);
  EXPECT_EQ(counters.Get(PeerCounters::kFilesReceived), 0);
}

}  // namespace
