/*
 * Runs DoRun once on a single Processor thread and lets other threads wait for its end. The
 * started and running flags live under _stateMutex, while the wake flag shares the shutdown mutex
 * and condition, so one sleep answers both Wake and Abort.
 */
#include "UPnPKit/KivThreadTask.h"

#include "Shared/KivBase/KivPort.h"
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
    // Set before the thread exists: a quick DoRun could otherwise end first and leave _running
    // true for good.
    _running = true;
  }
  if (Processor::Start()) return true;
  KIV_ERROR("%s: the thread could not start", GetName().c_str());
  KivMutexLock lock(_stateMutex);
  // Without this, a Wait after the failed start would never leave its loop.
  _running = false;
  _ended.Broadcast();
  return false;
}

void KivThreadTask::Abort() {
  if (!GetMustShutdownFlag()) Shutdown();
}

void KivThreadTask::Wake() {
  KivMutexLock lock(_shutdownMutex);
  _wakeRequested = true;
  _shutdownCondition.Broadcast();
}

bool KivThreadTask::WaitForWake(uint32_t timeoutMs) {
  const int64_t deadline = kiv_get_time_ms64() + timeoutMs;
  KivMutexLock lock(_shutdownMutex);
  // The flags are tested again after each wake-up, against one fixed deadline.
  while (!_mustShutdown && !_wakeRequested) {
    if (timeoutMs == 0) {
      _shutdownCondition.Wait(_shutdownMutex);
    } else if (_shutdownCondition.TimedWaitUntil(_shutdownMutex, deadline) != 0) {
      break;
    }
  }
  _wakeRequested = false;
  return _mustShutdown;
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
