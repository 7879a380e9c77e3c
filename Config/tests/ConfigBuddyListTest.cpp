// The two buddy lists the configuration caches: copies in and out, each under its own
// mutex, so readers on other threads never see half a list.
#include "Config/ConfigManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace {

BuddyList ListOf(const std::string& prefix, int count) {
  BuddyList list;
  for (int i = 0; i < count; ++i) {
    list.buddies.push_back(Buddy(prefix + std::to_string(i), {"Music", "Photo"}));
  }
  return list;
}

TEST(ConfigBuddyListTest, ListsAreCachedAsCopies) {
  kivtest::LogCapture log;
  ConfigManager config;
  BuddyList roster = ListOf("r", 2);
  EXPECT_TRUE(config.SetBuddyList(roster));
  EXPECT_TRUE(log.Contains("Buddy list is cached"));
  roster.buddies.clear();  // the cache holds its own copy

  BuddyList available = ListOf("a", 1);
  available.buddies[0].groups = {"Video"};
  EXPECT_TRUE(config.SetAvailableMediaBuddyList(available));
  EXPECT_TRUE(log.Contains("Available Media Buddy list is cached"));

  BuddyList out;
  config.GetBuddyList(out);
  ASSERT_EQ(out.buddies.size(), 2u);
  EXPECT_EQ(out.buddies[1].name, "r1");
  out.buddies.clear();
  config.GetBuddyList(out);
  EXPECT_EQ(out.buddies.size(), 2u);

  config.GetAvailableMediaBuddyList(out);
  ASSERT_EQ(out.buddies.size(), 1u);
  EXPECT_EQ(out.GetMediaTypes("a0"), 4);
  EXPECT_EQ(out.GetMediaTypes("r0"), 1);
}

TEST(ConfigBuddyListTest, NewConfigurationHasEmptyLists) {
  ConfigManager config;
  BuddyList out = ListOf("x", 1);
  config.GetBuddyList(out);
  EXPECT_TRUE(out.buddies.empty());
  out = ListOf("x", 1);
  config.GetAvailableMediaBuddyList(out);
  EXPECT_TRUE(out.buddies.empty());
}

// Writers replace whole lists while readers copy them: every copy is one whole list.
TEST(ConfigBuddyListTest, ReadersSeeWholeLists) {
  ConfigManager config;
  const BuddyList small = ListOf("s", 3);
  const BuddyList large = ListOf("l", 40);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      config.SetBuddyList(i % 2 ? small : large);
      config.SetAvailableMediaBuddyList(i % 2 ? large : small);
    }
    stop = true;
  });
  auto reader = [&](bool available) {
    BuddyList out;
    while (!stop) {
      if (available) {
        config.GetAvailableMediaBuddyList(out);
      } else {
        config.GetBuddyList(out);
      }
      const size_t n = out.buddies.size();
      if (n != 0 && n != 3 && n != 40) ++torn;
      if (n != 0 && out.buddies.back().name[0] != out.buddies.front().name[0]) ++torn;
    }
  };
  std::thread r1(reader, false), r2(reader, true);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
