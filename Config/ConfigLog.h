// Outside text (paths, arguments, stored values) made safe for one log line.
#pragma once

#include <string>
#include <string_view>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivEncoding/KivUtf8String.h"

inline std::string ConfigEscapeForLog(const char* text, std::size_t length) {
  return KivEscapedForLog(std::string_view(text, length));
}

inline std::string ConfigEscapeForLog(const KivUtf8String& text) {
  return ConfigEscapeForLog(text.GetString(), static_cast<std::size_t>(text.GetOctetCount()));
}
