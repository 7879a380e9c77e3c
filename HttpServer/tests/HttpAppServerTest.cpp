/*
 * Runs the HTTP app server and the peer server manager for real and checks the factory that makes
 * them for the client side. The server is started on a port of its own choosing, asked with curl
 * and stopped again. The manager's thread runs on a test clock, so its waiting interval passes at
 * once. The last test gets both objects through the installed factory and repeats the curl request
 * on the server made that way.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HttpServer/HttpAppServer.h"
#include "HttpServer/HttpLocalServers.h"
#include "HttpServer/HttpPeerServerManager.h"
#include "Shared/KivBase/KivPort.h"
#include "Xml/DaapServerList.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(HttpAppServerTest, ServesNoRouteYetAndStops) {
  // Port 0 leaves the choice to the server, which must stay within 50000 to 64999 as checked
  // below.
  HttpAppServer server(nullptr, 0);
  ASSERT_EQ(server.Start(), 0);
  const int port = server.GetPort();
  EXPECT_GE(port, 50000);
  EXPECT_LE(port, 64999);
  std::string output;
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                           std::to_string(port) + "/";
  // Without its fail option curl exits with 0 on a 404 as well, so the exit code only tells
  // whether the server answered. That is why the same command must fail after Stop.
  ASSERT_EQ(kivtest::RunCommand(curl, &output), 0);
  EXPECT_EQ(output, "404");
  EXPECT_EQ(server.Stop(), 0);
  // Nothing listens any more.
  EXPECT_NE(kivtest::RunCommand(curl, &output), 0);
}

TEST(HttpPeerServerManagerTest, WaitsForShutdownAndListsNoServer) {
  // Declared outside the block so that the list is examined after the manager is gone.
  std::unique_ptr<DaapServerList> list;
  {
    KivScopedTestClock clock;
    HttpPeerServerManager manager(nullptr);
    ASSERT_TRUE(manager.Initialize());
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // Its cycles pass without ending the thread.
    clock.Advance(HttpPeerServerManager::kWaitSeconds * 1000);
    // The thread waiting a second time shows that it outlived the cycle.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    list = manager.GetDaapServerList();
    manager.Shutdown();
    EXPECT_TRUE(manager.WaitShutdownCompletion());
  }
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->servers.has_value());
  EXPECT_TRUE(list->servers->empty());
}

// The program installs the HTTP servers as the client side's local servers.
TEST(HttpLocalServersTest, InstalledFactoryMakesTheHttpServers) {
  KivScopedClientLocalServerFactory restore(nullptr);
  KivInstallHttpLocalServers();
  std::shared_ptr<ClientLocalServerFactory> factory = KivGetClientLocalServerFactory();
  ASSERT_NE(factory, nullptr);
  std::unique_ptr<ClientAppServer> app = factory->CreateAppServer(nullptr, 0);
  // The factory returns the interface type, and the cast shows which class is behind it.
  auto* http = dynamic_cast<HttpAppServer*>(app.get());
  ASSERT_NE(http, nullptr);
  ASSERT_EQ(app->Start(), 0);
  EXPECT_EQ(app->GetPort(), http->HttpServerBase::GetPort());
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                                    std::to_string(app->GetPort()) + "/",
                                &output),
            0);
  EXPECT_EQ(output, "404");
  EXPECT_EQ(app->Stop(), 0);
  std::unique_ptr<ClientPeerServerManager> manager = factory->CreatePeerServerManager(nullptr);
  EXPECT_NE(dynamic_cast<HttpPeerServerManager*>(manager.get()), nullptr);
}

}  // namespace
