// The thread calls of the thread model behind a seam, so that tests can make a thread
// creation or a join fail.
#pragma once

#include <pthread.h>

#include "Shared/KivBase/KivSeam.h"

// A seam: KivSeam<KivThreadSystem>, tests install theirs with KivScopedSeam.
class KivThreadSystem {
 public:
  using Body = void* (*)(void*);
  // The real calls (KivThreadSystemImpl).
  static KivThreadSystem& DefaultImpl();
  virtual ~KivThreadSystem() = default;
  // Each answers 0 or an errno value, as the pthread call does.
  virtual int Create(pthread_t* thread, Body body, void* arg) = 0;
  virtual int Join(pthread_t thread, void** exitValue) = 0;
  virtual int Detach(pthread_t thread) = 0;
};

// Joinable threads with the platform's default attributes.
class KivThreadSystemImpl : public KivThreadSystem {
 public:
  int Create(pthread_t* thread, Body body, void* arg) override;
  int Join(pthread_t thread, void** exitValue) override;
  int Detach(pthread_t thread) override;
};

// The thread system of the whole process (the real one unless a test installed another).
inline KivThreadSystem& KivGetThreadSystem() { return KivSeam<KivThreadSystem>::Get(); }
