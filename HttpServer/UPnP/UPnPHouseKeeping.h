// One thread runs the housekeeping of every buddy's media server device: a device is queued
// when it joins and each time it is woken (its buddy's catalogue moved on), and runs on the
// thread in turn. A wake while queued counts once; a wake while it runs queues it again.
// The thread lives while devices are joined, so an idle peer of many buddies keeps one
// thread for them all rather than one each.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class HttpUPnPServer;

class UPnPHouseKeeping {
 public:
  // The device's housekeeping, run on the shared thread.
  using Run = void (*)(HttpUPnPServer*);

  // The one of the process (its thread ended as the last device leaves).
  static UPnPHouseKeeping& Shared();

  explicit UPnPHouseKeeping(Run run);
  ~UPnPHouseKeeping();
  UPnPHouseKeeping(const UPnPHouseKeeping&) = delete;
  UPnPHouseKeeping& operator=(const UPnPHouseKeeping&) = delete;

  // Joins a device and queues its first run; false (logged) when the thread could not start.
  bool Join(HttpUPnPServer* device) KIV_EXCLUDES(_mutex);
  // Queues a joined device; nothing for one that left.
  void Wake(HttpUPnPServer* device) KIV_EXCLUDES(_mutex);
  // Returns once the device is no longer joined, queued or running; the last one to leave
  // ends the thread.
  void Leave(HttpUPnPServer* device) KIV_EXCLUDES(_mutex);

  // For tests: the devices joined, and whether the thread runs.
  size_t GetJoinedCount() KIV_EXCLUDES(_mutex);
  bool HasThread() KIV_EXCLUDES(_mutex);

 private:
  class Runner;
  // The next device to run, or null once this runner must end.
  HttpUPnPServer* Take(Runner& runner) KIV_EXCLUDES(_mutex);
  void Done() KIV_EXCLUDES(_mutex);

  const Run _run;
  KivMutex _mutex;
  KivCondition _changed;
  std::vector<HttpUPnPServer*> _joined KIV_GUARDED_BY(_mutex);
  std::deque<HttpUPnPServer*> _queue KIV_GUARDED_BY(_mutex);
  HttpUPnPServer* _running KIV_GUARDED_BY(_mutex) = nullptr;
  std::unique_ptr<Runner> _runner KIV_GUARDED_BY(_mutex);
};
