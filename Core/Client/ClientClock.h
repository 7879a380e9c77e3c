// The caches' dates, in seconds of the peer clock (the test clock in tests).
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivPort.h"

// The catalogue keeps its dates in 32-bit columns and log lines.
inline int32_t CatalogueNowSeconds() { return static_cast<int32_t>(kiv_get_time_ms64() / 1000); }

// The content cache keeps 64-bit dates.
inline int64_t ContentCacheNowSeconds() { return kiv_get_time_ms64() / 1000; }
