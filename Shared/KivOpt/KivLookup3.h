// Bob Jenkins' public-domain lookup3 hash functions. Peer ids and photo file hashes are
// stored in databases and compared with values of earlier runs and other machines, so
// every function must give exactly lookup3's published results.
#pragma once

#include <cstddef>
#include <cstdint>

// Hash of length bytes read as little-endian words, whatever the machine's byte order
// or the key's alignment. Never reads past key + length.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);
// The same hash with two seeds in and two results out (*pc is what hashlittle returns).
void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb);

// Hash of an array of length 32-bit words; equals hashlittle over the same memory
// (4 * length bytes) on a little-endian machine.
uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval);
void hashword2(const uint32_t* k, size_t length, uint32_t* pc, uint32_t* pb);

// Hash of length bytes read as big-endian words.
uint32_t hashbig(const void* key, size_t length, uint32_t initval);
