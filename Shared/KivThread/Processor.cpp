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
  KIV_ASSERT(_threadsCount >= 0);
}

Processor::~Processor() {
  // Threads still running here would use freed memory: the owner must complete first.
  if (_joinedCount < _threads.size()) {
    KIV_ERROR("%s destroyed with %zu threads not joined", _name.c_str(),
              _threads.size() - _joinedCount);
  }
}

bool Processor::Initialize() {
  KIV_ASSERT(!_initialized);
  _initialized = true;
  return true;
}

bool Processor::Start() {
  if (!_initialized && !Initialize()) return false;
  KivMutexLock lock(_threadsMutex);
  if (!_threads.empty()) {
    KIV_ASSERT(_threads.empty());
    return false;
  }
  if (_threadsCount < 1) return true;
  KivThreadSystem& system = KivGetThreadSystem();
  for (int32_t index = 0; index < _threadsCount; ++index) {
    auto pthreadArg = std::make_unique<ThreadStart>(ThreadStart{this, index});
    pthread_t thread;
    int rc = system.Create(&thread, &Processor::ThreadBody, pthreadArg.get());
    if (rc != 0) {
      KIV_ASSERT(rc == 0);
      const std::size_t started = _threads.size();
      lock.Unlock();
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
  KivMutexLock lock(_shutdownMutex);
  if (_mustShutdown) return;
  {
    KivMutexLock threadsLock(_threadsMutex);
    for (auto child = _subProcessors.rbegin(); child != _subProcessors.rend(); ++child) {
      (*child)->Shutdown();
    }
  }
  _mustShutdown = true;
  _shutdownCondition.Broadcast();
}

void Processor::WaitShutdownRequest() {
  KivMutexLock lock(_shutdownMutex);
  while (!_mustShutdown) _shutdownCondition.Wait(_shutdownMutex);
}

bool Processor::TimedWaitShutdownRequest(int32_t seconds) {
  constexpr int32_t kMaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
  if (seconds <= 0) return TimedWaitShutdownRequestMs(0);
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return TimedWaitShutdownRequestMs(static_cast<uint32_t>(seconds) * 1000u);
}

bool Processor::TimedWaitShutdownRequestMs(uint32_t timeoutMs) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_shutdownMutex);
  while (!_mustShutdown) {
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) break;
    // A wake-up ends the wait: a subclass signalling the condition does so on purpose.
    if (_shutdownCondition.TimedWait(_shutdownMutex, timeoutMs - elapsed) == 0) break;
  }
  return _mustShutdown;
}

bool Processor::GetMustShutdownFlag() {
  KivMutexLock lock(_shutdownMutex);
  return _mustShutdown;
}

void Processor::AddSubProcessor(Processor* child) {
  if (child == nullptr) {
    KIV_ASSERT(child != nullptr);
    return;
  }
  KivMutexLock lock(_shutdownMutex);
  if (_mustShutdown) {
    // The flag never goes back, so the child can be stopped without our lock; holding
    // it would block a child thread that asks for our flag, and the wait below with it.
    lock.Unlock();
    KIV_INFO("%s stopping sub-processor %s added during shutdown", _name.c_str(),
             child->_name.c_str());
    child->Shutdown();
    child->WaitShutdownCompletion();
    return;
  }
  KivMutexLock threadsLock(_threadsMutex);
  _subProcessors.push_back(child);
}

bool Processor::RemoveSubProcessor(Processor* child) {
  KivMutexLock lock(_shutdownMutex);
  if (_mustShutdown) return false;
  KivMutexLock threadsLock(_threadsMutex);
  for (auto it = _subProcessors.begin(); it != _subProcessors.end(); ++it) {
    if (*it == child) {
      _subProcessors.erase(it);
      return true;
    }
  }
  return false;
}

bool Processor::WaitShutdownCompletion() {
  const char* name = _name.c_str();
  KIV_INFO("%s WaitShutdownCompletion", name);
  WaitShutdownRequest();
  KivMutexLock lock(_threadsMutex);
  if (_shutdownCompleted) {
    KIV_INFO("%s Shutdown already completed", name);
    return _shutdownResult;
  }
  // A processor of no threads of its own, once started, only orders its children.
  if (_threads.empty() && (_threadsCount != 0 || !_initialized)) {
    KIV_ASSERT(!_threads.empty());
    _shutdownResult = false;
    _shutdownCompleted = true;
    KIV_INFO("%s Empty threads collection", name);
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
      return false;
    }
    KIV_INFO("%s Joined Thread 0%lx", name, id);
    if (exitValue == nullptr) _joinedResult = false;
  }
  result = result && _joinedResult;
  _shutdownResult = result;
  _shutdownCompleted = true;
  KIV_INFO("%s WaitShutdownCompletion done", name);
  return result;
}
