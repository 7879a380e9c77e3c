#include "HttpKit/KivHttpConnectionLoop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivThread/KivThreadSystem.h"

KivHttpConnectionLoop& KivHttpConnectionLoop::Instance() {
  // Never destroyed: servers may stop during the process's exit.
  static KivHttpConnectionLoop* loop = new KivHttpConnectionLoop();
  return *loop;
}

bool KivHttpConnectionLoop::Attach(KivHttpLoopClient* client) {
  KivMutexLock lifecycle(_lifecycle);
  if (_wakeFd == -1) {
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeFd == -1) {
      KIV_ERROR("HTTP connection loop: cannot create its wake descriptor (errno %d)", errno);
      return false;
    }
  }
  KivMutexLock lock(_mutex);
  if (!_running) {
    if (_joinable) {
      KivMutexUnlock unlock(_mutex);
      KivGetThreadSystem().Join(_thread, nullptr);
      _joinable = false;
    }
    const int error = KivGetThreadSystem().Create(&_thread, &KivHttpConnectionLoop::Body, this);
    if (error != 0) {
      KIV_ERROR("HTTP connection loop: cannot start its thread (error %d)", error);
      return false;
    }
    _running = true;
    _joinable = true;
  }
  _clients.push_back(client);
  Wake();
  return true;
}

void KivHttpConnectionLoop::Detach(KivHttpLoopClient* client) {
  KivMutexLock lifecycle(_lifecycle);
  bool ended = false;
  {
    KivMutexLock lock(_mutex);
    if (std::find(_clients.begin(), _clients.end(), client) == _clients.end()) return;
    _leaving.push_back(client);
    Wake();
    while (std::find(_clients.begin(), _clients.end(), client) != _clients.end()) {
      _changed.Wait(_mutex);
    }
    ended = !_running;
  }
  if (ended && _joinable) {
    KivGetThreadSystem().Join(_thread, nullptr);
    _joinable = false;
  }
}

void KivHttpConnectionLoop::Wake() {
  const uint64_t one = 1;
  if (write(_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
    KIV_ERROR("HTTP connection loop: cannot wake it (errno %d)", errno);
  }
}

void* KivHttpConnectionLoop::Body(void* self) {
  pthread_setname_np(pthread_self(), "http-loop");
  static_cast<KivHttpConnectionLoop*>(self)->Run();
  return nullptr;
}

void KivHttpConnectionLoop::Run() {
  constexpr uint32_t kLongestWaitMs = 60000;
  std::vector<KivHttpLoopClient*> clients;
  std::vector<pollfd> entries;
  for (;;) {
    {
      KivMutexLock lock(_mutex);
      if (!_leaving.empty()) {
        for (KivHttpLoopClient* leaving : _leaving) {
          _clients.erase(std::remove(_clients.begin(), _clients.end(), leaving), _clients.end());
        }
        _leaving.clear();
        _changed.Broadcast();
      }
      if (_clients.empty()) {
        _running = false;
        _changed.Broadcast();
        return;
      }
      clients = _clients;
    }
    entries.clear();
    entries.push_back({_wakeFd, POLLIN, 0});
    uint32_t waitMs = kLongestWaitMs;
    for (KivHttpLoopClient* client : clients) client->PrepareRound(entries, waitMs);
    const int ready = KivSockets().Poll(entries.data(), entries.size(), static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) {
      KIV_ERROR("HTTP connection loop: poll failed (errno %d)", errno);
      KivSockets().Poll(nullptr, 0, 100);  // not a busy loop while it lasts
      continue;
    }
    if (ready < 0) continue;
    if (entries[0].revents != 0) {
      uint64_t count = 0;
      if (read(_wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
        KIV_DEBUG("HTTP connection loop: wake read failed (errno %d)", errno);
      }
    }
    for (KivHttpLoopClient* client : clients) client->FinishRound(entries);
  }
}
