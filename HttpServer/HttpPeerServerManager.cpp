/*
 * Runs one worker thread that does nothing but sleep in steps of kWaitSeconds until the shutdown
 * flag is set, and gives each caller of GetDaapServerList a new list it owns, whose servers field
 * is set but has no entries.
 */
#include "HttpServer/HttpPeerServerManager.h"

#include <memory>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/DaapServerList.h"

HttpPeerServerManager::HttpPeerServerManager(ClientCache* clientCache)
    : ClientPeerServerManager("HttpPeerServerManager", 1), _clientCache(clientCache) {}

HttpPeerServerManager::~HttpPeerServerManager() = default;

bool HttpPeerServerManager::Process(int32_t threadIndex) {
  KIV_ASSERT(0 == threadIndex);
  KIV_DEBUG("HttpPeerServerManager::Process() starts");
  while (!GetMustShutdownFlag()) TimedWaitShutdownRequest(kWaitSeconds);
  KIV_DEBUG("HttpPeerServerManager::Process() returns");
  return true;
}

std::unique_ptr<DaapServerList> HttpPeerServerManager::GetDaapServerList() {
  auto list = std::make_unique<DaapServerList>();
  list->servers.emplace();
  return list;
}
