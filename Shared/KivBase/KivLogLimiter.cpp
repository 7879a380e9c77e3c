#include "Shared/KivBase/KivLogLimiter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

bool KivLogLimiter::Admit(int traceType, const char* file, int line, const char* format, int64_t nowMs,
                          std::vector<Repeat>& due) {
  KivMutexLock lock(_mutex);
  if (nowMs >= _nextFlushMs) FlushLocked(nowMs, due, false);
  auto it = _sites.find(Site{file, line});
  if (it == _sites.end()) {
    if (_sites.size() >= kMaxSites) return true;
    it = _sites.emplace(Site{file, line}, Window{nowMs, 0, 0, traceType, format}).first;
  } else if (nowMs - it->second.startMs >= kIntervalMs) {
    // A flush between two lines of an interval that ended finds nothing left to say.
    Window& window = it->second;
    if (window.counted > 0) due.push_back(Repeat{traceType, file, line, format, window.counted, nowMs - window.startMs});
    window = Window{nowMs, 0, 0, traceType, format};
  }
  Window& window = it->second;
  _nextFlushMs = std::min(_nextFlushMs, window.startMs + kIntervalMs);
  if (window.written < kBurst) {
    ++window.written;
    return true;
  }
  ++window.counted;
  return false;
}

void KivLogLimiter::FlushLocked(int64_t nowMs, std::vector<Repeat>& due, bool all) {
  int64_t nextEnd = INT64_MAX;
  for (auto it = _sites.begin(); it != _sites.end();) {
    const Window& window = it->second;
    if (!all && nowMs - window.startMs < kIntervalMs) {
      nextEnd = std::min(nextEnd, window.startMs + kIntervalMs);
      ++it;
      continue;
    }
    if (window.counted > 0) {
      due.push_back(Repeat{window.traceType, it->first.file, it->first.line, window.format, window.counted,
                           nowMs - window.startMs});
    }
    it = _sites.erase(it);
  }
  _nextFlushMs = nextEnd;
}

void KivLogLimiter::Flush(int64_t nowMs, std::vector<Repeat>& due, bool all) {
  KivMutexLock lock(_mutex);
  FlushLocked(nowMs, due, all);
}

void KivLogLimiter::Reset() {
  KivMutexLock lock(_mutex);
  _sites.clear();
  _nextFlushMs = INT64_MIN;
}

std::string KivLogLimiter::RepeatText(const Repeat& repeat) {
  // The site's own format, as written in the code: no text from outside.
  size_t length = repeat.format != nullptr ? std::strlen(repeat.format) : 0;
  while (length > 0 && (repeat.format[length - 1] == '\n' || repeat.format[length - 1] == ' ')) --length;
  char text[400];
  std::snprintf(text, sizeof text, "%.*s ... repeated %" PRIu64 " more times in the last %" PRId64 " s",
                static_cast<int>(std::min<size_t>(length, 300)), repeat.format != nullptr ? repeat.format : "",
                repeat.count, (repeat.spanMs + 999) / 1000);
  return text;
}

KivLogLimiter& KivTraceLimiter() {
  static KivLogLimiter* limiter = new KivLogLimiter();  // never destroyed: lines may come at exit
  return *limiter;
}

namespace {

void TraceRepeats(const std::vector<KivLogLimiter::Repeat>& due) {
  for (const KivLogLimiter::Repeat& repeat : due) {
    KivTrace(repeat.traceType, repeat.file, repeat.line, "%s", KivLogLimiter::RepeatText(repeat).c_str());
  }
}

}  // namespace

void KivTraceLimited(int traceType, const char* file, int line, const char* format, ...) {
  if (format == nullptr || !KivTraceEnabled(traceType)) return;
  std::vector<KivLogLimiter::Repeat> due;
  const bool write = KivTraceLimiter().Admit(traceType, file, line, format, kiv_get_time_ms64(), due);
  TraceRepeats(due);
  if (!write) return;
  va_list args;
  va_start(args, format);
  KivTraceV(traceType, file, line, format, args);
  va_end(args);
}

void KivTraceFlushRepeats() {
  std::vector<KivLogLimiter::Repeat> due;
  KivTraceLimiter().Flush(kiv_get_time_ms64(), due, true);
  TraceRepeats(due);
}
