#include "Shared/KivThread/KivThreadSystem.h"

#include <atomic>

namespace {

KivThreadSystemImpl gRealThreadSystem;
std::atomic<KivThreadSystem*> gThreadSystem{nullptr};

}  // namespace

int KivThreadSystemImpl::Create(pthread_t* thread, Body body, void* arg) {
  return pthread_create(thread, nullptr, body, arg);
}

int KivThreadSystemImpl::Join(pthread_t thread, void** exitValue) {
  return pthread_join(thread, exitValue);
}

int KivThreadSystemImpl::Detach(pthread_t thread) { return pthread_detach(thread); }

KivThreadSystem& KivGetThreadSystem() {
  KivThreadSystem* system = gThreadSystem.load();
  return system ? *system : gRealThreadSystem;
}

void KivSetThreadSystem(KivThreadSystem* system) { gThreadSystem.store(system); }
