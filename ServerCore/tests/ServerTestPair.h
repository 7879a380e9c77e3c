// A served connection over a Zep UDP pair on a loopback address of its own.
#pragma once

#include <memory>

#include "ServerCore/ServerConnectionProcessor.h"
#include "ServerCore/tests/ServerTestSupport.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"

namespace servertest {

// Two UDP connections met on a loopback address of their own.
struct ZepPair {
  ZepPair();
  ~ZepPair();
  std::unique_ptr<ZepManager> manager;
  std::unique_ptr<zeptest::ConnectedPair> pair;
  bool met = false;
};

// A ServerConnectionProcessor serving the library on side a of a fresh pair, with the
// requesting peer on side b; stopped at scope end.
class ServedConnection {
 public:
  ~ServedConnection();
  // True when the pair met and the processor started.
  bool Start(ServedLibrary& library);
  RequestingPeer& Peer() { return *_peer; }
  ServerConnectionProcessor& Processor() { return *_processor; }

 private:
  ZepPair _zep;
  std::unique_ptr<RequestingPeer> _peer;
  std::unique_ptr<ServerConnectionProcessor> _processor;
};

}  // namespace servertest
