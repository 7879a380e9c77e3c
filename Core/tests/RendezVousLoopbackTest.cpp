// Two peer processes meet through the connection-server double on loopback and carry an
// encrypted sized buffer each way.
#include <gtest/gtest.h>

#include "Core/tests/PeerTestSupport.h"
#include "Core/tests/RendezVousProcesses.h"

namespace {

TEST(RendezVousLoopbackTest, UdpDirectExchangeBothWays) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_TRUE(cs.Start(peertest::DoubleOptions()));
  rdvtest::PeerProcess server;
  rdvtest::PeerProcess client;
  ASSERT_TRUE(server.Start(cs, rdvtest::ServerSpec("bob")));
  ASSERT_TRUE(cs.WaitFor("registration", 20000, nullptr, R"("kind": "accept")")) << cs.Output();
  ASSERT_TRUE(client.Start(cs, rdvtest::ClientSpec("alice", "bob - home")));
  std::string pair;
  ASSERT_TRUE(cs.WaitFor("pair", 30000, &pair)) << cs.Output();
  EXPECT_NE(pair.find(R"("transport": 1)"), std::string::npos) << pair;
  EXPECT_EQ(client.Wait(40000), 0) << client.Output() << client.Log();
  EXPECT_EQ(server.Stop(20000), 0) << server.Output() << server.Log();
  const std::vector<int> times = client.RendezVousTimes();
  ASSERT_EQ(times.size(), 1u) << client.Output();
  std::printf("rendezvous time, transport 1 traversal 1 on loopback: %d ms\n", times[0]);
  // The session key crossed the log of neither peer.
  for (const std::string& log : {client.Log(), server.Log()}) {
    EXPECT_EQ(log.find("<sessionKey>"), std::string::npos);
  }
}

}  // namespace
