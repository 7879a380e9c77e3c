/*
 * Trims the content cache a little at a time, by rules that grow stricter as the cache fills. A
 * table of usage levels and ages is expanded once into a flat list of policies; a step then walks
 * that list for music or for photos and stops after the first policy that finds something to
 * delete. The phase, the place in the list and the running flag survive between steps, so a long
 * cleanup is spread over many of them. Raw files lose segments from their tail, while transcoded
 * files and photos go whole.
 */
#include "Core/Client/ContentCacheCleaner.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "Core/Client/ClientClock.h"
#include "Core/Client/ClientContentCache.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"

namespace {

constexpr int kAgeCount = 12;
// 360 d, 180 d, 90 d, 30 d, 14 d, 7 d, 3 d, 1 d, 12 h, 3 h, 1 h, 120 s.
constexpr int32_t kAges[kAgeCount] = {31104000, 15552000, 7776000, 2592000, 1209600, 604800,
                                      259200,   86400,    43200,   10800,   3600,    120};

struct PolicyRow {
  int32_t minCacheUsage;
  int32_t percent[kAgeCount];  // to keep of content not used within each age
};

// Rows must stay in ascending order of minCacheUsage, because runSequence stops at the first
// policy the usage does not exceed. Rows sharing a level, such as the three at 90, run from mild
// to strict. Within a row the percentages never fall as the ages get shorter.
constexpr PolicyRow kPolicyTable[] = {
    {0, {0, 50, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
    {20, {0, 25, 50, 80, 100, 100, 100, 100, 100, 100, 100, 100}},
    {25, {0, 10, 25, 50, 100, 100, 100, 100, 100, 100, 100, 100}},
    {45, {0, 0, 10, 25, 75, 100, 100, 100, 100, 100, 100, 100}},
    {50, {0, 0, 0, 10, 50, 75, 100, 100, 100, 100, 100, 100}},
    {60, {0, 0, 0, 10, 25, 50, 80, 100, 100, 100, 100, 100}},
    {70, {0, 0, 0, 0, 10, 25, 50, 90, 100, 100, 100, 100}},
    {75, {0, 0, 0, 0, 0, 10, 25, 75, 90, 100, 100, 100}},
    {80, {0, 0, 0, 0, 0, 10, 10, 50, 80, 100, 100, 100}},
    {85, {0, 0, 0, 0, 0, 5, 10, 25, 60, 90, 100, 100}},
    {90, {0, 0, 0, 0, 0, 5, 10, 10, 50, 80, 100, 100}},
    {90, {0, 0, 0, 0, 0, 1, 5, 10, 25, 70, 100, 100}},
    {90, {0, 0, 0, 0, 0, 0, 5, 5, 20, 60, 75, 100}},
    {95, {0, 0, 0, 0, 0, 0, 5, 5, 10, 50, 75, 100}},
    {95, {0, 0, 0, 0, 0, 0, 1, 5, 5, 20, 50, 100}},
    {95, {0, 0, 0, 0, 0, 0, 0, 1, 5, 10, 10, 100}},
};

// These values are also passed to the cache's GetCacheSize, so both sides must agree on them.
constexpr int32_t kMediaMusic = 1;
constexpr int32_t kMediaPhoto = 2;


const char* MoreText(bool needMoreProcessing) {
  return needMoreProcessing ? "needMoreProcessing" : "!needMoreProcessing";
}

}  // namespace

// A table whose rows are whole files (transcoded music, photos): the oldest complete file
// goes as a whole, with every row (and, for photos, every size) of it.
struct ContentCacheCleaner::WholeFileTable {
  const char* startText;  // debug line: usage, days, hours, percent
  const char* selectSql;  // ?1 now - age
  const char* deleteSql;  // ?1 peer id, ?2 remote id
};

namespace {

const char kTranscodedStart[] =
    "STARTING TO APPLY POLICY to TranscodedFileCache < minUsage : %d%%, minAge: %d day %d hr, toKeep: %d%%>";
const char kTranscodedSelect[] =
    "select PeerId, RemoteId, FileSize from TFSEGMENTS where DateUsed < ?1 and Offset == 0 and FileSize != -1 "
    "order by DateUsed ASC";
const char kTranscodedDelete[] = "delete from TFSEGMENTS where PeerId == ?1 and RemoteId == ?2";
const char kPhotoStart[] =
    "STARTING TO APPLY POLICY to PHOTOCACHE < minUsage : %d%%, minAge: %d day %d hr, toKeep: %d%%>";
const char kPhotoSelect[] =
    "select PeerId, RemoteId, FileSize, Width, Height from PHOTOCACHE where DateUsed < ?1 and Offset = 0 and "
    "FileSize != -1 order by DateUsed ASC, Width";
const char kPhotoDelete[] = "delete from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2";

}  // namespace

ContentCacheCleaner::ContentCacheCleaner(ClientContentCache* cache) : _cache(cache), _policies(BuildPolicies()) {}

std::vector<ContentCachePolicy> ContentCacheCleaner::BuildPolicies() {
  std::vector<ContentCachePolicy> policies;
  for (const PolicyRow& row : kPolicyTable) {
    const int32_t* percent = row.percent;
    for (int j = 0; j < kAgeCount; ++j) {
      KIV_ASSERT(percent[j] >= 0&& percent[j] <= 100);
      // In a run of equal percentages only the shortest age yields a policy, since it also covers
      // everything older. In the first row for 80, the 7 d and 3 d columns both say 10, so only 3
      // d is kept.
      if (j + 1 < kAgeCount && percent[j + 1] == percent[j]) continue;
      // Keeping 100 percent deletes nothing, and the percentages after it are 100 as well.
      if (percent[j] == 100) break;
      policies.emplace_back(row.minCacheUsage, kAges[j], percent[j], kMediaMusic);
      policies.emplace_back(row.minCacheUsage, kAges[j], percent[j], kMediaPhoto);
    }
  }
  return policies;
}

// Runs at most one phase per interval. A true result keeps the phase for the next step; a false
// one moves on from music to photos, then to an idle step, then back to music.
bool ContentCacheCleaner::Step(KivMutex& databaseMutex, Database& database) {
  const int64_t now = ContentCacheNowSeconds();
  // Unsigned difference: a clock set back never blocks the cleanup for good.
  if (static_cast<uint64_t>(now - _lastStepTime) <= static_cast<uint64_t>(MIN_SECONDS_BETWEEN_STEPS)) {
    return false;
  }
  _lastStepTime = now;
  bool result = false;
  switch (_phase) {
    case PHASE_MUSIC:
      result = runSequence(kMediaMusic, databaseMutex, database);
      break;
    case PHASE_PHOTO:
      result = runSequence(kMediaPhoto, databaseMutex, database);
      break;
    case PHASE_IDLE:
      break;
    default:
      KIV_ASSERT(false);
      break;
  }
  // A phase outside the known range also ends up here and restarts with music.
  if (!result) _phase = _phase >= PHASE_IDLE || _phase < PHASE_MUSIC ? PHASE_MUSIC : _phase + 1;
  return result;
}

// Resumes the policy list at _nextPolicy, or starts it afresh when no cleanup is running. Returns
// true when this step found something to delete, even if the sequence ended with it; the next step
// then starts a new sequence for the same media type.
bool ContentCacheCleaner::runSequence(int32_t mediaType, KivMutex& databaseMutex, Database& database) {
  const uint64_t maxKBytes = static_cast<uint64_t>(_cache->GetMaxCacheMBytes()) * 1024;
  if (maxKBytes == 0) return false;
  if (!_runningCleanup) {
    _runningCleanup = true;
    _nextPolicy = 0;
    KIV_INFO("Content cache cleanup sequence started");
  }
  const int32_t usedKBytes = _cache->GetCacheSize(mediaType);
  // Whole percent of the full cache limit, rounded down: 3000 KB used of 4096 KB gives 73, so the
  // rows up to 70 apply and the row for 75 does not. A negative size counts as 0.
  const uint64_t usage = static_cast<uint64_t>(usedKBytes > 0 ? usedKBytes : 0) * 100 / maxKBytes;
  KIV_INFO("Content cache background cleanup: Media Type %s usage = %d%%",
           mediaType == kMediaMusic ? "Music" : "Photo", static_cast<int>(usage));
  const int64_t now = ContentCacheNowSeconds();
  bool done = false;
  while (_nextPolicy < _policies.size()) {
    const ContentCachePolicy& policy = _policies[_nextPolicy];
    const bool above = usage > static_cast<uint64_t>(policy.GetMinCacheUsage());
    if (done) {
      if (above) return true;  // resumes at this policy at a later step
      break;
    }
    if (policy.GetMediaType() != mediaType) {
      ++_nextPolicy;
      continue;
    }
    if (!above) break;
    bool needMoreProcessing = false;
    {
      // Held for one policy at a time, so other users of the database can get in between policies.
      KivMutexLock lock(databaseMutex);
      DatabaseHandle handle(database);
      if (mediaType == kMediaMusic) {
        done = applyRawPolicy(handle, policy, now, &needMoreProcessing);
        // Transcoded files are tried only when the raw pass found nothing under this policy.
        if (!done && !needMoreProcessing) done = applyTranscodedPolicy(handle, policy, now, &needMoreProcessing);
      } else {
        done = applyPhotoPolicy(handle, policy, now, &needMoreProcessing);
      }
    }
    // Work left over keeps the index here, so a later step applies the same policy again.
    if (!needMoreProcessing) ++_nextPolicy;
  }
  _runningCleanup = false;
  KIV_INFO("Content cache cleanup sequence finished");
  return done;
}

bool ContentCacheCleaner::applyRawPolicy(DatabaseHandle& handle, const ContentCachePolicy& policy, int64_t now,
                                         bool* needMoreProcessing) {
  const int32_t age = policy.GetMinAge();
  KIV_DEBUG("STARTING TO APPLY POLICY to Raw File Cache< minUsage: %d%%, minAge: %d day %d hr, toKeep: %d%%>",
            policy.GetMinCacheUsage(), age / 86400, (age % 86400) / 3600, policy.GetPercentToKeep());
  std::vector<std::pair<int64_t, int64_t>> segments;  // id, size
  {
    // Selects segments that start beyond the part to keep. For a file of 10000 KB at 25 percent
    // the bound is 2500: a segment at 2500 KB stays, one at 2501 KB goes. At 0 percent a segment
    // at offset 0 still stays. The bands farthest into their files come first, and the least
    // recently used segments first within a band.
    DatabaseQuery query(handle,
                        "select Id, Size from SEGMENTS where DateUsed < ?1 and (Offset/1024) > ((FileSize/1024) * ?2)/100 "
                        "order by (Offset / ?3) DESC, DateUsed ASC");
    const bool bound = query.IsValid() && query.BindInt64(1, now - age) &&
                       query.BindInt(2, policy.GetPercentToKeep()) && query.BindInt(3, SEGMENT_ORDER_BYTES);
    while (bound && query.Next(KIV_DB_WHERE)) {
      segments.emplace_back(query.GetInt64("Id"), query.GetInt64("Size"));
      // Reaching the limit exactly also counts as more to do; the extra pass then simply finds
      // nothing.
      if (segments.size() == static_cast<size_t>(MAX_SEGMENTS_PER_STEP)) {
        *needMoreProcessing = true;
        break;
      }
    }
  }
  int64_t deletedBytes = 0;
  // The select is closed by now, so no rows are removed from a table still being read.
  DatabaseStatement remove(handle, "delete from SEGMENTS where Id == ?1");
  for (const auto& [id, size] : segments) {
    if (!remove.IsValid() || !remove.BindInt64(1, id) || !remove.Execute(KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      *needMoreProcessing = true;
      break;
    }
    // The same statement is bound again for the next id, which needs a reset first.
    remove.Reset();
    deletedBytes += size;
  }
  if (deletedBytes != 0) {
    KIV_INFO("CONTENT CACHE CLEANUP - Policy < minUsage: %d%%, minAge: %d day %d hr, toKeep: %d%% >  "
             "DELETED RAW %" PRId64 " KB (%s)",
             policy.GetMinCacheUsage(), age / 86400, (age % 86400) / 3600, policy.GetPercentToKeep(),
             deletedBytes / 1024, MoreText(*needMoreProcessing));
  }
  // True even if a delete failed, so that runSequence ends the step instead of retrying at once.
  return !segments.empty();
}

bool ContentCacheCleaner::applyTranscodedPolicy(DatabaseHandle& handle, const ContentCachePolicy& policy,
                                                int64_t now, bool* needMoreProcessing) {
  static const WholeFileTable kTranscoded = {kTranscodedStart, kTranscodedSelect, kTranscodedDelete};
  // A transcoded file cannot be cut: only a policy that keeps at most half removes it.
  if (policy.GetPercentToKeep() > 50) return false;
  return applyWholeFilePolicy(handle, policy, now, kTranscoded, needMoreProcessing);
}

bool ContentCacheCleaner::applyPhotoPolicy(DatabaseHandle& handle, const ContentCachePolicy& policy, int64_t now,
                                           bool* needMoreProcessing) {
  static const WholeFileTable kPhoto = {kPhotoStart, kPhotoSelect, kPhotoDelete};
  // As with transcoded files, a policy keeping 80 percent, for example, leaves photos alone, and
  // the sequence goes on to the next policy.
  if (policy.GetPercentToKeep() > 50) return false;
  return applyWholeFilePolicy(handle, policy, now, kPhoto, needMoreProcessing);
}

// Removes one file per call, the first the table's select returns, and reports whether another row
// was waiting. With no matching row it returns false and leaves needMoreProcessing untouched.
bool ContentCacheCleaner::applyWholeFilePolicy(DatabaseHandle& handle, const ContentCachePolicy& policy,
                                               int64_t now, const WholeFileTable& table,
                                               bool* needMoreProcessing) {
  const int32_t age = policy.GetMinAge();
  KIV_DEBUG(table.startText, policy.GetMinCacheUsage(), age / 86400, (age % 86400) / 3600,
            policy.GetPercentToKeep());
  int32_t peerId = 0;
  int32_t remoteId = 0;
  int64_t fileSize = 0;
  {
    DatabaseQuery query(handle, table.selectSql);
    if (!query.IsValid() || !query.BindInt64(1, now - age) || !query.Next(KIV_DB_WHERE)) return false;
    // Read before the second Next, which moves the query off this row.
    peerId = query.GetInt("PeerId");
    remoteId = query.GetInt("RemoteId");
    fileSize = query.GetInt64("FileSize");
    *needMoreProcessing = query.Next(KIV_DB_WHERE);
  }
  DatabaseStatement remove(handle, table.deleteSql);
  if (!remove.IsValid() || !remove.BindInt(1, peerId) || !remove.BindInt(2, remoteId) ||
      !remove.Execute(KIV_DB_WHERE)) {
    KIV_ERROR("SQL error");
    *needMoreProcessing = true;
  }
  if (fileSize != 0) {
    KIV_INFO("CONTENT CACHE CLEANUP - Policy < minUsage: %d%%, minAge: %d day %d hr, toKeep: %d%% >  "
             "DELETED TF %" PRId64 " KB (%s)",
             policy.GetMinCacheUsage(), age / 86400, (age % 86400) / 3600, policy.GetPercentToKeep(),
             fileSize / 1024, MoreText(*needMoreProcessing));
  }
  return true;
}
