#include "Xml/PeerLoad.h"

#include "Shared/KivBase/KivTrace.h"

namespace {
constexpr uint32_t kMantissaMax = 0xFFF;
constexpr uint32_t kExponentMax = 0xF;
}  // namespace

uint32_t EncodePeerLoad(uint8_t load, uint32_t estimate) {
  uint32_t exponent = 1;
  uint32_t mantissa = estimate;
  if (estimate > kMantissaMax) {
    uint32_t s = 1;
    while ((estimate >> s) > kMantissaMax) ++s;
    KIV_ASSERT(s < 0xF);
    if (s < kExponentMax) {
      exponent = s + 1;
      mantissa = estimate >> s;
    } else {
      // The exponent field cannot hold the shift: saturate rather than let E spill into
      // the mantissa bits.
      exponent = kExponentMax;
      mantissa = kMantissaMax;
    }
  }
  return (load & 0x7Fu) | (exponent << 8) | (mantissa << 12);
}

bool DecodePeerLoad(uint32_t value, uint8_t& load, int32_t& estimate) {
  load = static_cast<uint8_t>(value & 0x7F);
  const uint32_t exponent = (value >> 8) & kExponentMax;
  const uint32_t mantissa = (value >> 12) & kMantissaMax;
  // The value comes from the connection server: an exponent of 0 (which includes every
  // value below 256) carries no estimate, whatever the other bits hold.
  if (exponent == 0) {
    estimate = -1;
    return false;
  }
  estimate = static_cast<int32_t>(mantissa << (exponent - 1));  // at most 4095 << 14
  return true;
}
