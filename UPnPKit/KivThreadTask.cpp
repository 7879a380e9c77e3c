#include "UPnPKit/KivThreadTask.h"

#include "Shared/KivBase/KivTrace.h"

KivThreadTask::KivThreadTask(const char* name) : Processor(name, 1) {}

KivThreadTask::~KivThreadTask() {
  Abort();
  Wait();
}

bool KivThreadTask::Start() {
  {
    KivMutexLock lock(_stateMutex);
    if (_started) {
      KIV_ERROR("%s: started twice", GetName().c_str());
      return false;
    }
    _started = true;
    _running = true;
  }
  if (Processor::Start()) return true;
  KIV_ERROR("%s: the thread could not start", GetName().c_str());
  KivMutexLock lock(_stateMutex);
  _running = false;
  _ended.Broadcast();
  return false;
}

void KivThreadTask::Abort() {
  if (!GetMustShutdownFlag()) Shutdown();
}

void KivThreadTask::Wait() {
  {
    KivMutexLock lock(_stateMutex);
    if (!_started) return;
    while (_running) _ended.Wait(_stateMutex);
  }
  // DoRun is over: the shutdown request only lets the join go ahead.
  Abort();
  WaitShutdownCompletion();
}

bool KivThreadTask::Process(int32_t /*threadIndex*/) {
  DoRun();
  KivMutexLock lock(_stateMutex);
  _running = false;
  _ended.Broadcast();
  return true;
}
