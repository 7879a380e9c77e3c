/*
 * Produces a repeatable sequence of 32-bit numbers from a seeded state. Seeding marks the state as
 * used up, so the first Next calls Twist to renew all the words; Next then gives them out one at a
 * time, scrambled by shifts and masks. There is no locking, so callers sharing an instance must
 * take turns.
 */
#include "Shared/KivCrypto/KivMt19937.h"

namespace KivCrypto {

namespace {
constexpr int N = Mt19937::STATE_WORDS;
constexpr int M = 397;
constexpr uint32_t MATRIX_A = 0x9908b0dfU;
constexpr uint32_t UPPER_MASK = 0x80000000U;
constexpr uint32_t LOWER_MASK = 0x7fffffffU;
}  // namespace

Mt19937::Mt19937() { InitGenrand(5489U); }

void Mt19937::InitGenrand(uint32_t seed) {
  _state[0] = seed;
  for (int i = 1; i < N; ++i) {
    _state[i] = 1812433253U * (_state[i - 1] ^ (_state[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  _index = N;
}

void Mt19937::InitByArray(const uint32_t* key, size_t keyLength) {
  InitGenrand(19650218U);
  if (key == nullptr || keyLength == 0) return;
  size_t i = 1;
  size_t j = 0;
  // Runs long enough to use every key word; a 16-word key is gone through 39 times in 624 rounds.
  for (size_t k = (static_cast<size_t>(N) > keyLength ? N : keyLength); k > 0; --k) {
    _state[i] = (_state[i] ^ ((_state[i - 1] ^ (_state[i - 1] >> 30)) * 1664525U)) + key[j] +
                static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= static_cast<size_t>(N)) {
      // The next round reads word 0 as the predecessor of word 1.
      _state[0] = _state[N - 1];
      i = 1;
    }
    if (j >= keyLength) j = 0;
  }
  for (size_t k = N - 1; k > 0; --k) {
    _state[i] = (_state[i] ^ ((_state[i - 1] ^ (_state[i - 1] >> 30)) * 1566083941U)) -
                static_cast<uint32_t>(i);
    ++i;
    if (i >= static_cast<size_t>(N)) {
      _state[0] = _state[N - 1];
      i = 1;
    }
  }
  _state[0] = 0x80000000U;  // a non-zero initial state is assured
}

void Mt19937::Twist() {
  // The order matters: from k = 227 on, (k + M) % N reaches words this loop has already renewed.
  for (int k = 0; k < N; ++k) {
    uint32_t y = (_state[k] & UPPER_MASK) | (_state[(k + 1) % N] & LOWER_MASK);
    _state[k] = _state[(k + M) % N] ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
  }
  _index = 0;
}

uint32_t Mt19937::Next() {
  if (_index >= N) Twist();
  uint32_t y = _state[_index++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

}  // namespace KivCrypto
