// The calls of a callback that are running now, kept under its owner's mutex, so that the
// owner can call the callback without holding that mutex and still wait, before letting the
// callback go, until no other thread is inside it. The thread inside a call is not waited
// for: a callback may withdraw itself from within its own call.
//
//   lock; f = _callback; calls.Enter(); unlock; f(); lock; calls.Leave(); cond.Broadcast();
//   withdraw: lock; _callback = null; while (calls.OthersRunning()) cond.Wait(mutex);
#pragma once

#include <pthread.h>

#include <algorithm>
#include <vector>

class KivRunningCalls {
 public:
  void Enter() { _threads.push_back(pthread_self()); }
  void Leave() {
    const pthread_t self = pthread_self();
    auto it = std::find_if(_threads.begin(), _threads.end(),
                           [self](pthread_t thread) { return pthread_equal(thread, self) != 0; });
    if (it != _threads.end()) _threads.erase(it);
  }
  // A call is running on another thread than this one.
  bool OthersRunning() const {
    const pthread_t self = pthread_self();
    return std::any_of(_threads.begin(), _threads.end(),
                       [self](pthread_t thread) { return pthread_equal(thread, self) == 0; });
  }
  bool Empty() const { return _threads.empty(); }

 private:
  std::vector<pthread_t> _threads;
};
