// The manager of the per-buddy media servers for local players. Every 5 s it gives each
// online buddy with music a DAAP server and removes the servers of buddies gone offline
// once their grace period has passed; with "DAAP Enabled" off it runs none. Each cycle
// also runs the UPnP step (the device hooks below); neither step's outcome skips the other.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientLocalServers.h"
#include "Shared/KivBase/KivMutex.h"

class ClientCache;
class DaapServerList;
class HttpDaapServer;
class Peer;

class HttpPeerServerManager : public ClientPeerServerManager {
 public:
  static constexpr int32_t kWaitSeconds = 5;

  explicit HttpPeerServerManager(ClientCache* clientCache);
  ~HttpPeerServerManager() override;

  bool Process(int32_t threadIndex) override;
  // One cycle: removals, then the creations for every online buddy.
  void RunCycle();
  // Creates what the buddy lacks; true when something was created.
  bool CreatePeerServers(const Peer& peer, int32_t peerServerId);
  void DeleteOfflinePeerServers(const std::vector<Peer>& onlinePeers);

  // One entry per DAAP server in key order; empty while servers are announced by DNS-SD.
  std::unique_ptr<DaapServerList> GetDaapServerList() override;
  ClientCache* GetClientCache() { return _clientCache; }
  // The port of the buddy's DAAP server, 0 when it has none.
  int GetDaapServerPort(const std::string& key);
  size_t GetDaapServerCount();

 protected:
  // The UPnP step, filled by the media server device: called for every online buddy in
  // every cycle whatever the DAAP step did, and with the online keys before creations.
  virtual bool CreateUpnpDevice(const Peer& peer, int32_t peerServerId, bool isLocal);
  virtual void DeleteOfflineUpnpDevices(const std::set<std::string>& onlineKeys);

 private:
  // The DAAP step under _mutex; true when a server was created.
  bool CreateDaapServer(const Peer& peer, int32_t peerServerId, const std::string& key, bool isLocal)
      KIV_REQUIRES(_mutex);
  void RemoveDaapServer(std::map<std::string, std::unique_ptr<HttpDaapServer>>::iterator entry)
      KIV_REQUIRES(_mutex);

  ClientCache* _clientCache;
  KivMutex _mutex;
  std::map<std::string, std::unique_ptr<HttpDaapServer>> _daapServers KIV_GUARDED_BY(_mutex);
};
