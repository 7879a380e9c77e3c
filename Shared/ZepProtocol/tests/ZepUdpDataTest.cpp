// Megabytes over real UDP connections on loopback: one stream, then four at once, then
// eight without a single loss.
#include <gtest/gtest.h>

#include "Shared/ZepProtocol/ZepManager.h"
// Both transports' test peers in one binary: their names must not clash.
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"

namespace {

TEST(ZepUdpData, FourMebibytesOnOneAndOnFourStreams) {
  ZepManager manager(false, 1);
  zeptest::ConnectedPair pair;
  ASSERT_TRUE(pair.Meet()) << pair.resultA << " " << pair.resultB;
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 1, 4u << 20));
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 4, 1u << 20));
  EXPECT_EQ(pair.a->GetState(), Zep::CONNECTED);
}

// Eight full windows arrive at once on loopback. One datagram lost to a full socket buffer
// stalled its stream for a retransmission time-out, and the packets sent meanwhile beyond
// the receiver's window were dropped and resent one by one: eight streams moved at 40 % of
// their bound. The connection's socket buffers now hold every window.
TEST(ZepUdpData, EightStreamsLoseNothingOnLoopback) {
  ZepManager manager(false, 1);
  zeptest::ConnectedPair pair;
  ASSERT_TRUE(pair.Meet()) << pair.resultA << " " << pair.resultB;
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 8, 512u << 10));
  const ZepUdpCounters sent = pair.a->GetCounters();
  const ZepUdpCounters received = pair.b->GetCounters();
  EXPECT_GE(sent.firstSends, 8u * (512u << 10) / ZEP_MAX_PAYLOAD_SIZE);
  EXPECT_EQ(sent.retransmissions, 0u);
  EXPECT_EQ(received.dropBeyondWindow, 0u);
  EXPECT_EQ(received.dataIn, sent.dataOut);
}

}  // namespace
