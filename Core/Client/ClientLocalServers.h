// The servers the client side runs for local players and browsers belong to the layer
// above it. That layer installs a factory; ClientProcessorManager creates its servers
// through it, and runs none while no factory is installed.
#pragma once

#include <set>
#include <string>

#include <cstdint>
#include <memory>

#include "Shared/KivThread/Processor.h"

class CatalogueView;
class ClientPeerServerManager;
class DaapServerList;

// The local web application server.
class ClientAppServer {
 public:
  ClientAppServer() = default;
  ClientAppServer(const ClientAppServer&) = delete;
  ClientAppServer& operator=(const ClientAppServer&) = delete;
  virtual ~ClientAppServer() = default;

  // 0 when listening; anything else is a failure (logged by the server).
  virtual int Start() = 0;
  virtual int Stop() = 0;
  // The port it listens on (the chosen one when it was made with port 0).
  virtual int GetPort() = 0;
  // The manager whose servers it lists, once made (it may serve before then); the manager
  // outlives its requests: the client side stops the app servers before deleting it.
  virtual void SetPeerServerManager(ClientPeerServerManager* /*manager*/) {}
};

// The manager of the per-buddy media servers, run as a processor under the client side.
class ClientPeerServerManager : public Processor {
 public:
  using Processor::Processor;

  // The local DAAP servers; null when there is no list.
  virtual std::unique_ptr<DaapServerList> GetDaapServerList() = 0;
  // These screen names are no buddies any more: their servers go at the next cycle, without
  // the grace a buddy gone offline gets.
  virtual void BuddiesRemoved(const std::set<std::string>& /*names*/) {}
};

class ClientLocalServerFactory {
 public:
  virtual ~ClientLocalServerFactory() = default;
  // port 0: the server chooses one when it starts.
  virtual std::unique_ptr<ClientAppServer> CreateAppServer(CatalogueView* clientCache, int port) = 0;
  virtual std::unique_ptr<ClientPeerServerManager> CreatePeerServerManager(CatalogueView* clientCache) = 0;
};

// Installs factory (null: none) and returns the one it replaces.
std::shared_ptr<ClientLocalServerFactory> KivSetClientLocalServerFactory(
    std::shared_ptr<ClientLocalServerFactory> factory);
std::shared_ptr<ClientLocalServerFactory> KivGetClientLocalServerFactory();

// Installs a factory for its lifetime, then puts the previous one back.
class KivScopedClientLocalServerFactory {
 public:
  explicit KivScopedClientLocalServerFactory(std::shared_ptr<ClientLocalServerFactory> factory)
      : _previous(KivSetClientLocalServerFactory(std::move(factory))) {}
  ~KivScopedClientLocalServerFactory() { KivSetClientLocalServerFactory(std::move(_previous)); }
  KivScopedClientLocalServerFactory(const KivScopedClientLocalServerFactory&) = delete;
  KivScopedClientLocalServerFactory& operator=(const KivScopedClientLocalServerFactory&) = delete;

 private:
  std::shared_ptr<ClientLocalServerFactory> _previous;
};
