// Helpers of the thread-model tests: a thread system whose calls can be made to fail, a
// shared record of events, and bounded waits that turn a hang into a clear failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "tests/support/KivWait.h"

namespace kivthreadtest {

// The real calls, counted; Create number failCreateAt (from 0) fails with EAGAIN, and so
// does Join number failJoinAt. A hook may run after each successful creation.
class CountingThreadSystem : public KivThreadSystem {
 public:
  int Create(pthread_t* thread, Body body, void* arg) override {
    if (_creates++ == failCreateAt) return EAGAIN;
    int rc = _real.Create(thread, body, arg);
    if (rc == 0 && afterCreate) afterCreate();
    return rc;
  }
  int Join(pthread_t thread, void** exitValue) override {
    {
      std::lock_guard<std::mutex> lock(_joinCallsMutex);
      ++_joinCallsSeen;
      _joinCalled.notify_all();
    }
    if (_joinCalls++ == failJoinAt) return EAGAIN;
    int rc = _real.Join(thread, exitValue);
    if (rc == 0) {
      KivMutexLock lock(_mutex);
      _joined.push_back(thread);
    }
    return rc;
  }
  int Detach(pthread_t thread) override {
    ++_detaches;
    return _real.Detach(thread);
  }
  // Blocks (real time) until count joins have begun: a thread that waits for this knows
  // the completion is joining, with the processor's threads mutex held. False after 20 s.
  bool WaitForJoinCalls(int count) {
    std::unique_lock<std::mutex> lock(_joinCallsMutex);
    return _joinCalled.wait_for(lock, std::chrono::seconds(20), [&] { return _joinCallsSeen >= count; });
  }
  int Creates() const { return _creates; }
  int Detaches() const { return _detaches; }
  std::vector<pthread_t> Joined() {
    KivMutexLock lock(_mutex);
    return _joined;
  }

  int failCreateAt = -1;
  int failJoinAt = -1;
  std::function<void()> afterCreate;

 private:
  KivThreadSystemImpl _real;
  std::atomic<int> _creates{0};
  std::atomic<int> _joinCalls{0};
  std::atomic<int> _detaches{0};
  KivMutex _mutex;
  std::vector<pthread_t> _joined KIV_GUARDED_BY(_mutex);
  std::mutex _joinCallsMutex;
  std::condition_variable _joinCalled;
  int _joinCallsSeen = 0;
};

// Events in the order they happened, from any thread.
class EventLog {
 public:
  void Add(const std::string& event) {
    KivMutexLock lock(_mutex);
    _events.push_back(event);
  }
  std::vector<std::string> Events() {
    KivMutexLock lock(_mutex);
    return _events;
  }
  // The events that start with prefix, with the prefix removed, in order.
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }

 private:
  KivMutex _mutex;
  std::vector<std::string> _events KIV_GUARDED_BY(_mutex);
};

// Runs fn on a helper thread; a hang (a deadlock) aborts the test binary with a message
// instead of blocking until the CTest time-out.
inline void RunWithin(int seconds, const char* what, std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "DEADLOCK: %s did not finish within %d s\n", what, seconds);
    std::abort();
  }
  runner.join();
}

using kivtest::WaitUntil;

}  // namespace kivthreadtest
