// The untyped core of a signal: the list of connected slots, the reference-counted
// emissions and the pending calls. The typed front (Signal1, Slot1, Emission1) is in
// Signal1.h. Every count and list changes under the core's mutex; deliveries run after it
// has been released, so a slot may emit, connect or disconnect from Receive. Disconnect
// returns only once no other thread is delivering to the slot, so its owner may go then.
#pragma once

#include <cstdint>
#include <list>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivRunningCalls.h"

class ConnectorRefList;
class SlotBase;

// A unit of deferred work handed to a Dispatcher.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual void Call() = 0;
};

// Runs the calls it takes over later, on its own thread, and deletes each afterwards.
// Post runs under the signal's mutex and must not call back into the same signal.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Post(Callable* call) = 0;
};

// One emitted value shared by every pending delivery.
class EmissionBase {
 public:
  virtual ~EmissionBase();
  virtual void Deliver(SlotBase* slot) = 0;

 protected:
  EmissionBase() = default;

 private:
  friend class ConnectorRefList;
  // Under the core's mutex. DropRef answers true when the last reference went.
  void AddRef();
  bool DropRef();
  int32_t _refCount = 1;
};

// One connection of a slot to a core.
struct ConnectorRef {
  ConnectorRef(ConnectorRefList* core, SlotBase* connector) : _core(core), _connector(connector) {}
  ~ConnectorRef();
  // Under the core's mutex. DropCall answers true when no call is pending any more.
  void AddCall();
  bool DropCall();
  ConnectorRefList* _core;
  SlotBase* _connector;  // cleared when the slot disconnects
  int32_t _queueCount = 0;  // calls made for this connection and not yet destroyed
};

// The receiving side without its argument type. A slot disconnects when destroyed.
class SlotBase {
 public:
  explicit SlotBase(Dispatcher* dispatcher = nullptr) : _dispatcher(dispatcher) {}
  virtual ~SlotBase();
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;
  bool IsConnected() const KIV_EXCLUDES(_linkMutex) {
    KivMutexLock lock(_linkMutex);
    return _connectorRef != nullptr;
  }

 private:
  friend class ConnectorRefList;
  friend class ConnectorCall;
  // Not connected yet; a failed check is logged.
  bool IsFree() const KIV_REQUIRES(_linkMutex);
  // A delivery enters (under its core's mutex) and leaves the slot.
  void EnterCall() KIV_EXCLUDES(_callsMutex);
  void LeaveCall() KIV_EXCLUDES(_callsMutex);
  Dispatcher* _dispatcher;
  // Taken before a core's mutex: the slot may disconnect itself while its owner does.
  mutable KivMutex _linkMutex;
  ConnectorRef* _connectorRef KIV_GUARDED_BY(_linkMutex) = nullptr;
  // Deliveries inside the slot now, also after it was disconnected: Disconnect waits for
  // them. Taken after a core's mutex.
  KivMutex _callsMutex;
  KivCondition _callsDone;
  KivRunningCalls _running KIV_GUARDED_BY(_callsMutex);
};

// One pending delivery of an emission to a connection.
class ConnectorCall : public Callable {
 public:
  ConnectorCall(ConnectorRef* ref, EmissionBase* emission) : _ref(ref), _emission(emission) {}
  ~ConnectorCall() override;
  void Call() override;

 private:
  ConnectorRef* _ref;
  EmissionBase* _emission;
};

class ConnectorRefList {
 public:
  // A new core owned by its signal; it frees itself once the signal and every
  // connection are gone.
  static ConnectorRefList* Create() { return new ConnectorRefList(); }
  void ReleaseSignal();
  // Takes over the emitter's reference to the emission.
  void Emit(EmissionBase* emission);
  void Connect(SlotBase* slot);
  static void Disconnect(SlotBase* slot);

  // Connections not yet deleted (for diagnostics and tests).
  int ConnectionCount();

 protected:
  ConnectorRefList();
  virtual ~ConnectorRefList();

 private:
  friend class ConnectorCall;
  // Deletes the ref and takes it out of the list.
  void EraseRef(ConnectorRef* ref) KIV_REQUIRES(_coreMutex);
  // Under _coreMutex: drops one reference to the emission, deleting it at 0.
  static void ReleaseEmission(EmissionBase* emission);
  bool IsOrphaned() const KIV_REQUIRES(_coreMutex) {
    return !_hasSignal && _connectorRefs.empty();
  }
  // Erases a disconnected ref nothing uses any more; true when the core is orphaned then.
  bool EraseIfUnused(ConnectorRef* ref) KIV_REQUIRES(_coreMutex);

  KivMutex _coreMutex;
  bool _hasSignal KIV_GUARDED_BY(_coreMutex) = true;
  std::list<ConnectorRef*> _connectorRefs KIV_GUARDED_BY(_coreMutex);
};
