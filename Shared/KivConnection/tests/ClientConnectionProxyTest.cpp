// TLS through an HTTP CONNECT tunnel of a real proxy (tinyproxy).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "Shared/KivConnection/ClientConnection.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivConnection/tests/TlsTestPeers.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Runs tinyproxy in the foreground (-d). The configuration is written by the prepare step, through
// Expand, because the port in it is a placeholder until the daemon has one.
bool StartTinyproxy(kivtest::Daemon& proxy) {
  kivtest::Daemon::Options options;
  options.prepare = [](kivtest::Daemon& daemon) {
    return kivtest::WriteFile(daemon.Dir() + "/tinyproxy.conf",
                              daemon.Expand("Port {port0}\nListen 127.0.0.1\nTimeout 30\n"
                                            "Allow 127.0.0.1\nLogLevel Info\nMaxClients 8\n"));
  };
  return proxy.Start({"tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"},
                     kivtest::Daemon::PortAnswers(), options);
}

// Leaves GetPollInterval to the base class, so this test runs Connect with the default interval.
class NeverAbortAtDefaultPoll : public AbortCallback {
 public:
  bool MustAbort() override { return false; }
};

TEST(ClientConnectionProxyTest, TlsRunsThroughAnHttpTunnel) {
  // 127.0.0.1 is always reached directly: the echo listens on another loopback address.
  kivtest::Daemon echo("socat");
  // The client checks the certificate against cs.test and not against the address, so the server
  // can listen on any loopback address.
  ASSERT_TRUE(tlstest::StartTlsEcho(echo, "cs", "127.0.0.2"));
  kivtest::Daemon proxy("tinyproxy");
  ASSERT_TRUE(StartTinyproxy(proxy));
  const TlsClientContextPtr context = CreateTlsClientContext(tlstest::CaFile().c_str());
  ASSERT_NE(context, nullptr);
  {
    // Has to be in place before Connect, which reaches the network through the proxy layer and
    // picks direct or tunnel from these settings.
    proxytest::ScopedProxySettings useProxy(proxytest::Proxy(NetworkProxySettings::HTTP, proxy.Port()));
    kivtest::LogCapture log;
    const sockaddr_in echoAddress = SocketUtilities::MakeSockAddrHostOrder(
        0x7F000002, static_cast<uint16_t>(echo.Port()));
    ClientConnection connection(tlstest::NewSocket(), echoAddress, nullptr, true, "cs.test",
                                context.get(), true);
    NeverAbortAtDefaultPoll noAbort;
    ASSERT_TRUE(connection.Connect(&noAbort, 10000)) << log.Text();
    // The address logged is the echo server's, not the proxy's: for ClientConnection the tunnel
    // changes nothing.
    EXPECT_TRUE(log.Contains("Connection Established to (127.0.0.2:" +
                             std::to_string(echo.Port()) + ") using TLS"));
    const std::string message = "through the tunnel";
    // A full round trip shows that the tunnel carries TLS data in both directions after the
    // handshake.
    ASSERT_EQ(connection.WriteStringBlocking(message.data(), static_cast<uint32_t>(message.size()),
                                             10000, nullptr),
              TcpStringIO::kDone);
    std::string echoed;
    ASSERT_EQ(connection.ReadStringBlocking(echoed, 10000, nullptr), TcpStringIO::kDone);
    EXPECT_EQ(echoed, message);
  }
  // The tunnel went through the proxy, not around it.
  EXPECT_NE(proxy.Output().find("CONNECT"), std::string::npos) << proxy.Output();
}

}  // namespace
