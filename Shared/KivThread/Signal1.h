// A signal with one argument and its slots. A slot receives each value either at once on
// the emitting thread or, when it has a Dispatcher, later through that dispatcher.
//
//   Signal1<int> changed;                 // owner side
//   struct Watcher : Slot1<int> { void Receive(const int& v) override; } w;
//   changed.Connect(&w);  changed.Emit(3);  Signal1<int>::Disconnect(&w);
//
// A delivery reads the slot under the core's mutex and calls it after releasing it.
// Disconnect returns once no thread is delivering to the slot, so its owner may destroy it
// then; from within Receive it only disconnects (the owner's own Disconnect waits). Disconnect in the owner's own
// destructor: the slot's destructor disconnects too, but only after the owner's members are
// gone. One thread at a time disconnects a slot.
#pragma once

#include "Shared/KivThread/ConnectorRefList.h"

template <typename T>
class Slot1 : public SlotBase {
 public:
  explicit Slot1(Dispatcher* dispatcher = nullptr) : SlotBase(dispatcher) {}
  virtual void Receive(const T& value) = 0;
};

template <typename T>
class Emission1 : public EmissionBase {
 public:
  explicit Emission1(const T& value) : _value(value) {}
  void Deliver(SlotBase* slot) override { static_cast<Slot1<T>*>(slot)->Receive(_value); }

 private:
  T _value;
};

template <typename T>
class Signal1 {
 public:
  Signal1() : _core(ConnectorRefList::Create()) {}
  ~Signal1() { _core->ReleaseSignal(); }
  Signal1(const Signal1&) = delete;
  Signal1& operator=(const Signal1&) = delete;

  void Emit(const T& value) { _core->Emit(new Emission1<T>(value)); }
  void Connect(Slot1<T>* slot) { _core->Connect(slot); }
  static void Disconnect(Slot1<T>* slot) { ConnectorRefList::Disconnect(slot); }
  int ConnectionCount() { return _core->ConnectionCount(); }

 private:
  ConnectorRefList* _core;
};
