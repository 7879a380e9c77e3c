#include "Shared/KivBase/KivTrace.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Shared/KivBase/KivEscapedForLog.h"

namespace {

constexpr int kTraceBufferSize = 4096;
constexpr int kWideFormatMax = 1023;

// Level objects are looked up once per process.
struct TraceLevels {
  log4cxx::LevelPtr levels[4] = {log4cxx::Level::getDebug(), log4cxx::Level::getInfo(),
                                 log4cxx::Level::getWarn(), log4cxx::Level::getError()};
};

const TraceLevels& Levels() {
  static const TraceLevels levels;
  return levels;
}

// The root logger when a line of this type is written; null when it is below the level.
log4cxx::LoggerPtr EnabledLogger(int traceType) {
  if (traceType < 0 || traceType > 3) return nullptr;
  try {
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    if (root && root->isEnabledFor(Levels().levels[traceType])) return root;
  } catch (...) {
  }
  return nullptr;
}

void Emit(const log4cxx::LoggerPtr& logger, int traceType, const char* file, int line, const char* text) {
  try {
    log4cxx::spi::LocationInfo location(file ? file : "", "", "", line);
    logger->forcedLog(Levels().levels[traceType], std::string(text), location);
  } catch (...) {
    // The trace call never fails.
  }
}

// Wide format narrowed to 7-bit text; below 32 becomes a space.
void NarrowFormat(const wchar_t* format, char* out) {
  int i = 0;
  if (format) {
    for (; i < kWideFormatMax; ++i) {
      unsigned c = static_cast<unsigned>(format[i]) & 0x7F;
      if (c == 0) break;
      out[i] = c < 32 ? ' ' : static_cast<char>(c);
    }
  }
  out[i] = '\0';
}

}  // namespace

void KivTraceV(int traceType, const char* file, int line, const char* format, va_list args) {
  // A line below the level is not formatted at all: debug lines sit on every request's path.
  if (format == nullptr) return;
  log4cxx::LoggerPtr logger = EnabledLogger(traceType);
  if (!logger) return;
  char buffer[kTraceBufferSize];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  if (n <= 0 || buffer[0] == '\0') return;
  Emit(logger, traceType, file, line, buffer);
}

namespace {

// The wide trace calls: the narrowed format with the caller's arguments.
void TraceWideV(int traceType, const char* file, int line, const wchar_t* format, va_list args) {
  char narrow[kWideFormatMax + 1];
  NarrowFormat(format, narrow);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  KivTraceV(traceType, file, line, narrow, args);
#pragma GCC diagnostic pop
}

}  // namespace

void KivTrace(int traceType, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KivTraceV(traceType, file, line, format, args);
  va_end(args);
}

void KivTraceWide(int traceType, const char* file, int line, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  TraceWideV(traceType, file, line, format, args);
  va_end(args);
}

bool KivTraceEnabled(int traceType) { return EnabledLogger(traceType) != nullptr; }

void KivSetTraceLevel(int traceLevel) {
  if (traceLevel < 0 || traceLevel > 3) return;
  try {
    log4cxx::Logger::getRootLogger()->setLevel(Levels().levels[traceLevel]);
  } catch (...) {
  }
}

extern "C" void kiv_trace(int traceType, const char* file, int line, const char* format, ...) {
  if (traceType == KIV_TRACE_DEBUG) return;
  va_list args;
  va_start(args, format);
  KivTraceV(traceType, file, line, format, args);
  va_end(args);
}

extern "C" void kiv_trace_wide(int traceType, const char* file, int line, const wchar_t* format, ...) {
  if (traceType == KIV_TRACE_DEBUG) return;
  va_list args;
  va_start(args, format);
  TraceWideV(traceType, file, line, format, args);
  va_end(args);
}

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at text[i], or 0: no
// overlong form, no surrogate, nothing past U+10FFFF, no C1 control (U+0080..U+009F).
std::size_t Utf8SequenceLength(const unsigned char* text, std::size_t i, std::size_t length) {
  const unsigned char c = text[i];
  std::size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c == 0xC2) {
    n = 2;
    low = 0xA0;  // U+0080..U+009F are controls
  } else if (c >= 0xC3 && c <= 0xDF) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3;
    low = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    n = 3;
  } else if (c == 0xED) {
    n = 3;
    high = 0x9F;
  } else if (c == 0xF0) {
    n = 4;
    low = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else if (c == 0xF4) {
    n = 4;
    high = 0x8F;
  } else {
    return 0;
  }
  if (length - i < n) return 0;
  if (text[i + 1] < low || text[i + 1] > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (text[i + k] < 0x80 || text[i + k] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void KivEscapeForLog(const char* text, std::size_t length, char* out, std::size_t outSize) {
  if (outSize == 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t o = 0;
  for (std::size_t i = 0; text && i < length;) {
    unsigned char c = bytes[i];
    // A well-formed character beyond ASCII stands as it is, whole or not at all.
    const std::size_t sequence = c >= 0x80 ? Utf8SequenceLength(bytes, i, length) : 0;
    if (sequence > 0) {
      if (o + sequence >= outSize) break;
      std::memcpy(out + o, text + i, sequence);
      o += sequence;
      i += sequence;
      continue;
    }
    bool plain = c >= 0x20 && c < 0x7F && c != '\\';
    std::size_t need = plain ? 1 : 4;
    if (o + need >= outSize) break;
    if (plain) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xF];
    }
    ++i;
  }
  out[o] = '\0';
}

std::string KivEscapedForLog(std::string_view text, std::size_t outSize) {
  // Escaping at most quadruples a byte.
  std::string escaped(std::min(outSize, text.size() * 4 + 1), '\0');
  KivEscapeForLog(text.data(), text.size(), escaped.data(), escaped.size());
  escaped.resize(std::strlen(escaped.c_str()));
  return escaped;
}
