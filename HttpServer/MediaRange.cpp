/*
 * Splits a byte-range value at its first dash and turns each piece into a number. ReadNumber has
 * no failure result, so every refusal is made in Read.
 */
#include "HttpServer/MediaRange.h"

namespace {

bool IsRangeBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int64_t MediaRangeReader::ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsRangeBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so value never wraps; once at the limit, further digits keep it
    // there.
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  // 2^63 does not fit int64_t, so it can't be cast and negated.
  return value == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
}

bool MediaRangeReader::Read(std::string_view value, MediaRange& range) {
  range = MediaRange();
  constexpr std::string_view kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = value.substr(kPrefix.size());
  const size_t dash = rest.find('-');
  const std::string_view start = rest.substr(0, dash);
  if (start.empty() && dash == 0) {
    size_t to = 1;
    while (to < rest.size() && !IsRangeBlank(rest[to])) ++to;
    const std::string_view count = rest.substr(1, to - 1);
    if (count.empty() || count.size() > kMaxFieldLength) return false;
    // Without a digit, "-abc" would read as a count of 0.
    if (count.find_first_of("0123456789") == std::string_view::npos) return false;
    range.suffix = ReadNumber(count);
    return range.suffix >= 0;
  }
  if (start.empty() || start.size() > kMaxFieldLength) return false;
  // Never negative: the text before the first dash holds no minus sign.
  range.start = ReadNumber(start);
  if (dash == std::string_view::npos) return true;
  rest.remove_prefix(dash + 1);
  size_t from = 0;
  while (from < rest.size() && IsRangeBlank(rest[from])) ++from;
  size_t to = from;
  while (to < rest.size() && !IsRangeBlank(rest[to])) ++to;
  // For "bytes=0-499,600-700" this is "499,600-700", read as 499: later ranges are ignored.
  const std::string_view end = rest.substr(from, to - from);
  if (end.size() > kMaxFieldLength) return false;
  if (!end.empty()) range.end = ReadNumber(end);
  return true;
}
