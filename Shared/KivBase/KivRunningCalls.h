// The calls of a callback that are running now, kept under its owner's mutex, so that the
// owner can call the callback without holding that mutex and still wait, before letting the
// callback go, until no thread is inside it. A thread that is inside a call itself does not
// wait (two calls withdrawing the callback would wait for each other): a callback may
// withdraw itself from within its call, and its owner's own withdrawal waits.
//
//   lock; f = _callback; calls.Enter(); unlock; f(); lock; calls.Leave(); cond.Broadcast();
//   withdraw: lock; _callback = null; while (calls.MustWait()) cond.Wait(mutex);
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
  // Calls are running and this thread is not inside one of them.
  bool MustWait() const {
    const pthread_t self = pthread_self();
    return !_threads.empty() &&
           std::none_of(_threads.begin(), _threads.end(),
                        [self](pthread_t thread) { return pthread_equal(thread, self) != 0; });
  }
  bool Empty() const { return _threads.empty(); }

 private:
  std::vector<pthread_t> _threads;
};
