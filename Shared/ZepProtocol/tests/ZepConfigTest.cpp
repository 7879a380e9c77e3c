// The transport settings: their defaults and the pool limits derived from them.
#include <gtest/gtest.h>

#include "Shared/ZepProtocol/ZepConfig.h"

namespace {

// The object limits in the next test are worked out from three of these values, 32, 256 and 64, so
// changing one of those defaults means changing both tests.
TEST(ZepConfig, Defaults) {
  const ZepConfig config;
  EXPECT_EQ(config._maxUnackedPacketsOut, 32);
  EXPECT_EQ(config._maxPendingPacketsIn, 256);
  EXPECT_DOUBLE_EQ(config._minRetransmitTimeout, 0.5);
  EXPECT_DOUBLE_EQ(config._maxRetransmitTimeout, 5.0);
  EXPECT_DOUBLE_EQ(config._retransmitTimeoutFactor, 1.3);
  EXPECT_EQ(config._writerPeriodMs, 25);
  EXPECT_EQ(config._readerPollMs, 25);
  EXPECT_EQ(config._ackIntervalMs, 25);
  EXPECT_EQ(config._connectionTimeoutMs, 15000);
  EXPECT_EQ(config._packetPoolWindows, 64);
  EXPECT_EQ(config._maxPeerStreams, 64);
  EXPECT_EQ(config._maxHeldPacketsIn, 2048);
  EXPECT_EQ(config._maxEndedStreams, 256);
}

TEST(ZepConfig, PoolLimits) {
  ZepConfig config;
  EXPECT_EQ(config.GetPacketOutKeepLimit(), 434);
  EXPECT_EQ(config.GetPacketInKeepLimit(), 882);
  // Finite: the keep limit plus 64 full windows.
  EXPECT_EQ(config.GetPacketOutObjectLimit(), 434 + 32 * 64);
  // With the defaults this is 882 + 16384 = 17266 packets.
  EXPECT_EQ(config.GetPacketInObjectLimit(), 882 + 256 * 64);
  // Without any windows there is no headroom, so the object limit falls back to the keep limit.
  config._packetPoolWindows = 0;
  EXPECT_EQ(config.GetPacketInObjectLimit(), 882);
  // 2^30 windows of 256 packets make 2^38, more than a 32-bit int holds; the limit must stop at
  // 2147483647 instead of wrapping.
  config._packetPoolWindows = 1 << 30;
  EXPECT_EQ(config.GetPacketInObjectLimit(), 2147483647);
}

}  // namespace
