// The object pool: reuse oldest first up to the keep limit, refusal at the object limit
// (one error line), and releases of foreign or already free objects ignored.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Shared/KivOpt/AllocationPool.h"
#include "tests/support/KivTestSupport.h"

namespace {

struct Item {
  virtual ~Item() = default;
  int value = 0;
};

using Pool = AllocationPool<Item>;

TEST(AllocationPool, ReusesOldestFirstUpToTheKeepLimit) {
  Pool pool("test", 2, 100);
  Item* a = pool.Acquire();
  Item* b = pool.Acquire();
  Item* c = pool.Acquire();
  ASSERT_TRUE(a && b && c);
  a->value = 1;
  b->value = 2;
  c->value = 3;
  Item* const first = a;
  Item* const second = b;
  pool.Release(a);
  pool.Release(b);
  pool.Release(c);  // beyond the keep limit: deleted
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(pool.GetFreeCount(), 2);
  EXPECT_EQ(pool.GetObjectCount(), 2);
  // Oldest released first, returned as it was left.
  Item* again = pool.Acquire();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->value, 1);
  Item* next = pool.Acquire();
  EXPECT_EQ(next, second);
  pool.Release(again);
  pool.Release(next);
  pool.Release(next);  // nullptr after the first release: nothing happens
}

TEST(AllocationPool, ObjectLimitGivesNoneAndOneErrorLine) {
  Pool pool("limited", 1, 3);
  kivtest::LogCapture log;
  std::vector<Item*> items;
  for (int i = 0; i < 3; ++i) items.push_back(pool.Acquire());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.Acquire(), nullptr);
  EXPECT_EQ(log.Count("AllocationPool(limited): limit of 3 objects reached"), 1);
  // A returned object is handed out again even at the limit.
  pool.Release(items[0]);
  items[0] = pool.Acquire();
  EXPECT_NE(items[0], nullptr);
  EXPECT_EQ(pool.Acquire(), nullptr);
  EXPECT_EQ(log.Count("limit of 3 objects reached"), 2);  // logged again once per episode
  for (Item*& item : items) pool.Release(item);
  EXPECT_EQ(pool.GetObjectCount(), 1);
}

TEST(AllocationPool, ForeignAndDoubleReleasesAreIgnored) {
  Pool pool("test", 4, 10);
  kivtest::LogCapture log;
  Pool::Object stray;  // never made by a pool: wrong tag
  Item* strayItem = &stray;
  pool.Release(strayItem);
  EXPECT_EQ(strayItem, &stray);
  EXPECT_TRUE(log.Contains("Assertion failure <((Object *) object)->IsValid()>"));
  EXPECT_EQ(pool.GetFreeCount(), 0);

  Item* item = pool.Acquire();
  Item* copy = item;
  pool.Release(item);
  pool.Release(copy);  // already free
  EXPECT_TRUE(log.Contains("Assertion failure <!((Object *) object)->IsInFreePool()>"));
  EXPECT_EQ(pool.GetFreeCount(), 1);
  EXPECT_EQ(pool.GetObjectCount(), 1);
}

TEST(AllocationPool, SharedByThreads) {
  Pool pool("shared", 8, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      std::vector<Item*> held;
      for (int i = 0; i < 2000; ++i) {
        if (i % 3 != 2) {
          if (Item* item = pool.Acquire()) held.push_back(item);
        } else if (!held.empty()) {
          pool.Release(held.back());
          held.pop_back();
        }
        if (held.size() > 10) {
          for (Item*& item : held) pool.Release(item);
          held.clear();
        }
      }
      for (Item*& item : held) pool.Release(item);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.GetObjectCount(), pool.GetFreeCount());
  EXPECT_LE(pool.GetFreeCount(), 8);
}

}  // namespace
