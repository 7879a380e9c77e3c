// One rule of the content-cache cleanup: while the usage of one media type is above a
// minimum, content not used for a given age is cut down to a share of each file.
#pragma once

#include <cstdint>

class ContentCachePolicy {
 public:
  // Out-of-range values are logged; the policy is built anyway.
  ContentCachePolicy(int32_t minCacheUsage, int32_t minAge, int32_t percentToKeep, int32_t mediaType);

  int32_t GetMinCacheUsage() const { return _minCacheUsage; }
  int32_t GetMinAge() const { return _minAge; }
  int32_t GetPercentToKeep() const { return _percentToKeep; }
  int32_t GetMediaType() const { return _mediaType; }

  bool operator==(const ContentCachePolicy& other) const = default;

 private:
  int32_t _minCacheUsage;  // percent: the policy applies only while the usage is above it
  int32_t _minAge;         // seconds since the content was last used
  int32_t _percentToKeep;  // of each raw file, counted from its start
  int32_t _mediaType;      // 1 music, 2 photo
};
