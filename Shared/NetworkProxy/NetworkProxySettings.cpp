/*
 * Holds one process-wide function pointer, swapped atomically, and calls it afresh for each
 * settings request, so no settings are cached here.
 */
#include "Shared/NetworkProxy/NetworkProxySettings.h"

#include <atomic>

namespace {

std::atomic<NetworkProxySettingsQuery> gSettingsQuery{nullptr};

}  // namespace

void KivSetNetworkProxySettingsQuery(NetworkProxySettingsQuery query) {
  gSettingsQuery.store(query, std::memory_order_release);
}

void KivRemoveNetworkProxySettingsQuery(NetworkProxySettingsQuery query) {
  // The pointer is cleared only if it still equals query, in one atomic step, so a query installed
  // meanwhile survives.
  gSettingsQuery.compare_exchange_strong(query, nullptr, std::memory_order_acq_rel);
}

NetworkProxySettingsQuery KivGetNetworkProxySettingsQuery() { return gSettingsQuery.load(std::memory_order_acquire); }

NetworkProxySettings KivGetNetworkProxySettings() {
  NetworkProxySettings settings;
  NetworkProxySettingsQuery query = gSettingsQuery.load(std::memory_order_acquire);
  if (query != nullptr) query(settings);
  return settings;
}
