/*
 * Plugs the XMPP account processor into the peer tree through a creation hook and forwards
 * operations to the current processor.
 */
#include "XmppClient/XmppAccountSide.h"

#include <memory>
#include <utility>

#include "Core/PeerHooks.h"
#include "XmppClient/XmppProcessor.h"

void InstallAccountSide(AccountManagerCallbacks* observer, XmppProcessorSettings settings) {
  // Changing a copy of the current hooks leaves the other hooks as they were.
  PeerSideHooks hooks = KivGetPeerSideHooks();
  hooks.createAccountProcessor = [observer, settings](ClientCache* cache) -> std::unique_ptr<Processor> {
    auto processor = std::make_unique<XmppProcessor>(cache, settings);
    processor->SetObserver(observer);
    return processor;
  };
  KivSetPeerSideHooks(hooks);
}

bool PostAccountOperation(std::function<void(AccountManager&)> operation) {
  return XmppProcessor::PostToCurrent(std::move(operation));
}
