// The two buddy lists the configuration caches: copies in and out, each under its own
// mutex, so readers on other threads never see half a list.
#include "Config/ConfigManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Config/BuddyListChanges.h"
#include "tests/support/KivTestSupport.h"

namespace {

// ListOf("r", 2) holds r0 and r1, each in the groups Music and Photo. The common first letter is
// what lets ReadersSeeWholeLists recognise a mixed list.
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
  // Emptying the copy that was handed out must not reach the cache either: the next read gives 2
  // buddies again.
  out.buddies.clear();
  config.GetBuddyList(out);
  EXPECT_EQ(out.buddies.size(), 2u);

  // The variable still holds the two roster entries here, so a size of 1 also shows that the
  // getter replaces the contents and does not append.
  config.GetAvailableMediaBuddyList(out);
  ASSERT_EQ(out.buddies.size(), 1u);
  // A buddy whose only group is Video answers 4. The name r0 is not in this list, and an unlisted
  // name answers 1.
  EXPECT_EQ(out.GetMediaTypes("a0"), 4);
  EXPECT_EQ(out.GetMediaTypes("r0"), 1);
}

TEST(ConfigBuddyListTest, NewConfigurationHasEmptyLists) {
  ConfigManager config;
  // Starts with one buddy, so a getter that left its argument untouched would fail the test.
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
      // Even rounds store 40 buddies here and 3 in the other list, odd rounds the reverse. Each
      // list thus changes its length every round, which makes an unguarded copy likely to show.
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
      // Length 0 is the state before the first write; after that only 3 and 40 are whole lists.
      if (n != 0 && n != 3 && n != 40) ++torn;
      // Catches a copy of the right length with mixed contents: the first and last names must both
      // begin with s or both with l. The test for 0 comes first because front() and back() need an
      // element.
      if (n != 0 && out.buddies.back().name[0] != out.buddies.front().name[0]) ++torn;
    }
  };
  std::thread r1(reader, false), r2(reader, true);
  // The writer is joined first because it sets the flag that ends the readers' loops.
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

// Watchers hear of a list that changed (a name, a group, its length), never of one set
// again unchanged.
TEST(ConfigBuddyListTest, OnlyChangesAreSignalled) {
  using Change = BuddyListChange;
  // Keeps the changes in the order received, so that comparing the whole history finds a surplus
  // signal as well as a missing one.
  struct Watcher : Slot1<Change> {
    void Receive(const Change& change) override { changes.push_back(change); }
    std::vector<Change> changes;
  } watcher;
  ConfigManager config;
  BuddyListsChangedSignal().Connect(&watcher);
  BuddyList renamed = ListOf("r", 2);
  renamed.buddies[1].name = "s";
  BuddyList regrouped = ListOf("r", 2);
  regrouped.buddies[0].groups = {"Music"};
  struct Step {
    bool available;
    BuddyList list;
    bool signalled;
  };
  // Each step is judged against the list last set with the same flag. The first puts an empty list
  // on an empty cache and signals nothing, while ListOf("r", 1) as the available list signals
  // although the roster already holds the same names.
  const Step steps[] = {
      {false, BuddyList(), false}, {false, ListOf("r", 2), true}, {false, ListOf("r", 2), false},
      {false, renamed, true},      {false, regrouped, true},      {false, ListOf("r", 1), true},
      {true, ListOf("r", 1), true}, {true, ListOf("r", 1), false}, {true, BuddyList(), true},
  };
  std::vector<Change> expected;
  for (const Step& step : steps) {
    EXPECT_TRUE(step.available ? config.SetAvailableMediaBuddyList(step.list) : config.SetBuddyList(step.list));
    if (step.signalled) expected.push_back(step.available ? Change::kAvailableMedia : Change::kBuddies);
    EXPECT_EQ(watcher.changes, expected) << "after step " << (&step - steps);
  }
  // The signal is reached through a free function and not through config, so it may outlive this
  // test; the watcher is a local and must not stay connected.
  Signal1<Change>::Disconnect(&watcher);
}
