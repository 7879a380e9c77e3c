// The readers' side of the catalogue store: at most a few catalogue reads at once, each on
// a connection of its own (the write-ahead log lets them read while the one writer
// writes), so that the local servers' threads never queue behind one another's listings or
// behind a delta. A slot is a capability to the thread-safety analysis: the query builders
// and the kept results' frame require it, and its place in the lock order is stated where
// it is declared.
#pragma once

#include <cstddef>

#include "Shared/KivBase/KivMutex.h"

class KIV_CAPABILITY("catalogue readers") CatalogueReaders {
 public:
  explicit CatalogueReaders(size_t slots) : _free(slots > 0 ? slots : 1) {}
  CatalogueReaders(const CatalogueReaders&) = delete;
  CatalogueReaders& operator=(const CatalogueReaders&) = delete;

  // Waits for a free slot. A thread that holds one already goes on in it: a read inside a
  // read must not wait for a slot its own thread keeps.
  void Acquire() KIV_ACQUIRE() {
    Held& held = ThreadHeld();
    if (held.readers == this) {
      ++held.depth;
      return;
    }
    KivMutexLock lock(_mutex);
    while (_free == 0) _released.Wait(_mutex);
    --_free;
    if (held.readers == nullptr) held = {this, 1};
  }
  void Release() KIV_RELEASE() {
    Held& held = ThreadHeld();
    if (held.readers == this && --held.depth > 0) return;
    if (held.readers == this) held = {};
    KivMutexLock lock(_mutex);
    ++_free;
    _released.Signal();
  }
  // Tells the analysis that the caller holds a slot (a callback run inside a read).
  void AssertHeld() const KIV_ASSERT_CAPABILITY(this) {}

 private:
  // The slot this thread holds, of one store at a time.
  struct Held {
    const CatalogueReaders* readers = nullptr;
    int depth = 0;
  };
  static Held& ThreadHeld() {
    thread_local Held held;
    return held;
  }

  KivMutex _mutex;
  KivCondition _released;
  size_t _free KIV_GUARDED_BY(_mutex);
};

// Holds a reader's slot for its scope.
class KIV_SCOPED_CAPABILITY CatalogueReadLock {
 public:
  explicit CatalogueReadLock(CatalogueReaders& readers) KIV_ACQUIRE(readers) : _readers(readers) {
    _readers.Acquire();
  }
  ~CatalogueReadLock() KIV_RELEASE() { _readers.Release(); }
  CatalogueReadLock(const CatalogueReadLock&) = delete;
  CatalogueReadLock& operator=(const CatalogueReadLock&) = delete;

 private:
  CatalogueReaders& _readers;
};
