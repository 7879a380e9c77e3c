#include "ServerCore/ServerSide.h"

#include <memory>

#include "Core/PeerHooks.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "ServerCore/ServerProcessor.h"
#include "Xml/Peer.h"

void InstallServerSide() {
  // Read, change, write: the client side installs its own hooks the same way.
  PeerSideHooks hooks = KivGetPeerSideHooks();
  hooks.createServerProcessor = [](const char* name, const char* location) -> std::unique_ptr<Processor> {
    return std::make_unique<ServerProcessor>(Peer(name, location));
  };
  hooks.initPhotoParser = [] { return InitializePhotoParser(); };
  hooks.terminatePhotoParser = [] { TerminatePhotoParser(); };
  KivSetPeerSideHooks(hooks);
}
