// The devices' shared housekeeping thread, with tokens for devices and a run that records.
#include "HttpServer/UPnP/UPnPHouseKeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "tests/support/KivThreadCount.h"
#include "tests/support/KivWait.h"

namespace {

// What the runs did; a run of the held device waits until it is let go.
struct Runs {
  KivMutex mutex;
  KivCondition changed;
  std::vector<HttpUPnPServer*> done KIV_GUARDED_BY(mutex);
  HttpUPnPServer* held KIV_GUARDED_BY(mutex) = nullptr;
  HttpUPnPServer* inHeld KIV_GUARDED_BY(mutex) = nullptr;

  size_t Count(HttpUPnPServer* device) {
    KivMutexLock lock(mutex);
    size_t n = 0;
    for (HttpUPnPServer* d : done) n += d == device;
    return n;
  }
  size_t Total() {
    KivMutexLock lock(mutex);
    return done.size();
  }
  void Release() {
    KivMutexLock lock(mutex);
    held = nullptr;
    changed.Broadcast();
  }
};
Runs* gRuns = nullptr;

void RecordRun(HttpUPnPServer* device) {
  KivMutexLock lock(gRuns->mutex);
  if (device == gRuns->held) {
    gRuns->inHeld = device;
    gRuns->changed.Broadcast();
    while (gRuns->held == device) gRuns->changed.Wait(gRuns->mutex);
    gRuns->inHeld = nullptr;
  }
  gRuns->done.push_back(device);
  gRuns->changed.Broadcast();
}

HttpUPnPServer* Device(int n) {
  return reinterpret_cast<HttpUPnPServer*>(static_cast<uintptr_t>(0x1000 + 16 * n));
}

class UPnPHouseKeepingTest : public ::testing::Test {
 protected:
  UPnPHouseKeepingTest() { gRuns = &_runs; }
  ~UPnPHouseKeepingTest() override { gRuns = nullptr; }
  // Waits (real time: the runs are on another thread) for the total number of runs.
  void WaitForRuns(size_t total) {
    EXPECT_TRUE(kivtest::WaitUntil([&] { return _runs.Total() >= total; }, 10000))
        << total << " runs";
  }
  Runs _runs;
};

// Thirty devices share one thread, each run once as it joins; the thread ends with the last.
// Counted from the first join on: a sanitizer's runtime may start a thread of its own with
// the process's first.
TEST_F(UPnPHouseKeepingTest, ManyDevicesShareOneThreadWhileJoined) {
  UPnPHouseKeeping keeping(RecordRun);
  EXPECT_FALSE(keeping.HasThread());
  ASSERT_TRUE(keeping.Join(Device(0)));
  EXPECT_TRUE(keeping.HasThread());
  const int withThread = kivtest::CountProcessThreads();
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(keeping.Join(Device(i)));
  EXPECT_EQ(withThread, kivtest::CountProcessThreads());
  WaitForRuns(30);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(1u, _runs.Count(Device(i))) << i;
  for (int i = 0; i < 30; ++i) keeping.Leave(Device(i));
  EXPECT_FALSE(keeping.HasThread());
  EXPECT_EQ(withThread - 1, kivtest::CountProcessThreads());
  // A device joining again gets a thread again.
  ASSERT_TRUE(keeping.Join(Device(3)));
  EXPECT_EQ(withThread, kivtest::CountProcessThreads());
  WaitForRuns(31);
  EXPECT_EQ(2u, _runs.Count(Device(3)));
  keeping.Leave(Device(3));
  EXPECT_EQ(withThread - 1, kivtest::CountProcessThreads());
}

// Wakes while queued count once; a wake while the device runs queues it again; a device
// that left is not run.
TEST_F(UPnPHouseKeepingTest, WakesQueueADeviceOnceAndAgainWhileItRuns) {
  UPnPHouseKeeping keeping(RecordRun);
  {
    KivMutexLock lock(_runs.mutex);
    _runs.held = Device(1);
  }
  ASSERT_TRUE(keeping.Join(Device(1)));
  {
    KivMutexLock lock(_runs.mutex);
    while (_runs.inHeld != Device(1)) _runs.changed.Wait(_runs.mutex);
  }
  // Device 1 runs: device 2 joins behind it, and is woken twice more while queued.
  ASSERT_TRUE(keeping.Join(Device(2)));
  keeping.Wake(Device(2));
  keeping.Wake(Device(2));
  keeping.Wake(Device(1));  // while it runs: once more after
  keeping.Wake(Device(1));
  keeping.Wake(Device(7));  // never joined
  _runs.Release();
  WaitForRuns(3);
  EXPECT_EQ(2u, _runs.Count(Device(1)));
  EXPECT_EQ(1u, _runs.Count(Device(2)));
  EXPECT_EQ(0u, _runs.Count(Device(7)));
  keeping.Leave(Device(2));
  keeping.Wake(Device(2));
  keeping.Wake(Device(1));
  WaitForRuns(4);
  keeping.Leave(Device(1));
  EXPECT_EQ(1u, _runs.Count(Device(2)));
  EXPECT_EQ(3u, _runs.Count(Device(1)));
}

// Leaving waits for the device's run under way: nothing runs a device once it has left.
TEST_F(UPnPHouseKeepingTest, LeavingWaitsForTheRunUnderWay) {
  UPnPHouseKeeping keeping(RecordRun);
  {
    KivMutexLock lock(_runs.mutex);
    _runs.held = Device(5);
  }
  ASSERT_TRUE(keeping.Join(Device(4)));
  ASSERT_TRUE(keeping.Join(Device(5)));
  {
    KivMutexLock lock(_runs.mutex);
    while (_runs.inHeld != Device(5)) _runs.changed.Wait(_runs.mutex);
  }
  std::atomic<bool> left{false};
  std::thread leaving([&] {
    keeping.Leave(Device(5));
    left = true;
  });
  // Leave cannot return while the run holds: it is let go only after a wait for it to try.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return keeping.GetJoinedCount() == 1; }, 10000));
  EXPECT_FALSE(left.load());
  _runs.Release();
  leaving.join();
  EXPECT_TRUE(left.load());
  EXPECT_EQ(1u, _runs.Count(Device(5)));
  keeping.Leave(Device(4));
  EXPECT_FALSE(keeping.HasThread());
}

}  // namespace
