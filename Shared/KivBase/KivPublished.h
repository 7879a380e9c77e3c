// One process-wide object published for readers on any thread, so that none of them can
// ever use it after it is gone:
//   - an object owned by the publication (Publish(shared_ptr)) lives until its last reader
//     lets go, however often it is replaced meanwhile;
//   - an object owned elsewhere (published = &object) is withdrawn by its owner before it
//     goes (Withdraw(this) from its destructor), which waits until no reader holds it.
// A reader holds the object for as long as it keeps what Acquire() answered; `p->Call()`
// holds it for the call.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

template <typename T>
class KivPublished {
 public:
  KivPublished() = default;
  // A publication that is still current at exit (a static one) lets go of its object while
  // the list its deleter updates is still alive.
  ~KivPublished() {
    std::shared_ptr<T> last;
    {
      KivMutexLock lock(_mutex);
      last = std::move(_current);
      _raw.store(nullptr, std::memory_order_release);
    }
  }
  KivPublished(const KivPublished&) = delete;
  KivPublished& operator=(const KivPublished&) = delete;

  // Publishes an object owned elsewhere (null: nothing). The one replaced stays valid for
  // its readers; its owner withdraws it before destroying it.
  KivPublished& operator=(T* object) KIV_EXCLUDES(_mutex) {
    std::shared_ptr<T> borrowed;
    if (object != nullptr) {
      borrowed = std::shared_ptr<T>(object, [this](T* released) { Released(released); });
      KivMutexLock lock(_mutex);
      _borrowed.push_back(object);
    }
    Replace(std::move(borrowed));
    return *this;
  }

  // Publishes an object the publication shares: the last holder deletes it.
  void Publish(std::shared_ptr<T> object) KIV_EXCLUDES(_mutex) { Replace(std::move(object)); }

  // The current object, held as long as the answer is kept (null when there is none).
  std::shared_ptr<T> Acquire() const KIV_EXCLUDES(_mutex) {
    KivMutexLock lock(_mutex);
    return _current;
  }
  std::shared_ptr<T> operator->() const { return Acquire(); }

  // The current object without holding it, for comparisons and for callers whose object
  // cannot go while they use it.
  T* Get() const { return _raw.load(std::memory_order_acquire); }
  operator T*() const { return Get(); }  // NOLINT: reads like the plain pointer it replaces

  // Unpublishes object when it is current and waits until no reader holds it. Called by the
  // owner of an object published as a plain pointer, before anything of it is destroyed;
  // a reader must not wait for that owner while holding the object.
  void Withdraw(const T* object) KIV_EXCLUDES(_mutex) {
    if (object == nullptr) return;
    std::shared_ptr<T> previous;
    {
      KivMutexLock lock(_mutex);
      if (_current.get() == object) {
        previous = std::move(_current);
        _current.reset();
        _raw.store(nullptr, std::memory_order_release);
      }
    }
    previous.reset();
    KivMutexLock lock(_mutex);
    while (std::find(_borrowed.begin(), _borrowed.end(), object) != _borrowed.end()) {
      _released.Wait(_mutex);
    }
  }

 private:
  void Replace(std::shared_ptr<T> object) KIV_EXCLUDES(_mutex) {
    std::shared_ptr<T> previous;
    {
      KivMutexLock lock(_mutex);
      previous = std::move(_current);
      _current = std::move(object);
      _raw.store(_current.get(), std::memory_order_release);
    }
    // Outside the mutex: letting go may run a deleter, which takes it.
  }

  // The last holder of one borrowed publication let go.
  void Released(T* object) KIV_EXCLUDES(_mutex) {
    KivMutexLock lock(_mutex);
    auto it = std::find(_borrowed.begin(), _borrowed.end(), object);
    if (it != _borrowed.end()) _borrowed.erase(it);
    _released.Broadcast();
  }

  mutable KivMutex _mutex;
  KivCondition _released;
  std::shared_ptr<T> _current KIV_GUARDED_BY(_mutex);
  std::atomic<T*> _raw{nullptr};
  // One entry per borrowed publication some reader (or the publication) still holds.
  std::vector<const T*> _borrowed KIV_GUARDED_BY(_mutex);
};
