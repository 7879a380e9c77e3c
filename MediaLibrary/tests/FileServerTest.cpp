// The file server's loop: how long it waits between scan steps, under the test clock, and
// its refusal to run without a database folder.
#include "MediaLibrary/FileServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivBase/KivPort.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::LogCapture;

constexpr const char* kScanStarts = "**** Local file database scan starts";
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

int exitStatus = 0;
void RecordExit(int status) { exitStatus = status; }

TEST(FileServerTest, EmptyDatabaseFolderReachesTheExit) {
  DatabaseFixture fixture;
  LogCapture log;
  exitStatus = 0;
  FileServer server(Peer("me", "here"), KivFilePath(), 30, 256, RecordExit);
  EXPECT_EQ(-1, exitStatus);
  EXPECT_EQ(1, log.Count("FAILURE: DatabaseFolder needs to be specified"));
  EXPECT_FALSE(server.Initialize());
  EXPECT_EQ(nullptr, server.GetFileDatabase());
}

// The thread steps, waits the computed time on the clock, and stops within one wait. A
// scan interval of 1 s with an unwatchable root makes every step walk, so each walk
// marks a step.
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
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(1, log.Count(kScanStarts));
    clock.Advance(c.waitMs - 1);
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(1, log.Count(kScanStarts)) << "still waiting";
    clock.Advance(1);
    for (int i = 0; i < 500 && log.Count(kScanStarts) < 2; ++i) usleep(2000);
    EXPECT_EQ(2, log.Count(kScanStarts));
    ASSERT_TRUE(clock.WaitForWaiters(1));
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
  // Each second of clock makes a step walk; the loop never waits on the clock. A walk stamps
  // its time when it ends, so the clock moves only after the walk has ended.
  bool walked = true;
  for (int walks = 1; walks <= 3 && walked; ++walks) {
    for (int i = 0; i < 5000 && log.Count(kScanEnds) < walks; ++i) usleep(2000);
    walked = walks == log.Count(kScanEnds);
    EXPECT_EQ(walks, log.Count(kScanStarts));
    EXPECT_FALSE(clock.Clock().WaitForWaiters(1, 50));
    clock.Advance(1000);
  }
  EXPECT_TRUE(walked);
  server.Shutdown();
  EXPECT_TRUE(server.WaitShutdownCompletion());
}

}  // namespace
