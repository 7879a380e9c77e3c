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

void ConnectorCall::Call() {
  ConnectorRefList* core = _ref->_core;
  SlotBase* slot;
  {
    KivMutexLock lock(core->_coreMutex);
    slot = _ref->_connector;
    // A slot that disconnected since the emission gets nothing.
    if (slot == nullptr) return;
    _ref->_running.Enter();
  }
  _emission->Deliver(slot);
  // This call is not destroyed yet, so the ref (and the core) are still there.
  KivMutexLock lock(core->_coreMutex);
  _ref->_running.Leave();
  core->_deliveryDone.Broadcast();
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
  if (ref->_connector != nullptr || ref->_queueCount != 0 || ref->_disconnecting != 0) return false;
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
  KivMutexLock link(slot->_linkMutex);
  ConnectorRef* ref = slot->_connectorRef;
  if (ref == nullptr) return;
  ConnectorRefList* core = ref->_core;
  bool orphaned = false;
  {
    KivMutexLock lock(core->_coreMutex);
    ref->_connector = nullptr;
    slot->_connectorRef = nullptr;
    // The ref stays while this call waits; the slot, unlinked, may disconnect itself meanwhile.
    ++ref->_disconnecting;
    link.Unlock();
    // A delivery on another thread may still be inside the slot; one on this thread is the
    // slot disconnecting itself from Receive.
    while (ref->_running.OthersRunning()) core->_deliveryDone.Wait(core->_coreMutex);
    --ref->_disconnecting;
    // With calls still pending, the last of them to be destroyed deletes the ref.
    orphaned = core->EraseIfUnused(ref);
  }
  if (orphaned) delete core;
}

int ConnectorRefList::ConnectionCount() {
  KivMutexLock lock(_coreMutex);
  return static_cast<int>(_connectorRefs.size());
}
