// State a test changes for its own use comes back at scope end, also when an assertion
// leaves the test early: the next test in the binary must not inherit it.
#pragma once

#include <functional>
#include <utility>

namespace kivtest {

// Gives a global a value for the scope and puts the previous one back.
template <class T>
class ScopedOverride {
 public:
  ScopedOverride(T& global, T value) : _global(global), _saved(std::move(global)) { _global = std::move(value); }
  ~ScopedOverride() { _global = std::move(_saved); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& _global;
  T _saved;
};

// Runs its function at scope end: for state that is set back through a call.
class OnScopeExit {
 public:
  explicit OnScopeExit(std::function<void()> undo) : _undo(std::move(undo)) {}
  ~OnScopeExit() {
    if (_undo) _undo();
  }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  std::function<void()> _undo;
};

}  // namespace kivtest
