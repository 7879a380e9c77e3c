// The holder of one replaceable object: when replaced and released objects are deleted
// (a table of scripted steps), and readers racing a replacing owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivOpt/ReferenceCountedPointer.h"
#include "tests/support/KivTestSupport.h"

namespace {

struct Counted {
  explicit Counted(std::vector<int>* deletions, int id) : deletions(deletions), id(id) {}
  virtual ~Counted() { deletions->push_back(id); }
  std::vector<int>* deletions;
  int id;
};

using Holder = ReferenceCountedPointer<Counted>;

// One step of a script: "set N" makes object N current (0: none), "take R" takes a
// reference into slot R, "drop R" releases slot R. After the step: the ids deleted so far,
// the counts of objects 1 and 2 (-1: not held), and the number of retired objects.
struct Step {
  const char* action;
  std::vector<int> deleted;
  int count1, count2;
  size_t retired;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"EmptyHolderGivesNullReference",
     {{"take a", {}, -1, -1, 0}, {"drop a", {}, -1, -1, 0}, {"set 1", {}, 1, -1, 0}}},
    {"ReplacementWithoutReferencesDeletesAtOnce",
     {{"set 1", {}, 1, -1, 0}, {"set 2", {1}, -1, 1, 0}, {"set 0", {1, 2}, -1, -1, 0}}},
    {"TwoReferencesRetireWithCountTwo",
     {{"set 1", {}, 1, -1, 0},
      {"take a", {}, 2, -1, 0},
      {"take b", {}, 3, -1, 0},
      {"set 2", {}, 2, 1, 1},
      {"drop a", {}, 1, 1, 1},
      {"drop b", {1}, -1, 1, 0}}},
    {"ReleasingTheCurrentObjectNeverDeletesIt",
     {{"set 1", {}, 1, -1, 0},
      {"take a", {}, 2, -1, 0},
      {"take b", {}, 3, -1, 0},
      {"drop a", {}, 2, -1, 0},
      {"drop b", {}, 1, -1, 0},
      {"drop b", {}, 1, -1, 0}}},  // a released reference is null: nothing happens
    {"ReferenceTakenAfterReplacementCountsOnTheNewObject",
     {{"set 1", {}, 1, -1, 0},
      {"take a", {}, 2, -1, 0},
      {"set 2", {}, 1, 1, 1},
      {"take b", {}, 1, 2, 1},
      {"set 0", {}, 1, 1, 2},
      {"drop b", {2}, 1, -1, 1},
      {"drop a", {2, 1}, -1, -1, 0}}},
};

class ReferenceCountedPointerEdges : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceCountedPointerEdges, Script) {
  std::vector<int> deletions;
  std::map<int, Counted*> objects;
  kivtest::LogCapture log;
  {
    Holder holder;
    std::map<char, Holder::Reference> slots;
    for (const Step& step : GetParam().steps) {
      const std::string action = step.action;
      SCOPED_TRACE(action);
      const char arg = action.back();
      if (action.starts_with("set")) {
        const int id = arg - '0';
        Counted* object = id ? new Counted(&deletions, id) : nullptr;
        if (object) objects[id] = object;
        holder.SetCurrentObject(object);
      } else if (action.starts_with("take")) {
        slots[arg] = holder.GetReference();
      } else {
        holder.ReleaseReference(slots[arg]);
        EXPECT_FALSE(slots[arg]);
      }
      EXPECT_EQ(deletions, step.deleted);
      const auto countOf = [&](int id) {
        const bool deleted = std::find(deletions.begin(), deletions.end(), id) != deletions.end();
        return objects.count(id) && !deleted ? holder.GetCount(objects[id]) : -1;
      };
      EXPECT_EQ(countOf(1), step.count1);
      EXPECT_EQ(countOf(2), step.count2);
      EXPECT_EQ(holder.GetRetiredCount(), step.retired);
    }
    for (auto& [name, reference] : slots) reference.Release();
  }
  // The holder's end deletes what is left, each object once.
  std::vector<int> sorted = deletions;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> expected;
  for (const auto& [id, object] : objects) expected.push_back(id);
  EXPECT_EQ(sorted, expected);
  EXPECT_FALSE(log.Contains("ReferenceCountedPointer:")) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceCountedPointerEdges, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReferenceCountedPointer, EmptyReferenceIsNullAndReferencesMove) {
  std::vector<int> deletions;
  Holder holder;
  Holder::Reference none = holder.GetReference();
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Get(), nullptr);
  holder.SetCurrentObject(new Counted(&deletions, 7));
  Holder::Reference first = holder.GetReference();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 7);
  Holder::Reference moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved reference is null
  EXPECT_EQ(holder.GetCount(moved.Get()), 2);
  moved = holder.GetReference();  // the old one released, the new one counted
  EXPECT_EQ(holder.GetCount(moved.Get()), 2);
}

TEST(ReferenceCountedPointer, SettingTheCurrentObjectAgainKeepsIt) {
  std::vector<int> deletions;
  kivtest::LogCapture log;
  Holder holder;
  Counted* object = new Counted(&deletions, 3);
  holder.SetCurrentObject(object);
  holder.SetCurrentObject(object);
  EXPECT_TRUE(deletions.empty());
  EXPECT_EQ(holder.GetCount(object), 1);
  EXPECT_TRUE(log.Contains("ReferenceCountedPointer: the current object was set current again; left as it is"));
}

// Readers take, use and release references while the owner replaces the object; every
// object must be alive while referenced and be deleted exactly once.
TEST(ReferenceCountedPointer, ReadersRacingTheOwnerDeleteEachObjectOnce) {
  constexpr int kReplacements = 10000;
  constexpr int kReaders = 8;
  struct Tracked {
    explicit Tracked(std::vector<std::atomic<int>>* deletes, int id) : deletes(deletes), id(id) {}
    virtual ~Tracked() {
      (*deletes)[id].fetch_add(1);
      alive = 0;
    }
    std::vector<std::atomic<int>>* deletes;
    int id;
    std::atomic<int> alive{1};
  };
  std::vector<std::atomic<int>> deletes(kReplacements + 1);
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<long> dead{0}, taken{0};
  {
    ReferenceCountedPointer<Tracked> holder;
    holder.SetCurrentObject(new Tracked(&deletes, 0));
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      // Each reader takes at least once, and the owner replaces only once all run: on a
      // loaded machine the replacements could otherwise end before a reader is scheduled.
      readers.emplace_back([&] {
        started.fetch_add(1);
        do {
          auto first = holder.GetReference();
          auto second = holder.GetReference();
          if (first && first->alive.load() != 1) dead.fetch_add(1);
          if (second && second->alive.load() != 1) dead.fetch_add(1);
          taken.fetch_add(1);
          first.Release();
          std::this_thread::yield();
        } while (!done.load());
      });
    }
    while (started.load() < kReaders) std::this_thread::yield();
    for (int id = 1; id <= kReplacements; ++id) holder.SetCurrentObject(new Tracked(&deletes, id));
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(holder.GetRetiredCount(), 0u);
  }
  EXPECT_EQ(dead.load(), 0);
  EXPECT_GE(taken.load(), kReaders);
  for (int id = 0; id <= kReplacements; ++id) ASSERT_EQ(deletes[id].load(), 1) << id;
}

}  // namespace
