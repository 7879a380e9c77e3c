// The "Range" header of a local player's media request, read the way players have always
// been answered: "bytes=" then a start (a run of anything but "-"), "-", and an optional
// end (the next run of non-blanks). Each number reads like strtoll (blanks, a sign,
// digits up to the first other byte; no digits = 0) but saturates instead of overflowing.
// A suffix range ("bytes=-500", the last 500 bytes) has no start: its count is read the
// same way, and one without digits or below 0 does not scan.
#pragma once

#include <cstdint>
#include <string_view>

struct MediaRange {
  int64_t start = -1;  // -1: absent
  int64_t end = -1;    // -1: absent
  int64_t suffix = -1;  // the last this many bytes; -1: not a suffix range (start then set)
};

class MediaRangeReader {
 public:
  // Longest start or end text; a longer one is refused like one that does not scan.
  static constexpr size_t kMaxFieldLength = 31;

  // True with the range read; false for a value that must be answered 400.
  static bool Read(std::string_view value, MediaRange& range);
  // The number at the start of text (see above), saturated to the int64 range.
  static int64_t ReadNumber(std::string_view text);
};
