// How the peer process reaches the libraries above it (the server side, the client side,
// the photo parser): each installs its hooks at start-up. A missing hook leaves that part
// absent, as when "RunServer" or "RunClient" is off.
#pragma once

#include <functional>
#include <memory>

class ClientCache;
class Processor;

struct PeerSideHooks {
  // The server side for the peer identity (screen name, location).
  std::function<std::unique_ptr<Processor>(const char* name, const char* location)>
      createServerProcessor;
  // The client side's connection manager, its cache, and its connection refresh.
  std::function<std::unique_ptr<Processor>()> createClientProcessorManager;
  std::function<ClientCache*(Processor& manager)> clientCacheOf;
  std::function<void(Processor& manager)> refreshConnections;
  // The account side, made once the client side is initialised (cache null without one);
  // started after every other part, so it stops first, and deleted before the client side.
  std::function<std::unique_ptr<Processor>(ClientCache* cache)> createAccountProcessor;
  // The photo metadata parser's process start and end.
  std::function<bool()> initPhotoParser;
  std::function<void()> terminatePhotoParser;
};

// Replaces the installed hooks (all empty by default).
void KivSetPeerSideHooks(const PeerSideHooks& hooks);
PeerSideHooks KivGetPeerSideHooks();
