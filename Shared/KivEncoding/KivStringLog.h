// Bytes of a rejected text, escaped for a log line.
#pragma once

#include <cstddef>

#include "Shared/KivBase/KivTrace.h"

class KivLoggableText {
 public:
  KivLoggableText(const void* bytes, std::size_t length) {
    KivEscapeForLog(static_cast<const char*>(bytes), length, _text, sizeof _text);
  }
  const char* Get() const { return _text; }

 private:
  char _text[1024];
};
