// The HTTP servers as the client side's local servers: the web application server and the
// manager of the per-buddy media servers.
#pragma once

#include <memory>

#include "Core/Client/ClientLocalServers.h"
#include "UPnPKit/KivUpnpEngine.h"

class PeerServerObserver;

class HttpLocalServerFactory : public ClientLocalServerFactory {
 public:
  // The UPnP engine's settings: by default the SSDP port on every up multicast interface.
  HttpLocalServerFactory();
  // observer (null: none) hears of the buddies' media servers; it outlives every manager made.
  explicit HttpLocalServerFactory(const KivUpnpEngineSettings& upnpSettings, PeerServerObserver* observer = nullptr);

  std::unique_ptr<ClientAppServer> CreateAppServer(CatalogueView* clientCache, int port) override;
  std::unique_ptr<ClientPeerServerManager> CreatePeerServerManager(CatalogueView* clientCache) override;

 private:
  const KivUpnpEngineSettings _upnpSettings;
  PeerServerObserver* const _observer;
};

// Installs the factory for the rest of the process. Called from the program's entry: a
// static initialiser in a library could be dropped by the linker.
void KivInstallHttpLocalServers();
// The same, with the UPnP engine's settings (a host that announces only on chosen interfaces)
// and an observer of the buddies' media servers (null: none) that lives as long as the process.
void KivInstallHttpLocalServers(const KivUpnpEngineSettings& upnpSettings, PeerServerObserver* observer = nullptr);
