/*
 * Brings up two met Zep connections and runs a server processor on one against a requesting peer
 * on the other.
 */
#include "ServerCore/tests/ServerTestPair.h"

#include <gtest/gtest.h>

namespace servertest {

ZepPair::ZepPair() {
  manager = std::make_unique<ZepManager>(false, 1);
  pair = std::make_unique<zeptest::ConnectedPair>();
  met = pair->Meet();
}

ZepPair::~ZepPair() {
  pair.reset();
  manager.reset();
}

ServedConnection::~ServedConnection() {
  if (_processor) {
    // The processor owns side a, so it is stopped and awaited before the members are destroyed.
    _processor->Shutdown();
    EXPECT_TRUE(_processor->WaitShutdownCompletion());
  }
}

bool ServedConnection::Start(ServedLibrary& library) {
  if (!_zep.met) return false;
  _peer = std::make_unique<RequestingPeer>(_zep.pair->b.get(), kDesKey);
  _processor = std::make_unique<ServerConnectionProcessor>(std::move(_zep.pair->a), kDesKey, kOwnName, library.Server());
  return _processor->Start();
}

}  // namespace servertest
