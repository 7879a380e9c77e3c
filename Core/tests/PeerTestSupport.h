// A peer folder for tests: the double's CA and config.xml, and the peer's argv[0] in it.
#pragma once

#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "tests/support/KivConnectionServerDouble.h"
#include "tests/support/KivTestSupport.h"

namespace peertest {

// Initializes the process-wide peer (PeerInitialize) from "<folder>/LumivastPeer" with
// the arguments after argv[0].
bool InitializePeer(const std::string& folder, std::vector<std::string> args);

// The peer's own log file as text.
std::string PeerLog();

// Stores the identity "alice - home" in the folder's preferences (a configuration made and
// deleted in this process).
bool StoreIdentity(const std::string& folder);

// The double's options for a peer test: CN 127.0.0.1 and the given STUN ports.
kivtest::ConnectionServerDouble::Options DoubleOptions(int stunPort1 = 3478, int stunPort2 = 3478);

}  // namespace peertest
