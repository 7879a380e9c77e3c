// Holder of one replaceable "current" object shared by several threads. Readers take a
// counted reference to whatever is current; the owner replaces the current object at any
// time without waiting for them; a replaced object is deleted when its last reference goes.
//
// One mutex per holder serialises every operation, deletions included, so T's destructor
// must not call back into the same holder. The holder must outlive every reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivTrace.h"

template <class T>
class ReferenceCountedPointer {
 public:
  // A scoped counted reference; null when nothing was current. Released at scope end or
  // by Release, after which it is null.
  class Reference {
   public:
    Reference() = default;
    ~Reference() { Release(); }
    Reference(Reference&& other) noexcept
        : _holder(std::exchange(other._holder, nullptr)), _object(std::exchange(other._object, nullptr)) {}
    Reference& operator=(Reference&& other) noexcept {
      if (this != &other) {
        Release();
        _holder = std::exchange(other._holder, nullptr);
        _object = std::exchange(other._object, nullptr);
      }
      return *this;
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    T* Get() const { return _object; }
    T* operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }
    void Release() {
      if (_holder != nullptr) _holder->ReleaseReference(*this);
    }

   private:
    friend class ReferenceCountedPointer;
    Reference(ReferenceCountedPointer* holder, T* object) : _holder(holder), _object(object) {}

    ReferenceCountedPointer* _holder = nullptr;
    T* _object = nullptr;
  };

  ReferenceCountedPointer() = default;
  ReferenceCountedPointer(const ReferenceCountedPointer&) = delete;
  ReferenceCountedPointer& operator=(const ReferenceCountedPointer&) = delete;

  // Objects still referenced now are left alone (not deleted); the owner ends its readers
  // first, so none should remain.
  ~ReferenceCountedPointer() {
    SetCurrentObject(nullptr);
    KivMutexLock lock(_mutex);
    if (!_referencedOldObjects.empty()) {
      KIV_ERROR("ReferenceCountedPointer: destroyed while %zu replaced objects are still referenced; they are "
                "not deleted",
                _referencedOldObjects.size());
    }
    _referencedOldObjects.clear();
  }

  // A reference to the current object (its count one more), or a null reference.
  Reference GetReference() {
    KivMutexLock lock(_mutex);
    if (_currentObject.first == nullptr) return Reference();
    if (_currentObject.second <= 0) {
      KIV_ERROR("ReferenceCountedPointer: the current object's count is %d, below 1", _currentObject.second);
    }
    ++_currentObject.second;
    return Reference(this, _currentObject.first);
  }

  // Gives the reference back; a retired object whose count reaches 0 is deleted. The
  // holder's own count of the current object is never released through a reference.
  void ReleaseReference(Reference& reference) {
    T* const object = reference._object;
    reference._object = nullptr;
    reference._holder = nullptr;
    if (object == nullptr) return;
    KivMutexLock lock(_mutex);
    if (_currentObject.first != nullptr && _currentObject.second < 1) {
      KIV_ERROR("ReferenceCountedPointer: the current object's count is %d, below 1", _currentObject.second);
    }
    if (object == _currentObject.first) {
      if (_currentObject.second >= 2) {
        --_currentObject.second;
      } else {
        KIV_ERROR("ReferenceCountedPointer: a reference would release the holder's own count; ignored");
      }
      return;
    }
    for (auto entry = _referencedOldObjects.begin(); entry != _referencedOldObjects.end(); ++entry) {
      if (entry->first == nullptr) KIV_ERROR("ReferenceCountedPointer: a retired entry holds no object");
      if (entry->second <= 0)
        KIV_ERROR("ReferenceCountedPointer: a retired object's count is %d, below 1", entry->second);
      if (entry->first != object) continue;
      if (--entry->second <= 0) {
        delete entry->first;
        _referencedOldObjects.erase(entry);
      }
      return;
    }
    KIV_ERROR("ReferenceCountedPointer: a reference to an object not held here was released; ignored");
  }

  // Makes object (new, owned from now on; null for none) current. The previous one is
  // deleted at once when unreferenced, else retired until its last reference goes.
  void SetCurrentObject(T* object) {
    KivMutexLock lock(_mutex);
    if (object != nullptr && object == _currentObject.first) {
      // Retiring it would delete or double-own the object that is about to be current.
      KIV_ERROR("ReferenceCountedPointer: the current object was set current again; left as it is");
      return;
    }
    if (_currentObject.first != nullptr) {
      if (_currentObject.second < 1) {
        KIV_ERROR("ReferenceCountedPointer: the current object's count is %d, below 1", _currentObject.second);
      }
      const int32_t remaining = _currentObject.second - 1;
      if (remaining <= 0) {
        delete _currentObject.first;
      } else {
        _referencedOldObjects.emplace_back(_currentObject.first, remaining);
      }
    }
    _currentObject = {object, object != nullptr ? 1 : 0};
  }

  // What tests look at: the count of an object held here (current or retired), or -1.
  int32_t GetCount(const T* object) {
    KivMutexLock lock(_mutex);
    if (object != nullptr && object == _currentObject.first) return _currentObject.second;
    for (const auto& entry : _referencedOldObjects) {
      if (entry.first == object) return entry.second;
    }
    return -1;
  }
  std::size_t GetRetiredCount() {
    KivMutexLock lock(_mutex);
    return _referencedOldObjects.size();
  }

 private:
  KivMutex _mutex;
  std::pair<T*, int32_t> _currentObject KIV_GUARDED_BY(_mutex){nullptr, 0};
  std::list<std::pair<T*, int32_t>> _referencedOldObjects KIV_GUARDED_BY(_mutex);
};
