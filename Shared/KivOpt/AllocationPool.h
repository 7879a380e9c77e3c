// A thread-safe pool of fixed-size objects (the Zep transport's packets): released objects
// are kept for reuse, oldest first, up to a keep limit, and at most an object limit of them
// exist at once, so that a flood of input cannot make the process allocate without bound.
//
//   AllocationPool<UdpPacketIn> pool("packetIn", 882, 17266);
//   UdpPacketIn* packet = pool.Acquire();   // nullptr at the object limit
//   pool.Release(packet);                   // packet is nullptr afterwards
//
// An acquired object is returned as it was left; the caller initialises it. Every object
// must be back before the pool is destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivTrace.h"

template <class T>
class AllocationPool {
 public:
  // T plus the bookkeeping that lets Release refuse what is not a live object of a pool.
  class Object : public T {
   public:
    Object() = default;
    bool IsValid() const { return _tag == kValidTag; }
    bool IsInFreePool() const { return _inFreePool; }

   private:
    friend class AllocationPool;
    uint32_t _tag = 0;  // kValidTag only for objects made by a pool
    bool _inFreePool = false;
  };

  AllocationPool(const char* name, int32_t keepLimit, int32_t objectLimit)
      : _name(name ? name : ""), _keepLimit(keepLimit), _objectLimit(objectLimit) {}

  ~AllocationPool() {
    KivMutexLock lock(_mutex);
    KIV_ASSERT(_objectCount == (int32_t)_free.size());
    for (Object* object : _free) delete object;
  }

  AllocationPool(const AllocationPool&) = delete;
  AllocationPool& operator=(const AllocationPool&) = delete;

  // An object, or nullptr when none is free and the object limit is reached (logged once
  // until an object comes back). force: past the limit too, for a user that bounds what it
  // takes so itself.
  T* Acquire(bool force = false) {
    KivMutexLock lock(_mutex);
    if (!_free.empty()) {
      Object* object = _free.back();
      _free.pop_back();
      KIV_ASSERT(object->IsInFreePool());
      object->_inFreePool = false;
      return object;
    }
    if (_objectCount >= _objectLimit && !force) {
      if (!_limitLogged) {
        KIV_ERROR("AllocationPool(%s): limit of %d objects reached", _name.c_str(), _objectLimit);
        _limitLogged = true;
      }
      return nullptr;
    }
    Object* object = new Object();
    object->_tag = kValidTag;
    ++_objectCount;
    return object;
  }

  // Gives an object back and clears the caller's pointer. An object that is not a live
  // object of a pool, or that is already free, is logged and left alone.
  void Release(T*& object) {
    if (object == nullptr) return;
    Object* pooled = static_cast<Object*>(object);
    {
      KivMutexLock lock(_mutex);
      if (!pooled->IsValid()) {
        KIV_ASSERT(((Object *) object)->IsValid());
        return;
      }
      if (pooled->IsInFreePool()) {
        KIV_ASSERT(!((Object *) object)->IsInFreePool());
        return;
      }
      _limitLogged = false;
      if ((int32_t)_free.size() < _keepLimit) {
        pooled->_inFreePool = true;
        _free.push_front(pooled);
        pooled = nullptr;
      } else {
        --_objectCount;
      }
    }
    delete pooled;  // outside the mutex; nullptr when kept
    object = nullptr;
  }

  int32_t GetKeepLimit() const { return _keepLimit; }
  int32_t GetObjectLimit() const { return _objectLimit; }
  int32_t GetObjectCount() {
    KivMutexLock lock(_mutex);
    return _objectCount;
  }
  int32_t GetFreeCount() {
    KivMutexLock lock(_mutex);
    return (int32_t)_free.size();
  }

 private:
  static constexpr uint32_t kValidTag = 0xA110C8EDu;

  const std::string _name;
  const int32_t _keepLimit;
  const int32_t _objectLimit;
  KivMutex _mutex;
  int32_t _objectCount KIV_GUARDED_BY(_mutex) = 0;
  std::deque<Object*> _free KIV_GUARDED_BY(_mutex);
  bool _limitLogged KIV_GUARDED_BY(_mutex) = false;
};
