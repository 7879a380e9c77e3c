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

void KivEscapeForLog(const char* text, std::size_t length, char* out, std::size_t outSize) {
  if (outSize == 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t o = 0;
  for (std::size_t i = 0; text && i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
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
