/*
 * Forwards thread creation, joining and detaching straight to pthreads and returns their result
 * codes, through one function-local static built on first use.
 */
#include "Shared/KivThread/KivThreadSystem.h"

KivThreadSystem& KivThreadSystem::DefaultImpl() {
  static KivThreadSystemImpl real;
  return real;
}

int KivThreadSystemImpl::Create(pthread_t* thread, Body body, void* arg) {
  return pthread_create(thread, nullptr, body, arg);
}

int KivThreadSystemImpl::Join(pthread_t thread, void** exitValue) {
  return pthread_join(thread, exitValue);
}

int KivThreadSystemImpl::Detach(pthread_t thread) { return pthread_detach(thread); }
