// The limiter behind the KIV_*_LIMITED trace lines (KivTrace.h): each call site writes its
// first kBurst lines of an interval whole and counts the rest; the count follows as one
// line once the interval is over ("<format> ... repeated N more times in the last 60 s"),
// at the site's next line or at any limited line after it. A core: the time is passed in.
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
  // Call sites kept at once; a new site past it is written unlimited.
  static constexpr size_t kMaxSites = 4096;

  struct Repeat {
    int traceType;
    const char* file;
    int line;
    const char* format;
    uint64_t count;
    int64_t spanMs;
  };
  // Whether the line of this call site is written now; appends to due the counts that are
  // due now (this site's and those of sites gone quiet).
  bool Admit(int traceType, const char* file, int line, const char* format, int64_t nowMs, std::vector<Repeat>& due);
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
  void FlushLocked(int64_t nowMs, std::vector<Repeat>& due, bool all) KIV_REQUIRES(_mutex);

  KivMutex _mutex;
  std::unordered_map<Site, Window, SiteHash> _sites KIV_GUARDED_BY(_mutex);
  int64_t _nextFlushMs KIV_GUARDED_BY(_mutex) = INT64_MIN;
};

// The limiter of the KIV_*_LIMITED lines, on kiv_get_time_ms64 (a test clock in tests).
KivLogLimiter& KivTraceLimiter();
