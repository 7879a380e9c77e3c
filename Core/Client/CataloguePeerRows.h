// What the catalogue store's readers and its writer share about the PEERS rows: a row is
// found by the peer's screen name and location, bound as texts; the demo buddy is listed
// under a location of its own; a peer's texts are escaped before they reach a log line.
#pragma once

#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Xml/Peer.h"

// Binds the peer's screen name and location to parameters first and first + 1 (texts kept
// by the peer).
inline bool BindPeerNames(DatabaseStatement& statement, const Peer& peer, int first = 1) {
  return statement.IsValid() && statement.BindText(first, peer.screenName.c_str()) &&
         statement.BindText(first + 1, peer.location.c_str());
}

// The location the demo buddy is listed under.
inline constexpr const char* kDemoLocation = "Lumivast Demo";

// Whether the configuration turns the demo buddy on (none: off).
inline bool CatalogueDemoEnabled() {
  return ThePeerConfig != nullptr && ThePeerConfig->GetLumivastDemoEnabled();
}

// A peer's name, location or key, escaped for a log line.
inline KivLoggableText PeerLogText(const std::string& text) {
  return KivLoggableText(text.data(), text.size());
}
