/*
 * Holds back repeated trace lines in two stages: a count per call site, then a byte budget shared
 * by the sites. KivTraceLimited asks Admit first, formats only an admitted line and then asks
 * Spend for room. Both may append finished counts to due, which the caller writes after the
 * limiter's lock is released. One mutex guards the sites and the budget, and the Locked methods
 * expect it to be held.
 */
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
  // The budget rolls over before the flush, so that counts falling due now are charged to the new
  // interval and not to the spent one.
  RollBudgetLocked(nowMs, due, false);
  if (nowMs >= _nextFlushMs) FlushLocked(nowMs, due, false);
  auto it = _sites.find(Site{file, line});
  if (it == _sites.end()) {
    if (_sites.size() >= kMaxSites) return true;
    it = _sites.emplace(Site{file, line}, Window{nowMs, 0, 0, traceType, format}).first;
  } else if (nowMs - it->second.startMs >= kIntervalMs) {
    // A flush between two lines of an interval that ended finds nothing left to say.
    Window& window = it->second;
    if (window.counted > 0) {
      QueueRepeatLocked(Repeat{traceType, file, line, format, window.counted, nowMs - window.startMs}, due);
    }
    window = Window{nowMs, 0, 0, traceType, format};
  }
  Window& window = it->second;
  // This keeps the earliest window end, so that Admit scans the table only when a window may be
  // over. The initial INT64_MIN forces a first flush, which sets INT64_MAX on the empty table; a
  // window opened at 1000 then lowers it to 61000.
  _nextFlushMs = std::min(_nextFlushMs, window.startMs + kIntervalMs);
  // Of 25 calls in one window 10 are admitted and 15 counted. An admitted line uses up its place
  // in the burst even if Spend refuses it later.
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
      QueueRepeatLocked(Repeat{window.traceType, it->first.file, it->first.line, window.format, window.counted,
                               nowMs - window.startMs},
                        due);
    }
    // A finished site is dropped, which makes room under kMaxSites; its next line opens a new
    // window with a full burst.
    it = _sites.erase(it);
  }
  _nextFlushMs = nextEnd;
}

void KivLogLimiter::RollBudgetLocked(int64_t nowMs, std::vector<Repeat>& due, bool all) {
  // INT64_MIN means that no interval is running. It is tested first because subtracting it from
  // nowMs could overflow.
  if (_budget.startMs != INT64_MIN && (all || nowMs - _budget.startMs >= kIntervalMs)) {
    if (_budget.refused > 0) {
      // The sum goes straight to due without being charged; otherwise a spent budget could refuse
      // the very line that reports its refusals.
      due.push_back(Repeat{KIV_TRACE_WARNING, __FILE__, __LINE__, nullptr, _budget.refused, nowMs - _budget.startMs,
                           true});
    }
    _budget = Budget{};
  }
  if (_budget.startMs == INT64_MIN && !all) _budget.startMs = nowMs;
}

bool KivLogLimiter::SpendLocked(size_t textLength) {
  const size_t cost = textLength + kLineCost;
  // A text of 100 bytes costs 260, so 23 such lines fit (5980 bytes) and the 24th is refused. A
  // shorter line may still fit after that.
  if (_budget.spent + cost > kBudgetBytes) {
    ++_budget.refused;
    return false;
  }
  _budget.spent += cost;
  return true;
}

void KivLogLimiter::QueueRepeatLocked(const Repeat& repeat, std::vector<Repeat>& due) {
  if (SpendLocked(RepeatText(repeat).size())) {
    due.push_back(repeat);
  } else {
    // The count's lines join the sum, not only its own line.
    _budget.refused += repeat.count;
  }
}

bool KivLogLimiter::Spend(size_t textLength, int64_t nowMs, std::vector<Repeat>& due) {
  KivMutexLock lock(_mutex);
  RollBudgetLocked(nowMs, due, false);
  return SpendLocked(textLength);
}

void KivLogLimiter::Flush(int64_t nowMs, std::vector<Repeat>& due, bool all) {
  KivMutexLock lock(_mutex);
  if (!all) RollBudgetLocked(nowMs, due, false);
  FlushLocked(nowMs, due, all);
  // With all set the budget is closed last, so that counts refused during this flush still enter
  // its final sum.
  if (all) RollBudgetLocked(nowMs, due, true);
}

void KivLogLimiter::Reset() {
  KivMutexLock lock(_mutex);
  _sites.clear();
  _nextFlushMs = INT64_MIN;
  _budget = Budget{};
}

std::string KivLogLimiter::RepeatText(const Repeat& repeat) {
  if (repeat.overBudget) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Lines set off from outside: %" PRIu64 " more not written in the last %" PRId64
                  " s (their share of the log, %zu bytes a minute, was spent)",
                  repeat.count, (repeat.spanMs + 999) / 1000, kBudgetBytes);
    return text;
  }
  // The site's own format, as written in the code: no text from outside.
  size_t length = repeat.format != nullptr ? std::strlen(repeat.format) : 0;
  while (length > 0 && (repeat.format[length - 1] == '\n' || repeat.format[length - 1] == ' ')) --length;
  char text[400];
  // The format is cut to 300 bytes so that the count and the span still fit in the buffer. The
  // span is rounded up to whole seconds: 60001 ms reads as 61 s.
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
    // The text still holds the site's unexpanded conversions, such as %d, so it must be passed as
    // an argument and not as the format.
    KivTrace(repeat.traceType, repeat.file, repeat.line, "%s", KivLogLimiter::RepeatText(repeat).c_str());
  }
}

}  // namespace

void KivTraceLimited(int traceType, const char* file, int line, const char* format, ...) {
  if (format == nullptr || !KivTraceEnabled(traceType)) return;
  std::vector<KivLogLimiter::Repeat> due;
  const int64_t nowMs = kiv_get_time_ms64();
  bool write = KivTraceLimiter().Admit(traceType, file, line, format, nowMs, due);
  // Formatted only when the site may write it: the budget is charged what the line holds.
  char text[4096];
  if (write) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The charge is the length of text, because n is the full length even when the line was cut to
    // 4095 bytes. An empty or failed formatting writes nothing.
    write = n > 0 && KivTraceLimiter().Spend(std::strlen(text), nowMs, due);
  }
  TraceRepeats(due);
  if (write) KivTrace(traceType, file, line, "%s", text);
}

void KivTraceFlushRepeats() {
  std::vector<KivLogLimiter::Repeat> due;
  KivTraceLimiter().Flush(kiv_get_time_ms64(), due, true);
  TraceRepeats(due);
}
