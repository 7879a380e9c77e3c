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
  pthread_mutex_t* mutex = &_ref->_core->_coreMutex;
  pthread_mutex_lock(mutex);
  SlotBase* slot = _ref->_connector;
  pthread_mutex_unlock(mutex);
  // A slot that disconnected since the emission gets nothing.
  if (slot != nullptr) _emission->Deliver(slot);
}

ConnectorCall::~ConnectorCall() {
  ConnectorRefList* core = _ref->_core;
  pthread_mutex_lock(&core->_coreMutex);
  bool orphaned = false;
  if (_ref->DropCall() && _ref->_connector == nullptr) {
    core->EraseRef(_ref);
    orphaned = core->IsOrphaned();
  }
  ConnectorRefList::ReleaseEmission(_emission);
  pthread_mutex_unlock(&core->_coreMutex);
  if (orphaned) delete core;
}

ConnectorRefList::ConnectorRefList() { pthread_mutex_init(&_coreMutex, nullptr); }

ConnectorRefList::~ConnectorRefList() {
  KIV_ASSERT(_connectorRefs.size() == 0);
  pthread_mutex_destroy(&_coreMutex);
}

void ConnectorRefList::EraseRef(ConnectorRef* ref) {
  _connectorRefs.remove(ref);
  delete ref;
}

void ConnectorRefList::ReleaseEmission(EmissionBase* emission) {
  if (emission->DropRef()) delete emission;
}

void ConnectorRefList::ReleaseSignal() {
  pthread_mutex_lock(&_coreMutex);
  KIV_ASSERT(_hasSignal);
  _hasSignal = false;
  const bool orphaned = _connectorRefs.empty();
  pthread_mutex_unlock(&_coreMutex);
  // Otherwise the last connection to go deletes the core.
  if (orphaned) delete this;
}

void ConnectorRefList::Emit(EmissionBase* emission) {
  std::vector<ConnectorCall*> directCalls;
  pthread_mutex_lock(&_coreMutex);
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
  pthread_mutex_unlock(&_coreMutex);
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
  pthread_mutex_lock(&_coreMutex);
  // Connected elsewhere already: a second ref would outlive the slot's disconnect.
  if (!slot->IsFree()) {
    pthread_mutex_unlock(&_coreMutex);
    return;
  }
  slot->_connectorRef = new ConnectorRef(this, slot);
  _connectorRefs.push_back(slot->_connectorRef);
  pthread_mutex_unlock(&_coreMutex);
}

void ConnectorRefList::Disconnect(SlotBase* slot) {
  if (slot == nullptr || slot->_connectorRef == nullptr) return;
  ConnectorRef* ref = slot->_connectorRef;
  ConnectorRefList* core = ref->_core;
  pthread_mutex_lock(&core->_coreMutex);
  ref->_connector = nullptr;
  slot->_connectorRef = nullptr;
  bool orphaned = false;
  // With calls still pending, the last of them to be destroyed deletes the ref.
  if (ref->_queueCount == 0) {
    core->EraseRef(ref);
    orphaned = core->IsOrphaned();
  }
  pthread_mutex_unlock(&core->_coreMutex);
  if (orphaned) delete core;
}

int ConnectorRefList::ConnectionCount() {
  pthread_mutex_lock(&_coreMutex);
  const int count = static_cast<int>(_connectorRefs.size());
  pthread_mutex_unlock(&_coreMutex);
  return count;
}
