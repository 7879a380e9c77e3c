// Feeds arbitrary datagrams to the STUN parser, as any sender on the network can. What it
// accepts must encode, and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Shared/NetworkProxy/StunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StunMessage message;
  if (!stunParseMessage(reinterpret_cast<const char*>(data), size, message)) return 0;
  char first[STUN_MAX_MESSAGE_SIZE];
  const size_t firstLength = stunEncodeMessage(message, first, sizeof first);
  if (firstLength == 0) std::abort();
  StunMessage again;
  if (!stunParseMessage(first, firstLength, again)) std::abort();
  char second[STUN_MAX_MESSAGE_SIZE];
  const size_t secondLength = stunEncodeMessage(again, second, sizeof second);
  if (secondLength != firstLength || std::memcmp(first, second, firstLength) != 0) std::abort();
  return 0;
}
