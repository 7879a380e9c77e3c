// Megabytes over real UDP connections on loopback: one stream, then four at once.
#include <gtest/gtest.h>

#include "Shared/ZepProtocol/ZepManager.h"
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

}  // namespace
