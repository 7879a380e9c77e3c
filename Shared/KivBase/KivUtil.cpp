#include "Shared/KivBase/KivUtil.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"

void SplitString(std::vector<std::string>& out, const char* text, char separator) {
  const char* s = text;
  if (s == nullptr || *s == '\0') {
    KIV_ERROR("SplitString(): no text to split");
    return;
  }
  if (*s == separator) ++s;
  // A NUL separator would be found at the terminator and the search would go on past it.
  if (separator == '\0') {
    out.emplace_back(s);
    return;
  }
  while (*s != '\0') {
    const char* next = std::strchr(s, separator);
    if (next == nullptr) {
      out.emplace_back(s);
      break;
    }
    out.emplace_back(s, next);
    s = next + 1;
  }
}
