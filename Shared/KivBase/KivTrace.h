// The one trace call of the system: printf-style text to the root logger, with the
// caller's file and line as the event's location.
#pragma once

#include <cstdarg>
#include <cstddef>

enum KivTraceType : int {
  KIV_TRACE_DEBUG = 0,
  KIV_TRACE_INFO = 1,
  KIV_TRACE_WARNING = 2,
  KIV_TRACE_ERROR = 3,
};

void KivTrace(int traceType, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void KivTraceV(int traceType, const char* file, int line, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
void KivTraceWide(int traceType, const char* file, int line, const wchar_t* format, ...);

// A line an outside sender can set off as often as it likes (a datagram, a presence, a
// request), whatever its text: at most KivLogLimiter::kBurst of them a minute per call site
// are written, then a count of the rest, and all such lines share one budget of the log a
// minute (KivLogLimiter.h).
void KivTraceLimited(int traceType, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Writes the counts still held (at exit, or in a test).
void KivTraceFlushRepeats();

// Whether a line of this type is written at the root logger's level.
bool KivTraceEnabled(int traceType);

// Sets the root logger's level: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR; other values change nothing.
void KivSetTraceLevel(int traceLevel);

extern "C" {
// Trace calls of the C-language part: debug (type 0) is dropped.
void kiv_trace(int traceType, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void kiv_trace_wide(int traceType, const char* file, int line, const wchar_t* format, ...);
}

// Text written in place of bytes from outside, so that they cannot forge log lines:
// control characters (C1 included), backslash and bytes that are not well-formed UTF-8
// become \xHH; other characters (a folder named "Пётр") stand as they are. Up to
// outSize-1 chars, never cut inside an escape or a character.
void KivEscapeForLog(const char* text, std::size_t length, char* out, std::size_t outSize);


#define KIV_DEBUG(...) KivTrace(KIV_TRACE_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define KIV_INFO(...) KivTrace(KIV_TRACE_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define KIV_WARNING(...) KivTrace(KIV_TRACE_WARNING, __FILE__, __LINE__, __VA_ARGS__)
#define KIV_ERROR(...) KivTrace(KIV_TRACE_ERROR, __FILE__, __LINE__, __VA_ARGS__)
// For lines an outside sender can repeat at will (see KivLogLimiter).
#define KIV_DEBUG_LIMITED(...) KivTraceLimited(KIV_TRACE_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define KIV_INFO_LIMITED(...) KivTraceLimited(KIV_TRACE_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define KIV_WARNING_LIMITED(...) KivTraceLimited(KIV_TRACE_WARNING, __FILE__, __LINE__, __VA_ARGS__)
#define KIV_ERROR_LIMITED(...) KivTraceLimited(KIV_TRACE_ERROR, __FILE__, __LINE__, __VA_ARGS__)
// For a line that an outside sender sets off only at times (outside holds then): limited
// then, written as the peer's own line otherwise.
#define KIV_INFO_LIMITED_IF(outside, ...)                                       \
  ((outside) ? KivTraceLimited(KIV_TRACE_INFO, __FILE__, __LINE__, __VA_ARGS__) \
             : KivTrace(KIV_TRACE_INFO, __FILE__, __LINE__, __VA_ARGS__))

// A failed check is logged at error level; execution continues.
#define KIV_ASSERT(expr)                                                             \
  do {                                                                               \
    if (!(expr)) KivTrace(KIV_TRACE_ERROR, __FILE__, __LINE__, "Assertion failure <%s>", #expr); \
  } while (0)
