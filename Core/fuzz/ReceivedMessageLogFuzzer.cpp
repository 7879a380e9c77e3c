// Any bytes from the network become one bounded line of printable text (well-formed UTF-8
// without a control character, C1 ones included), never showing the content of a
// "sessionKey" element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/ReceivedMessageLog.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line = ReceivedMessageLog::Format(reinterpret_cast<const char*>(data), size);
  // The shown bytes escaped (4 per byte at most), the cut mark and the length.
  if (line.size() > ReceivedMessageLog::kShownBytes * 4 + 64) std::abort();
  if (!IsValidUtf8(line.data(), static_cast<int32_t>(line.size()))) std::abort();
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool c1 = c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) std::abort();
  }
  // Whatever comes before it, a key element's content is not shown (the input may hold
  // the same text elsewhere, unmasked). The key starts with a letter no escape ends with.
  const std::string key = "KEYZ0123456789AB";
  const std::string prefix(reinterpret_cast<const char*>(data), size % 64);
  const std::string shown = ReceivedMessageLog::Format(prefix + "<sessionKey>" + key + "</sessionKey>");
  if (Count(shown, key) > Count(prefix, key)) std::abort();
  return 0;
}
