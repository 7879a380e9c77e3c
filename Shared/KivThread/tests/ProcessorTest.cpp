/*
 * Exercises the shutdown protocol of Processor: the order in which a tree is stopped and
 * completed, timed waits, failed thread creations and joins, and children added or removed while a
 * shutdown runs. A recording subclass writes its calls and worker exits to an event log, and the
 * tests compare that log, and the captured trace lines, with the expected order. Timed waits run
 * on a test clock that moves only when told, and a thread system installed through the seam counts
 * calls or makes one fail. Calls that could hang are mostly run under a time limit, so that a
 * deadlock shows as a failure.
 */
#include "Shared/KivThread/Processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivThread/tests/ThreadTestUtil.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::LogCapture;
using kivthreadtest::CountingThreadSystem;
using kivthreadtest::EventLog;
using kivthreadtest::RunWithin;
using kivthreadtest::WaitUntil;
using Strings = std::vector<std::string>;

// A processor that records its shutdown, its completion and its workers' exits, and whose
// workers run the given work (by default the base class's wait for the request).
class TestProcessor : public Processor {
 public:
  using Work = std::function<bool(TestProcessor&, int32_t)>;
  // The log is borrowed and must outlive the processor's workers, which write to it as they leave;
  // a null log turns recording off.
  TestProcessor(const char* name, EventLog* log, int32_t threads = 1, Work work = nullptr)
      : Processor(name, threads), _log(log), _work(std::move(work)) {}
  ~TestProcessor() override = default;

  // Records before the base call, so a parent's entry precedes those of the children it tells.
  // Repeated calls are recorded too, although the base returns early on them.
  void Shutdown() override {
    Record("shutdown:");
    Processor::Shutdown();
  }
  // The two entries bracket the base call: whatever the children record while they are waited for
  // falls between their parent's "wait:" and "done:".
  bool WaitShutdownCompletion() override {
    Record("wait:");
    bool result = Processor::WaitShutdownCompletion();
    Record("done:");
    return result;
  }
  // The exit is recorded on the worker itself before its thread ends, so once the thread has been
  // joined the entry is sure to be in the log.
  bool Process(int32_t index) override {
    bool result = _work ? _work(*this, index) : Processor::Process(index);
    Record("exit:");
    return result;
  }
  // Ends a TimedWaitShutdownRequest early, as a subclass that wants its loop to run does.
  void Wake() {
    // With the mutex held the broadcast cannot fall between a waiter's check of the flag and the
    // start of its wait, where it would be lost.
    KivMutexLock lock(_shutdownMutex);
    _shutdownCondition.Broadcast();
  }

 private:
  void Record(const char* what) {
    if (_log) _log->Add(what + _name);
  }
  EventLog* _log;
  Work _work;
};

// The processor names of the log lines that contain text, in order ("<name> <text>").
Strings NamesBefore(const LogCapture& log, const std::string& text) {
  Strings names;
  for (const auto& line : log.Lines()) {
    size_t at = line.find(" " + text);
    if (at == std::string::npos) continue;
    // Takes the word just before the match: in "x B1 Joined Thread 0" the match is at 4 and the
    // space before the name at 1, so two characters from 2 give "B1". Without an earlier space,
    // npos + 1 wraps to 0 and the name starts the line.
    size_t start = line.rfind(' ', at - 1);
    names.push_back(line.substr(start + 1, at - start - 1));
  }
  return names;
}

TEST(ProcessorTest, ShutdownGoesDownTheTreeLastAddedFirstAndCompletionWaitsInOrderAdded) {
  LogCapture log(0);
  EventLog events;
  TestProcessor root("root", &events, 2);
  TestProcessor a("A", &events), b("B", &events), c("C", &events);
  TestProcessor b1("B1", &events), b2("B2", &events);
  // As the components do: start a child, then add it to its parent.
  ASSERT_TRUE(root.Start());
  // B receives its children before it is started itself, which works because the child list does
  // not depend on running workers.
  for (TestProcessor* child : {&b1, &b2}) {
    ASSERT_TRUE(child->Start());
    b.AddSubProcessor(child);
  }
  for (TestProcessor* child : {&a, &b, &c}) {
    ASSERT_TRUE(child->Start());
    root.AddSubProcessor(child);
  }

  root.Shutdown();
  root.Shutdown();  // only logs: the children are not told again
  bool result = false;
  RunWithin(20, "WaitShutdownCompletion of the tree", [&] { result = root.WaitShutdownCompletion(); });
  EXPECT_TRUE(result);

  // The walk goes from the last child to the first and finishes a subtree before the next sibling,
  // hence B2 and B1 between B and A. The closing "root" is the second call, which stops at the
  // flag.
  EXPECT_EQ(events.With("shutdown:"), (Strings{"root", "C", "B", "B2", "B1", "A", "root"}));
  EXPECT_EQ(log.Count("root Shutdown"), 2);
  EXPECT_EQ(events.With("wait:"), (Strings{"root", "A", "B", "B1", "B2", "C"}));
  // A processor is done only after its children, so B follows B1 and B2 although its wait began
  // before theirs.
  EXPECT_EQ(events.With("done:"), (Strings{"A", "B1", "B2", "B", "C", "root"}));
  // Two workers of the root and one each of A, B, C, B1 and B2.
  EXPECT_EQ(events.With("exit:").size(), 7u);
  // Each processor's threads are joined after its children, the root's last.
  EXPECT_EQ(NamesBefore(log, "Joined Thread 0"),
            (Strings{"A", "B1", "B2", "B", "C", "root", "root"}));
  EXPECT_EQ(NamesBefore(log, "All subprocessors are done"),
            (Strings{"A", "B1", "B2", "B", "C", "root"}));
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(ProcessorTest, TimedWaitRunsOnTheTestClockAndEndsAtOnceOnShutdown) {
  KivScopedTestClock clock;
  std::atomic<int> ticks{0};
  std::atomic<int64_t> shortestWait{INT64_MAX};
  TestProcessor ticker("ticker", nullptr, 1, [&](TestProcessor& self, int32_t) {
    for (;;) {
      int64_t start = kiv_get_time_ms64();
      if (self.TimedWaitShutdownRequest(10)) return true;
      int64_t waited = kiv_get_time_ms64() - start;
      // Only the single worker writes this, so the separate compare and store need no atomic
      // exchange.
      if (waited < shortestWait) shortestWait = waited;
      ++ticks;
    }
  });
  ASSERT_TRUE(ticker.Start());
  // Each tick needs the whole 10 s of clock time: advance only while the worker waits.
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(ticks.load(), tick);
    // At 9999 of the 10000 ms the wait is one short and the tick count must not move; the single
    // millisecond added below releases it.
    clock.Advance(9999);
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(ticks.load(), tick);
    clock.Advance(1);
  }
  ASSERT_TRUE(clock.WaitForWaiters(1));  // the next wait has begun
  // The worker raises the count before it waits again, so having seen the next wait makes this
  // reading final.
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_EQ(shortestWait.load(), 10000);

  // The clock stands still from here: only the request can end the wait.
  ticker.Shutdown();
  bool result = false;
  RunWithin(5, "completion of a processor in a timed wait", [&] { result = ticker.WaitShutdownCompletion(); });
  EXPECT_TRUE(result);
}

TEST(ProcessorTest, WorkerMayShutDownItsOwnProcessor) {
  KivScopedTestClock clock;
  EventLog events;
  TestProcessor child("child", &events);
  TestProcessor p("self-stopping", &events, 2, [](TestProcessor& self, int32_t index) {
    // Start may still hold _threadsMutex while it creates workers, and this Shutdown then waits
    // for it while holding _shutdownMutex. The two do not deadlock because a Start that succeeds
    // does not take _shutdownMutex.
    if (index == 1) self.Shutdown();
    // The clock never moves, so the hour cannot run out: worker 0 is released by the request of
    // worker 1, and both return true because the flag is set.
    return self.TimedWaitShutdownRequest(3600);
  });
  ASSERT_TRUE(child.Start());
  p.AddSubProcessor(&child);  // before its workers run: added in time to be told
  ASSERT_TRUE(p.Start());
  RunWithin(10, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
  EXPECT_EQ(events.With("shutdown:"), (Strings{"self-stopping", "child"}));
  EXPECT_EQ(events.With("exit:").size(), 3u);
}

TEST(ProcessorTest, TimedWaitAnswersAtOnceWhenThereIsNothingToWaitFor) {
  KivScopedTestClock clock;  // never advanced: a wait that really waited would hang
  struct Case {
    bool shutdownFirst;
    int32_t seconds;
    bool expected;
  };
  // A negative time is treated as 0 and answers with the flag as it stands. INT32_MAX seconds is
  // cut to 4294967, whose 4294967000 ms still fit in 32 unsigned bits; with the request already
  // made, that case returns without waiting.
  for (const Case& c : {Case{true, 5, true}, Case{true, 0, true}, Case{false, 0, false},
                        Case{false, -3, false}, Case{true, INT32_MAX, true}}) {
    SCOPED_TRACE(testing::Message() << "shutdown " << c.shutdownFirst << " seconds " << c.seconds);
    Processor p("p", 1);
    if (c.shutdownFirst) p.Shutdown();
    // Starts as the wrong answer, so a call that never stored its result cannot pass.
    bool result = !c.expected;
    RunWithin(5, "TimedWaitShutdownRequest", [&] { result = p.TimedWaitShutdownRequest(c.seconds); });
    EXPECT_EQ(result, c.expected);
  }
}

TEST(ProcessorTest, SignallingTheConditionEndsATimedWaitEarlyWithoutShutdown) {
  KivScopedTestClock clock;
  std::atomic<int> wakes{0};
  // A wake-up without a request makes the timed wait return false, so the loop counts it and waits
  // again; only the shutdown ends the loop.
  TestProcessor p("waker", nullptr, 1, [&](TestProcessor& self, int32_t) {
    while (!self.TimedWaitShutdownRequest(3600)) ++wakes;
    return true;
  });
  ASSERT_TRUE(p.Start());
  // A broadcast that finds nobody waiting has no effect, so the worker must be inside its wait
  // before Wake is called.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  p.Wake();
  EXPECT_TRUE(WaitUntil([&] { return wakes > 0; }));
  EXPECT_FALSE(p.GetMustShutdownFlag());
  p.Shutdown();
  EXPECT_TRUE(p.GetMustShutdownFlag());
  RunWithin(5, "completion", [&] { EXPECT_TRUE(p.WaitShutdownCompletion()); });
}

TEST(ProcessorTest, FailedStartStopsAndJoinsTheThreadsItStarted) {
  struct Case {
    int32_t threads;
    int failCreateAt;
    size_t started;
  };
  // The failing creation is counted from 0: with 4 threads and a failure at 2, workers 0 and 1 are
  // already running and have to be collected. A failure at 0 leaves nothing to stop.
  for (const Case& c : {Case{4, 2, 2}, Case{3, 1, 1}, Case{3, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "creation " << c.failCreateAt << " of " << c.threads);
    LogCapture log(0);
    EventLog events;
    CountingThreadSystem threads;
    threads.failCreateAt = c.failCreateAt;
    KivScopedSeam<KivThreadSystem> seam(&threads);
    auto p = std::make_unique<TestProcessor>("partial", &events, c.threads);
    EXPECT_FALSE(p->Start());
    // Nothing of the processor runs any more: every started worker has left and was joined.
    EXPECT_EQ(events.With("exit:").size(), c.started);
    EXPECT_EQ(threads.Joined().size(), c.started);
    // The one assertion comes from the failed creation; a failed join would log the same text and
    // raise the count.
    EXPECT_EQ(log.Count("Assertion failure <rc == 0>"), 1);
    EXPECT_TRUE(log.Contains("partial could not create thread"));
    // Start calls Shutdown only when at least one worker was running, so a failure on the first
    // creation leaves the flag unset.
    EXPECT_EQ(p->GetMustShutdownFlag(), c.started > 0);
    p.reset();  // the caller's delete after a false Start
    EXPECT_FALSE(log.Contains("not joined"));
  }
}

TEST(ProcessorTest, LateChildWhoseThreadAsksTheParentsFlagDoesNotDeadlock) {
  LogCapture log(0);
  EventLog events;
  TestProcessor parent("parent", &events);
  ASSERT_TRUE(parent.Start());
  // With the request already made, AddSubProcessor below takes the path that stops and waits for
  // the child instead of listing it.
  parent.Shutdown();

  std::atomic<bool> sawParentFlag{false};
  // Both workers need the parent's _shutdownMutex before they can leave, while AddSubProcessor
  // waits for them to be joined. It returns only because the parent released that mutex first.
  TestProcessor late("late", &events, 2, [&](TestProcessor& self, int32_t) {
    self.WaitShutdownRequest();
    sawParentFlag = parent.GetMustShutdownFlag();  // blocked while the parent held its mutex
    return true;
  });
  ASSERT_TRUE(late.Start());
  RunWithin(10, "AddSubProcessor of a late child", [&] { parent.AddSubProcessor(&late); });
  EXPECT_TRUE(sawParentFlag);
  EXPECT_EQ(log.Count("late WaitShutdownCompletion done"), 1);  // completed on return

  RunWithin(10, "parent completion", [&] { EXPECT_TRUE(parent.WaitShutdownCompletion()); });
  // The parent's list did not take the late child: it is not waited for a second time.
  EXPECT_EQ(events.With("wait:"), (Strings{"late", "parent"}));
  EXPECT_EQ(log.Count("late Shutdown already completed"), 0);
}

TEST(ProcessorTest, WorkerMayAddAndRemoveChildrenWhileItsProcessorJoinsIt) {
  LogCapture log(0);
  EventLog events;
  CountingThreadSystem threads;
  KivScopedSeam<KivThreadSystem> seam(&threads);
  TestProcessor existing("existing", &events);
  TestProcessor late("late", &events);
  // The initial -1 tells a worker that never got this far from a refused removal (0) and a
  // successful one (1).
  std::atomic<int> removeResult{-1};
  TestProcessor parent("parent", &events, 1, [&](TestProcessor& self, int32_t) {
    self.WaitShutdownRequest();
    // The completion joins the child's thread, then this one, holding the threads mutex.
    EXPECT_TRUE(threads.WaitForJoinCalls(2));
    // The completion holds the parent's _threadsMutex while it joins this very thread. Since the
    // flag is set, adding needs only _shutdownMutex and then stops the late child with no lock of
    // the parent held.
    self.AddSubProcessor(&late);
    // Removal has to return at the flag, before it reaches _threadsMutex: blocking there would
    // leave this worker and the completion that joins it waiting for each other.
    removeResult = self.RemoveSubProcessor(&existing) ? 1 : 0;
    return true;
  });
  ASSERT_TRUE(existing.Start());
  ASSERT_TRUE(late.Start());
  ASSERT_TRUE(parent.Start());
  parent.AddSubProcessor(&existing);
  parent.Shutdown();
  RunWithin(10, "completion while a worker changes the children", [&] {
    EXPECT_TRUE(parent.WaitShutdownCompletion());
  });
  EXPECT_EQ(removeResult, 0);  // the list is frozen once shut down
  // The late child is completed once inside AddSubProcessor, and the existing one once by the
  // parent's completion, as the refused removal left it in the list.
  EXPECT_EQ(log.Count("late WaitShutdownCompletion done"), 1);
  EXPECT_EQ(log.Count("existing WaitShutdownCompletion done"), 1);
}

TEST(ProcessorTest, RemovedChildIsNeitherShutDownNorWaitedFor) {
  EventLog events;
  TestProcessor root("root", &events);
  TestProcessor a("A", &events), b("B", &events), c("C", &events);
  Processor stranger("stranger", 1);
  for (TestProcessor* p : {&root, &a, &b, &c}) ASSERT_TRUE(p->Start());
  for (TestProcessor* child : {&a, &b, &c}) root.AddSubProcessor(child);

  EXPECT_TRUE(root.RemoveSubProcessor(&b));
  // The first removal erased the entry, so the second finds no match, just like the processor that
  // was never added.
  EXPECT_FALSE(root.RemoveSubProcessor(&b));
  EXPECT_FALSE(root.RemoveSubProcessor(&stranger));
  root.Shutdown();
  EXPECT_FALSE(root.RemoveSubProcessor(&a));  // frozen after the request
  RunWithin(10, "completion", [&] { EXPECT_TRUE(root.WaitShutdownCompletion()); });
  EXPECT_EQ(events.With("shutdown:"), (Strings{"root", "C", "A"}));
  EXPECT_EQ(events.With("done:"), (Strings{"A", "C", "root"}));
  // Removal changes only the parent's list: B's worker is still waiting for a request, and B must
  // be stopped and joined before it is destroyed.
  EXPECT_FALSE(b.GetMustShutdownFlag());
  // Whoever removed it stops it.
  b.Shutdown();
  EXPECT_TRUE(b.WaitShutdownCompletion());
}

TEST(ProcessorTest, AnyFailingWorkerOrChildMakesTheCompletionFalseButEverythingIsCollected) {
  auto fails = [](TestProcessor& self, int32_t) {
    self.WaitShutdownRequest();
    // A false result becomes a null exit value in ThreadBody, which the joining side reads as a
    // failed worker.
    return false;
  };
  struct Case {
    const char* what;
    bool rootFails;
    bool firstChildFails;
  };
  for (const Case& c : {Case{"root worker", true, false}, Case{"first child", false, true},
                        Case{"nothing", false, false}}) {
    SCOPED_TRACE(c.what);
    LogCapture log(0);
    EventLog events;
    TestProcessor root("root", &events, 2, c.rootFails ? TestProcessor::Work(fails) : nullptr);
    TestProcessor first("first", &events, 1, c.firstChildFails ? TestProcessor::Work(fails) : nullptr);
    TestProcessor second("second", &events);
    for (TestProcessor* p : {&root, &first, &second}) ASSERT_TRUE(p->Start());
    root.AddSubProcessor(&first);
    root.AddSubProcessor(&second);
    root.Shutdown();
    const bool expected = !c.rootFails && !c.firstChildFails;
    RunWithin(10, "completion", [&] { EXPECT_EQ(root.WaitShutdownCompletion(), expected); });
    // The failure of the first child does not cut the wait short: the second child and the root's
    // own workers are still collected.
    EXPECT_EQ(events.With("done:"), (Strings{"first", "second", "root"}));
    // Two workers of the root and one of each child.
    EXPECT_EQ(events.With("exit:").size(), 4u);
    // A later call answers the same without joining again.
    EXPECT_EQ(root.WaitShutdownCompletion(), expected);
    EXPECT_EQ(log.Count("root Shutdown already completed"), 1);
    // The list covers both completion calls, so a thread joined again by the second would appear
    // here as an extra name.
    EXPECT_EQ(NamesBefore(log, "Joined Thread 0"), (Strings{"first", "second", "root", "root"}));
  }
}

// A processor declared with no threads is a node that only orders its children: once
// started it completes true after them. One never started, or of a negative count, has
// nothing to complete and says so.
TEST(ProcessorTest, ProcessorWithoutThreadsOrdersItsChildrenOrCompletesFalse) {
  struct Case {
    int32_t threads;
    bool start;
    bool completes;
    bool constructionAsserts;
  };
  // The case of one thread never started fails because its thread list is empty though its count
  // is not 0. Zero threads succeed only when started, since that sets the initialised flag. With
  // -2, Start answers true and creates nothing, but the count is not 0, so the completion is
  // false.
  for (const Case& c : {Case{1, false, false, false}, Case{0, true, true, false}, Case{0, false, false, false},
                        Case{-2, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, started " << c.start);
    LogCapture log(0);
    CountingThreadSystem threads;
    KivScopedSeam<KivThreadSystem> seam(&threads);
    EventLog events;
    TestProcessor child("child", &events);
    // A plain Processor records no events, so the log below holds only the child's entries.
    Processor p("idle", c.threads);
    EXPECT_EQ(log.Count("Assertion failure <_threadsCount >= 0>"), c.constructionAsserts ? 1 : 0);
    if (c.start) {
      EXPECT_TRUE(p.Start());
    }
    EXPECT_EQ(threads.Creates(), 0);
    ASSERT_TRUE(child.Start());
    p.AddSubProcessor(&child);
    p.Shutdown();
    EXPECT_EQ(p.WaitShutdownCompletion(), c.completes);
    EXPECT_EQ(log.Contains("idle Empty threads collection"), !c.completes);
    // The first failing call stores its result as completed, so the second call returns it before
    // reaching the assertion again.
    EXPECT_EQ(log.Count("Assertion failure <!_threads.empty()>"), c.completes ? 0 : 1);
    EXPECT_EQ(p.WaitShutdownCompletion(), c.completes);
    EXPECT_TRUE(log.Contains("idle Shutdown already completed"));
    // The child was shut down with its parent; a completed parent waited for it.
    EXPECT_EQ(events.With("shutdown:"), Strings{"child"});
    EXPECT_EQ(events.With("done:"), c.completes ? Strings{"child"} : Strings{});
    // A parent that completed false did not wait for the child, whose worker must be joined before
    // its destructor runs. After a successful parent these calls only log and return the stored
    // result.
    child.Shutdown();
    child.WaitShutdownCompletion();
  }
}

TEST(ProcessorTest, StartChecksInitialisationAndRefusesASecondStart) {
  LogCapture log(0);
  CountingThreadSystem threads;
  KivScopedSeam<KivThreadSystem> seam(&threads);

  struct Refusing : Processor {
    Refusing() : Processor("refusing", 2) {}
    bool Initialize() override { return false; }
  } refusing;
  EXPECT_FALSE(refusing.Start());
  // Start gives up when Initialize answers false, before any thread is created.
  EXPECT_EQ(threads.Creates(), 0);

  Processor p("twice", 2);
  EXPECT_TRUE(p.Initialize());
  EXPECT_TRUE(p.Initialize());  // logged, still true
  EXPECT_EQ(log.Count("Assertion failure <!_initialized>"), 1);
  EXPECT_TRUE(p.Start());  // already initialised: no third Initialize
  EXPECT_EQ(log.Count("Assertion failure <!_initialized>"), 1);
  // The first start left two threads in the list, and a non-empty list is what makes a second
  // start fail; the creation count below stays at 2.
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(log.Count("Assertion failure <_threads.empty()>"), 1);
  EXPECT_EQ(threads.Creates(), 2);
  p.Shutdown();
  EXPECT_TRUE(p.WaitShutdownCompletion());
  EXPECT_EQ(log.Count("twice Shutdown"), 1);
  p.Shutdown();  // a repeated request only logs
  EXPECT_EQ(log.Count("twice Shutdown"), 2);
}

TEST(ProcessorTest, FailedJoinIsReportedAndALaterCompletionJoinsTheRestOnce) {
  LogCapture log(0);
  CountingThreadSystem threads;
  // Joins are counted from 0 as well: the first succeeds and the second fails, which leaves one
  // worker joined and two to go.
  threads.failJoinAt = 1;
  KivScopedSeam<KivThreadSystem> seam(&threads);
  Processor p("joiner", 3);
  ASSERT_TRUE(p.Start());
  p.Shutdown();
  EXPECT_FALSE(p.WaitShutdownCompletion());
  EXPECT_TRUE(log.Contains("joiner Join failed"));
  EXPECT_EQ(log.Count("Assertion failure <rc == 0>"), 1);
  EXPECT_EQ(threads.Joined().size(), 1u);

  // The failed join returned without marking the completion as done, and the joined count stayed
  // at 1. This call resumes at that same thread, and no worker's own result was false, so it
  // succeeds.
  EXPECT_TRUE(p.WaitShutdownCompletion());
  std::vector<pthread_t> joined = threads.Joined();
  ASSERT_EQ(joined.size(), 3u);
  // Three different ids among three joins show that the thread joined by the first call was not
  // joined again.
  std::set<pthread_t> distinct(joined.begin(), joined.end());
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_TRUE(log.Contains("joiner WaitShutdownCompletion done"));
}

TEST(ProcessorTest, ChildrenRacingTheShutdownAreAlwaysStopped) {
  LogCapture log(0);
  constexpr int kChildren = 12;
  // The short waits make the three workers take _shutdownMutex over and over, in competition with
  // the threads that add children and request the shutdown.
  TestProcessor root("root", nullptr, 3, [](TestProcessor& self, int32_t) {
    while (!self.GetMustShutdownFlag()) self.TimedWaitShutdownRequestMs(1);
    return true;
  });
  ASSERT_TRUE(root.Start());
  std::vector<std::unique_ptr<Processor>> children;
  for (int i = 0; i < kChildren; ++i) {
    // The temporary string lives until the end of this statement, which is enough because the
    // constructor copies the name into its own string.
    children.push_back(std::make_unique<Processor>(("child" + std::to_string(i)).c_str(), 1));
    ASSERT_TRUE(children.back()->Start());
  }
  // Each child meets one of two fates: added before the request, it is told by Shutdown and waited
  // for by the root's completion; added after it, AddSubProcessor itself stops it and waits.
  std::thread adder([&] {
    for (auto& child : children) root.AddSubProcessor(child.get());
  });
  std::vector<std::thread> stoppers;
  // Whichever stopper gets the mutex first tells the children and sets the flag; the others find
  // it set and return.
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { root.Shutdown(); });
  adder.join();
  for (auto& t : stoppers) t.join();
  RunWithin(20, "completion", [&] { EXPECT_TRUE(root.WaitShutdownCompletion()); });
  for (int i = 0; i < kChildren; ++i) {
    // Exactly one completion per child, whichever way it went: 0 would be a child left running, 2
    // one handled on both paths.
    EXPECT_EQ(log.Count("child" + std::to_string(i) + " WaitShutdownCompletion done"), 1) << i;
  }
}

}  // namespace
