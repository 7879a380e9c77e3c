// Outside text (paths, arguments, stored values) made safe for one log line.
#pragma once

#include <cstring>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUtf8String.h"

inline std::string ConfigEscapeForLog(const char* text, std::size_t length) {
  std::string escaped(length * 4 + 1, '\0');  // every byte may become \xHH
  KivEscapeForLog(text, length, escaped.data(), escaped.size());
  escaped.resize(std::strlen(escaped.c_str()));
  return escaped;
}

inline std::string ConfigEscapeForLog(const KivUtf8String& text) {
  return ConfigEscapeForLog(text.GetString(), static_cast<std::size_t>(text.GetOctetCount()));
}
