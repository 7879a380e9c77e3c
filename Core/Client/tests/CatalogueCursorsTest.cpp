// Listing cursors hold a connection and a read transaction: bounded in number and time,
// and the log they hold back is cut down once they end. A real store under the test clock.
#include "Core/Client/CatalogueCursors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/XFileCursor.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Shared/KivBase/KivClientScope.h"
#include "Shared/KivOpt/Database.h"
#include "tests/support/KivTestSupport.h"

namespace {

std::vector<XFile> Songs(uint32_t count, const std::string& prefix) {
  std::vector<XFile> files;
  for (uint32_t id = 1; id <= count; ++id) {
    files.push_back(clientcachetest::TrackFile(id, "Artist " + prefix, prefix + " song " + std::to_string(id),
                                               "Album " + std::to_string(id % 40)));
  }
  return files;
}

class CatalogueCursorsTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _profile.bitRateThreshold = 100000;
    _peerId = Apply("bud", "den", Songs(600, "a"));
  }
  std::unique_ptr<XFileCursor> Open(size_t batch = 256) {
    return _cache->OpenXFiles(CatalogueMedia::kMusic, _peerId, -1, _cache->GetRevisionByPeerId(_peerId), {}, _profile,
                              {}, batch);
  }
  // The next revision adds count songs numbered from first.
  void Add(uint32_t first, uint32_t count) {
    std::vector<XFile> files;
    for (uint32_t id = first; id < first + count; ++id) {
      files.push_back(clientcachetest::TrackFile(id, "Artist", "song " + std::to_string(id), "Album"));
    }
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("bud", "den");
    delta->databaseSignature = 7;
    delta->fromRevision = static_cast<uint32_t>(_cache->GetRevisionByPeerId(_peerId));
    delta->toRevision = delta->currentRevision = delta->fromRevision + 1;
    delta->addedFiles = std::move(files);
    const auto to = static_cast<int32_t>(delta->toRevision);
    _cache->ReceiveXFileSetDelta(Peer("bud", "den"), std::move(delta));
    ASSERT_EQ(_cache->GetRevisionByPeerId(_peerId), to);
  }
  int64_t WalBytes() {
    struct stat info {};
    return stat((_file + "-wal").c_str(), &info) == 0 ? info.st_size : 0;
  }

  int32_t _peerId = 0;
  XMusicProfile _profile;
};

// A reader that takes longer than its rows at the minimum rate loses its transaction at the
// deadline, whether the store's pass ends it or its own next batch finds it passed.
TEST_F(CatalogueCursorsTest, CursorReadBelowTheMinimumRateIsCutAtItsDeadline) {
  for (const bool byThePass : {true, false}) {
    SCOPED_TRACE(byThePass ? "ended by the store's pass" : "ended by its next batch");
    kivtest::LogCapture log;
    std::unique_ptr<XFileCursor> cursor = Open();
    std::vector<XFile> files;
    ASSERT_TRUE(cursor->Next(files));
    EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 1u);
    // 600 rows of up to 1 KiB at 16 KiB/s, after the grace.
    const int64_t deadline = kiv_get_time_ms64() + 60000 + 600 * 1000 / 16;
    EXPECT_EQ(cursor->GetDeadlineMs(), deadline);
    _clock.Advance(deadline - kiv_get_time_ms64() - 1);
    _cache->ReleaseIdleReaders();
    EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 1u);
    _clock.Advance(1);
    if (byThePass) {
      _cache->ReleaseIdleReaders();
      EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 0u);
    }
    EXPECT_FALSE(cursor->Next(files));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(cursor->Failed());
    EXPECT_TRUE(cursor->Expired());
    EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 0u);
    EXPECT_TRUE(log.Contains("a listing was still read at its deadline"));
  }
  // A reader at the rate finishes: the whole listing in time.
  std::unique_ptr<XFileCursor> cursor = Open();
  std::vector<XFile> files;
  size_t rows = 0;
  while (cursor->Next(files)) {
    rows += files.size();
    _clock.Advance(256 * 1000 / 16);
  }
  EXPECT_EQ(rows, 600u);
  EXPECT_FALSE(cursor->Failed());
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 0u);
}

// Past the cap a listing waits for a place, at most the bounded wait, then is refused
// (no rows, Failed) holding nothing.
TEST_F(CatalogueCursorsTest, CursorsPastTheCapWaitBoundedThenAreRefused) {
  kivtest::LogCapture log;
  _cache->GetCatalogueCursors().SetLimits(2, 1000);
  auto first = Open();
  auto second = Open();
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 2u);

  std::unique_ptr<XFileCursor> third;
  std::thread waiter([&] { third = Open(); });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  first.reset();
  waiter.join();
  EXPECT_FALSE(third->Failed());
  EXPECT_EQ(third->GetCount(), 600u);

  std::unique_ptr<XFileCursor> refused;
  std::thread late([&] { refused = Open(); });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  _clock.Advance(1000);
  late.join();
  EXPECT_TRUE(refused->Failed());
  EXPECT_EQ(refused->GetCount(), 0u);
  EXPECT_EQ(_cache->GetCatalogueCursors().GetRefusedCount(), 1u);
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 2u);
  EXPECT_TRUE(log.Contains("2 listings open; one more refused after 1000 ms"));
}

// One client address holds at most its share of the places: past it, its listing waits for
// one of its own, then is refused, while other addresses (and callers serving no client)
// still get places at once.
TEST_F(CatalogueCursorsTest, OneAddressHoldsOnlyItsShareWhileOthersAreServed) {
  kivtest::LogCapture log;
  CatalogueCursors& cursors = _cache->GetCatalogueCursors();
  cursors.SetLimits(16, 1000, 2);
  std::vector<std::unique_ptr<XFileCursor>> held;
  {
    const KivClientScope attacker("127.0.0.2");
    held.push_back(Open());
    held.push_back(Open());
  }
  EXPECT_EQ(cursors.GetOpenCount("127.0.0.2"), 2u);

  // Over its share: waits the bounded time although 14 places are free.
  std::unique_ptr<XFileCursor> over;
  std::thread attacker([&] {
    const KivClientScope scope("127.0.0.2");
    over = Open();
  });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  {
    const KivClientScope other("127.0.0.3");
    std::unique_ptr<XFileCursor> served = Open();
    EXPECT_FALSE(served->Failed());
    EXPECT_EQ(served->GetCount(), 600u);
  }
  std::unique_ptr<XFileCursor> internal = Open();
  EXPECT_FALSE(internal->Failed());
  _clock.Advance(1000);
  attacker.join();
  EXPECT_TRUE(over->Failed());
  EXPECT_EQ(cursors.GetOpenCount("127.0.0.2"), 2u);
  EXPECT_TRUE(log.Contains("127.0.0.2 holds 2 listings already; one more refused after 1000 ms"));

  // One of its own freed while it waits: it gets that place.
  std::thread again([&] {
    const KivClientScope scope("127.0.0.2");
    over = Open();
  });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  held.pop_back();
  again.join();
  EXPECT_FALSE(over->Failed());
  EXPECT_EQ(cursors.GetOpenCount("127.0.0.2"), 2u);
}

// A cursor whose reader stopped taking its reply (no next batch) gives its place up to a
// listing that waits for one, a few seconds after its last batch, long before its deadline;
// with nobody waiting it keeps it, and a reader that goes on is never cut.
TEST_F(CatalogueCursorsTest, IdleReaderGivesItsPlaceToAWaitingListing) {
  CatalogueCursors& cursors = _cache->GetCatalogueCursors();
  cursors.SetLimits(2, 30000, 2);
  std::unique_ptr<XFileCursor> reading = Open(100);
  std::unique_ptr<XFileCursor> idle = Open(100);
  std::vector<XFile> files;
  ASSERT_TRUE(reading->Next(files));
  ASSERT_TRUE(idle->Next(files));
  // A batch of 100 rows at the minimum rate, after the idle allowance.
  const uint32_t allowance =
      CatalogueCursors::kIdleMs + 100 * CatalogueCursors::kRowBytes * 1000 / CatalogueCursors::kMinBytesPerSecond;
  // Nobody waits: the store's pass leaves both, and so does a listing that finds a place.
  _clock.Advance(allowance + 1000);
  _cache->ReleaseIdleReaders();
  EXPECT_EQ(cursors.GetOpenCount(), 2u);
  cursors.SetLimits(3, 30000, 2);
  EXPECT_FALSE(Open(100)->Failed());
  EXPECT_EQ(cursors.GetExpiredCount(), 0u);
  cursors.SetLimits(2, 30000, 2);
  ASSERT_TRUE(reading->Next(files));
  ASSERT_TRUE(idle->Next(files));

  _clock.Advance(allowance - 2000);
  ASSERT_TRUE(reading->Next(files));  // the reader goes on: its allowance starts again
  std::unique_ptr<XFileCursor> waiting;
  std::atomic<bool> placed{false};
  std::thread waiter([&] {
    waiting = Open();
    placed = true;
  });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  _clock.Advance(1999);
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  EXPECT_FALSE(placed.load());
  _clock.Advance(1);
  waiter.join();
  EXPECT_FALSE(waiting->Failed());
  EXPECT_FALSE(idle->Next(files));
  EXPECT_TRUE(idle->Expired());
  EXPECT_EQ(cursors.GetExpiredCount(), 1u);
  // The reading one kept its place.
  EXPECT_FALSE(reading->Failed());
  EXPECT_EQ(cursors.GetOpenCount(), 2u);
}

// A stalled reader holds the log's start: every delta makes it longer. Its deadline ends
// it, the checkpoint after the last reader lets the next write start the log again, and the
// size limit cuts the file back.
TEST_F(CatalogueCursorsTest, WriteAheadLogIsBoundedWithAStalledReader) {
  std::unique_ptr<XFileCursor> stalled = Open();
  std::vector<XFile> files;
  ASSERT_TRUE(stalled->Next(files));
  for (uint32_t i = 1; i <= 20; ++i) Add(i * 1000, 600);
  const int64_t peak = WalBytes();
  EXPECT_GT(peak, 4 << 20) << "the rewrites did not grow the log past its limit";
  _clock.Advance(stalled->GetDeadlineMs() - kiv_get_time_ms64());
  _cache->ReleaseIdleReaders();
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 0u);
  Add(50000, 10);
  const int64_t after = WalBytes();
  EXPECT_LE(after, 4 << 20) << "peak " << peak;
  EXPECT_EQ(Open()->GetCount(), 600u * 21 + 10);
}

}  // namespace
