// One way to put a test double in the place of a process-wide service (clock, threads,
// sockets, random sources...). Each service is an interface with a static DefaultImpl()
// (the real one); tests install another for a scope and the previous one comes back.
//
//   class KivSocketSystem { public: static KivSocketSystem& DefaultImpl(); ... };
//   KivSeam<KivSocketSystem>::Get().Send(...);
//   KivScopedSeam<KivSocketSystem> seam(&fake);
#pragma once

#include <atomic>

template <class Interface>
class KivSeam {
 public:
  // The installed double, or the real service.
  static Interface& Get() {
    Interface* installed = _installed.load(std::memory_order_acquire);
    return installed ? *installed : Interface::DefaultImpl();
  }
  // nullptr restores the real service. Install before starting the threads that use it.
  static void Set(Interface* impl) { _installed.store(impl, std::memory_order_release); }
  static Interface* Installed() { return _installed.load(std::memory_order_acquire); }

 private:
  inline static std::atomic<Interface*> _installed{nullptr};
};

// Installs a double for its scope, then puts back whatever was installed before.
template <class Interface>
class KivScopedSeam {
 public:
  explicit KivScopedSeam(Interface* impl) : _previous(KivSeam<Interface>::Installed()) {
    KivSeam<Interface>::Set(impl);
  }
  ~KivScopedSeam() { KivSeam<Interface>::Set(_previous); }
  KivScopedSeam(const KivScopedSeam&) = delete;
  KivScopedSeam& operator=(const KivScopedSeam&) = delete;

 private:
  Interface* _previous;
};
