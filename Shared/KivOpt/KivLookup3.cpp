// lookup3 (Bob Jenkins, 2006, public domain). The published code reads whole aligned
// words and masks the tail, which reads up to three bytes past the key; here every key
// is read byte by byte, which gives the same values and stays inside the buffer.
#include "Shared/KivOpt/KivLookup3.h"

namespace {

inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}

// Up to four bytes as one word, the first byte least significant (a short tail is
// zero-extended, as lookup3's masks do).
inline uint32_t LittleWord(const uint8_t* k, size_t count) {
  uint32_t word = 0;
  for (size_t i = count; i > 0; --i) word = (word << 8) | k[i - 1];
  return word;
}

// Up to four bytes as one word, the first byte most significant, padded with zero bytes
// at the low end.
inline uint32_t BigWord(const uint8_t* k, size_t count) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) word = (word << 8) | (i < count ? k[i] : 0u);
  return word;
}

// The byte-hash core shared by hashlittle, hashlittle2 and hashbig: blocks of 12 bytes
// while more than 12 remain, then the 1 to 12 remaining ones and the final mix. A zero
// length leaves the state unmixed.
template <uint32_t (*ReadWord)(const uint8_t*, size_t)>
void HashBytes(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  while (length > 12) {
    a += ReadWord(k, 4);
    b += ReadWord(k + 4, 4);
    c += ReadWord(k + 8, 4);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  if (length == 0) return;
  uint32_t* state[3] = {&a, &b, &c};
  for (size_t word = 0; word * 4 < length; ++word) {
    size_t count = length - word * 4;
    *state[word] += ReadWord(k + word * 4, count < 4 ? count : 4);
  }
  Final(a, b, c);
}

void HashWords(const uint32_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    Mix(a, b, c);
    length -= 3;
    k += 3;
  }
  if (length == 0) return;
  c += length == 3 ? k[2] : 0;
  b += length >= 2 ? k[1] : 0;
  a += k[0];
  Final(a, b, c);
}

}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
  HashBytes<LittleWord>(static_cast<const uint8_t*>(key), length, a, b, c);
  return c;
}

void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + *pc;
  c += *pb;
  HashBytes<LittleWord>(static_cast<const uint8_t*>(key), length, a, b, c);
  *pc = c;
  *pb = b;
}

uint32_t hashbig(const void* key, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
  HashBytes<BigWord>(static_cast<const uint8_t*>(key), length, a, b, c);
  return c;
}

uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + (static_cast<uint32_t>(length) << 2) + initval;
  HashWords(k, length, a, b, c);
  return c;
}

void hashword2(const uint32_t* k, size_t length, uint32_t* pc, uint32_t* pb) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length << 2) + *pc;
  c += *pb;
  HashWords(k, length, a, b, c);
  *pc = c;
  *pb = b;
}
