#include "Shared/KivThread/ProcessorWithTransientThreads.h"

#include <memory>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivThread/KivThreadSystem.h"

namespace {

// How long a finishing transient thread waits before it tries the busy list again.
constexpr uint32_t kRemoveRetryMs = 50;

}  // namespace

// What a transient thread is given; it owns the task's argument until the task takes it.
struct ProcessorWithTransientThreads::InternalThreadArg {
  ProcessorWithTransientThreads* processor;
  std::unique_ptr<ThreadArg> arg;
};

ProcessorWithTransientThreads::ProcessorWithTransientThreads(const char* name,
                                                             int32_t threadsCount)
    : Processor(name, threadsCount) {}

ProcessorWithTransientThreads::~ProcessorWithTransientThreads() = default;

bool ProcessorWithTransientThreads::StartTransientThread(std::unique_ptr<ThreadArg> arg) {
  auto internalThreadArg = std::make_unique<InternalThreadArg>(InternalThreadArg{this, std::move(arg)});
  if (!IsInitialized()) return false;
  KivMutexLock lock(_transientThreadsMutex);
  if (GetMustShutdownFlag()) return false;
  // Their tasks are over: each join waits at most for a thread's last return.
  joinFinishedThreads();
  pthread_t thread;
  int rc = KivGetThreadSystem().Create(&thread, &ProcessorWithTransientThreads::TransientThreadBody,
                                       internalThreadArg.get());
  if (rc != 0) {
    KIV_ASSERT(rc == 0);
    return false;
  }
  internalThreadArg.release();  // the thread owns it now
  _transientThreads.push_back(thread);
  return true;
}

void* ProcessorWithTransientThreads::TransientThreadBody(void* arg) {
  std::unique_ptr<InternalThreadArg> internalThreadArg(static_cast<InternalThreadArg*>(arg));
  KIV_ASSERT(internalThreadArg.get());
  if (!internalThreadArg) return nullptr;
  ProcessorWithTransientThreads* processor = internalThreadArg->processor;
  const bool result = processor->ProcessTransientThread(std::move(internalThreadArg->arg));
  processor->RemoveTransientThread(pthread_self());
  internalThreadArg.reset();
  return reinterpret_cast<void*>(static_cast<intptr_t>(result ? 1 : 0));
}

bool ProcessorWithTransientThreads::ProcessTransientThread(std::unique_ptr<ThreadArg>) {
  KIV_ASSERT(false);
  return true;
}

void ProcessorWithTransientThreads::RemoveTransientThread(pthread_t thread) {
  // Never block on the list: the completion wait holds it while it joins this thread.
  while (!_transientThreadsMutex.TryLock()) {
    if (GetMustShutdownFlag()) return;  // left in the list; the completion joins it
    // Busy because the start of this very thread still holds it: wait a little, on the
    // shutdown condition so that a shutdown request ends the wait at once.
    if (TimedWaitShutdownRequestMs(kRemoveRetryMs)) return;
  }
  for (auto it = _transientThreads.begin(); it != _transientThreads.end(); ++it) {
    if (pthread_equal(*it, thread)) {
      _finishedThreads.push_back(thread);
      _transientThreads.erase(it);
      break;
    }
  }
  _transientThreadsMutex.Unlock();
}

void ProcessorWithTransientThreads::joinFinishedThreads() {
  KivThreadSystem& system = KivGetThreadSystem();
  for (pthread_t thread : _finishedThreads) {
    const int rc = system.Join(thread, nullptr);
    if (rc != 0) KIV_ERROR("%s: joining a finished transient thread failed (error %d)", GetName().c_str(), rc);
  }
  _finishedThreads.clear();
}

bool ProcessorWithTransientThreads::WaitShutdownCompletion() {
  WaitShutdownRequest();
  {
    KivMutexLock lock(_transientThreadsMutex);
    KivThreadSystem& system = KivGetThreadSystem();
    for (pthread_t thread : _transientThreads) {
      int rc = system.Join(thread, nullptr);
      if (rc != 0) KIV_ASSERT(rc == 0);
    }
    _transientThreads.clear();
    joinFinishedThreads();
  }
  return Processor::WaitShutdownCompletion();
}

std::size_t ProcessorWithTransientThreads::GetTransientThreadCount() {
  KivMutexLock lock(_transientThreadsMutex);
  return _transientThreads.size();
}
