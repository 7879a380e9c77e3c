// The peer load as PeerState::peerLoad carries it: bits 0-6 the load, bits 8-11 an
// exponent E (0: no estimate), bits 12-23 a mantissa M; the estimate is M << (E - 1).
#pragma once

#include <cstdint>

// Largest estimate the value can carry: 4095 << 14.
constexpr uint32_t PEER_LOAD_MAX_ESTIMATE = 4095u << 14;

// The estimate is rounded down to what 12 mantissa bits hold. An estimate above
// PEER_LOAD_MAX_ESTIMATE logs the assertion "s < 0xF" and packs as that maximum.
uint32_t EncodePeerLoad(uint8_t load, uint32_t estimate);

// True when the value carries an estimate (E != 0); otherwise the estimate is -1. Bits
// 7 and 24-31 are ignored, so every value has a defined result.
bool DecodePeerLoad(uint32_t value, uint8_t& load, int32_t& estimate);
