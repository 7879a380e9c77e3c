#include "Core/Client/ContentCacheCleaner.h"

#include <gtest/gtest.h>

#include <string>

#include "Core/Client/tests/ContentCacheTestSupport.h"

namespace {

using clienttest::kDay;
using clienttest::kNow;

class ContentCacheCleanerTest : public clienttest::ContentCacheTest {
 protected:
  // One step, 15 seconds after the previous one.
  bool Step(ClientContentCache& cache) {
    _clock.Advance(15000);
    return cache.GetCleaner().Step(cache.GetDatabaseMutex(), *cache.GetDatabase());
  }
  // count raw segments of 128 KiB from offset 0 of one file, last used daysAgo.
  void SeedRawFile(int remoteId, int count, int64_t daysAgo, int peerId = 1) {
    const int64_t used = kNow - daysAgo * kDay - 1;
    Seed("with recursive k(n) as (select 0 union all select n+1 from k where n < " + std::to_string(count - 1) +
         ") insert into SEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) select " +
         std::to_string(peerId) + ", " + std::to_string(remoteId) + ", " + std::to_string(used) + ", " +
         std::to_string(used) + ", " + std::to_string(count) + " * 131072, n * 131072, 131072 from k;");
  }
  // The segment numbers (offset / 128 KiB) left of a raw file, one line.
  std::string RawLeft(int remoteId) {
    std::string left = Sql("select group_concat(Offset / 131072, ' ') from (select Offset from SEGMENTS where "
                           "RemoteId = " + std::to_string(remoteId) + " order by Offset);");
    if (!left.empty() && left.back() == '\n') left.pop_back();
    return left;
  }
  void SeedWholeFile(const char* table, int remoteId, int64_t fileSize, int64_t daysAgo, const char* size = "") {
    const int64_t used = kNow - daysAgo * kDay - 1;
    const bool photo = std::string(table) == "PHOTOCACHE";
    Seed(std::string("insert into ") + table + " (PeerId,RemoteId," + (photo ? "Width,Height," : "") +
         "DateAdded,DateUsed,FileSize,Offset,Size) values (1," + std::to_string(remoteId) + "," +
         (photo ? std::string(size) + "," + size + "," : "") + std::to_string(used) + "," + std::to_string(used) +
         "," + std::to_string(fileSize) + ",0," + std::to_string(fileSize < 0 ? 1000 : fileSize) + ");");
  }
};

// Nothing cached: the sequence starts and ends at once, and the phases go round.
TEST_F(ContentCacheCleanerTest, EmptyCacheGoesThroughThePhases) {
  auto cache = NewCache(256);
  ContentCacheCleaner& cleaner = cache->GetCleaner();
  kivtest::LogCapture log;
  const int32_t phases[] = {ContentCacheCleaner::PHASE_PHOTO, ContentCacheCleaner::PHASE_IDLE,
                            ContentCacheCleaner::PHASE_MUSIC, ContentCacheCleaner::PHASE_PHOTO};
  for (int32_t phase : phases) {
    EXPECT_FALSE(Step(*cache));
    EXPECT_EQ(cleaner.GetPhase(), phase);
    EXPECT_FALSE(cleaner.IsRunningCleanup());
  }
  EXPECT_EQ(log.Count("Content cache cleanup sequence started"), 3);
  EXPECT_EQ(log.Count("Content cache cleanup sequence finished"), 3);
  EXPECT_EQ(log.Count("Content cache background cleanup: Media Type Music usage = 0%"), 2);
  EXPECT_EQ(log.Count("Content cache background cleanup: Media Type Photo usage = 0%"), 1);
}

// Segments unused for over 360 days go from byte 1024 on, 64 per step, furthest first;
// the sequence resumes at the same policy while the usage stays above it.
TEST_F(ContentCacheCleanerTest, OldSegmentsGoFurthestFirstSixtyFourAtATime) {
  auto cache = NewCache(100);
  SeedRawFile(10, 100, 361);
  SeedRawFile(11, 3, 1);  // used yesterday
  ContentCacheCleaner& cleaner = cache->GetCleaner();
  kivtest::LogCapture log;
  EXPECT_TRUE(Step(*cache));
  EXPECT_EQ(RawLeft(10), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 "
                         "33 34 35");
  EXPECT_TRUE(cleaner.IsRunningCleanup());
  EXPECT_EQ(cleaner.GetNextPolicy(), 0U);
  EXPECT_EQ(cleaner.GetPhase(), ContentCacheCleaner::PHASE_MUSIC);
  EXPECT_TRUE(log.Contains("DELETED RAW 8192 KB (needMoreProcessing)")) << log.Text();

  EXPECT_TRUE(Step(*cache));
  EXPECT_EQ(RawLeft(10), "0");
  EXPECT_TRUE(log.Contains("DELETED RAW 4480 KB (!needMoreProcessing)")) << log.Text();
  EXPECT_EQ(cleaner.GetPhase(), ContentCacheCleaner::PHASE_MUSIC);

  EXPECT_FALSE(Step(*cache));  // usage 0 % now: the sequence ends
  EXPECT_FALSE(cleaner.IsRunningCleanup());
  EXPECT_EQ(cleaner.GetPhase(), ContentCacheCleaner::PHASE_PHOTO);
  EXPECT_EQ(RawLeft(10), "0");
  EXPECT_EQ(RawLeft(11), "0 1 2");
}

// Files unused for 180 days keep their first half.
TEST_F(ContentCacheCleanerTest, HalfYearKeepsTheFirstHalf) {
  auto cache = NewCache(10);
  SeedRawFile(10, 10, 200);
  EXPECT_TRUE(Step(*cache));
  EXPECT_EQ(RawLeft(10), "0 1 2 3 4 5");
}

// A transcoded file is whole or nothing: only a policy that keeps at most half removes it,
// only in a step where the raw policy found nothing, and never while it is unfinished.
TEST_F(ContentCacheCleanerTest, TranscodedFilesGoWholeAndOnlyUnderHalfPolicies) {
  {
    auto cache = NewCache(1);
    SeedRawFile(10, 2, 361);
    Seed("insert into TFSEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values "
         "(1,20,1,1,200000,0,100000),(1,20,1,1,200000,100000,100000),(1,21,1,1,-1,0,5000);");
    EXPECT_TRUE(Step(*cache));  // the raw segment goes first
    EXPECT_EQ(RawLeft(10), "0");
    EXPECT_EQ(Sql("select count(*) from TFSEGMENTS;"), "3\n");
    EXPECT_TRUE(Step(*cache));  // (0 %, 180 d, keep 50)
    EXPECT_EQ(Sql("select RemoteId, FileSize from TFSEGMENTS;"), "21|-1\n");
    EXPECT_FALSE(Step(*cache));
    EXPECT_EQ(Sql("select RemoteId, FileSize from TFSEGMENTS;"), "21|-1\n");
  }
  // Usage 22 %: the only policy for 40 days unused keeps 80 %, which never takes a whole
  // file; above 25 % the next one keeps 50 % and does.
  ASSERT_EQ(unlink(_file.c_str()), 0);
  auto cache = NewCache(10);
  SeedWholeFile("TFSEGMENTS", 30, 1000 * 1024, 40);
  SeedRawFile(10, 10, 1);
  EXPECT_FALSE(Step(*cache));
  EXPECT_FALSE(Step(*cache));  // photos
  EXPECT_FALSE(Step(*cache));  // idle
  EXPECT_EQ(Sql("select RemoteId from TFSEGMENTS;"), "30\n");
  SeedRawFile(12, 4, 1);
  EXPECT_TRUE(Step(*cache));
  EXPECT_EQ(Sql("select count(*) from TFSEGMENTS;"), "0\n");
  EXPECT_EQ(RawLeft(10), "0 1 2 3 4 5 6 7 8 9");
}

// A photo goes with all its sizes, whichever of them was used last.
TEST_F(ContentCacheCleanerTest, PhotoGoesWithAllItsSizes) {
  auto cache = NewCache(1);
  SeedWholeFile("PHOTOCACHE", 5, 60000, 361, "256");
  SeedWholeFile("PHOTOCACHE", 5, 200000, 0, "1024");
  SeedWholeFile("PHOTOCACHE", 5, 90000, 0, "512");
  SeedWholeFile("PHOTOCACHE", 6, 60000, 0, "256");
  SeedWholeFile("PHOTOCACHE", 7, -1, 400, "256");
  EXPECT_FALSE(Step(*cache));  // music: nothing
  kivtest::LogCapture log;
  EXPECT_TRUE(Step(*cache));
  EXPECT_TRUE(log.Contains("DELETED TF 58 KB (!needMoreProcessing)")) << log.Text();
  EXPECT_EQ(Sql("select RemoteId, Width from PHOTOCACHE order by RemoteId;"), "6|256\n7|256\n");
}

// However often the loop asks, a step runs at most once in 15 seconds, also when a clock
// was set back.
TEST_F(ContentCacheCleanerTest, AtMostOneStepInFifteenSeconds) {
  auto cache = NewCache(100);
  SeedRawFile(10, 200, 361);
  ContentCacheCleaner& cleaner = cache->GetCleaner();
  kivtest::LogCapture log;
  int worked = 0;
  for (int i = 0; i < 300; ++i) {  // 29.9 s
    worked += cleaner.Step(cache->GetDatabaseMutex(), *cache->GetDatabase());
    _clock.Advance(100);
  }
  EXPECT_EQ(worked, 2);
  EXPECT_EQ(log.Count("Content cache background cleanup"), 2);
  _clock.Advance(-3600 * 1000);
  EXPECT_TRUE(cleaner.Step(cache->GetDatabaseMutex(), *cache->GetDatabase()));
}

TEST_F(ContentCacheCleanerTest, DisabledCacheIsLeftAlone) {
  auto cache = NewCache(0);
  SeedRawFile(10, 10, 400);
  kivtest::LogCapture log;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Step(*cache));
  EXPECT_EQ(RawLeft(10), "0 1 2 3 4 5 6 7 8 9");
  EXPECT_FALSE(log.Contains("Content cache cleanup sequence started"));
  EXPECT_TRUE(cache->IsCacheDisabled());
}

}  // namespace
