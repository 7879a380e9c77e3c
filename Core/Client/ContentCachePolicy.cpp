/*
 * Checks a cleanup rule as it is built: both percentages must lie within 0 to 100, and the age
 * must be at least 2 seconds.
 */
#include "Core/Client/ContentCachePolicy.h"

#include "Shared/KivBase/KivTrace.h"

ContentCachePolicy::ContentCachePolicy(int32_t minCacheUsage, int32_t minAge, int32_t percentToKeep,
                                       int32_t mediaType)
    : _minCacheUsage(minCacheUsage), _minAge(minAge), _percentToKeep(percentToKeep), _mediaType(mediaType) {
  KIV_ASSERT(_minCacheUsage >= 0&& _minCacheUsage <= 100);
  KIV_ASSERT(_minAge > 1);
  KIV_ASSERT(_percentToKeep >= 0&& _percentToKeep <= 100);
}
