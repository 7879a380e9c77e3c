// One thread running DoRun until it returns or the task is aborted. DoRun sleeps through
// WaitForAbort, which ends at once on Abort and follows the test clock, or through
// WaitForWake, which sleeps until another thread calls Wake.
//
// A subclass calls Abort and Wait in its own destructor (DoRun is its member).
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Processor.h"

class KivThreadTask : private Processor {
 public:
  explicit KivThreadTask(const char* name);
  ~KivThreadTask() override;

  // Starts the thread: false (logged) when it could not.
  bool Start();
  // Asks DoRun to end; returns at once.
  void Abort();
  // Returns once DoRun has returned (at once when the task never started).
  void Wait();
  bool IsAborted() { return GetMustShutdownFlag(); }
  // Ends the current or the next WaitForWake; wakes made before it runs count as one.
  void Wake();
  using Processor::GetName;

 protected:
  virtual void DoRun() = 0;
  // Sleeps up to timeoutMs: true when the task was aborted.
  bool WaitForAbort(uint32_t timeoutMs) { return TimedWaitShutdownRequestMs(timeoutMs); }
  // Sleeps until Wake, or at most timeoutMs when it is not 0: true when the task was aborted.
  bool WaitForWake(uint32_t timeoutMs = 0);

 private:
  bool Process(int32_t threadIndex) override;

  KivMutex _stateMutex;
  KivCondition _ended;
  bool _started KIV_GUARDED_BY(_stateMutex) = false;
  bool _running KIV_GUARDED_BY(_stateMutex) = false;
  bool _wakeRequested KIV_GUARDED_BY(_shutdownMutex) = false;
};
