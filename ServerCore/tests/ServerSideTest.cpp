// The entry's one call: the server hooks are set, and the hooks another side installed
// before stay as they were.
#include "ServerCore/ServerSide.h"

#include <gtest/gtest.h>

#include <memory>

#include "Core/PeerHooks.h"
#include "ServerCore/ServerProcessor.h"
#include "tests/support/KivScopedGlobal.h"

namespace {

TEST(ServerSideTest, InstallSetsTheServerHooksAndKeepsTheOthers) {
  const PeerSideHooks saved = KivGetPeerSideHooks();
  // The hooks are process-wide, so the saved set must go back at scope end, even when a failing
  // ASSERT leaves the test early; otherwise later tests would run with these lambdas.
  kivtest::OnScopeExit restore([saved] { KivSetPeerSideHooks(saved); });
  int refreshed = 0;
  PeerSideHooks client;
  client.createClientProcessorManager = [] { return std::make_unique<Processor>("ClientProcessorManager", 1); };
  client.refreshConnections = [&refreshed](Processor&) { ++refreshed; };
  KivSetPeerSideHooks(client);

  InstallServerSide();
  const PeerSideHooks hooks = KivGetPeerSideHooks();
  ASSERT_TRUE(hooks.createServerProcessor);
  ASSERT_TRUE(hooks.initPhotoParser);
  ASSERT_TRUE(hooks.terminatePhotoParser);
  ASSERT_TRUE(hooks.createClientProcessorManager);
  ASSERT_TRUE(hooks.refreshConnections);
  // Neither the client set nor the installation provides this hook, so it has to stay empty.
  EXPECT_FALSE(hooks.clientCacheOf);

  std::unique_ptr<Processor> manager = hooks.createClientProcessorManager();
  ASSERT_TRUE(manager);
  // The count proves that the client's own lambda is still in place; a replacement would also pass
  // the check for being set.
  hooks.refreshConnections(*manager);
  EXPECT_EQ(1, refreshed);

  const std::unique_ptr<Processor> server = hooks.createServerProcessor("alice", "home");
  // The concrete type matters here, and creating the processor must not initialise it: that step
  // is left to the caller.
  ASSERT_NE(nullptr, dynamic_cast<ServerProcessor*>(server.get()));
  EXPECT_EQ("ServerProcessor", server->GetName());
  EXPECT_FALSE(server->IsInitialized());

  EXPECT_TRUE(hooks.initPhotoParser());
  hooks.terminatePhotoParser();

  // A second installation changes nothing of the others either.
  InstallServerSide();
  EXPECT_TRUE(KivGetPeerSideHooks().refreshConnections);
}

}  // namespace
