// Range headers against files of any size: a parsed range keeps its order and bounds, and
// a resolved one lies inside the file. The first 4 bytes give the file size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HttpKit/KivHttpFileReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint64_t fileSize = 0;
  for (int i = 0; i < 4; ++i) fileSize = fileSize << 8 | data[i];
  if (data[0] & 0x80) fileSize <<= 31;  // files past 4 GiB as well
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  KivHttpByteRange range;
  if (!KivHttpFileReply::ParseRange(text, range)) return 0;
  if (!range.hasFirst && !range.hasLast) abort();
  if (range.hasFirst && range.hasLast && range.last < range.first) abort();
  if (range.first > static_cast<uint64_t>(INT64_MAX) || range.last > static_cast<uint64_t>(INT64_MAX)) {
    abort();
  }
  uint64_t first = 0, count = 0;
  if (KivHttpFileReply::ResolveRange(range, fileSize, first, count)) {
    if (count == 0 || first >= fileSize || count > fileSize - first) abort();
  }
  return 0;
}
