// Any bytes, taken as UTF-8, UTF-16 or Latin-1 text: no conversion may crash, validation
// must agree with the validating constructor, and valid text must survive the way through
// UTF-16 (up to the system's filtering).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivTagText.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf16String.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

// A plain abort also works in builds with NDEBUG, where assert would vanish, and libFuzzer reports
// it as a crash together with the input.
void Check(bool condition) {
  if (!condition) abort();
}

// The UTF-8 that the way through UTF-16 must give for valid text.
std::string Expected(const std::string& text) {
  // Each code point takes at least one byte of UTF-8, so one slot per byte is enough. The
  // converter moves out to the end of what it wrote, and that bounds the loop below.
  std::vector<uint32_t> codePoints(text.size());
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t* out = codePoints.data();
  Check(ConvertUtf8ToUtf32(in, in + text.size(), out, out + codePoints.size(), 0) == KIV_CONVERSION_OK);
  std::vector<uint32_t> kept;
  for (const uint32_t* c = codePoints.data(); c < out; ++c) {
    if (*c != 0xFEFF && *c != 0xFFFE && *c != 0xFFFF) kept.push_back(KivReplaceControl(*c));
  }
  // Four bytes is the longest UTF-8 form, so the buffer cannot run out; the resize below cuts it
  // where o stopped.
  std::string utf8(kept.size() * 4, '\0');
  const uint32_t* k = kept.data();
  uint8_t* o = reinterpret_cast<uint8_t*>(utf8.data());
  Check(ConvertUtf32ToUtf8(k, k + kept.size(), o, o + utf8.size(), 0) == KIV_CONVERSION_OK);
  utf8.resize(static_cast<size_t>(o - reinterpret_cast<uint8_t*>(utf8.data())));
  return utf8;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap keeps the int32_t casts and 2 * length below far from overflow.
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t length = static_cast<int32_t>(size);

  KivUtf8String utf8(text);
  const bool valid = IsValidUtf8(text.data(), length);
  Check(valid == (utf8.GetError() == 0));
  if (valid) {
    KivUtf16String utf16(utf8);
    Check(utf16.GetError() == 0);
    KivUtf8String back(utf16);
    Check(back.GetError() == 0);
    Check(back.ToStdString() == Expected(text));
  }

  // Text stored without validation.
  KivUtf8String raw;
  raw.Assign(text.data(), length);
  KivUtf16String rawUtf16(raw);
  // Unvalidated bytes may fail to convert, but a failed conversion must leave no partial text
  // behind.
  Check(rawUtf16.GetError() == 0 || rawUtf16.GetOctetCount() == 0);
  Check(KivLatin1String(raw).GetOctetCount() <= length);

  std::vector<uint16_t> units(size / 2);
  // The input need not be aligned for uint16_t, so it is copied. size / 2 leaves out a trailing
  // odd byte: 5 bytes give 2 units.
  if (!units.empty()) memcpy(units.data(), data, units.size() * 2);
  KivUtf16String fromUnits(units.data(), static_cast<int32_t>(units.size()));
  KivUtf8String fromUtf16(fromUnits);
  Check(fromUtf16.GetError() != 0 || IsValidUtf8(fromUtf16.GetString(), fromUtf16.GetOctetCount()));
  // Each unit gives one byte, surrogates included, so D83D DE00 counts as two.
  Check(KivLatin1String(fromUnits).GetOctetCount() == static_cast<int32_t>(units.size()));

  KivLatin1String latin1(text.data(), length);
  KivUtf8String fromLatin1(latin1);
  Check(IsValidUtf8(fromLatin1.GetString(), fromLatin1.GetOctetCount()));
  Check(KivUtf16String(latin1).GetOctetCount() == 2 * length);

  // The results are dropped; these nine pairs only have to return.
  for (int from = 0; from < 3; ++from) {
    for (int to = 0; to < 3; ++to) ConvertTagText(text, from, to);
  }
  return 0;
}
