// Megabytes over real UDP connections on loopback: one stream, then four at once, then
// eight.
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

// Eight full windows arrive at once on loopback. How many datagrams the kernel drops for a
// full socket buffer depends on net.core.rmem_max (and so do the retransmissions); on any
// kernel every byte arrives in order, each packet is first sent once, and the receiver
// takes each exactly once, every other copy counted by its reason.
TEST(ZepUdpData, EightStreamsTakeEachPacketExactlyOnce) {
  constexpr uint64_t kStreams = 8;
  constexpr uint64_t kChunk = 64u << 10;  // MoveData's Send calls
  constexpr uint64_t kChunks = 8;
  ZepManager manager(false, 1);
  zeptest::ConnectedPair pair;
  ASSERT_TRUE(pair.Meet()) << pair.resultA << " " << pair.resultB;
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, static_cast<int>(kStreams), kChunks * kChunk));
  // The receiver first, so that nothing arrives after its counters are read.
  ASSERT_EQ(pair.b->CloseConnection(true), Zep::E_OK);
  ASSERT_EQ(pair.a->CloseConnection(true), Zep::E_OK);
  const ZepUdpCounters sent = pair.a->GetCounters();
  const ZepUdpCounters received = pair.b->GetCounters();
  // Each Send is cut into packets of its own; the end of stream is one more.
  const uint64_t packets = kStreams * (kChunks * ((kChunk + ZEP_MAX_PAYLOAD_SIZE - 1) / ZEP_MAX_PAYLOAD_SIZE) + 1);
  EXPECT_EQ(sent.firstSends, packets);
  EXPECT_EQ(sent.dataOut, sent.firstSends + sent.retransmissions);
  EXPECT_LE(received.dataIn, sent.dataOut);
  const uint64_t notTaken = received.duplicatesIn + received.lateCopiesIn + received.dropBeyondWindow +
                            received.dropHeldLimit + received.dropClosedStream + received.dropUnknownStream +
                            received.dropIdInUse + received.dropStreamLimit;
  EXPECT_EQ(received.dataIn - notTaken, packets);
}

}  // namespace
