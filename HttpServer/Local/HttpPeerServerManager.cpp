/*
 * Keeps a DAAP server and a UPnP device running for the peers that are online, both stored under
 * the peer's key. One thread repeats RunCycle, which first stops what belongs to peers that have
 * gone and then creates what is missing, so a failed start is tried again a cycle later. _mutex
 * guards both maps, the engine pointer and the removed names. Events for the observer are gathered
 * under that lock and told after it is released, so an observer may call the getters here.
 */
#include "HttpServer/Local/HttpPeerServerManager.h"

#include <memory>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/CatalogueView.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Daap/HttpDaapServer.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/DaapServerList.h"
#include "Xml/Peer.h"

namespace {

// Without a loaded configuration this switch and the ones below count as on.
bool DaapEnabled() { return ThePeerConfig ? ThePeerConfig->GetDAAPEnabled() : true; }

bool UpnpEnabled() { return ThePeerConfig ? ThePeerConfig->GetUPnPEnabled() : true; }

bool UpnpShowsLocalPeer() {
  return ThePeerConfig ? ThePeerConfig->GetXmlDefaults().ClientConfig.UPnPShowsLocalPeerServer : true;
}

// Songs under "/WMPNSSv4" on port 10243 only while this process serves that port: with it
// held by another program (another peer on the same machine) the URLs would reach that one.
bool EmulateMediaConnect() {
  const bool wanted = ThePeerConfig ? ThePeerConfig->GetEmulateWindowsMediaConnect() : true;
  if (wanted && !HttpAppServer::ServesMediaConnectPort()) {
    KIV_WARNING("UPnP: no server of ours on port 10243; songs are served on the device's own port");
    return false;
  }
  return wanted;
}

bool DaapShowsLocalPeer() {
  return ThePeerConfig ? ThePeerConfig->GetXmlDefaults().ClientConfig.DAAPShowsLocalPeerServer : true;
}

// Servers are listed on the page only while DNS-SD does not announce them.
bool ListsDaapServers() {
  // With a configuration, both announcement settings must be off before the page lists the
  // servers.
  return ThePeerConfig == nullptr ||
         (!ThePeerConfig->GetBonjourBroadcast() && ThePeerConfig->GetBonjourLinuxLocalType() == 0);
}

std::string KeyOf(const Peer& peer) {
  std::string key;
  GetPeerKey(peer, key);
  return key;
}

}  // namespace

KivUpnpEngineSettings HttpPeerServerManager::SsdpSettings() {
  KivUpnpEngineSettings settings;
  settings.port = 1900;
  settings.ignoreOwnMessages = true;
  return settings;
}

// A peer "ann" at "home" is named "home: ann:home". If the local peer is someone else, or the same
// name at another location, " (via <local key>)" follows.
std::string HttpPeerServerManager::DeviceFriendlyName(const Peer& peer, const Peer& localPeer) {
  std::string name = peer.location + ": " + peer.screenName + ":" + peer.location;
  // The buddy's own computer announces the same name for its own device: the copy served
  // from here says whose computer it runs on.
  if (peer.screenName != localPeer.screenName || peer.location != localPeer.location) {
    name += " (via " + KeyOf(localPeer) + ")";
  }
  return name;
}

HttpPeerServerManager::HttpPeerServerManager(CatalogueView* clientCache)
    : HttpPeerServerManager(clientCache, SsdpSettings()) {}

// One thread is requested, which is why Process expects index 0. The maintenance interval is
// multiplied by 1000 to give the cycle in milliseconds.
HttpPeerServerManager::HttpPeerServerManager(CatalogueView* clientCache, const KivUpnpEngineSettings& engineSettings,
                                             PeerServerObserver* observer)
    : ClientPeerServerManager("HttpPeerServerManager", 1),
      _clientCache(clientCache),
      _observer(observer),
      _cycleMs(static_cast<uint32_t>(CatalogueView::GetPeerMaintenanceInterval()) * 1000u) {
  // The engine is created only here. If UPnP is off or the start fails, _upnp stays null for the
  // life of this manager and no devices are made, while the DAAP servers work as usual.
  if (!UpnpEnabled()) return;
  auto engine = std::make_unique<KivUpnpEngine>(engineSettings);
  if (engine->Start() != 0) {
    KIV_ERROR("Failed to start UPnP");
    engine->Stop();
    return;
  }
  KivMutexLock lock(_mutex);
  _upnp = std::move(engine);
}

// Devices leave the engine before it stops. Each DAAP server is shut down and waited for before
// the map frees it, including those RemoveDaapServer had to leave behind. The observer is not told
// of these stops.
HttpPeerServerManager::~HttpPeerServerManager() {
  KivMutexLock lock(_mutex);
  if (_upnp) {
    for (auto& [key, device] : _upnpDevices) _upnp->RemoveDevice(device);
    _upnp->Stop();
    _upnp.reset();
  }
  _upnpDevices.clear();
  for (auto& [key, server] : _daapServers) {
    server->Shutdown();
    server->WaitShutdownCompletion();
  }
  _daapServers.clear();
}

bool HttpPeerServerManager::Process(int32_t threadIndex) {
  KIV_ASSERT(0 == threadIndex);
  KIV_DEBUG("HttpPeerServerManager::Process() starts");
  while (!GetMustShutdownFlag()) {
    const uint32_t start = kiv_get_time_ms();
    RunCycle();
    // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x100 is 512 ms.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    // Waits only for the rest of the cycle: with 60000 ms and 1500 ms used, 58500 ms remain. A
    // round that took longer is followed by the next one at once.
    if (elapsed < _cycleMs) TimedWaitShutdownRequestMs(_cycleMs - elapsed);
  }
  KIV_DEBUG("HttpPeerServerManager::Process() returns");
  return true;
}

// One round of upkeep. ids and peers run in parallel, peers[i] belonging to ids[i], and the loop
// stops at the shorter one. The shutdown flag is checked before each peer, because starting
// servers can take a while.
void HttpPeerServerManager::RunCycle() {
  if (_clientCache == nullptr) return;
  std::vector<int32_t> ids;
  std::vector<Peer> peers;
  _clientCache->GetOnlinePeerServerIds(ids, peers, true);
  DeleteOfflinePeerServers(peers);
  for (size_t i = 0; i < ids.size() && i < peers.size(); ++i) {
    if (GetMustShutdownFlag()) break;
    CreatePeerServers(peers[i], ids[i]);
  }
}

// Returns true if either step made something new; peers whose servers already run give false. The
// inner block ends the lock before the observer is told.
bool HttpPeerServerManager::CreatePeerServers(const Peer& peer, int32_t peerServerId) {
  const std::string key = KeyOf(peer);
  const Peer& localPeer = _clientCache->GetLocalPeer();
  const bool isLocal = peer.screenName == localPeer.screenName && peer.location == localPeer.location;
  int daapPort = 0;
  {
    KivMutexLock lock(_mutex);
    if (DaapEnabled()) daapPort = CreateDaapServer(peer, peerServerId, key, isLocal);
  }
  const bool created = daapPort != 0;
  if (created) Tell({{PeerServerEvent::Kind::DAAP, true, key, daapPort, ""}});
  // Whatever the DAAP step did: a buddy back within its grace, or a server that would
  // not start, must not cost the buddy its device.
  return CreateUpnpDevice(peer, peerServerId, isLocal) || created;
}

// Called with _mutex held. Returns the port of a newly started server, and 0 if one already
// exists, none is wanted or the start failed, so only a real start leads to an event.
int HttpPeerServerManager::CreateDaapServer(const Peer& peer, int32_t peerServerId, const std::string& key,
                                            bool isLocal) {
  auto existing = _daapServers.find(key);
  if (existing != _daapServers.end()) {
    // The server outlived a short absence; marking its peer online again keeps it from being shut
    // down as expired.
    existing->second->SetPeerOnline();
    return 0;
  }
  std::string uuid;
  int32_t upnpPort = 0;
  // Starts at 1, so a peer whose properties leave it unchanged is served. Only the lowest bit
  // counts below: 3 passes, 2 does not.
  int32_t mediaKinds = 1;
  _clientCache->GetPeerProperties(peerServerId, uuid, upnpPort, mediaKinds);
  if ((isLocal && !DaapShowsLocalPeer()) || (mediaKinds & 1) == 0) return 0;
  auto server = std::make_unique<HttpDaapServer>(_clientCache, 0, peer, peerServerId);
  char escaped[256];
  KivEscapeForLog(key.data(), key.size(), escaped, sizeof escaped);
  if (GetMustShutdownFlag()) {
    KIV_INFO("HttpDaapServer <%s> *not* created as shutting down", escaped);
    return 0;
  }
  if (!server->Processor::Start()) {
    KIV_ERROR("HttpDaapServer failed to Process()");
    // The half-started server must have finished before the unique_ptr frees it on return.
    server->Shutdown();
    server->WaitShutdownCompletion();
    return 0;
  }
  // The processor list gets a plain pointer while the map owns the server, so the server has to
  // leave that list before its map entry is erased.
  AddSubProcessor(server.get());
  _daapServers.emplace(key, std::move(server));
  // The port names this share among others of the same name (its buddy's own, on its LAN).
  const int port = _daapServers.at(key)->GetPort();
  KIV_INFO("HttpDaapServer <%s> created on port %d", escaped, port);
  return port;
}

// Only notes the screen names; the next cycle does the stopping. These are names, not keys, so one
// entry covers every location of that buddy.
void HttpPeerServerManager::BuddiesRemoved(const std::set<std::string>& names) {
  KivMutexLock lock(_mutex);
  _removedNames.insert(names.begin(), names.end());
}

void HttpPeerServerManager::DeleteOfflinePeerServers(const std::vector<Peer>& onlinePeers) {
  std::set<std::string> online;
  for (const Peer& peer : onlinePeers) online.insert(KeyOf(peer));
  std::vector<PeerServerEvent> stopped;
  {
    KivMutexLock lock(_mutex);
    // A name that is online again is no longer a removed one, so its servers get the usual grace
    // next time.
    for (const Peer& peer : onlinePeers) _removedNames.erase(peer.screenName);
    // Off means off: no server keeps running, and none waits out a grace; nor does a
    // former buddy's.
    const bool enabled = DaapEnabled();
    for (auto entry = _daapServers.begin(); entry != _daapServers.end();) {
      // Taken before the removal, which may erase entry; erasing from a map leaves iterators to
      // other elements valid.
      auto next = std::next(entry);
      const bool removed = _removedNames.count(entry->second->GetPeer().screenName) != 0;
      // An offline peer's server goes at once if the buddy was removed, otherwise only when the
      // server reports its grace is over. With DAAP switched off, even the servers of online peers
      // stop.
      if (!enabled ||
          (online.count(entry->first) == 0 && (removed || entry->second->IsReadyForShutdown()))) {
        // Copied because the entry, and its key with it, may be gone when the event is built.
        const std::string key = entry->first;
        if (const int port = RemoveDaapServer(entry); port != 0) {
          stopped.push_back({PeerServerEvent::Kind::DAAP, false, key, port, ""});
        }
      }
      entry = next;
    }
  }
  Tell(stopped);
  // UPnP devices get no grace: a key missing from this set loses its device in this cycle.
  DeleteOfflineUpnpDevices(online);
}

// Called with _mutex held. Returns the port the server had, read before the shutdown, or 0 if the
// entry stays in the map, in which case no stop event is sent.
int HttpPeerServerManager::RemoveDaapServer(std::map<std::string, std::unique_ptr<HttpDaapServer>>::iterator entry) {
  char escaped[256];
  KivEscapeForLog(entry->first.data(), entry->first.size(), escaped, sizeof escaped);
  KIV_INFO("HttpDaapServer <%s> starts shutdown", escaped);
  HttpDaapServer* server = entry->second.get();
  const int port = server->GetPort();
  server->Shutdown();
  server->WaitShutdownCompletion();
  // Refused while the manager itself shuts down: the destructor deletes it then.
  if (!RemoveSubProcessor(server)) return 0;
  _daapServers.erase(entry);
  KIV_DEBUG("HttpDaapServer deleted");
  return port;
}

// The locked part fills in the event's port and name; the observer hears of it after the lock is
// released.
bool HttpPeerServerManager::CreateUpnpDevice(const Peer& peer, int32_t peerServerId, bool isLocal) {
  const std::string key = KeyOf(peer);
  PeerServerEvent event{PeerServerEvent::Kind::UPNP, true, key, 0, ""};
  {
    KivMutexLock lock(_mutex);
    if (!CreateUpnpDeviceLocked(peer, peerServerId, isLocal, &event)) return false;
  }
  Tell({event});
  return true;
}

// Needs _mutex held. Returns true only for a newly added device, and only then are the port and
// name of event set. A peer that already has a device returns early, which makes the call cheap to
// repeat every cycle.
bool HttpPeerServerManager::CreateUpnpDeviceLocked(const Peer& peer, int32_t peerServerId, bool isLocal,
                                                   PeerServerEvent* event) {
  if (!UpnpEnabled() || !_upnp) return false;
  const std::string& key = event->key;
  if (_upnpDevices.count(key) != 0) return false;
  if (isLocal && !UpnpShowsLocalPeer()) return false;
  std::string uuid;
  int32_t upnpPort = 0;
  int32_t mediaKinds = 1;
  _clientCache->GetPeerProperties(peerServerId, uuid, upnpPort, mediaKinds);
  const std::string friendlyName = DeviceFriendlyName(peer, _clientCache->GetLocalPeer());
  // The stored uuid and port are passed in so that the device can come back with the identity and
  // address it had before.
  auto device = std::make_shared<HttpUPnPServer>(_clientCache, peerServerId, friendlyName, false, uuid, upnpPort,
                                                 EmulateMediaConnect());
  char escaped[256];
  KivEscapeForLog(key.data(), key.size(), escaped, sizeof escaped);
  if (GetMustShutdownFlag()) {
    KIV_INFO("UPnP Device <%s> *not* created as shutting down", escaped);
    return false;
  }
  // Only a started device is kept: one that failed is tried again next cycle.
  const int started = _upnp->AddDevice(device);
  if (started != 0) {
    KIV_ERROR("UPnP Device <%s> failed to start (%d)", escaped, started);
    return false;
  }
  _upnpDevices.emplace(key, device);
  const int port = device->GetPort();
  event->port = port;
  event->name = friendlyName;
  // The device may end up on another port than the stored one. The new port is saved, so the next
  // start asks for that one.
  if (port == upnpPort) {
    KIV_INFO("UPnP Device <%s> created - listening on port %d", escaped, port);
  } else {
    KIV_INFO("UPnP Device <%s> created - changing port from %d to %d", escaped, upnpPort, port);
    _clientCache->SetUPnPPort(peerServerId, port);
  }
  return true;
}

void HttpPeerServerManager::DeleteOfflineUpnpDevices(const std::set<std::string>& onlineKeys) {
  std::vector<PeerServerEvent> stopped;
  {
    KivMutexLock lock(_mutex);
    if (!UpnpEnabled() || !_upnp) return;
    for (auto entry = _upnpDevices.begin(); entry != _upnpDevices.end();) {
      if (onlineKeys.count(entry->first) != 0) {
        ++entry;
        continue;
      }
      // Built before the removal, since port and friendly name are read from the device itself.
      stopped.push_back({PeerServerEvent::Kind::UPNP, false, entry->first, entry->second->GetPort(),
                         entry->second->GetInfo().friendlyName});
      // Byebye first, then the device stops; the last reference goes with the entry.
      _upnp->RemoveDevice(entry->second);
      entry = _upnpDevices.erase(entry);
    }
  }
  Tell(stopped);
}

// Call this without holding _mutex. A null observer or an empty list makes it do nothing.
void HttpPeerServerManager::Tell(const std::vector<PeerServerEvent>& events) {
  if (_observer == nullptr) return;
  for (const PeerServerEvent& event : events) _observer->PeerServerChanged(event);
}

// Returns a shared reference, so the device object stays alive for the caller even if a cycle
// drops it from the map meanwhile. Null for an unknown key.
std::shared_ptr<HttpUPnPServer> HttpPeerServerManager::GetUpnpDevice(const std::string& key) {
  KivMutexLock lock(_mutex);
  auto entry = _upnpDevices.find(key);
  return entry == _upnpDevices.end() ? nullptr : entry->second;
}

size_t HttpPeerServerManager::GetUpnpDeviceCount() {
  KivMutexLock lock(_mutex);
  return _upnpDevices.size();
}

// 0 when no engine is running.
uint16_t HttpPeerServerManager::GetUpnpEnginePort() {
  KivMutexLock lock(_mutex);
  return _upnp ? _upnp->GetPort() : 0;
}

std::unique_ptr<DaapServerList> HttpPeerServerManager::GetDaapServerList() {
  auto list = std::make_unique<DaapServerList>();
  // Creates an empty list first, so the result has a list even when no server is shown.
  list->servers.emplace();
  if (!ListsDaapServers()) return list;
  KivMutexLock lock(_mutex);
  for (auto& [key, server] : _daapServers) {
    DaapServer entry;
    server->FillDaapServer(entry);
    list->servers->push_back(std::move(entry));
  }
  return list;
}

// 0 means that no server runs under this key.
int HttpPeerServerManager::GetDaapServerPort(const std::string& key) {
  KivMutexLock lock(_mutex);
  auto entry = _daapServers.find(key);
  return entry == _daapServers.end() ? 0 : entry->second->GetPort();
}

size_t HttpPeerServerManager::GetDaapServerCount() {
  KivMutexLock lock(_mutex);
  return _daapServers.size();
}
