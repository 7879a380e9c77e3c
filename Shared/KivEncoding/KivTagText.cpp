/*
 * Loads a tag field into the string class of its source encoding, constructs the target class from
 * that and takes the bytes out. A failure at either step ends in an empty result, the same as for
 * an unknown pair.
 */
#include "Shared/KivEncoding/KivTagText.h"

#include <climits>
#include <cstring>
#include <vector>

#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivUtf16String.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

// Latin-1 and UTF-8 results end at their first zero byte; UTF-16 keeps every byte.
std::string ResultBytes(const KivAbstractString& text, bool stopAtZero) {
  if (text.GetError() != KIV_STRING_OK) return std::string();
  if (stopAtZero) return std::string(text.GetString());
  // UTF-16 needs the counted form: "A" in little-endian order is 41 00, which a stop at the first
  // zero byte would cut in half.
  return std::string(text.GetString(), static_cast<size_t>(text.GetOctetCount()));
}

KivUtf16String Utf16FromBytes(const std::string& text) {
  // Copying into units gives them the alignment that string bytes need not have. An odd last byte
  // is dropped, so 5 bytes make 2 units.
  std::vector<uint16_t> units(text.size() / 2);
  if (!units.empty()) memcpy(units.data(), text.data(), units.size() * 2);
  size_t count = 0;
  while (count < units.size() && units[count] != 0) ++count;
  return KivUtf16String(units.data(), static_cast<int32_t>(count));
}

}  // namespace

std::string ConvertTagText(const std::string& text, int sourceEncoding, int targetEncoding) {
  // Equal encodings return the bytes as they are, with no validation and no cut at a zero.
  if (sourceEncoding == targetEncoding || text.empty()) return text;
  // Keeps doubled sizes within int32_t, since Latin-1 to UTF-8 or UTF-16 allocates size * 2.
  if (text.size() > INT32_MAX / 2) return std::string();
  const int32_t size = static_cast<int32_t>(text.size());
  switch (sourceEncoding) {
    case KIV_TAG_TEXT_UTF16: {
      KivUtf16String source = Utf16FromBytes(text);
      if (targetEncoding == KIV_TAG_TEXT_LATIN1) return ResultBytes(KivLatin1String(source), true);
      if (targetEncoding == KIV_TAG_TEXT_UTF8) return ResultBytes(KivUtf8String(source), true);
      break;
    }
    case KIV_TAG_TEXT_UTF8: {
      KivUtf8String source(text.data(), size);
      if (targetEncoding == KIV_TAG_TEXT_LATIN1) return ResultBytes(KivLatin1String(source), true);
      if (targetEncoding == KIV_TAG_TEXT_UTF16) return ResultBytes(KivUtf16String(source), false);
      break;
    }
    case KIV_TAG_TEXT_LATIN1: {
      KivLatin1String source(text.data(), size);
      if (targetEncoding == KIV_TAG_TEXT_UTF8) return ResultBytes(KivUtf8String(source), true);
      if (targetEncoding == KIV_TAG_TEXT_UTF16) return ResultBytes(KivUtf16String(source), false);
      break;
    }
    default:
      break;
  }
  return std::string();
}
