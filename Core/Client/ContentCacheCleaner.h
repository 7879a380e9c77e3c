// The background cleanup of the content cache: one step at most every 15 seconds, run by
// the cache thread when it has nothing else to do. A step works on one media type (music,
// then photos, then one idle step) and applies the policies in order while the usage of
// that type is above their minimum, deleting at most one batch per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/Client/ContentCachePolicy.h"
#include "Shared/KivBase/KivMutex.h"

class ClientContentCache;
class Database;
class DatabaseHandle;

class ContentCacheCleaner {
 public:
  // A step runs only when more than this many seconds passed since the last one.
  static constexpr int64_t MIN_SECONDS_BETWEEN_STEPS = 14;
  // Raw segments deleted by one policy application at most.
  static constexpr int32_t MAX_SEGMENTS_PER_STEP = 64;
  // Raw segments further into their file go first, in steps of this many bytes.
  static constexpr int32_t SEGMENT_ORDER_BYTES = 131072;

  enum Phase : int32_t { PHASE_MUSIC = 0, PHASE_PHOTO = 1, PHASE_IDLE = 2 };

  explicit ContentCacheCleaner(ClientContentCache* cache);

  // One cleanup step; true when it did some work. The mutex is taken for each policy
  // application (and by the usage query), so other users of the database interleave.
  bool Step(KivMutex& databaseMutex, Database& database);

  const std::vector<ContentCachePolicy>& GetPolicies() const { return _policies; }
  int32_t GetPhase() const { return _phase; }
  bool IsRunningCleanup() const { return _runningCleanup; }
  size_t GetNextPolicy() const { return _nextPolicy; }

  // The built-in table turned into policies: for each row and each age, a run of equal
  // percents is represented by its youngest age, and the row ends at the first 100 %.
  static std::vector<ContentCachePolicy> BuildPolicies();

 private:
  bool runSequence(int32_t mediaType, KivMutex& databaseMutex, Database& database);
  // Each: true when it selected something; *needMoreProcessing when the same policy has
  // more to do at the next step.
  bool applyRawPolicy(DatabaseHandle& handle, const ContentCachePolicy& policy, int64_t now,
                      bool* needMoreProcessing);
  bool applyTranscodedPolicy(DatabaseHandle& handle, const ContentCachePolicy& policy, int64_t now,
                             bool* needMoreProcessing);
  bool applyPhotoPolicy(DatabaseHandle& handle, const ContentCachePolicy& policy, int64_t now,
                        bool* needMoreProcessing);
  struct WholeFileTable;
  bool applyWholeFilePolicy(DatabaseHandle& handle, const ContentCachePolicy& policy, int64_t now,
                            const WholeFileTable& table, bool* needMoreProcessing);

  ClientContentCache* _cache;
  std::vector<ContentCachePolicy> _policies;
  int64_t _lastStepTime = 0;  // seconds
  int32_t _phase = PHASE_MUSIC;
  bool _runningCleanup = false;
  size_t _nextPolicy = 0;
};
