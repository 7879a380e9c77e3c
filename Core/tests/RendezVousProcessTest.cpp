// Two peer processes meet through the connection-server double and carry an encrypted
// sized buffer each way: over UDP on loopback, relayed by the double over TLS 1.2 and 1.3,
// with the ports announced wrong (traversal 1 fails, traversal 2 finds them), through the
// local-network shortcut, and each behind its own NAT in network namespaces.
#include <gtest/gtest.h>

#include <regex>

#include "Core/tests/PeerTestSupport.h"
#include "Core/tests/RendezVousProcesses.h"
#include "tests/support/KivNetns.h"

namespace {

constexpr const char* kNoDiscovery =
    "s|</ConfigXml>|<ClientConfig><UseUdpDiscovery>false</UseUdpDiscovery></ClientConfig></ConfigXml>|";
constexpr const char* kQuickDiscovery =
    "s|</ConfigXml>|<ClientConfig><UdpDiscoveryTimeout>1</UdpDiscoveryTimeout></ClientConfig></ConfigXml>|";

int Number(const std::string& event, const std::string& name) {
  std::smatch match;
  return std::regex_search(event, match, std::regex("\"" + name + "\": (-?\\d+)")) ? std::stoi(match[1])
                                                                                 : -1;
}

struct Case {
  const char* what;
  const char* tls;          // "" either version
  std::string policy;       // the double's policy members
  const char* configEdits;  // for both peers' config.xml
  int rdvResult;            // what both sides' rendezvous gives
  int transport;            // of the rendezvous the peers use
  bool relayed;
};

class RendezVousProcessTest : public ::testing::TestWithParam<Case> {};

// One meeting: the server registers, the client connects, both report. Returns the
// client's rendezvous time (ms), or -1.
int Meet(kivtest::ConnectionServerDouble& cs, const Case& c, rdvtest::PeerSpec server,
         rdvtest::PeerSpec client) {
  const int expectedExit = c.rdvResult == 0 ? 0 : 1;
  server.configEdits = client.configEdits = c.configEdits;
  // A meeting that is to fail gives up after 3 s instead of the transport's 15 s.
  if (c.rdvResult != 0) server.meetingTimeoutMs = client.meetingTimeoutMs = 3000;
  rdvtest::PeerProcess serverPeer;
  rdvtest::PeerProcess clientPeer;
  EXPECT_TRUE(serverPeer.Start(cs, server));
  EXPECT_TRUE(cs.WaitFor("registration", 20000, nullptr, R"("kind": "accept")")) << cs.Output();
  EXPECT_TRUE(clientPeer.Start(cs, client));
  EXPECT_EQ(clientPeer.Wait(60000), expectedExit) << clientPeer.Output() << clientPeer.Log();
  EXPECT_EQ(serverPeer.Stop(20000), expectedExit) << serverPeer.Output() << serverPeer.Log();
  const std::string expected = "OUTCOME rdv=" + std::to_string(c.rdvResult) + " exchanged=" +
                               (c.rdvResult == 0 ? "1" : "0") + " transport=" +
                               std::to_string(c.transport);
  EXPECT_NE(clientPeer.Output().find(expected), std::string::npos) << clientPeer.Output();
  EXPECT_NE(serverPeer.Output().find(expected), std::string::npos) << serverPeer.Output();
  for (const std::string& log : {clientPeer.Log(), serverPeer.Log()}) {
    EXPECT_EQ(log.find("<sessionKey>"), std::string::npos);
  }
  const std::vector<int> times = clientPeer.RendezVousTimes();
  return times.empty() ? -1 : times[0];
}

TEST_P(RendezVousProcessTest, Loopback) {
  const Case& c = GetParam();
  kivtest::ConnectionServerDouble cs;
  kivtest::ConnectionServerDouble::Options options = peertest::DoubleOptions();
  options.tls = c.tls;
  ASSERT_TRUE(cs.Start(options));
  if (!c.policy.empty()) {
    ASSERT_TRUE(cs.SetPolicy(c.policy));
  }
  const int ms = Meet(cs, c, rdvtest::ServerSpec("bob"), rdvtest::ClientSpec("alice", "bob - home"));
  std::string pair;
  ASSERT_TRUE(cs.WaitFor("pair", 1000, &pair)) << cs.Output();
  if (c.tls[0] != '\0') {
    EXPECT_NE(pair.find(std::string("TLSv") + c.tls), std::string::npos) << pair;
  }
  // With transport 2 the double starts its relay; peers that met directly leave it idle.
  const bool relayStarted =
      cs.Control(R"({"cmd": "events"})").find("relay-start") != std::string::npos;
  EXPECT_EQ(relayStarted, c.policy.find(R"("transport": 2)") != std::string::npos);
  if (relayStarted) {
    std::string closed;
    ASSERT_TRUE(cs.WaitFor("relay-close", 10000, &closed)) << cs.Output();
    const int toServer = Number(closed, "toServer");
    const int toClient = Number(closed, "toClient");
    EXPECT_EQ(toServer > 0, c.relayed) << closed;
    EXPECT_EQ(toClient > 0, c.relayed) << closed;
    std::printf("%s: relayed %d bytes to the server, %d to the client\n", c.what, toServer, toClient);
  }
  if (c.rdvResult == 0) std::printf("%s: rendezvous time %d ms\n", c.what, ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RendezVousProcessTest,
    ::testing::Values(
        Case{"udp direct", "", "", "", 0, 1, false},
        Case{"relay over TLS 1.2", "1.2", R"("transport": 2, "traversal": 3)", kNoDiscovery, 0, 2, true},
        Case{"relay over TLS 1.3", "1.3", R"("transport": 2, "traversal": 3)", kNoDiscovery, 0, 2, true},
        // Ports announced 17 too low: the direct attempt misses them, the port search finds them.
        Case{"ports shifted, direct", "", R"("portShift": -17, "traversal": 1)", "", 21, 1, false},
        Case{"ports shifted, multiple", "", R"("portShift": -17, "traversal": 2)", "", 0, 1, false},
        // Same /16 and the discovery server answers: direct UDP whatever the relay offers.
        Case{"local network", "", R"("transport": 2, "traversal": 3)", kQuickDiscovery, 0, 1, false},
        // Another discovery id answers: not our peer, so the relay.
        Case{"local network, other discovery id", "",
             R"("transport": 2, "traversal": 3, "discoveryId": 4242)", kQuickDiscovery, 0, 2, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Each peer behind its own NAT (masquerade) in its own namespace, the double on the public
// segment between them: the UDP request teaches the double both public mappings, and the
// peers punch through to each other.
TEST(RendezVousNatTest, BehindTwoNats) {
  if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
  {
    kivtest::NatTopology nat("masquerade", "up-public");
    ASSERT_TRUE(nat.Up()) << nat.Output();
    // Neither private network is routed: a peer can reach the other only through its NAT.
    std::string route;
    EXPECT_NE(kivtest::RunCommand("ip netns exec " + nat.Name("ra") + " ip route get 10.0.2.2 2>&1", &route), 0);
    EXPECT_NE(kivtest::RunCommand("ip netns exec " + nat.Name("rb") + " ip route get 10.0.1.2 2>&1", &route), 0);
    kivtest::ConnectionServerDouble cs;
    kivtest::ConnectionServerDouble::Options options = peertest::DoubleOptions();
    options.address = "203.0.113.10";
    options.netns = nat.Name("net");
    ASSERT_TRUE(cs.Start(options));
    ASSERT_TRUE(cs.SetPolicy(R"("requestUdp": true, "udpWait": 10)"));
    rdvtest::PeerSpec server = rdvtest::ServerSpec("bob");
    server.netns = nat.Name("a");
    server.localAddress = "10.0.1.2";
    server.serverAddress = "203.0.113.10";
    rdvtest::PeerSpec client = rdvtest::ClientSpec("alice", "bob - home");
    client.netns = nat.Name("b");
    client.localAddress = "10.0.2.2";
    client.serverAddress = "203.0.113.10";
    const Case c{"two NATs", "", "", "", 0, 1, false};
    const int ms = Meet(cs, c, server, client);
    std::string mappings;
    ASSERT_TRUE(cs.WaitFor("udp-mappings", 1000, &mappings)) << cs.Output();
    EXPECT_NE(mappings.find("203.0.113.1:"), std::string::npos) << mappings;
    EXPECT_NE(mappings.find("203.0.113.2:"), std::string::npos) << mappings;
    std::printf("behind two NATs: rendezvous time %d ms\n", ms);
  }
  EXPECT_EQ(kivtest::NetnsLeftByThisProcess(), "");
}

}  // namespace
