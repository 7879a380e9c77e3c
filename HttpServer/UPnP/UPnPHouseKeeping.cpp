/*
 * Runs the housekeeping of joined devices on a shared background thread. Join and Wake put a
 * device in the queue, and the runner loops through Take, the run function and Done. One mutex
 * guards the lists, the running device and the runner, and one condition tells of changes to them.
 * The run function itself is called without the mutex, so devices can join or be woken during a
 * run.
 */
#include "HttpServer/UPnP/UPnPHouseKeeping.h"

#include <algorithm>

#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivThreadTask.h"

class UPnPHouseKeeping::Runner : public KivThreadTask {
 public:
  explicit Runner(UPnPHouseKeeping& owner) : KivThreadTask("UPnPHouseKeeping"), _owner(owner) {}
  // The thread must be over before the members it reads go away. Whoever destroys a started runner
  // must not hold the owner's mutex, as the thread needs it to leave Take.
  ~Runner() override {
    Abort();
    Wait();
  }
  // Set under the owner's mutex: the runner ends at its next look at the queue.
  bool _ending = false;

 protected:
  void DoRun() override {
    while (HttpUPnPServer* device = _owner.Take(*this)) {
      _owner._run(device);
      // Clears the running device and wakes a Leave that waits for it; without this call that wait
      // would not end.
      _owner.Done();
    }
  }

 private:
  UPnPHouseKeeping& _owner;
};

UPnPHouseKeeping& UPnPHouseKeeping::Shared() {
  static UPnPHouseKeeping shared([](HttpUPnPServer* device) { device->DoHouseKeeping(); });
  return shared;
}

UPnPHouseKeeping::UPnPHouseKeeping(Run run) : _run(run) {}

UPnPHouseKeeping::~UPnPHouseKeeping() {
  std::unique_ptr<Runner> runner;
  {
    KivMutexLock lock(_mutex);
    if (!_joined.empty())
      KIV_ERROR("UPnPHouseKeeping: %zu devices still joined at the end", _joined.size());
    _joined.clear();
    _queue.clear();
    runner = std::move(_runner);
    if (runner) runner->_ending = true;
    _changed.Broadcast();
  }
  // Ends outside the lock: the runner takes it to see that it must end.
}

bool UPnPHouseKeeping::Join(HttpUPnPServer* device) {
  KivMutexLock lock(_mutex);
  // Joining twice adds no second entry, but it does queue another run if none is waiting.
  if (std::find(_joined.begin(), _joined.end(), device) == _joined.end()) _joined.push_back(device);
  if (std::find(_queue.begin(), _queue.end(), device) == _queue.end()) _queue.push_back(device);
  if (!_runner) {
    auto runner = std::make_unique<Runner>(*this);
    // Its first look at the queue waits for this lock.
    if (!runner->Start()) {
      KIV_ERROR("UPnPHouseKeeping: the thread could not start");
      // Both entries were made under this same lock, so both searches find the device, and a
      // failed join leaves nothing behind.
      _joined.erase(std::find(_joined.begin(), _joined.end(), device));
      _queue.erase(std::find(_queue.begin(), _queue.end(), device));
      return false;
    }
    _runner = std::move(runner);
  }
  _changed.Broadcast();
  return true;
}

void UPnPHouseKeeping::Wake(HttpUPnPServer* device) {
  KivMutexLock lock(_mutex);
  if (std::find(_joined.begin(), _joined.end(), device) == _joined.end()) return;
  // Take removes a device from the queue before it runs, so a wake during the run passes this
  // check and brings one more run.
  if (std::find(_queue.begin(), _queue.end(), device) != _queue.end()) return;
  _queue.push_back(device);
  _changed.Broadcast();
}

// Must not be called for a device from its own housekeeping: it would wait on the very thread that
// has to call Done.
void UPnPHouseKeeping::Leave(HttpUPnPServer* device) {
  std::unique_ptr<Runner> ended;
  {
    KivMutexLock lock(_mutex);
    // Taken off both lists before the wait, which gives up the mutex: a Wake in that time finds
    // the device not joined and queues nothing.
    _joined.erase(std::remove(_joined.begin(), _joined.end(), device), _joined.end());
    _queue.erase(std::remove(_queue.begin(), _queue.end(), device), _queue.end());
    while (_running == device) _changed.Wait(_mutex);
    // Looked at after the wait, since another device may have joined during it and still needs the
    // thread.
    if (_joined.empty() && _runner) {
      ended = std::move(_runner);
      ended->_ending = true;
      _changed.Broadcast();
    }
  }
  // Joined outside the lock; a device joining meanwhile gets a runner of its own.
}

// Each runner checks its own ending flag rather than _runner, which may by then be empty or hold a
// successor.
HttpUPnPServer* UPnPHouseKeeping::Take(Runner& runner) {
  KivMutexLock lock(_mutex);
  while (!runner._ending && _queue.empty()) _changed.Wait(_mutex);
  if (runner._ending) return nullptr;
  _running = _queue.front();
  _queue.pop_front();
  return _running;
}

void UPnPHouseKeeping::Done() {
  KivMutexLock lock(_mutex);
  _running = nullptr;
  // Broadcast, because runners and leaving devices wait on the same condition and waking just one
  // could pick the wrong waiter.
  _changed.Broadcast();
}

size_t UPnPHouseKeeping::GetJoinedCount() {
  KivMutexLock lock(_mutex);
  return _joined.size();
}

bool UPnPHouseKeeping::HasThread() {
  KivMutexLock lock(_mutex);
  return _runner != nullptr;
}
