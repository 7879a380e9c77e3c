// Text-encoding changes of tag fields (the ID3 encodings), done with the string classes.
#pragma once

#include <string>

enum KivTagTextEncoding : int {
  KIV_TAG_TEXT_LATIN1 = 0,
  KIV_TAG_TEXT_UTF16 = 1,  // native byte order
  KIV_TAG_TEXT_UTF8 = 2,
};

// The text converted from one encoding to another; empty when it cannot be converted or
// the pair is unknown. Latin-1 and UTF-8 results end at their first zero byte.
std::string ConvertTagText(const std::string& text, int sourceEncoding, int targetEncoding);
