// The manager of the per-buddy media servers for local players (DAAP and UPnP). It runs
// no server yet: its thread only waits for the shutdown, and its list of local DAAP
// servers is empty.
#pragma once

#include "Core/Client/ClientLocalServers.h"

class ClientCache;
class DaapServerList;

class HttpPeerServerManager : public ClientPeerServerManager {
 public:
  static constexpr int32_t kWaitSeconds = 5;

  explicit HttpPeerServerManager(ClientCache* clientCache);
  ~HttpPeerServerManager() override;

  bool Process(int32_t threadIndex) override;
  // An empty list while no server runs.
  std::unique_ptr<DaapServerList> GetDaapServerList() override;
  ClientCache* GetClientCache() { return _clientCache; }

 private:
  ClientCache* _clientCache;
};
