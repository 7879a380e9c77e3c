/*
 * Tests the session table's rules for ids, capacity, idle time and the first-update mark. Where
 * time matters, a test clock stands still until it is advanced, so limits are met to the
 * millisecond; one test scripts the random source to fix which ids are drawn. Add gives 0 when
 * that source fails, and Touch and Remove tell by their result whether the session was still
 * there.
 */
#include "HttpServer/Daap/DmapSessionTable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(DmapSessionTableTest, IdsAreRandomAndDistinctWithinOneMillisecond) {
  KivScopedTestClock clock;  // the clock stands still: every login in one millisecond
  DmapSessionTable table;
  std::set<int32_t> ids;
  for (int i = 0; i < 100; ++i) {
    const int32_t id = table.Add();
    EXPECT_GE(id, 1);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(table.Size(), 100u);
}

TEST(DmapSessionTableTest, KeepsAtMostItsCapacityLeastRecentlyUsedOut) {
  KivScopedTestClock clock;
  DmapSessionTable table;
  std::vector<int32_t> ids;
  for (int i = 0; i < 2000; ++i) {
    ids.push_back(table.Add());
    // The two steps leave ids[1] last used at 1 ms, but the touched ids[0] and the later sessions
    // at 2 ms, so ids[1] is the oldest.
    if (i == 0) clock.Advance(1);
    if (i == 1) clock.Advance(1);
    if (i >= 1 && i < 1100) table.Touch(ids[0]);  // the first stays in use
  }
  EXPECT_EQ(table.Size(), kDmapMaxSessions);
  EXPECT_TRUE(table.Touch(ids[0]));
  EXPECT_FALSE(table.Touch(ids[1]));
  EXPECT_TRUE(table.Touch(ids[1999]));
}

TEST(DmapSessionTableTest, IdleSessionsEnd) {
  KivScopedTestClock clock;
  DmapSessionTable table;
  const int32_t kept = table.Add();
  const int32_t idle = table.Add();
  clock.Advance(kDmapSessionIdleMs - 1);
  EXPECT_TRUE(table.Touch(kept));
  // The idle session has now gone unused for exactly kDmapSessionIdleMs, which already ends it;
  // the kept one was used 1 ms ago.
  clock.Advance(1);
  EXPECT_FALSE(table.Touch(idle));
  EXPECT_FALSE(table.Remove(idle));
  EXPECT_EQ(table.Size(), 1u);
  clock.Advance(kDmapSessionIdleMs);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(DmapSessionTableTest, RandomSourceRules) {
  // Zero, a taken id and the sign bit are drawn again or cut off.
  std::vector<uint32_t> draws = {0, 5, 5, 0x80000005u, 0x80000000u, 7};
  size_t next = 0;
  DmapSessionTable table(kDmapMaxSessions, kDmapSessionIdleMs, [&](uint32_t& value) {
    if (next >= draws.size()) return false;
    value = draws[next++];
    return true;
  });
  // The first Add skips 0 and takes 5. The second skips 5, 0x80000005 (5 without its sign bit) and
  // 0x80000000 (0 without it), then takes 7.
  EXPECT_EQ(table.Add(), 5);
  EXPECT_EQ(table.Add(), 7);  // 5 taken twice, 0 refused
  kivtest::LogCapture log;
  EXPECT_EQ(table.Add(), 0);  // the source failed
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_TRUE(table.Remove(5));
  EXPECT_FALSE(table.Remove(5));
}

TEST(DmapSessionTableTest, FirstUpdateIsNotedOnce) {
  DmapSessionTable table;
  const int32_t id = table.Add();
  // The result is the mark's earlier state: false the first time, true after.
  EXPECT_FALSE(table.MarkUpdateAnswered(id));
  EXPECT_TRUE(table.MarkUpdateAnswered(id));
  EXPECT_FALSE(table.MarkUpdateAnswered(id ^ 1));  // no such session
}

}  // namespace
