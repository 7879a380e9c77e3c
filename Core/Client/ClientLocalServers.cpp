/*
 * Guards one shared factory slot with a mutex; both are function-local statics, so they exist from
 * first use, whatever order other static objects are built in.
 */
#include "Core/Client/ClientLocalServers.h"

#include <utility>

#include "Shared/KivBase/KivMutex.h"

namespace {

KivMutex& FactoryMutex() {
  static KivMutex mutex;
  return mutex;
}

std::shared_ptr<ClientLocalServerFactory>& InstalledFactory() {
  static std::shared_ptr<ClientLocalServerFactory> factory;
  return factory;
}

}  // namespace

std::shared_ptr<ClientLocalServerFactory> KivSetClientLocalServerFactory(
    std::shared_ptr<ClientLocalServerFactory> factory) {
  KivMutexLock lock(FactoryMutex());
  // The replaced factory leaves through the parameter, so it is not destroyed under the lock.
  std::swap(InstalledFactory(), factory);
  return factory;
}

std::shared_ptr<ClientLocalServerFactory> KivGetClientLocalServerFactory() {
  KivMutexLock lock(FactoryMutex());
  return InstalledFactory();
}
