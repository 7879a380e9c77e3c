#include "Shared/KivThread/Processor.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivThread/KivThreadSystem.h"

// What a worker thread is given; the thread deletes it once Process has returned.
struct Processor::ThreadStart {
  Processor* processor;
  int32_t index;
};

Processor::Processor(const char* name, int32_t threadsCount)
    : _name(name ? name : ""), _threadsCount(threadsCount) {
  KIV_ASSERT(_threadsCount > 0);
  pthread_mutex_init(&_shutdownMutex, nullptr);
  pthread_mutex_init(&_threadsMutex, nullptr);
  pthread_cond_init(&_shutdownCondition, nullptr);
}

Processor::~Processor() {
  // Threads still running here would use freed memory: the owner must complete first.
  if (_joinedCount < _threads.size()) {
    KIV_ERROR("%s destroyed with %zu threads not joined", _name.c_str(),
              _threads.size() - _joinedCount);
  }
  pthread_cond_destroy(&_shutdownCondition);
  pthread_mutex_destroy(&_threadsMutex);
  pthread_mutex_destroy(&_shutdownMutex);
}

bool Processor::Initialize() {
  KIV_ASSERT(!_initialized);
  _initialized = true;
  return true;
}

bool Processor::Start() {
  if (!_initialized && !Initialize()) return false;
  pthread_mutex_lock(&_threadsMutex);
  if (!_threads.empty()) {
    KIV_ASSERT(_threads.empty());
    pthread_mutex_unlock(&_threadsMutex);
    return false;
  }
  if (_threadsCount < 1) {
    pthread_mutex_unlock(&_threadsMutex);
    return true;
  }
  KivThreadSystem& system = KivGetThreadSystem();
  for (int32_t index = 0; index < _threadsCount; ++index) {
    auto pthreadArg = std::make_unique<ThreadStart>(ThreadStart{this, index});
    pthread_t thread;
    int rc = system.Create(&thread, &Processor::ThreadBody, pthreadArg.get());
    if (rc != 0) {
      KIV_ASSERT(rc == 0);
      const std::size_t started = _threads.size();
      pthread_mutex_unlock(&_threadsMutex);
      KIV_ERROR("%s could not create thread %d (error %d); stopping the %zu started",
                _name.c_str(), index, rc, started);
      // The caller may delete the processor on this false: nothing may run on then.
      if (started > 0) {
        Shutdown();
        WaitShutdownCompletion();
      }
      return false;
    }
    pthreadArg.release();  // the thread owns it now
    _threads.push_back(thread);
  }
  pthread_mutex_unlock(&_threadsMutex);
  return true;
}

void* Processor::ThreadBody(void* arg) {
  std::unique_ptr<ThreadStart> pthreadArg(static_cast<ThreadStart*>(arg));
  KIV_ASSERT(pthreadArg.get());
  if (!pthreadArg) return nullptr;
  const bool result = pthreadArg->processor->Process(pthreadArg->index);
  pthreadArg.reset();
  return reinterpret_cast<void*>(static_cast<intptr_t>(result ? 1 : 0));
}

bool Processor::Process(int32_t /*threadIndex*/) {
  KIV_ASSERT(IsInitialized());
  WaitShutdownRequest();
  return true;
}

void Processor::Shutdown() {
  KIV_INFO("%s Shutdown", _name.c_str());
  pthread_mutex_lock(&_shutdownMutex);
  if (_mustShutdown) {
    pthread_mutex_unlock(&_shutdownMutex);
    return;
  }
  pthread_mutex_lock(&_threadsMutex);
  for (auto child = _subProcessors.rbegin(); child != _subProcessors.rend(); ++child) {
    (*child)->Shutdown();
  }
  pthread_mutex_unlock(&_threadsMutex);
  _mustShutdown = true;
  pthread_cond_broadcast(&_shutdownCondition);
  pthread_mutex_unlock(&_shutdownMutex);
}

void Processor::WaitShutdownRequest() {
  pthread_mutex_lock(&_shutdownMutex);
  while (!_mustShutdown) pthread_cond_wait(&_shutdownCondition, &_shutdownMutex);
  pthread_mutex_unlock(&_shutdownMutex);
}

bool Processor::TimedWaitShutdownRequest(int32_t seconds) {
  constexpr int32_t kMaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
  if (seconds <= 0) return TimedWaitShutdownRequestMs(0);
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return TimedWaitShutdownRequestMs(static_cast<uint32_t>(seconds) * 1000u);
}

bool Processor::TimedWaitShutdownRequestMs(uint32_t timeoutMs) {
  // On a hand-moved test clock a broadcast that races with the port layer's short real
  // poll can come back as a time-out, and the port layer would then wait on until the
  // test time is up: poll once per call there and look at the flag in between.
  KivClock* clock = KivGetClock();
  const bool manualClock = clock != nullptr && clock->IsManual();
  const uint32_t start = kiv_get_time_ms();
  pthread_mutex_lock(&_shutdownMutex);
  while (!_mustShutdown) {
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) break;
    // A wake-up ends the wait: a subclass signalling the condition does so on purpose.
    if (KivCondTimedWait(&_shutdownCondition, &_shutdownMutex,
                         manualClock ? 0 : timeoutMs - elapsed) == 0) {
      break;
    }
  }
  const bool mustShutdown = _mustShutdown;
  pthread_mutex_unlock(&_shutdownMutex);
  return mustShutdown;
}

bool Processor::GetMustShutdownFlag() {
  pthread_mutex_lock(&_shutdownMutex);
  const bool mustShutdown = _mustShutdown;
  pthread_mutex_unlock(&_shutdownMutex);
  return mustShutdown;
}

void Processor::AddSubProcessor(Processor* child) {
  if (child == nullptr) {
    KIV_ASSERT(child != nullptr);
    return;
  }
  pthread_mutex_lock(&_shutdownMutex);
  if (_mustShutdown) {
    // The flag never goes back, so the child can be stopped without our lock; holding
    // it would block a child thread that asks for our flag, and the wait below with it.
    pthread_mutex_unlock(&_shutdownMutex);
    KIV_INFO("%s stopping sub-processor %s added during shutdown", _name.c_str(),
             child->_name.c_str());
    child->Shutdown();
    child->WaitShutdownCompletion();
    return;
  }
  pthread_mutex_lock(&_threadsMutex);
  _subProcessors.push_back(child);
  pthread_mutex_unlock(&_threadsMutex);
  pthread_mutex_unlock(&_shutdownMutex);
}

bool Processor::RemoveSubProcessor(Processor* child) {
  pthread_mutex_lock(&_shutdownMutex);
  bool removed = false;
  if (!_mustShutdown) {
    pthread_mutex_lock(&_threadsMutex);
    for (auto it = _subProcessors.begin(); it != _subProcessors.end(); ++it) {
      if (*it == child) {
        _subProcessors.erase(it);
        removed = true;
        break;
      }
    }
    pthread_mutex_unlock(&_threadsMutex);
  }
  pthread_mutex_unlock(&_shutdownMutex);
  return removed;
}

bool Processor::WaitShutdownCompletion() {
  const char* name = _name.c_str();
  KIV_INFO("%s WaitShutdownCompletion", name);
  WaitShutdownRequest();
  pthread_mutex_lock(&_threadsMutex);
  if (_shutdownCompleted) {
    KIV_INFO("%s Shutdown already completed", name);
    const bool result = _shutdownResult;
    pthread_mutex_unlock(&_threadsMutex);
    return result;
  }
  if (_threads.empty()) {
    KIV_ASSERT(!_threads.empty());
    _shutdownResult = false;
    _shutdownCompleted = true;
    KIV_INFO("%s Empty threads collection", name);
    pthread_mutex_unlock(&_threadsMutex);
    return false;
  }
  bool result = true;
  for (Processor* child : _subProcessors) {
    if (!child->WaitShutdownCompletion()) result = false;
  }
  KIV_INFO("%s All subprocessors are done", name);
  KivThreadSystem& system = KivGetThreadSystem();
  // A thread is joined once only; after a failed join a later call goes on from it.
  for (; _joinedCount < _threads.size(); ++_joinedCount) {
    const unsigned long id = static_cast<unsigned long>(_threads[_joinedCount]);
    KIV_INFO("%s Join Thread 0%lx", name, id);
    void* exitValue = nullptr;
    int rc = system.Join(_threads[_joinedCount], &exitValue);
    if (rc != 0) {
      KIV_ASSERT(rc == 0);
      KIV_INFO("%s Join failed", name);
      pthread_mutex_unlock(&_threadsMutex);
      return false;
    }
    KIV_INFO("%s Joined Thread 0%lx", name, id);
    if (exitValue == nullptr) _joinedResult = false;
  }
  result = result && _joinedResult;
  _shutdownResult = result;
  _shutdownCompleted = true;
  KIV_INFO("%s WaitShutdownCompletion done", name);
  pthread_mutex_unlock(&_threadsMutex);
  return result;
}
