// Song titles shaped like a real catalogue, the same for the same seed: shared by the
// collation benchmark and the synthetic catalogues of the client-side tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

std::vector<std::string> MakeTitles(int count, uint32_t seed);

// Classical titles of 60 to 120 bytes that share long beginnings ("Symphony No. 9 in D
// minor, Op. 125: II. Molto vivace"): work, number, key, opus, then the movement.
std::vector<std::string> MakeClassicalTitles(int count, uint32_t seed);

}  // namespace kivtest
