// Text from outside (host names, user names, proxy answers) as it may appear in a log line.
#pragma once

#include <cstring>
#include <string>

#include "Shared/KivBase/KivTrace.h"

inline std::string ProxyEscapedForLog(const char* text, size_t length) {
  if (text == nullptr) return "(null)";
  char out[1024];
  KivEscapeForLog(text, length, out, sizeof out);
  return out;
}

inline std::string ProxyEscapedForLog(const std::string& text) {
  return ProxyEscapedForLog(text.data(), text.size());
}

inline std::string ProxyEscapedForLog(const char* text) {
  return ProxyEscapedForLog(text, text ? std::strlen(text) : 0);
}
