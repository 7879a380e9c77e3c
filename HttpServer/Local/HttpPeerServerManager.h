// The manager of the per-buddy media servers for local players. Every 5 s it gives each
// online buddy with music a DAAP server and removes the servers of buddies gone offline
// once their grace period has passed; with "DAAP Enabled" off it runs none. Each cycle
// also gives every online buddy a UPnP media server device on the UPnP engine it owns and
// removes the devices of buddies gone offline at once; neither step's outcome skips the
// other. An observer hears of each server started and stopped (a console prints where
// players find a buddy's library).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientLocalServers.h"
#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivUpnpEngine.h"

class CatalogueView;
class DaapServerList;
class HttpDaapServer;
class HttpUPnPServer;
class Peer;

// A buddy's DAAP server or UPnP device, started or stopped.
struct PeerServerEvent {
  enum class Kind { DAAP, UPNP };
  Kind kind = Kind::DAAP;
  bool started = true;
  std::string key;  // "<screen name> - <location>"
  int port = 0;
  std::string name;  // a device's friendly name; empty for a DAAP server
};

// Called on the manager's thread with no lock of the manager held; never during its
// destruction.
class PeerServerObserver {
 public:
  virtual ~PeerServerObserver() = default;
  virtual void PeerServerChanged(const PeerServerEvent& event) = 0;
};

class HttpPeerServerManager : public ClientPeerServerManager {
 public:
  // The engine listens on the SSDP port 1900 and ignores its own devices' messages.
  static KivUpnpEngineSettings SsdpSettings();
  explicit HttpPeerServerManager(CatalogueView* clientCache);
  // A device's friendly name: "<location>: <name>:<location>", and for any peer but the
  // local one " (via <local key>)" after it.
  static std::string DeviceFriendlyName(const Peer& peer, const Peer& localPeer);
  // With "UPnP Enabled", the engine is made with these settings and started; a failed
  // start leaves the manager without devices for its life. observer (null: none) outlives
  // the manager.
  HttpPeerServerManager(CatalogueView* clientCache, const KivUpnpEngineSettings& engineSettings,
                        PeerServerObserver* observer = nullptr);
  ~HttpPeerServerManager() override;

  bool Process(int32_t threadIndex) override;
  // One cycle: removals, then the creations for every online buddy.
  void RunCycle();
  // Creates what the buddy lacks; true when something was created.
  bool CreatePeerServers(const Peer& peer, int32_t peerServerId);
  void DeleteOfflinePeerServers(const std::vector<Peer>& onlinePeers);

  void BuddiesRemoved(const std::set<std::string>& names) override;
  // One entry per DAAP server in key order; empty while servers are announced by DNS-SD.
  std::unique_ptr<DaapServerList> GetDaapServerList() override;
  CatalogueView* GetClientCache() { return _clientCache; }
  // The port of the buddy's DAAP server, 0 when it has none.
  int GetDaapServerPort(const std::string& key);
  size_t GetDaapServerCount();
  // The buddy's device, null when it has none.
  std::shared_ptr<HttpUPnPServer> GetUpnpDevice(const std::string& key);
  size_t GetUpnpDeviceCount();
  // The engine's port (0 without an engine).
  uint16_t GetUpnpEnginePort();

 protected:
  // The UPnP step: called for every online buddy in every cycle whatever the DAAP step
  // did, and with the online keys before creations.
  virtual bool CreateUpnpDevice(const Peer& peer, int32_t peerServerId, bool isLocal);
  virtual void DeleteOfflineUpnpDevices(const std::set<std::string>& onlineKeys);

 private:
  // The DAAP step under _mutex; the port of the server it created, else 0.
  int CreateDaapServer(const Peer& peer, int32_t peerServerId, const std::string& key, bool isLocal)
      KIV_REQUIRES(_mutex);
  // The removed server's port, 0 when it could not be removed yet.
  int RemoveDaapServer(std::map<std::string, std::unique_ptr<HttpDaapServer>>::iterator entry)
      KIV_REQUIRES(_mutex);
  // The UPnP step's creation under _mutex: true when a device started, described in event.
  bool CreateUpnpDeviceLocked(const Peer& peer, int32_t peerServerId, bool isLocal, PeerServerEvent* event)
      KIV_REQUIRES(_mutex);
  void Tell(const std::vector<PeerServerEvent>& events) KIV_EXCLUDES(_mutex);

  CatalogueView* _clientCache;
  PeerServerObserver* const _observer;
  // The cycle: the catalogue's pass, whose online list it reads (CatalogueView::
  // GetPeerMaintenanceInterval when the manager is made).
  const uint32_t _cycleMs;
  KivMutex _mutex;
  std::map<std::string, std::unique_ptr<HttpDaapServer>> _daapServers KIV_GUARDED_BY(_mutex);
  // Screen names that are no buddies any more, until they are online again: their servers
  // go without a grace.
  std::set<std::string> _removedNames KIV_GUARDED_BY(_mutex);
  // Null when UPnP is off or the engine did not start.
  std::unique_ptr<KivUpnpEngine> _upnp KIV_GUARDED_BY(_mutex);
  // Only started devices; the engine holds the other reference.
  std::map<std::string, std::shared_ptr<HttpUPnPServer>> _upnpDevices KIV_GUARDED_BY(_mutex);
};
