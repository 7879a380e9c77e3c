#include "Shared/KivThread/ProcessorWithTransientThreads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivThread/tests/ThreadTestUtil.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::LogCapture;
using kivthreadtest::CountingThreadSystem;
using kivthreadtest::RunWithin;
using kivthreadtest::WaitUntil;

// A task argument that counts its destructions, so that every path can show it was freed.
struct CountedArg : ProcessorWithTransientThreads::ThreadArg {
  explicit CountedArg(std::atomic<int>* deleted, int value = 0) : deleted(deleted), value(value) {}
  ~CountedArg() override { ++*deleted; }
  std::atomic<int>* deleted;
  int value;
};

// Runs each task through the given function; records how many ran.
class TaskProcessor : public ProcessorWithTransientThreads {
 public:
  using Task = std::function<bool(TaskProcessor&, CountedArg&)>;
  explicit TaskProcessor(Task task, int32_t threads = 1)
      : ProcessorWithTransientThreads("tasks", threads), _task(std::move(task)) {}
  std::atomic<int> ran{0};
  std::atomic<int> ended{0};

 protected:
  bool ProcessTransientThread(std::unique_ptr<ThreadArg> arg) override {
    ++ran;
    bool result = _task ? _task(*this, static_cast<CountedArg&>(*arg)) : true;
    arg.reset();
    ++ended;
    return result;
  }

 private:
  Task _task;
};

// A finished task's thread leaves the running count at once and is joined by the next
// start or by the completion: none is detached, so none outlives the processor.
TEST(ProcessorWithTransientThreadsTest, FinishedTaskThreadsAreJoinedByTheNextStartOrTheCompletion) {
  LogCapture log(0);
  CountingThreadSystem threads;
  KivScopedSeam<KivThreadSystem> seam(&threads);
  std::atomic<int> deleted{0};
  TaskProcessor p(nullptr);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.StartTransientThread(std::make_unique<CountedArg>(&deleted)));
  EXPECT_TRUE(WaitUntil([&] { return p.GetTransientThreadCount() == 0; }));
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(threads.Joined().empty());
  ASSERT_TRUE(p.StartTransientThread(std::make_unique<CountedArg>(&deleted)));
  EXPECT_EQ(threads.Joined().size(), 1u);  // the first task's, by this start
  EXPECT_TRUE(WaitUntil([&] { return p.GetTransientThreadCount() == 0; }));
  p.Shutdown();
  RunWithin(10, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
  EXPECT_EQ(threads.Joined().size(), 3u);  // and the worker's and the second task's
  EXPECT_EQ(threads.Detaches(), 0);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(ProcessorWithTransientThreadsTest, TaskEndingBeforeItsStartReturnedRetriesOnTheTestClock) {
  KivScopedTestClock clock;
  CountingThreadSystem threads;
  std::atomic<int> deleted{0};
  TaskProcessor p(nullptr);
  // Keep the list locked (inside StartTransientThread) until the finishing thread has
  // found it busy and waits on the clock to try again.
  std::atomic<bool> armed{false};
  threads.afterCreate = [&] {
    if (armed) {
      EXPECT_TRUE(clock.WaitForWaiters(1));
    }
  };
  KivScopedSeam<KivThreadSystem> seam(&threads);
  ASSERT_TRUE(p.Start());
  armed = true;
  ASSERT_TRUE(p.StartTransientThread(std::make_unique<CountedArg>(&deleted)));
  // The retry waits on the test clock; moving it lets the thread take itself out.
  EXPECT_EQ(p.GetTransientThreadCount(), 1u);
  clock.Advance(50);
  EXPECT_TRUE(WaitUntil([&] { return p.GetTransientThreadCount() == 0; }));
  p.Shutdown();
  RunWithin(10, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
  EXPECT_EQ(threads.Joined().size(), 2u);
  EXPECT_EQ(threads.Detaches(), 0);
}

TEST(ProcessorWithTransientThreadsTest, CompletionJoinsTheTasksStillRunning) {
  KivScopedTestClock clock;  // the tasks' waits end only on the request
  CountingThreadSystem threads;
  KivScopedSeam<KivThreadSystem> seam(&threads);
  std::atomic<int> deleted{0};
  TaskProcessor p([&threads](TaskProcessor& self, CountedArg&) {
    while (!self.TimedWaitShutdownRequest(60)) {
    }
    EXPECT_TRUE(threads.WaitForJoinCalls(1));  // still busy when the completion starts joining
    return false;  // a task's result does not count
  });
  ASSERT_TRUE(p.Start());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.StartTransientThread(std::make_unique<CountedArg>(&deleted)));
  ASSERT_TRUE(WaitUntil([&] { return p.ran == 3; }));
  EXPECT_EQ(p.GetTransientThreadCount(), 3u);
  p.Shutdown();
  RunWithin(10, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
  EXPECT_EQ(p.ended, 3);  // every task had ended when the completion returned
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(p.GetTransientThreadCount(), 0u);
  // Every thread is joined, none detached.
  EXPECT_EQ(threads.Joined().size(), 4u);
  EXPECT_EQ(threads.Detaches(), 0);
}

TEST(ProcessorWithTransientThreadsTest, RefusedTasksHaveTheirArgumentDeleted) {
  struct Case {
    const char* what;
    bool start;
    bool shutdown;
    int failCreateAt;
    const char* assertion;
  };
  for (const Case& c : {Case{"not initialised", false, false, -1, nullptr},
                        Case{"after shutdown", true, true, -1, nullptr},
                        Case{"creation fails", true, false, 1, "Assertion failure <rc == 0>"}}) {
    SCOPED_TRACE(c.what);
    LogCapture log(0);
    CountingThreadSystem threads;
    threads.failCreateAt = c.failCreateAt;  // creation 0 is the worker's
    KivScopedSeam<KivThreadSystem> seam(&threads);
    std::atomic<int> deleted{0};
    TaskProcessor p(nullptr);
    if (c.start) {
      ASSERT_TRUE(p.Start());
    }
    if (c.shutdown) p.Shutdown();
    EXPECT_FALSE(p.StartTransientThread(std::make_unique<CountedArg>(&deleted)));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(p.ran, 0);
    EXPECT_EQ(p.GetTransientThreadCount(), 0u);
    EXPECT_EQ(log.Count("Assertion failure"), c.assertion ? 1 : 0);
    if (c.assertion) {
      EXPECT_TRUE(log.Contains(c.assertion));
    }
    p.Shutdown();
    if (c.start) {
      RunWithin(10, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
    }
  }
}

TEST(ProcessorWithTransientThreadsTest, DefaultTaskAssertsAndFreesItsArgument) {
  LogCapture log(0);
  std::atomic<int> deleted{0};
  ProcessorWithTransientThreads p("plain", 1);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.StartTransientThread(std::make_unique<CountedArg>(&deleted)));
  EXPECT_TRUE(WaitUntil([&] { return deleted == 1; }));
  p.Shutdown();
  RunWithin(10, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
  EXPECT_EQ(log.Count("Assertion failure <false>"), 1);
}

TEST(ProcessorWithTransientThreadsTest, TasksStartedFromManyThreadsAreAllCollected) {
  CountingThreadSystem threads;
  KivScopedSeam<KivThreadSystem> seam(&threads);
  std::atomic<int> deleted{0};
  std::atomic<int> sum{0};
  TaskProcessor p([&](TaskProcessor&, CountedArg& arg) {
    sum += arg.value;
    return true;
  }, 2);
  ASSERT_TRUE(p.Start());
  constexpr int kStarters = 4, kTasks = 40;
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int i = 1; i <= kTasks; ++i) started += p.StartTransientThread(std::make_unique<CountedArg>(&deleted, i));
    });
  }
  // Shut down while tasks are still being started: later ones are refused.
  EXPECT_TRUE(WaitUntil([&] { return started >= kTasks; }));
  p.Shutdown();
  for (auto& t : starters) t.join();
  RunWithin(20, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
  EXPECT_EQ(deleted, kStarters * kTasks);  // run or refused, every argument was freed
  EXPECT_EQ(p.ran, started.load());
  EXPECT_EQ(p.ended, started.load());
  EXPECT_EQ(p.GetTransientThreadCount(), 0u);
  EXPECT_EQ(threads.Joined().size(), static_cast<size_t>(started + 2));
  EXPECT_EQ(threads.Detaches(), 0);
}

}  // namespace
