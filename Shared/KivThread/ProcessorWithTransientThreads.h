// A Processor that also runs short-lived threads, one per task. A finished task's thread
// moves itself to the finished list; the next start joins the finished ones, and the
// completion wait joins every thread still running or finished before it completes the
// Processor part, so none outlives it (none is detached).
// Lock order: _transientThreadsMutex before _shutdownMutex.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Shared/KivThread/Processor.h"

class ProcessorWithTransientThreads : public Processor {
 public:
  // The argument of one task; users derive their own. Deleted by whoever holds it.
  class ThreadArg {
   public:
    virtual ~ThreadArg() = default;
  };

  ProcessorWithTransientThreads(const char* name, int32_t threadsCount);
  ~ProcessorWithTransientThreads() override;

  // Starts a thread for the task. False (with the argument deleted) before
  // initialisation, after a shutdown request, or when the thread cannot be created.
  bool StartTransientThread(std::unique_ptr<ThreadArg> arg) KIV_EXCLUDES(_transientThreadsMutex);

  // Joins the transient threads, running or finished, then completes the Processor part.
  bool WaitShutdownCompletion() override KIV_EXCLUDES(_transientThreadsMutex);

  // Transient threads that have not yet taken themselves out.
  std::size_t GetTransientThreadCount() KIV_EXCLUDES(_transientThreadsMutex);

 protected:
  // The task, on its own thread. Every user overrides it.
  virtual bool ProcessTransientThread(std::unique_ptr<ThreadArg> arg);
  // Run by a transient thread on itself when its task is done.
  void RemoveTransientThread(pthread_t thread) KIV_EXCLUDES(_transientThreadsMutex);

  KivMutex _transientThreadsMutex KIV_ACQUIRED_BEFORE(_shutdownMutex);
  std::vector<pthread_t> _transientThreads KIV_GUARDED_BY(_transientThreadsMutex);
  // Done with their task, not yet joined.
  std::vector<pthread_t> _finishedThreads KIV_GUARDED_BY(_transientThreadsMutex);

 private:
  struct InternalThreadArg;
  static void* TransientThreadBody(void* arg);
  void joinFinishedThreads() KIV_REQUIRES(_transientThreadsMutex);
};
