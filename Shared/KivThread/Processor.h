// A named unit of work with a fixed number of worker threads (none: a node that only
// orders its children's shutdown) and a tree of child processors, stopped in order: Shutdown travels down the tree (last-added child first)
// and wakes every waiting worker; WaitShutdownCompletion then waits for the children in
// the order they were added and joins the workers.
//
// Calling order: construct; Start (initialises when needed); Shutdown from any thread;
// WaitShutdownCompletion from a thread that is not one of the processor's workers; delete.
// Lock order: _shutdownMutex before _threadsMutex, a parent's mutexes before its children's.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class Processor {
 public:
  Processor(const char* name, int32_t threadsCount);
  virtual ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  virtual bool Initialize();
  bool IsInitialized() const { return _initialized.load(); }

  // Initialises when needed and creates the worker threads. When a thread cannot be
  // created, the threads already running are shut down and joined before false returns.
  bool Start() KIV_EXCLUDES(_shutdownMutex, _threadsMutex);

  // The work of one worker thread. The default waits for the shutdown request.
  virtual bool Process(int32_t threadIndex);

  // Requests the shutdown of this processor and its whole subtree; later calls only log.
  virtual void Shutdown();
  void WaitShutdownRequest() KIV_EXCLUDES(_shutdownMutex);
  // Waits at most the given time for a shutdown request; true when one was made. Ends at
  // once on Shutdown, and early (false) when a subclass signals _shutdownCondition.
  bool TimedWaitShutdownRequest(int32_t seconds) KIV_EXCLUDES(_shutdownMutex);
  bool TimedWaitShutdownRequestMs(uint32_t timeoutMs) KIV_EXCLUDES(_shutdownMutex);
  bool GetMustShutdownFlag() KIV_EXCLUDES(_shutdownMutex);

  // Adds a child. When this processor is already shutting down the child is shut down and
  // waited for instead (without holding this processor's locks) and is not added.
  void AddSubProcessor(Processor* child) KIV_EXCLUDES(_shutdownMutex, _threadsMutex);
  // False once a shutdown was requested, or when the child is not in the list.
  bool RemoveSubProcessor(Processor* child) KIV_EXCLUDES(_shutdownMutex, _threadsMutex);

  // Waits for the request, then for the children in the order added, then joins the
  // workers. True only when every child and every worker succeeded. Later calls return
  // the first result.
  virtual bool WaitShutdownCompletion();

  const std::string& GetName() const { return _name; }

 protected:
  // Subclasses may wait on _shutdownCondition with _shutdownMutex held (and signal it to
  // end a TimedWaitShutdownRequest early); _mustShutdown is read under _shutdownMutex.
  const std::string _name;
  const int32_t _threadsCount;
  std::atomic<bool> _initialized{false};
  KivMutex _shutdownMutex;
  KivMutex _threadsMutex KIV_ACQUIRED_AFTER(_shutdownMutex);
  KivCondition _shutdownCondition;
  bool _mustShutdown KIV_GUARDED_BY(_shutdownMutex) = false;
  bool _shutdownCompleted KIV_GUARDED_BY(_threadsMutex) = false;
  bool _shutdownResult KIV_GUARDED_BY(_threadsMutex) = false;
  std::vector<pthread_t> _threads KIV_GUARDED_BY(_threadsMutex);
  std::vector<Processor*> _subProcessors KIV_GUARDED_BY(_threadsMutex);

 private:
  struct ThreadStart;
  static void* ThreadBody(void* arg);

  // Workers joined so far (a failed join leaves the rest for a later call) and the
  // combined result of their exit values.
  std::size_t _joinedCount KIV_GUARDED_BY(_threadsMutex) = 0;
  bool _joinedResult KIV_GUARDED_BY(_threadsMutex) = true;
};
