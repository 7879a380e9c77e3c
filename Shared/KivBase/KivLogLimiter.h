// The limiter behind the KIV_*_LIMITED trace lines (KivTrace.h), the lines an outsider can
// set off whatever their text (a LAN client's request, a datagram, a buddy's message). Each
// call site writes its first kBurst lines of an interval whole and counts the rest; the
// count follows as one line once the interval is over ("<format> ... repeated N more times
// in the last 60 s"), at the site's next line or at any limited line after it. All sites
// together share kBudgetBytes an interval (lines and counts, each charged its text and the
// layout's kLineCost); what the budget refuses is summed in one line an interval, so that a
// flood of many sites still leaves the log's files a day of other lines. A core: the time
// is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class KivLogLimiter {
 public:
  static constexpr int64_t kIntervalMs = 60000;
  static constexpr uint32_t kBurst = 10;
  // Call sites kept at once; a new site past it is held by the budget alone.
  static constexpr size_t kMaxSites = 4096;
  // The share of the log that limited lines may take an interval: 6 KiB a minute, under
  // 9 MiB a day of the peer's 15 MiB of files.
  static constexpr size_t kBudgetBytes = 6144;
  // What the layout adds to a line's text (time, level, thread, the file's path and line).
  static constexpr size_t kLineCost = 160;

  struct Repeat {
    int traceType;
    const char* file;
    int line;
    const char* format;
    uint64_t count;
    int64_t spanMs;
    // The sum of lines the budget refused (format is null), not a site's count.
    bool overBudget = false;
  };
  // Whether the line of this call site may be written now; appends to due the counts that
  // are due now (this site's and those of sites gone quiet). A line admitted is written
  // only once Spend takes its text from the budget.
  bool Admit(int traceType, const char* file, int line, const char* format, int64_t nowMs, std::vector<Repeat>& due);
  // Takes a line of textLength bytes from the interval's budget: false when it is spent
  // (the line is then summed, not written).
  bool Spend(size_t textLength, int64_t nowMs, std::vector<Repeat>& due);
  // Every count due at nowMs, including the lines of an interval not yet over (at exit).
  void Flush(int64_t nowMs, std::vector<Repeat>& due, bool all = false);
  void Reset();
  // The summary line of a count.
  static std::string RepeatText(const Repeat& repeat);

 private:
  struct Site {
    const char* file;
    int line;
    bool operator==(const Site& other) const { return file == other.file && line == other.line; }
  };
  struct SiteHash {
    size_t operator()(const Site& site) const {
      return std::hash<const void*>()(site.file) * 31u + static_cast<size_t>(site.line);
    }
  };
  struct Window {
    int64_t startMs;
    uint32_t written;
    uint64_t counted;
    int traceType;
    const char* format;
  };
  struct Budget {
    int64_t startMs = INT64_MIN;
    size_t spent = 0;
    uint64_t refused = 0;
  };
  void FlushLocked(int64_t nowMs, std::vector<Repeat>& due, bool all) KIV_REQUIRES(_mutex);
  // Ends the budget's interval when it is over (its sum of refused lines due), starts one.
  void RollBudgetLocked(int64_t nowMs, std::vector<Repeat>& due, bool all) KIV_REQUIRES(_mutex);
  bool SpendLocked(size_t textLength) KIV_REQUIRES(_mutex);
  // A site's count, when the budget has room for its line; summed otherwise.
  void QueueRepeatLocked(const Repeat& repeat, std::vector<Repeat>& due) KIV_REQUIRES(_mutex);

  KivMutex _mutex;
  std::unordered_map<Site, Window, SiteHash> _sites KIV_GUARDED_BY(_mutex);
  int64_t _nextFlushMs KIV_GUARDED_BY(_mutex) = INT64_MIN;
  Budget _budget KIV_GUARDED_BY(_mutex);
};

// The limiter of the KIV_*_LIMITED lines, on kiv_get_time_ms64 (a test clock in tests).
KivLogLimiter& KivTraceLimiter();
