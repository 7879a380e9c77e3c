// The packed peer load: the documented examples, the saturating encoder, and a sweep of
// every value the decoder can see (run under UBSan by the sanitizer build).
#include "Xml/PeerLoad.h"

#include <gtest/gtest.h>

#include "tests/support/KivTestSupport.h"

namespace {

TEST(PeerLoadTest, EncodeExamples) {
  struct Case {
    uint8_t load;
    uint32_t estimate;
    uint32_t packed;
  } cases[] = {
      {40, 10000, 10240808},                 // 0x9C4328: E = 3, M = 2500
      {100, 0, 356},                         // 0x164: E = 1, M = 0
      {60, 4096, 60 | 2 << 8 | 2048 << 12},  // E = 2, M = 2048
      {0, 4095, 1 << 8 | 4095u << 12},       // E = 1, M = 4095
      {0, 67108863, 15 << 8 | 4095u << 12},  // E = 15, M = 4095
      {200, 1, 72 | 1 << 8 | 1 << 12},       // load loses its high bit
      {127, 8191, 127 | 2 << 8 | 4095u << 12},
  };
  kivtest::LogCapture log(2);
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePeerLoad(c.load, c.estimate), c.packed) << c.estimate;
  }
  EXPECT_EQ(log.Count("Assertion failure"), 0);
}

TEST(PeerLoadTest, DecodeExamples) {
  struct Case {
    uint32_t packed;
    uint8_t load;
    int32_t estimate;
    bool hasEstimate;
  } cases[] = {
      {10240808, 40, 10000, true},
      {356, 100, 0, true},
      {256, 0, 0, true},
      {0, 0, -1, false},
      {255, 127, -1, false},
      {128, 0, -1, false},
      {15 << 8 | 4095u << 12, 0, 67092480, true},
      // Exponent field 0 with mantissa bits set: no estimate, not a shift by -1.
      {4095u << 12 | 5, 5, -1, false},
      {0xFF000000u | 356, 100, 0, true},  // bits 24-31 play no part
  };
  for (const Case& c : cases) {
    uint8_t load = 99;
    int32_t estimate = 99;
    EXPECT_EQ(DecodePeerLoad(c.packed, load, estimate), c.hasEstimate) << c.packed;
    EXPECT_EQ(load, c.load) << c.packed;
    EXPECT_EQ(estimate, c.estimate) << c.packed;
  }
}

TEST(PeerLoadTest, EstimatesBeyondTheFieldSaturate) {
  kivtest::LogCapture log(2);
  for (uint32_t estimate : {67108864u, 100000000u, 0x80000000u, 0xFFFFFFFFu}) {
    const uint32_t packed = EncodePeerLoad(7, estimate);
    EXPECT_EQ(packed, 7u | 15u << 8 | 4095u << 12) << estimate;
    EXPECT_EQ(packed >> 24, 0u);
    uint8_t load = 0;
    int32_t decoded = 0;
    EXPECT_TRUE(DecodePeerLoad(packed, load, decoded));
    EXPECT_EQ(decoded, 67092480);
  }
  EXPECT_EQ(log.Count("Assertion failure <s < 0xF>"), 4);
}

// Every combination of the bits the decoder reads, plus the ignored high byte.
TEST(PeerLoadTest, EveryValueDecodesToADefinedResult) {
  for (uint32_t low = 0; low < (1u << 24); ++low) {
    const uint32_t value = low | ((low & 0xFF) << 24);
    uint8_t load = 0;
    int32_t estimate = 0;
    const bool has = DecodePeerLoad(value, load, estimate);
    const uint32_t exponent = (low >> 8) & 0xF;
    const int64_t expected =
        exponent == 0 ? -1 : static_cast<int64_t>(low >> 12) * (int64_t{1} << (exponent - 1));
    if (load != (low & 0x7F) || has != (exponent != 0) || estimate != expected) {
      FAIL() << "value " << value << " load " << int(load) << " estimate " << estimate;
    }
  }
}

// Encoding then decoding gives the estimate rounded down to its 12 significant bits.
TEST(PeerLoadTest, RoundTripRoundsDown) {
  for (uint32_t estimate = 0; estimate < 67108864u; estimate += 997) {
    uint8_t load = 0;
    int32_t decoded = 0;
    ASSERT_TRUE(DecodePeerLoad(EncodePeerLoad(55, estimate), load, decoded));
    ASSERT_EQ(load, 55);
    ASSERT_LE(static_cast<uint32_t>(decoded), estimate);
    // What is lost is below 2^s, and the estimate is at least 2048 * 2^s.
    ASSERT_LE((estimate - static_cast<uint32_t>(decoded)) * 2048ull, estimate);
  }
}

}  // namespace
