#include "Shared/KivThread/Signal1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivThread/tests/ThreadTestUtil.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::LogCapture;
using kivthreadtest::RunWithin;

// A value that counts its live copies, so a test sees when an emission has been freed.
struct Probe {
  static std::atomic<int> alive;
  explicit Probe(int v) : value(v) { ++alive; }
  Probe(const Probe& other) : value(other.value) { ++alive; }
  ~Probe() { --alive; }
  int value;
};
std::atomic<int> Probe::alive{0};

class RecordingSlot : public Slot1<Probe> {
 public:
  explicit RecordingSlot(std::string name, std::vector<std::string>* order = nullptr,
                         Dispatcher* dispatcher = nullptr)
      : Slot1<Probe>(dispatcher), _name(std::move(name)), _order(order) {}
  void Receive(const Probe& probe) override {
    values.push_back(probe.value);
    threads.push_back(std::this_thread::get_id());
    if (_order) _order->push_back(_name + ":" + std::to_string(probe.value));
    if (onReceive) onReceive(probe);
  }
  std::vector<int> values;
  std::vector<std::thread::id> threads;
  std::function<void(const Probe&)> onReceive;

 private:
  std::string _name;
  std::vector<std::string>* _order;
};

// Holds the calls until the test runs them.
class QueueDispatcher : public Dispatcher {
 public:
  ~QueueDispatcher() override { RunAll(); }
  void Post(Callable* call) override { _calls.push_back(call); }
  size_t Pending() const { return _calls.size(); }
  void RunAll() {
    while (!_calls.empty()) {
      Callable* call = _calls.front();
      _calls.pop_front();
      call->Call();
      delete call;
    }
  }

 private:
  std::deque<Callable*> _calls;
};

// Runs the calls on its own thread, as a component's dispatcher would.
class ThreadDispatcher : public Dispatcher {
 public:
  ThreadDispatcher() : _thread([this] { Run(); }) {}
  ~ThreadDispatcher() override {
    {
      KivMutexLock lock(_mutex);
      _stop = true;
      _wake.Signal();
    }
    _thread.join();
  }
  void Post(Callable* call) override {
    KivMutexLock lock(_mutex);
    _calls.push_back(call);
    _wake.Signal();
  }

 private:
  void Run() {
    KivMutexLock lock(_mutex);
    for (;;) {
      while (!_stop && _calls.empty()) _wake.Wait(_mutex);
      if (_calls.empty()) return;  // stopping, and everything delivered
      Callable* call = _calls.front();
      _calls.pop_front();
      KivMutexUnlock unlock(_mutex);
      call->Call();
      delete call;
    }
  }
  KivMutex _mutex;
  KivCondition _wake;
  std::deque<Callable*> _calls KIV_GUARDED_BY(_mutex);
  bool _stop KIV_GUARDED_BY(_mutex) = false;
  std::thread _thread;
};

TEST(SignalTest, EmissionWithoutSlotsIsFreedBeforeEmitReturns) {
  LogCapture log(0);
  Signal1<Probe> signal;
  EXPECT_EQ(signal.ConnectionCount(), 0);
  {
    Probe probe(1);
    signal.Emit(probe);
    EXPECT_EQ(Probe::alive, 1);  // only the local value: the emission's copy is gone
  }
  EXPECT_EQ(Probe::alive, 0);
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(SignalTest, DirectSlotsReceiveInConnectionOrderOnTheEmittingThread) {
  LogCapture log(0);
  std::vector<std::string> order;
  Signal1<Probe> signal;
  RecordingSlot first("first", &order), second("second", &order);
  signal.Connect(&first);
  signal.Connect(&second);
  signal.Emit(Probe(7));
  signal.Emit(Probe(8));
  EXPECT_EQ(order, (std::vector<std::string>{"first:7", "second:7", "first:8", "second:8"}));
  EXPECT_EQ(first.threads.front(), std::this_thread::get_id());
  EXPECT_EQ(Probe::alive, 0);
  Signal1<Probe>::Disconnect(&first);
  signal.Emit(Probe(9));
  EXPECT_EQ(first.values, (std::vector<int>{7, 8}));
  EXPECT_EQ(second.values, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(SignalTest, DispatchedSlotReceivesLaterAndTheEmissionLivesUntilThen) {
  LogCapture log(0);
  QueueDispatcher dispatcher;
  Signal1<Probe> signal;
  RecordingSlot direct("direct"), queued("queued", nullptr, &dispatcher);
  signal.Connect(&direct);
  signal.Connect(&queued);
  signal.Emit(Probe(3));
  EXPECT_EQ(direct.values, (std::vector<int>{3}));
  EXPECT_TRUE(queued.values.empty());
  EXPECT_EQ(dispatcher.Pending(), 1u);
  EXPECT_EQ(Probe::alive, 1);  // shared by the pending call
  dispatcher.RunAll();
  EXPECT_EQ(queued.values, (std::vector<int>{3}));
  EXPECT_EQ(Probe::alive, 0);
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(SignalTest, SlotThatDisconnectsWhileItsCallWaitsGetsNothing) {
  LogCapture log(0);
  QueueDispatcher dispatcher;
  Signal1<Probe> signal;
  RecordingSlot queued("queued", nullptr, &dispatcher);
  signal.Connect(&queued);
  signal.Emit(Probe(1));
  signal.Emit(Probe(2));
  Signal1<Probe>::Disconnect(&queued);
  EXPECT_FALSE(queued.IsConnected());
  EXPECT_EQ(signal.ConnectionCount(), 1);  // kept by the two pending calls
  signal.Emit(Probe(3));                   // not for it any more
  EXPECT_EQ(dispatcher.Pending(), 2u);
  dispatcher.RunAll();
  EXPECT_TRUE(queued.values.empty());
  EXPECT_EQ(signal.ConnectionCount(), 0);  // the last call deleted the connection
  EXPECT_EQ(Probe::alive, 0);
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(SignalTest, ReleasedSignalLivesOnUntilItsLastConnectionGoes) {
  // LeakSanitizer (in the sanitizer build) fails this test if a core is never freed, and
  // AddressSanitizer if one is freed too early.
  LogCapture log(0);
  struct Case {
    const char* what;
    bool queued;
    bool destroySlot;
  };
  for (const Case& c : {Case{"queued call, then disconnect", true, false},
                        Case{"direct slot destroyed later", false, true},
                        Case{"queued call, slot destroyed", true, true}}) {
    SCOPED_TRACE(c.what);
    QueueDispatcher dispatcher;
    auto slot = std::make_unique<RecordingSlot>("slot", nullptr, c.queued ? &dispatcher : nullptr);
    auto signal = std::make_unique<Signal1<Probe>>();
    signal->Connect(slot.get());
    signal->Emit(Probe(5));
    signal.reset();
    dispatcher.RunAll();  // still connected: the value arrives after the signal left
    EXPECT_EQ(slot->values, (std::vector<int>{5}));
    if (c.destroySlot) {
      slot.reset();
    } else {
      Signal1<Probe>::Disconnect(slot.get());
    }
  }
  EXPECT_EQ(Probe::alive, 0);
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(SignalTest, SlotMayEmitConnectAndDisconnectFromReceive) {
  LogCapture log(0);
  std::vector<std::string> order;
  Signal1<Probe> signal;
  RecordingSlot echo("echo", &order), leaver("leaver", &order), newcomer("newcomer", &order);
  echo.onReceive = [&](const Probe& p) {
    if (p.value < 3) signal.Emit(Probe(p.value + 1));
  };
  leaver.onReceive = [&](const Probe&) {
    Signal1<Probe>::Disconnect(&leaver);
    signal.Connect(&newcomer);
  };
  signal.Connect(&echo);
  signal.Connect(&leaver);
  RunWithin(5, "re-entrant emission", [&] { signal.Emit(Probe(1)); });
  // The inner emissions are delivered first; the leaver, gone after its first value, gets
  // nothing from the calls already made for it, and the newcomer nothing made before it.
  EXPECT_EQ(order, (std::vector<std::string>{"echo:1", "echo:2", "echo:3", "leaver:3"}));
  EXPECT_EQ(signal.ConnectionCount(), 2);  // the leaver's connection went with its last call
  order.clear();
  signal.Emit(Probe(5));
  EXPECT_EQ(order, (std::vector<std::string>{"echo:5", "newcomer:5"}));
  EXPECT_EQ(Probe::alive, 0);
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(SignalTest, DestroyedSlotIsDisconnectedAndASecondConnectIsRefused) {
  LogCapture log(0);
  Signal1<Probe> signal;
  {
    RecordingSlot shortLived("short");
    signal.Connect(&shortLived);
    signal.Connect(&shortLived);
    EXPECT_EQ(log.Count("Assertion failure <!_connectorRef>"), 1);
    EXPECT_EQ(signal.ConnectionCount(), 1);
    signal.Emit(Probe(1));
    EXPECT_EQ(shortLived.values, (std::vector<int>{1}));
  }
  EXPECT_EQ(signal.ConnectionCount(), 0);
  signal.Emit(Probe(2));  // nobody left to call
  EXPECT_EQ(Probe::alive, 0);
}

TEST(SignalTest, ConcurrentEmittersAndADispatcherThreadDeliverEverything) {
  constexpr int kEmitters = 4, kEmits = 200;
  std::atomic<int> directSum{0};
  std::atomic<int> queuedCount{0};
  struct CountingSlot : Slot1<Probe> {
    CountingSlot(std::atomic<int>* sum, Dispatcher* d) : Slot1<Probe>(d), sum(sum) {}
    void Receive(const Probe& p) override { *sum += p.value; }
    std::atomic<int>* sum;
  };
  std::atomic<int> churnCount{0};
  {
    Signal1<Probe> signal;
    auto dispatcher = std::make_unique<ThreadDispatcher>();
    CountingSlot direct(&directSum, nullptr), queued(&queuedCount, dispatcher.get());
    // Slots that come and go during the emissions; they outlive every delivery.
    CountingSlot churnDirect(&churnCount, nullptr), churnQueued(&churnCount, dispatcher.get());
    signal.Connect(&direct);
    signal.Connect(&queued);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
      while (!stop) {
        for (CountingSlot* slot : {&churnDirect, &churnQueued}) {
          signal.Connect(slot);
          Signal1<Probe>::Disconnect(slot);
        }
      }
    });
    std::vector<std::thread> emitters;
    for (int e = 0; e < kEmitters; ++e) {
      emitters.emplace_back([&] {
        for (int i = 0; i < kEmits; ++i) signal.Emit(Probe(1));
      });
    }
    for (auto& t : emitters) t.join();
    stop = true;
    churn.join();
    dispatcher.reset();  // delivers what is queued, while the slots are still connected
  }
  EXPECT_LE(churnCount, 2 * kEmitters * kEmits);
  EXPECT_EQ(directSum, kEmitters * kEmits);
  EXPECT_EQ(queuedCount, kEmitters * kEmits);
  EXPECT_EQ(Probe::alive, 0);
}

// A slot busy on an emitting thread: Disconnect on another thread returns only after the
// delivery has left the slot.
TEST(SignalTest, DisconnectWaitsForADeliveryOnAnotherThread) {
  Signal1<Probe> signal;
  KivMutex mutex;
  KivCondition changed;
  bool inside = false, disconnecting = false, returned = false, returnedWhileInside = false;
  RecordingSlot slot("busy");
  slot.onReceive = [&](const Probe&) {
    KivMutexLock lock(mutex);
    inside = true;
    changed.Broadcast();
    while (!disconnecting) changed.Wait(mutex);
    // Long enough for an early Disconnect to come back while the slot is still in use.
    const uint32_t start = kiv_get_time_ms();
    while (!returned && kiv_get_time_ms() - start < 200) changed.TimedWait(mutex, 20);
    returnedWhileInside = returned;
  };
  signal.Connect(&slot);
  std::thread emitter([&] { signal.Emit(Probe(1)); });
  {
    KivMutexLock lock(mutex);
    while (!inside) changed.Wait(mutex);
    disconnecting = true;
    changed.Broadcast();
  }
  Signal1<Probe>::Disconnect(&slot);
  {
    KivMutexLock lock(mutex);
    returned = true;
    changed.Broadcast();
  }
  emitter.join();
  EXPECT_FALSE(returnedWhileInside);
  EXPECT_EQ(signal.ConnectionCount(), 0);
  EXPECT_EQ(Probe::alive, 0);
}

// Slots made, connected, disconnected and freed by their owner while emitters deliver to
// them, half of them leaving from inside their own call: no delivery ever reaches a freed
// slot (the sanitizers see any that would), and none deadlocks.
TEST(SignalTest, SlotsFreedRightAfterDisconnectAreNeverCalledAgain) {
  constexpr int kEmitters = 3, kRounds = 300;
  struct OwnedSlot : Slot1<Probe> {
    explicit OwnedSlot(bool leaves) : leaves(leaves) {}
    ~OwnedSlot() override { Signal1<Probe>::Disconnect(this); }
    void Receive(const Probe& p) override {
      calls.fetch_add(p.value);
      if (leaves) Signal1<Probe>::Disconnect(this);
    }
    const bool leaves;
    std::atomic<int> calls{0};
  };
  Signal1<Probe> signal;
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int e = 0; e < kEmitters; ++e) {
    emitters.emplace_back([&] {
      while (!stop) signal.Emit(Probe(1));
    });
  }
  std::atomic<int> reached{0};
  RunWithin(60, "slot churn", [&] {
    for (int round = 0; round < kRounds; ++round) {
      // A slot leaving by itself may do so while its owner disconnects it.
      auto slot = std::make_unique<OwnedSlot>(round % 2 == 1);
      signal.Connect(slot.get());
      while (slot->calls == 0) std::this_thread::yield();
      if (slot->calls > 0) ++reached;
      Signal1<Probe>::Disconnect(slot.get());
      slot.reset();
    }
  });
  stop = true;
  for (auto& t : emitters) t.join();
  EXPECT_EQ(reached.load(), kRounds);
  EXPECT_EQ(signal.ConnectionCount(), 0);
  EXPECT_EQ(Probe::alive, 0);
}

}  // namespace
