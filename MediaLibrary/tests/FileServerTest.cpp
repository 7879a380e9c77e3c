// The file server's loop: how long it waits between scan steps, under the test clock, and
// its refusal to run without a database folder; the photo cache it owns, fed by its scans
// and stopped with it.
#include "MediaLibrary/FileServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "MediaLibrary/PhotoCacheDatabase.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "tests/media/MediaFixtures.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::kScanStarts;
using kivtest::LogCapture;

constexpr const char* kScanEnds = "**** Local file scan successful";

TEST(FileServerTest, WaitBetweenSteps) {
  struct Case {
    int32_t preference;
    uint32_t scanInterval;
    uint32_t wait;
  };
  const Case cases[] = {{30, 30, 1}, {30, 600, 30}, {30, 10, 1}, {30, 19, 1}, {30, 41, 2},
                        {5, 30, 5},  {5, 600, 5},   {0, 30, 0},  {-3, 30, 0}};
  DatabaseFixture fixture;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preference) + " / " + std::to_string(c.scanInterval));
    fixture.Config().SetMinimumMediaScanInterval(c.preference);
    FileServer server(Peer("me", "here"), KivFilePath(KivUtf8String(fixture.Folder("db"))), c.scanInterval, 256);
    EXPECT_EQ(c.wait, server.GetWaitSeconds());
  }
}

// The process goes on: the file server refuses to start and says why.
TEST(FileServerTest, EmptyDatabaseFolderRefusesToStart) {
  DatabaseFixture fixture;
  LogCapture log;
  FileServer server(Peer("me", "here"), KivFilePath(), 30, 256);
  EXPECT_EQ(1, log.Count("FAILURE: DatabaseFolder needs to be specified"));
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(1, log.Count("FileServer::Initialize(): no database folder"));
  EXPECT_EQ(nullptr, server.GetFileDatabase());
}

// The thread steps, waits the computed time on the clock, and stops within one wait. A
// scan interval of 1 s with an unwatchable root makes every step walk, so each walk
// marks a step. The photo cache's idle thread waits on the clock beside it.
constexpr int kWaiters = 2;

TEST(FileServerTest, LoopWaitsOnTheClock) {
  struct Case {
    int32_t preference;
    uint32_t waitMs;
  };
  for (const Case& c : {Case{30, 1000}, Case{5, 5000}}) {
    SCOPED_TRACE(c.preference);
    KivScopedTestClock clock;
    DatabaseFixture fixture;
    fixture.ShareMusic({fixture.Folder("Missing")});
    fixture.SharePhotos({});
    fixture.Config().SetMinimumMediaScanInterval(c.preference);
    std::filesystem::create_directories(fixture.Folder("db"));
    LogCapture log;
    FileServer server(Peer("me", "here"), KivFilePath(KivUtf8String(fixture.Folder("db"))), 1, 256);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(clock.WaitForWaiters(kWaiters));
    EXPECT_EQ(1, log.Count(kScanStarts));
    clock.Advance(c.waitMs - 1);
    ASSERT_TRUE(clock.WaitForWaiters(kWaiters));
    EXPECT_EQ(1, log.Count(kScanStarts)) << "still waiting";
    clock.Advance(1);
    for (int i = 0; i < 500 && log.Count(kScanStarts) < 2; ++i) usleep(2000);
    EXPECT_EQ(2, log.Count(kScanStarts));
    ASSERT_TRUE(clock.WaitForWaiters(kWaiters));
    server.Shutdown();
    EXPECT_TRUE(server.WaitShutdownCompletion());
    EXPECT_EQ(1, log.Count("FileServer::Process() returns"));
  }
}

// A preference of 0: the steps follow one another without waiting.
TEST(FileServerTest, PreferenceZeroDoesNotWait) {
  KivScopedTestClock clock;
  DatabaseFixture fixture;
  fixture.ShareMusic({});
  fixture.SharePhotos({});
  fixture.Config().SetMinimumMediaScanInterval(0);
  std::filesystem::create_directories(fixture.Folder("db"));
  LogCapture log;
  FileServer server(Peer("me", "here"), KivFilePath(KivUtf8String(fixture.Folder("db"))), 1, 256);
  ASSERT_TRUE(server.Start());
  // Each second of clock makes a step walk; the loop never waits on the clock (only the
  // photo cache's thread does). A walk stamps its time when it ends, so the clock moves
  // only after the walk has ended.
  bool walked = true;
  for (int walks = 1; walks <= 3 && walked; ++walks) {
    for (int i = 0; i < 5000 && log.Count(kScanEnds) < walks; ++i) usleep(2000);
    walked = walks == log.Count(kScanEnds);
    EXPECT_EQ(walks, log.Count(kScanStarts));
    EXPECT_FALSE(clock.Clock().WaitForWaiters(kWaiters, 50));
    clock.Advance(1000);
  }
  EXPECT_TRUE(walked);
  server.Shutdown();
  EXPECT_TRUE(server.WaitShutdownCompletion());
}

size_t ThreadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

bool Eventually(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Every new photo of a scan reaches the cache, whose thread makes its 360- and 120-pixel
// versions (none of a photo already as small); an edited photo loses its old versions on
// the next scan and gets those of its new size. The file server's shutdown ends the
// cache's thread with its own, and the owner's deletion leaves no thread behind.
TEST(FileServerTest, ScannedPhotosGetTheirSmallVersions) {
  DatabaseFixture fixture;
  const std::string photos = fixture.Folder("Photos");
  std::filesystem::create_directories(photos);
  for (const char* name : {"large.jpg", "medium.jpg", "medium.png", "base.jpg"})
    std::filesystem::copy_file(kivtest::MediaFixture(name), photos + "/" + name);
  fixture.ShareMusic({});
  fixture.SharePhotos({photos});
  fixture.Config().SetMinimumMediaScanInterval(1);
  const std::string folder = fixture.Folder("db");
  std::filesystem::create_directories(folder);
  const std::string cacheFile = folder + "/" + PhotoCacheDatabase::DATABASE_NAME;
  // Largest side of each version, by photo.
  const auto versions = [&] {
    return kivtest::Shell(cacheFile,
                          "select substr(FilePath, length('" + photos +
                              "') + 2) || ' ' || max(ScaledWidth, ScaledHeight) from PHOTOCACHE order by 1;");
  };
  const std::string made = "large.jpg 120\nlarge.jpg 360\nmedium.jpg 120\nmedium.jpg 360\nmedium.png 120\nmedium.png 360";
  const size_t threadsBefore = ThreadsOfThisProcess();
  {
    auto server = std::make_unique<FileServer>(Peer("me", "here"), KivFilePath(KivUtf8String(folder)), 30, 256);
    ASSERT_TRUE(server->Start());
    PhotoCacheDatabase* cache = server->GetPhotoCache();
    ASSERT_NE(nullptr, cache);
    EXPECT_TRUE(Eventually([&] { return versions() == made; }, 30000)) << versions();
    EXPECT_EQ(0u, cache->GetScalingQueueLength());

    ASSERT_EQ(0, kivtest::RunCommand("convert -size 200x150 xc:red '" + photos + "/medium.jpg'"));
    const std::string remade = "large.jpg 120\nlarge.jpg 360\nmedium.jpg 120\nmedium.png 120\nmedium.png 360";
    EXPECT_TRUE(Eventually([&] { return versions() == remade; }, 30000)) << versions();

    server->Shutdown();
    EXPECT_TRUE(server->WaitShutdownCompletion());
    server.reset();
  }
  EXPECT_EQ(threadsBefore, ThreadsOfThisProcess());
}

}  // namespace
