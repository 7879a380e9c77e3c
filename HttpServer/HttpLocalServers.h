// The HTTP servers as the client side's local servers: the web application server and the
// manager of the per-buddy media servers.
#pragma once

#include <memory>

#include "Core/Client/ClientLocalServers.h"

class HttpLocalServerFactory : public ClientLocalServerFactory {
 public:
  std::unique_ptr<ClientAppServer> CreateAppServer(ClientCache* clientCache, int port) override;
  std::unique_ptr<ClientPeerServerManager> CreatePeerServerManager(ClientCache* clientCache) override;
};

// Installs the factory for the rest of the process. Called from the program's entry: a
// static initialiser in a library could be dropped by the linker.
void KivInstallHttpLocalServers();
