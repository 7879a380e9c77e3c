// Local players' requests: served from the cache when the whole file is there, asked of
// the buddy otherwise, refused when the buddy is offline, and dropped by the time-outs.
// Every body is checked byte by byte, and every accepted sink is closed exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "HttpKit/KivRingBufferStream.h"
#include "HttpKit/PlatinumOutputStreamWrapper.h"
#include "Xml/XResponseFile.h"

namespace {

using contentreadtest::Bytes;
using contentreadtest::Journal;
using contentreadtest::kNow;
using contentreadtest::MusicProfile;
using contentreadtest::PhotoProfile;
using contentreadtest::SinkState;

class ClientContentCacheReadTest : public contentreadtest::ContentCacheReadTest {};

// A raw file counts as cached only when its segments reach the catalogue size; then it is
// served whole, in order, and its rows are marked as used.
TEST_F(ClientContentCacheReadTest, RawFileIsServedOnlyWhenWhollyCached) {
  const struct {
    uint32_t cachedBytes;
    bool served;
  } cases[] = {{5000000, true}, {4999999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cachedBytes);
    const XFile file = Track(0, 5000000);
    ASSERT_EQ(Content("delete from SEGMENTS;"), "");
    SeedSegments("SEGMENTS", file.id, 0, c.cachedBytes, 131072, 5000000);
    const size_t asked = _owner.Requests().size();
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Ask(sink, file, false, MusicProfile(), 0, 0));
    if (c.served) {
      EXPECT_EQ(_owner.Requests().size(), asked);
      ServeAll();
      EXPECT_TRUE(sink->Bytes() == Bytes(0, 5000000));
      EXPECT_EQ(sink->Closes(), 1);
      EXPECT_TRUE(_cache->GetReadRequestIds().empty());
      EXPECT_EQ(Content("select count(*) from SEGMENTS where DateUsed != " + std::to_string(kNow) + ";"), "0\n");
    } else {
      const auto ids = _cache->GetReadRequestIds();
      ASSERT_EQ(ids.size(), 1u);
      const auto requests = _owner.Requests();
      ASSERT_EQ(requests.size(), asked + 1);
      const XRequestFileWithProfile& request = requests.back();
      EXPECT_EQ(request.requestId, ids[0]);
      EXPECT_EQ(request.fileId, file.id);
      EXPECT_EQ(request.GetMediaType(), 1);
      EXPECT_EQ(request.profile->requestedBitRate, 128u);
      EXPECT_FALSE(_cache->processCacheReadRequest());
      EXPECT_EQ(sink->Writes(), 0u);
      EXPECT_EQ(sink->Closes(), 0);
      EXPECT_TRUE(_cache->HasCacheReadRequest(_bobId));
    }
  }
}

// Serving writes nothing per chunk: the rows a reply read are marked as used in one go
// once a second has passed since the first unmarked one, and at the reply's end.
TEST_F(ClientContentCacheReadTest, UsedRowsAreMarkedOncePerSecondAndAtTheEnd) {
  const XFile file = Track(0, 5000000);
  SeedSegments("SEGMENTS", file.id, 0, 5000000, 131072, 5000000);
  const auto marked = [&](int64_t since) {
    return Content("select count(*) from SEGMENTS where DateUsed >= " + std::to_string(since) + ";");
  };
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile(), 0, 0));
  ASSERT_TRUE(_cache->processCacheReadRequest());
  ASSERT_TRUE(_cache->processCacheReadRequest());
  EXPECT_GT(sink->Bytes().size(), 0u);
  EXPECT_EQ(marked(kNow), "0\n");
  _clock.Advance(1000);
  ASSERT_TRUE(_cache->processCacheReadRequest());
  const int afterASecond = std::stoi(marked(kNow + 1));
  EXPECT_GT(afterASecond, 0);
  EXPECT_LT(afterASecond, 39);
  ServeAll();
  EXPECT_TRUE(sink->Bytes() == Bytes(0, 5000000));
  EXPECT_EQ(marked(kNow + 1), "39\n");  // 5000000 bytes in rows of 131072
}

// Two players of one cached file: consecutive ids, served in turns, each pass writing
// whole segments until more than one chunk went out.
TEST_F(ClientContentCacheReadTest, TwoPlayersOfOneFileTakeTurns) {
  const XFile file = Track(1, 1000000);
  SeedSegments("SEGMENTS", file.id, 0, 1000000, 100000, 1000000);
  Journal journal;
  auto first = std::make_shared<SinkState>();
  auto second = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(first, file, false, MusicProfile(), 0, 0, 1, &journal));
  ASSERT_TRUE(Ask(second, file, false, MusicProfile(), 0, 0, 2, &journal));
  const auto ids = _cache->GetReadRequestIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] + 1);

  ASSERT_TRUE(_cache->processCacheReadRequest());
  using Entry = std::pair<int, uint32_t>;
  EXPECT_EQ(journal.entries, (std::vector<Entry>{{1, 100000}, {1, 100000}, {2, 100000}, {2, 100000}}));
  ServeAll();
  // Five passes each; the sinks alternate pass by pass.
  ASSERT_EQ(journal.entries.size(), 20u);
  for (size_t i = 0; i < journal.entries.size(); ++i) EXPECT_EQ(journal.entries[i].first, 1 + (i / 2) % 2) << i;
  for (const auto& sink : {first, second}) {
    EXPECT_TRUE(sink->Bytes() == Bytes(0, 1000000));
    EXPECT_EQ(sink->Closes(), 1);
  }
}

// A cached transcoded song starts at the same fraction of its stored size as the asked
// time of its duration.
TEST_F(ClientContentCacheReadTest, TranscodedSongStartsAtTheTimeFraction) {
  const struct {
    uint32_t offsetInSeconds;
    uint32_t stoptimeMs;
    uint32_t start;
  } cases[] = {
      {30, 120000, 480000},
      {30, 0, 0},            // no duration: from the start
      {0, 120000, 0},
      {120, 120000, 1920000},  // at the end: an empty body
      {500, 120000, 1920000},  // beyond it: the same
  };
  const XFile base = Track(2, 9000000);
  SeedSegments("TFSEGMENTS", base.id, 0, 1920000, 32768, 1920000);
  SeedTarget(base.id, 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offsetInSeconds << " s of " << c.stoptimeMs << " ms");
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Ask(sink, Track(2, 9000000, c.stoptimeMs), true, MusicProfile(64), c.offsetInSeconds, 0));
    ServeAll();
    EXPECT_TRUE(sink->Bytes() == Bytes(c.start, 1920000)) << sink->Bytes().size();
    EXPECT_EQ(sink->Closes(), 1);
    for (uint32_t size : sink->writes) EXPECT_LE(size, 32768u);
  }
  EXPECT_TRUE(_owner.Requests().empty());
}

// Photos: without the transcoded flag the photo is the stored file, raw (whatever scaled
// version is held); with it, the scaled version of the box must be final and beyond the
// asked byte.
TEST_F(ClientContentCacheReadTest, PhotoRules) {
  const struct {
    const char* name;
    bool transcoded;
    int64_t storedSize;  // FileSize of the rows; the rows hold storedSize bytes (-1: 5000)
    uint32_t catalogueSize;
    uint32_t offsetInBytes;
    bool served;
  } cases[] = {
      {"original, whole", false, 8192, 8192, 0, true},
      {"original, short", false, 8000, 8192, 0, false},
      {"original, from a byte", false, 8192, 8192, 4096, true},
      {"scaled, final", true, 5000, 8192, 0, true},
      {"scaled, unfinished", true, -1, 8192, 0, false},
      {"scaled, offset at its size", true, 5000, 8192, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Content("delete from PHOTOCACHE; delete from SEGMENTS;"), "");
    const XFile photo = Photo(c.catalogueSize);
    const uint64_t held = c.storedSize < 0 ? 5000 : static_cast<uint64_t>(c.storedSize);
    if (c.transcoded) {
      SeedSegments("PHOTOCACHE", photo.id, 0, held, 4096, c.storedSize, 640, 480);
    } else {
      SeedSegments("SEGMENTS", photo.id, 0, held, 4096, c.storedSize);
    }
    // Another size of the same photo never stands in for this one, nor the box's version
    // for the stored photo.
    SeedSegments("PHOTOCACHE", photo.id, 0, 100, 4096, 100, 160, 120);
    if (!c.transcoded) SeedSegments("PHOTOCACHE", photo.id, 0, 8192, 4096, 8192, 640, 480);
    const size_t asked = _owner.Requests().size();
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Ask(sink, photo, c.transcoded, PhotoProfile(640, 480), 0, c.offsetInBytes));
    ServeAll();
    if (c.served) {
      const uint64_t from = c.transcoded ? 0 : c.offsetInBytes;
      EXPECT_TRUE(sink->Bytes() == Bytes(from, held)) << sink->Bytes().size();
      EXPECT_EQ(sink->Closes(), 1);
      EXPECT_EQ(_owner.Requests().size(), asked);
    } else {
      EXPECT_EQ(sink->Writes(), 0u);
      ASSERT_EQ(_owner.Requests().size(), asked + 1);
      const XRequestFileWithProfile request = _owner.Requests().back();
      // The stored photo is asked raw: a photo profile makes the buddy encode it again.
      ASSERT_EQ(request.GetMediaType(), c.transcoded ? 2 : 0);
      if (c.transcoded) {
        EXPECT_EQ(request.photo->maxWidth, 640u);
      }
      EXPECT_EQ(request.offsetInBytes, c.offsetInBytes);
    }
  }
}

TEST_F(ClientContentCacheReadTest, OfflineBuddy) {
  const XFile partly = Track(0, 400000);
  const XFile whole = Track(1, 300000);
  SeedSegments("SEGMENTS", partly.id, 0, 262144, 131072, 400000);
  SeedSegments("SEGMENTS", whole.id, 0, 300000, 131072, 300000);
  TakeBobOffline();
  auto refused = std::make_shared<SinkState>();
  EXPECT_FALSE(Ask(refused, partly, false, MusicProfile()));
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  EXPECT_TRUE(_owner.Requests().empty());

  auto served = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(served, whole, false, MusicProfile()));
  ServeAll();
  EXPECT_TRUE(served->Bytes() == Bytes(0, 300000));
  EXPECT_EQ(served->Closes(), 1);
}

// With no room for a cache, nothing is served from it: even a wholly cached file is asked
// of the buddy.
TEST_F(ClientContentCacheReadTest, DisabledCacheAsksTheBuddy) {
  const XFile file = Track(0, 300000);
  SeedSegments("SEGMENTS", file.id, 0, 300000, 131072, 300000);
  _config._xmlDefaults.ClientConfig.MaxContentCacheMBytes = 0;
  _store = std::make_unique<ClientCache>(&_owner, KivFilePath(KivUtf8String(_dir.Path())));
  ASSERT_TRUE(_store->Initialize());
  _cache = _store->GetClientContentCache();
  ASSERT_EQ(_cache->GetMaxCacheMBytes(), 0u);
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
  EXPECT_FALSE(_cache->processCacheReadRequest());
  EXPECT_EQ(sink->Writes(), 0u);
  ASSERT_EQ(_owner.Requests().size(), 1u);
  EXPECT_EQ(_owner.Requests()[0].fileId, file.id);
}

// A request the owner cannot queue is refused and leaves nothing behind.
TEST_F(ClientContentCacheReadTest, UnqueuedRequestIsRefused) {
  _owner.SetAnswer(false);
  kivtest::LogCapture log;
  auto sink = std::make_shared<SinkState>();
  EXPECT_FALSE(Ask(sink, Track(0, 1000), false, MusicProfile()));
  EXPECT_TRUE(log.Contains("failed to RequestFileWithProfile()"));
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  EXPECT_EQ(_owner.Requests().size(), 1u);
  EXPECT_TRUE(_cache->PreCreateClientConnection(_bob));
  ASSERT_EQ(_owner.PreCreated().size(), 1u);
  EXPECT_EQ(_owner.PreCreated()[0].screenName, "bob");
}

// Album art asked through a song's profile shares the song's key: it is always asked of
// the buddy, and its response must not be cached.
TEST_F(ClientContentCacheReadTest, AlbumArtNeverUsesTheSongsCache) {
  const XFile file = Track(0, 200000);
  SeedSegments("TFSEGMENTS", file.id, 0, 150000, 32768, 150000);
  XMusicProfile profile = MusicProfile();
  profile.albumArtOnly = true;
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, true, profile));
  const auto ids = _cache->GetReadRequestIds();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(_owner.Requests().size(), 1u);
  EXPECT_TRUE(_owner.Requests()[0].profile->albumArtOnly);
  const auto request = _cache->FindReadRequest(ids[0]);
  ASSERT_NE(request, nullptr);
  EXPECT_FALSE(request->_cacheable);
  EXPECT_EQ(request->GetRequestType(), CacheReadRequest::TYPE_TRANSCODED);
}

// The time-outs of requests waiting for the buddy, on the test clock.
TEST_F(ClientContentCacheReadTest, WaitingRequestsTimeOut) {
  const struct {
    const char* name;
    uint32_t receiveTimeoutMs;
    bool offline;
    int64_t keptUntil;  // seconds: still waiting at this age
    int64_t droppedAt;  // and dropped at this one
  } cases[] = {
      {"offline buddy", 15000, true, 29, 30},
      {"online buddy", 15000, false, 119, 120},
      {"long receive time-out, online", 61000, false, 121, 122},
      {"long receive time-out, offline", 61000, true, 121, 122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _config._xmlDefaults.ClientConfig.ZepReceiveTimeout = c.receiveTimeoutMs;
    BringBobOnline();
    ASSERT_TRUE(_store->IsPeerServerOnline(_bob));
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Ask(sink, Track(0, 1000), false, MusicProfile()));
    if (c.offline) TakeBobOffline();
    kivtest::LogCapture log;
    _clock.Advance(c.keptUntil * 1000);
    EXPECT_FALSE(_cache->processCacheReadRequest());
    EXPECT_EQ(_cache->GetReadRequestIds().size(), 1u);
    EXPECT_EQ(sink->Closes(), 0);
    _clock.Advance((c.droppedAt - c.keptUntil) * 1000);
    EXPECT_FALSE(_cache->processCacheReadRequest());
    EXPECT_TRUE(_cache->GetReadRequestIds().empty());
    EXPECT_EQ(sink->Closes(), 1);
    EXPECT_EQ(sink->Writes(), 0u);
    EXPECT_EQ(sink->notServed, static_cast<int>(CacheNotServed::kTimedOut));  // its player gets 504
    EXPECT_TRUE(log.Contains("timing out cacheReadRequest"));
    // A time-out above the longest wait is reported at every scan of a waiting request.
    EXPECT_EQ(log.Count("beyond the file request time-out 120 s"), c.receiveTimeoutMs > 60999 ? 2 : 0);
    _cache->processCacheReadRequest();
    EXPECT_EQ(sink->Closes(), 1);
  }
}

// A request whose response is being received is passed over by the scan, even when its
// time is up; a scan after the response let go of it drops it.
TEST_F(ClientContentCacheReadTest, ScanPassesOverAReceivingRequest) {
  using State = CacheReadRequest::State;
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, Track(0, 1000), false, MusicProfile()));
  const auto ids = _cache->GetReadRequestIds();
  ASSERT_EQ(ids.size(), 1u);
  const auto request = _cache->FindReadRequest(ids[0]);
  ASSERT_TRUE(request->MoveState({State::kWaiting}, State::kReceiving));
  _clock.Advance(200000);
  EXPECT_FALSE(_cache->processCacheReadRequest());
  EXPECT_EQ(_cache->GetReadRequestIds(), ids);
  EXPECT_EQ(sink->Closes(), 0);
  // The same request cannot be claimed twice, nor ended by an error response.
  EXPECT_FALSE(request->MoveState({State::kWaiting}, State::kReceiving));
  XResponseFile error;
  error.requestId = ids[0];
  error.error = XRESPONSE_FILE_ERROR_INVALID_FILE_ID;
  _cache->ReceiveErrorResponse(_bobId, error);
  EXPECT_EQ(sink->Closes(), 0);
  ASSERT_TRUE(request->MoveState({State::kReceiving}, State::kWaiting));
  _cache->processCacheReadRequest();
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_EQ(_cache->FindReadRequest(ids[0]), nullptr);
}

// A sink that stops being writable is dropped at the next scan; a failed write while
// serving deletes the request at once.
TEST_F(ClientContentCacheReadTest, DeadSinksAreDropped) {
  auto waiting = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(waiting, Track(0, 1000), false, MusicProfile()));
  _cache->processCacheReadRequest();
  ASSERT_EQ(_cache->GetReadRequestIds().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(waiting->mutex);
    waiting->writable = false;
  }
  _cache->processCacheReadRequest();
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  EXPECT_EQ(waiting->Closes(), 1);

  const XFile cached = Track(1, 600000);
  SeedSegments("SEGMENTS", cached.id, 0, 600000, 131072, 600000);
  auto failing = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(failing, cached, false, MusicProfile()));
  {
    std::lock_guard<std::mutex> lock(failing->mutex);
    failing->failWrites = true;
  }
  kivtest::LogCapture log;
  EXPECT_TRUE(_cache->processCacheReadRequest());
  EXPECT_TRUE(log.Contains("FAILED to writing buffer from blob to output stream"));
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  EXPECT_EQ(failing->Closes(), 1);
  EXPECT_FALSE(_cache->processCacheReadRequest());
}

// The cleanup deleted a middle segment: the file is asked of the buddy, never served up
// to the gap, and the segments beyond the gap go so that the chain can grow again.
TEST_F(ClientContentCacheReadTest, FileWithAGapIsAskedOfTheBuddy) {
  const XFile file = Track(0, 1000000);
  SeedSegments("SEGMENTS", file.id, 0, 1000000, 131072, 1000000);
  ASSERT_EQ(Content("delete from SEGMENTS where Offset = 393216;"), "");
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile(), 0, 0));
  ServeAll();
  EXPECT_EQ(sink->Writes(), 0u);
  EXPECT_EQ(_owner.Requests().size(), 1u);
  EXPECT_EQ(Content("select group_concat(Offset) from (select Offset from SEGMENTS order by Offset);"),
            "0,131072,262144\n");
  // A later request from the middle of the kept chain: still the buddy's.
  auto again = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(again, file, false, MusicProfile(), 0, 200000));
  EXPECT_EQ(_owner.Requests().size(), 2u);
  EXPECT_EQ(again->Writes(), 0u);
}

// The end of the gapless range from the request's offset.
TEST_F(ClientContentCacheReadTest, CachedEndStopsAtTheFirstGap) {
  const XFile file = Track(0, 1000000);
  SeedSegments("SEGMENTS", file.id, 0, 1000000, 100000, 1000000);
  ASSERT_EQ(Content("delete from SEGMENTS where Offset = 500000;"), "");
  const struct {
    uint32_t offset;
    uint32_t end;
  } cases[] = {{0, 500000}, {250000, 500000}, {500000, 500000}, {600000, 1000000}, {999999, 1000000}};
  for (const auto& c : cases) {
    RawMusicCacheReadRequest request(_bobId, file.id, 1000000, c.offset);
    EXPECT_EQ(_cache->GetCachedEnd(&request), c.end) << c.offset;
  }
}

// Hostile values from players and catalogues: each is served, refused or closed at once,
// and no blob is read beyond its end. Bob is offline, so "refused" means not cached.
TEST_F(ClientContentCacheReadTest, HostileRequests) {
  enum Outcome { SERVED, REFUSED, CLOSED_AT_ONCE };
  const XFile song = Track(0, 1000000);
  const XFile transcoded = Track(1, 4000000, 120000);
  const XFile empty = Track(2, 0);
  SeedSegments("SEGMENTS", song.id, 0, 1000000, 131072, 1000000);
  SeedSegments("TFSEGMENTS", transcoded.id, 0, 1920000, 32768, 1920000);
  SeedTarget(transcoded.id, 128);
  const XFile photo = Photo(8192);
  SeedSegments("SEGMENTS", photo.id, 0, 8192, 4096, 8192);
  SeedSegments("PHOTOCACHE", photo.id, 0, 3000, 4096, 3000, static_cast<int32_t>(0x80000000u),
               static_cast<int32_t>(0x80000000u));
  TakeBobOffline();
  const struct {
    const char* name;
    const XFile* file;
    bool transcoded;
    uint32_t box;  // photo profile width and height; 0: a music profile
    uint32_t offsetInSeconds;
    uint32_t offsetInBytes;
    Outcome outcome;
    uint64_t from;  // served bytes [from, to)
    uint64_t to;
  } cases[] = {
      {"byte offset inside", &song, false, 0, 0, 999999, SERVED, 999999, 1000000},
      {"byte offset at the size", &song, false, 0, 0, 1000000, CLOSED_AT_ONCE, 0, 0},
      {"byte offset beyond the size", &song, false, 0, 0, 1000001, CLOSED_AT_ONCE, 0, 0},
      {"byte offset 2^32 - 1", &song, false, 0, 0, 0xffffffffu, CLOSED_AT_ONCE, 0, 0},
      {"seconds beyond the duration", &transcoded, true, 0, 100000, 0, CLOSED_AT_ONCE, 0, 0},
      {"seconds 2^32 - 1", &transcoded, true, 0, 0xffffffffu, 0, CLOSED_AT_ONCE, 0, 0},
      {"catalogue size 0, nothing cached", &empty, false, 0, 0, 0, REFUSED, 0, 0},
      {"photo box 0", &photo, true, 1, 0, 0, REFUSED, 0, 0},
      {"photo box 2^31", &photo, true, 0x80000000u, 0, 0, SERVED, 0, 3000},
      {"photo byte offset 2^32 - 1", &photo, false, 640, 0, 0xffffffffu, CLOSED_AT_ONCE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<SinkState>();
    XMusicProfile music = MusicProfile();
    const uint32_t box = c.box == 1 ? 0 : c.box;
    XPhotoProfile photoProfile = PhotoProfile(box, box == 640 ? 480 : box);
    const XProfile& profile = c.box == 0 ? static_cast<const XProfile&>(music) : photoProfile;
    const bool accepted = Ask(sink, *c.file, c.transcoded, profile, c.offsetInSeconds, c.offsetInBytes);
    EXPECT_EQ(accepted, c.outcome != REFUSED);
    ServeAll();
    EXPECT_TRUE(_cache->GetReadRequestIds().empty());
    EXPECT_TRUE(sink->Bytes() == Bytes(c.from, c.to)) << sink->Bytes().size();
    EXPECT_EQ(sink->Closes(), c.outcome == REFUSED ? 0 : 1);
  }
  EXPECT_TRUE(_owner.Requests().empty());
}

// A row whose blob is shorter than its Size column is never read beyond the blob: the
// player gets the bytes before it, then the time-out closes the body.
TEST_F(ClientContentCacheReadTest, DamagedRowIsNotReadBeyondItsBlob) {
  const XFile file = Track(0, 300000);
  SeedSegments("SEGMENTS", file.id, 0, 300000, 131072, 300000);
  ASSERT_EQ(Content("update SEGMENTS set Data = zeroblob(100) where Offset = 131072;"), "");
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
  kivtest::LogCapture log;
  ServeAll();
  EXPECT_TRUE(log.Contains("inconsistent segment"));
  EXPECT_TRUE(sink->Bytes() == Bytes(0, 131072));
  EXPECT_EQ(sink->Closes(), 0);
  _clock.Advance(120000);
  _cache->processCacheReadRequest();
  EXPECT_EQ(sink->Closes(), 1);
}

// A request lists its file's rows once; rows changed between its passes (stored again
// with other boundaries, or deleted by the cleanup) are listed again, so that the body
// stays byte for byte the file's or ends at the first byte the cache no longer holds.
TEST_F(ClientContentCacheReadTest, RowsChangedBetweenPasses) {
  const struct {
    const char* name;
    const char* change;
    uint32_t storedAgainIn;  // segment size of the rows stored after the change; 0: none
    uint64_t servedTo;
    bool closed;
  } cases[] = {
      {"stored again in other segments", "delete from SEGMENTS;", 100000, 600000, true},
      {"stored again, same boundaries", "delete from SEGMENTS;", 131072, 600000, true},
      {"a row ahead deleted", "delete from SEGMENTS where Offset = 393216;", 0, 393216, false},
      {"the rest deleted", "delete from SEGMENTS where Offset >= 262144;", 0, 262144, false},
  };
  const XFile file = Track(0, 600000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row gone since the listing is an ordinary event, never a failed check.
    kivtest::LogCapture log;
    ASSERT_EQ(Content("delete from SEGMENTS;"), "");
    SeedSegments("SEGMENTS", file.id, 0, 600000, 131072, 600000);
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
    // One pass: a chunk and one segment more.
    ASSERT_TRUE(_cache->processCacheReadRequest());
    ASSERT_EQ(sink->Bytes().size(), 262144u);
    ASSERT_EQ(Content(c.change), "");
    if (c.storedAgainIn != 0) SeedSegments("SEGMENTS", file.id, 0, 600000, c.storedAgainIn, 600000);
    ServeAll();
    EXPECT_TRUE(sink->Bytes() == Bytes(0, c.servedTo)) << sink->Bytes().size();
    EXPECT_EQ(sink->Closes(), c.closed ? 1 : 0);
    // A request with nothing more at its offset ends at its time-out.
    _clock.Advance(120000);
    _cache->processCacheReadRequest();
    EXPECT_EQ(sink->Closes(), 1);
    EXPECT_TRUE(_cache->GetReadRequestIds().empty());
    EXPECT_EQ(log.Count(" ERROR "), 0) << log.Text();
  }
}

// Marking a row as used rewrites it whole in SQLite (its blob read and compared again): a
// row played again within the second it was marked is left as it is; a second later it is
// marked again.
TEST_F(ClientContentCacheReadTest, RowMarkedAlreadyIsNotRewritten) {
  const XFile file = Track(0, 500000);
  SeedSegments("SEGMENTS", file.id, 0, 500000, 131072, 500000);
  ASSERT_EQ(Content("create table REWRITES (Id integer); create trigger COUNT_REWRITES after update on SEGMENTS "
                    "begin insert into REWRITES values (new.Id); end;"),
            "");
  const auto play = [&] {
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
    ServeAll();
    EXPECT_TRUE(sink->Bytes() == Bytes(0, 500000));
    EXPECT_EQ(sink->Closes(), 1);
  };
  play();
  play();
  EXPECT_EQ(Content("select count(*), count(distinct Id) from REWRITES;"), "4|4\n");
  EXPECT_EQ(Content("select count(*) from SEGMENTS where DateUsed != " + std::to_string(kNow) + ";"), "0\n");
  _clock.Advance(1000);
  play();
  EXPECT_EQ(Content("select count(*), count(distinct Id) from REWRITES;"), "8|4\n");
  EXPECT_EQ(Content("select count(*) from SEGMENTS where DateUsed != " + std::to_string(kNow + 1) + ";"), "0\n");
}

// A sink over a reply's ring lends its free room: rows are read straight into it, cut
// wherever the room ends (within a row, at the wrap), and the body is the file's byte for
// byte. Rows lost or damaged mid-reply end the body where the cache's bytes end, and the
// reader is told the body is cut rather than given its end.
TEST_F(ClientContentCacheReadTest, RowsAreReadIntoTheRingsLentRoom) {
  const struct {
    const char* name;
    uint32_t ringBytes;
    uint32_t fileBytes;
    const char* change;  // after the first pass
    uint64_t servedTo;
  } cases[] = {
      {"room cut within rows and at the wrap", 100000, 600000, nullptr, 600000},
      {"rooms smaller than a row", 4099, 300000, nullptr, 300000},
      {"ring larger than the file", 1000000, 300000, nullptr, 300000},
      {"the rest deleted mid-reply", 100000, 600000, "delete from SEGMENTS where Offset >= 262144;", 262144},
      {"a damaged row ahead", 100000, 600000, "update SEGMENTS set Data = zeroblob(100) where Offset = 393216;",
       393216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Content("delete from SEGMENTS;"), "");
    const XFile file = Track(0, c.fileBytes);
    SeedSegments("SEGMENTS", file.id, 0, c.fileBytes, 131072, c.fileBytes);
    std::shared_ptr<KivInputStream> in;
    std::shared_ptr<KivOutputStream> out;
    KivRingBufferStream::Create(in, out, 0, c.ringBytes);
    std::unique_ptr<CacheOutputStream> sink = std::make_unique<PlatinumOutputStreamWrapper>(out, -1);
    out.reset();
    ASSERT_TRUE(_cache->AsyncWriteXFileToOutputStream(sink, _bobId, _bob, file, false, MusicProfile(), 0, 0));
    std::string body;
    const auto drain = [&] {
      char buffer[65536];
      size_t count = 0;
      int result = kKivStreamSuccess;
      while ((result = in->Read(buffer, sizeof buffer, count)) == kKivStreamSuccess) body.append(buffer, count);
      return result;
    };
    ASSERT_TRUE(_cache->processCacheReadRequest());
    drain();
    // The first pass filled the room it had, not a byte more.
    ASSERT_EQ(body.size(), std::min(c.ringBytes, c.fileBytes));
    if (c.change != nullptr) ASSERT_EQ(Content(c.change), "");
    int last = kKivStreamWouldBlock;
    for (int pass = 0; pass < 100000 && last == kKivStreamWouldBlock; ++pass) {
      const size_t before = body.size();
      const bool served = _cache->processCacheReadRequest();
      last = drain();
      if (!served && body.size() == before) break;
    }
    EXPECT_TRUE(body == Bytes(0, c.servedTo)) << body.size();
    if (c.servedTo == c.fileBytes) {
      EXPECT_EQ(last, kKivStreamEndOfStream);
      EXPECT_EQ(Content("select count(*) from SEGMENTS where DateUsed != " + std::to_string(kNow) + ";"), "0\n");
    } else {
      EXPECT_EQ(last, kKivStreamWouldBlock);
      _clock.Advance(120000);
      _cache->processCacheReadRequest();
      EXPECT_EQ(drain(), kKivStreamFailure);
    }
    EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  }
}

// Rows holding more than the catalogue announces never make the body longer than the
// size the player was told.
TEST_F(ClientContentCacheReadTest, BodyEndsAtTheCatalogueSize) {
  const XFile file = Track(0, 300000);
  SeedSegments("SEGMENTS", file.id, 0, 393216, 131072, 393216);
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
  ServeAll();
  EXPECT_TRUE(sink->Bytes() == Bytes(0, 300000)) << sink->Bytes().size();
  EXPECT_EQ(sink->Closes(), 1);
}

// The cache thread serves a ready request at once: under the test clock its idle wait
// never ends by itself, so only the wake of the new request gets the body out.
TEST_F(ClientContentCacheReadTest, CacheThreadServesWithoutWaitingForThePoll) {
  const XFile file = Track(0, 500000);
  SeedSegments("SEGMENTS", file.id, 0, 500000, 131072, 500000);
  ASSERT_TRUE(_cache->Start());
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink->Closes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sink->Bytes() == Bytes(0, 500000));
  EXPECT_EQ(sink->Closes(), 1);
  _cache->Shutdown();
  EXPECT_TRUE(_cache->WaitShutdownCompletion());
}

// A sink is given only what it takes now; the rest stays with its request until the sink
// calls back, and the body still arrives whole and in order.
TEST_F(ClientContentCacheReadTest, SinkGetsOnlyItsRoom) {
  const XFile file = Track(0, 300000);
  SeedSegments("SEGMENTS", file.id, 0, 300000, 131072, 300000);
  auto sink = std::make_shared<SinkState>();
  sink->room = 50000;
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
  EXPECT_TRUE(_cache->processCacheReadRequest());
  EXPECT_EQ(sink->Bytes().size(), 50000u);
  // No room: passes leave it alone, nothing is read again.
  EXPECT_FALSE(_cache->processCacheReadRequest());
  EXPECT_EQ(sink->Writes(), 1u);
  for (int round = 0; round < 10 && sink->Closes() == 0; ++round) {
    sink->GrowRoom(50000);
    ServeAll();
  }
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_TRUE(sink->Bytes() == Bytes(0, 300000));
  // Every write fitted the room the sink had: none waited.
  for (uint32_t size : sink->writes) EXPECT_LE(size, 50000u);
}

// A chunked sink pays framing for every block, so a pass that crosses a row boundary
// writes two blocks: the second must fit what is left after the first one's framing, or
// the cache thread would wait for the player.
TEST_F(ClientContentCacheReadTest, FramedSinkIsNeverWrittenBeyondItsRoom) {
  const XFile file = Track(0, 300000);
  SeedSegments("SEGMENTS", file.id, 0, 300000, 131072, 300000);
  auto sink = std::make_shared<SinkState>();
  sink->framing = 12;
  sink->room = 50000;
  ASSERT_TRUE(Ask(sink, file, false, MusicProfile()));
  for (int round = 0; round < 20 && sink->Closes() == 0; ++round) {
    ServeAll();
    sink->GrowRoom(100000);
  }
  EXPECT_EQ(sink->overruns, 0);
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_TRUE(sink->Bytes() == Bytes(0, 300000));
}

// One player whose sink takes nothing never stalls the others: with the cache thread
// running, three other players get their whole file and a later request is still
// taken and served; the stuck one resumes when its sink calls back.
TEST_F(ClientContentCacheReadTest, FullSinkNeverStallsTheOthers) {
  const XFile file = Track(0, 600000);
  SeedSegments("SEGMENTS", file.id, 0, 600000, 131072, 600000);
  ASSERT_TRUE(_cache->Start());
  auto stuck = std::make_shared<SinkState>();
  stuck->room = 1000;
  ASSERT_TRUE(Ask(stuck, file, false, MusicProfile()));
  ASSERT_TRUE(stuck->WaitFor(1000));
  std::vector<std::shared_ptr<SinkState>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_shared<SinkState>());
    ASSERT_TRUE(Ask(others.back(), file, false, MusicProfile()));
  }
  for (const auto& other : others) {
    EXPECT_TRUE(other->WaitFor(600000, 1));
    EXPECT_TRUE(other->Bytes() == Bytes(0, 600000));
  }
  auto later = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(later, file, false, MusicProfile()));
  EXPECT_TRUE(later->WaitFor(600000, 1));
  EXPECT_EQ(stuck->Bytes().size(), 1000u);
  EXPECT_EQ(stuck->WritesStarted(), 1);
  EXPECT_EQ(stuck->Closes(), 0);
  stuck->GrowRoom(CacheOutputStream::kNoLimit);
  EXPECT_TRUE(stuck->WaitFor(600000, 1));
  EXPECT_TRUE(stuck->Bytes() == Bytes(0, 600000));
  _cache->Shutdown();
  EXPECT_TRUE(_cache->WaitShutdownCompletion());
}

// Requests still in the map when the cache goes get the end of their body.
TEST_F(ClientContentCacheReadTest, RequestsLeftAtTheEndAreClosed) {
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Ask(sink, Track(0, 1000), false, MusicProfile()));
  EXPECT_EQ(sink->Closes(), 0);
  _store.reset();
  EXPECT_EQ(sink->Closes(), 1);
}

// A slow player must not stall the cache: while one sink blocks in Write, the checks of
// other threads go through the database at once.
TEST_F(ClientContentCacheReadTest, SlowPlayerDoesNotBlockTheDatabase) {
  const XFile file = Track(0, 131072);
  SeedSegments("SEGMENTS", file.id, 0, 131072, 131072, 131072);
  auto slow = std::make_shared<SinkState>();
  // The player's Write holds until the test lets it go (a minute at most): a check that
  // waited for it would take that long.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool inWrite = false;
  bool released = false;
  slow->onWrite = [&] {
    std::unique_lock<std::mutex> lock(gateMutex);
    inWrite = true;
    gateChanged.notify_all();
    gateChanged.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  };
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(gateMutex);
    released = true;
    gateChanged.notify_all();
  };
  ASSERT_TRUE(Ask(slow, file, false, MusicProfile()));
  std::atomic<bool> done{false};
  std::thread server([&] {
    _cache->processCacheReadRequest();
    done = true;
  });
  bool entered = false;
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    entered = gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return inWrite; });
  }
  EXPECT_TRUE(entered) << "the pass never reached the sink's Write";
  RawMusicCacheReadRequest other(_bobId, file.id, 131072, 0);
  for (int i = 0; entered && i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(_cache->IsAllInCache(&other, false, 0));
    EXPECT_EQ(_cache->GetCacheSize(1), 128);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_FALSE(done);
  release();
  server.join();
  slow->onWrite = nullptr;  // the gate goes with this scope
  EXPECT_TRUE(done);
}

}  // namespace
