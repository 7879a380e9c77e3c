#include "Shared/KivThread/ConnectorRefList.h"

#include <vector>

#include "Shared/KivBase/KivTrace.h"

EmissionBase::~EmissionBase() { KIV_ASSERT(_refCount == 0); }

void EmissionBase::AddRef() {
  KIV_ASSERT(_refCount >= 0);
  ++_refCount;
}

bool EmissionBase::DropRef() {
  KIV_ASSERT(_refCount > 0);
  return --_refCount == 0;
}

ConnectorRef::~ConnectorRef() { KIV_ASSERT(!_connector && _queueCount == 0); }

void ConnectorRef::AddCall() {
  KIV_ASSERT(_queueCount >= 0);
  ++_queueCount;
}

bool ConnectorRef::DropCall() {
  KIV_ASSERT(_queueCount > 0);
  return --_queueCount == 0;
}

bool SlotBase::IsFree() const {
  KIV_ASSERT(!_connectorRef);
  return _connectorRef == nullptr;
}

SlotBase::~SlotBase() {
  // A slot that went away while connected would be called through a dangling pointer.
  ConnectorRefList::Disconnect(this);
}

void SlotBase::EnterCall() {
  KivMutexLock lock(_callsMutex);
  _running.Enter();
}

void SlotBase::LeaveCall() {
  KivMutexLock lock(_callsMutex);
  _running.Leave();
  // Nothing of the slot is touched once the owner's Disconnect may return.
  _callsDone.Broadcast();
}

void ConnectorCall::Call() {
  SlotBase* slot;
  {
    KivMutexLock lock(_ref->_core->_coreMutex);
    slot = _ref->_connector;
    // A slot that disconnected since the emission gets nothing.
    if (slot == nullptr) return;
    slot->EnterCall();
  }
  _emission->Deliver(slot);
  slot->LeaveCall();
}

ConnectorCall::~ConnectorCall() {
  ConnectorRefList* core = _ref->_core;
  bool orphaned = false;
  {
    KivMutexLock lock(core->_coreMutex);
    _ref->DropCall();
    orphaned = core->EraseIfUnused(_ref);
    ConnectorRefList::ReleaseEmission(_emission);
  }
  if (orphaned) delete core;
}

ConnectorRefList::ConnectorRefList() = default;

ConnectorRefList::~ConnectorRefList() { KIV_ASSERT(_connectorRefs.size() == 0); }

void ConnectorRefList::EraseRef(ConnectorRef* ref) {
  _connectorRefs.remove(ref);
  delete ref;
}

bool ConnectorRefList::EraseIfUnused(ConnectorRef* ref) {
  if (ref->_connector != nullptr || ref->_queueCount != 0) return false;
  EraseRef(ref);
  return IsOrphaned();
}

void ConnectorRefList::ReleaseEmission(EmissionBase* emission) {
  if (emission->DropRef()) delete emission;
}

void ConnectorRefList::ReleaseSignal() {
  bool orphaned;
  {
    KivMutexLock lock(_coreMutex);
    KIV_ASSERT(_hasSignal);
    _hasSignal = false;
    orphaned = _connectorRefs.empty();
  }
  // Otherwise the last connection to go deletes the core.
  if (orphaned) delete this;
}

void ConnectorRefList::Emit(EmissionBase* emission) {
  std::vector<ConnectorCall*> directCalls;
  {
    KivMutexLock lock(_coreMutex);
    KIV_ASSERT(_hasSignal);
    for (ConnectorRef* ref : _connectorRefs) {
      if (ref->_connector == nullptr) continue;
      auto* call = new ConnectorCall(ref, emission);
      ref->AddCall();
      emission->AddRef();
      if (ref->_connector->_dispatcher != nullptr) {
        ref->_connector->_dispatcher->Post(call);
      } else {
        directCalls.push_back(call);
      }
    }
    ReleaseEmission(emission);  // the emitter's reference
  }
  // The pending calls keep their refs, and so this core, alive while they run.
  for (ConnectorCall* call : directCalls) {
    call->Call();
    delete call;
  }
}

void ConnectorRefList::Connect(SlotBase* slot) {
  if (slot == nullptr) {
    KIV_ASSERT(slot != nullptr);
    return;
  }
  KivMutexLock link(slot->_linkMutex);
  KivMutexLock lock(_coreMutex);
  // Connected elsewhere already: a second ref would outlive the slot's disconnect.
  if (!slot->IsFree()) return;
  slot->_connectorRef = new ConnectorRef(this, slot);
  _connectorRefs.push_back(slot->_connectorRef);
}

void ConnectorRefList::Disconnect(SlotBase* slot) {
  if (slot == nullptr) return;
  {
    KivMutexLock link(slot->_linkMutex);
    ConnectorRef* ref = slot->_connectorRef;
    if (ref != nullptr) {
      ConnectorRefList* core = ref->_core;
      bool orphaned = false;
      {
        KivMutexLock lock(core->_coreMutex);
        ref->_connector = nullptr;
        slot->_connectorRef = nullptr;
        // With calls still pending, the last of them to be destroyed deletes the ref.
        orphaned = core->EraseIfUnused(ref);
      }
      if (orphaned) delete core;
    }
  }
  // A delivery on another thread may still be inside the slot, also one that disconnected
  // it from Receive. From within a delivery to it the slot only disconnects itself.
  KivMutexLock calls(slot->_callsMutex);
  while (slot->_running.MustWait()) slot->_callsDone.Wait(slot->_callsMutex);
}

int ConnectorRefList::ConnectionCount() {
  KivMutexLock lock(_coreMutex);
  return static_cast<int>(_connectorRefs.size());
}
