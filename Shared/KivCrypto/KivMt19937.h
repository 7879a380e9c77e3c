// The 32-bit Mersenne Twister MT19937 with its published seeding (init_genrand and
// init_by_array). std::mt19937 with std::seed_seq seeds differently, so peers' keys would
// not come from the published sequence; this one reproduces the reference outputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KivCrypto {

class Mt19937 {
 public:
  static constexpr int STATE_WORDS = 624;

  Mt19937();  // seeded with the reference default, 5489
  void InitGenrand(uint32_t seed);
  void InitByArray(const uint32_t* key, size_t keyLength);
  // The next 32-bit output (genrand_int32).
  uint32_t Next();

 private:
  void Twist();

  uint32_t _state[STATE_WORDS];
  int _index;
};

}  // namespace KivCrypto
