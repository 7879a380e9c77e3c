/*
 * Reads the installed hooks, replaces the three that belong to the server and writes the set back,
 * so that hooks installed by others stay in place.
 */
#include "ServerCore/ServerSideHooks.h"

#include <memory>

#include "Core/PeerHooks.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "ServerCore/ServerProcessor.h"
#include "Xml/Peer.h"

void KivInstallServerSideHooks() {
  PeerSideHooks hooks = KivGetPeerSideHooks();
  hooks.createServerProcessor = [](const char* name, const char* location) -> std::unique_ptr<Processor> {
    return std::make_unique<ServerProcessor>(Peer(name, location));
  };
  hooks.initPhotoParser = [] { return InitializePhotoParser(); };
  hooks.terminatePhotoParser = [] { TerminatePhotoParser(); };
  KivSetPeerSideHooks(hooks);
}
