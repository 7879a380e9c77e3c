// The demo buddy alone: its catalogue, the demo files against it, and its fetches from a
// real HTTP server on 127.0.0.1, well-behaved and hostile.
#include "Core/Client/TestBuddy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "Core/Client/tests/TestBuddyTestSupport.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/KivDaemon.h"

namespace {

using contentreadtest::RecordingSink;
using contentreadtest::SinkState;
using testbuddytest::DemoFile;
using testbuddytest::RangeServer;

TEST(TestBuddyTest, CatalogueIsTwelveRawTracksOfOneAlbum) {
  TestBuddy buddy("alice", TestBuddy::LOCATION);
  EXPECT_EQ(buddy.GetId(), ClientCache::makePeerId(Peer("alice", "Lumivast Demo")));
  EXPECT_EQ(buddy.peerState.databaseSignature, 1234567890);
  EXPECT_EQ(buddy.peerState.databaseRevision, 2u);
  const XFileSetDelta* delta = buddy.GetXFileSetDelta();
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta, buddy.GetXFileSetDelta());  // parsed once
  EXPECT_EQ(delta->server.screenName, "alice");
  EXPECT_EQ(delta->server.location, "Lumivast Demo");
  EXPECT_EQ(delta->databaseSignature, 1234567890);
  EXPECT_EQ(delta->fromRevision, 0u);
  EXPECT_EQ(delta->toRevision, 2u);
  EXPECT_FALSE(delta->hasMoreDelta);
  EXPECT_FALSE(delta->addedPlaylists);
  ASSERT_EQ(delta->addedFiles->size(), 13u);
  const XFile& folder = (*delta->addedFiles)[0];
  EXPECT_EQ(folder.id, 1u);
  EXPECT_EQ(folder.fileType, FILETYPE_FOLDER);
  EXPECT_EQ(folder.size, 0u);
  for (uint32_t id = 2; id <= 13; ++id) {
    const XFile* track = buddy.FindXFile(id);
    ASSERT_NE(track, nullptr) << id;
    EXPECT_EQ(track->fileType, FILETYPE_MP3);
    EXPECT_EQ(track->usage, 2);
    EXPECT_EQ(track->displayPath, std::vector<std::string>{folder.displayName});
    EXPECT_GE(track->size, 2000000u);
    EXPECT_LE(track->size, 4500000u);
    ASSERT_TRUE(track->music);
    // Whatever the document says, the server's files are sent as they are.
    EXPECT_EQ(track->music->transcodingtype, XFILE_RAW_FORMAT_ONLY);
    EXPECT_EQ(track->music->bitrate, 128u);
    EXPECT_EQ(track->music->time, track->music->stoptime);
    EXPECT_GE(track->music->stoptime, 125000u);
    EXPECT_LE(track->music->stoptime, 279000u);
    EXPECT_EQ(track->music->tracknumber, id - 1);
    EXPECT_EQ(track->music->trackcount, 12u);
    EXPECT_EQ(track->music->samplerate, 44100u);
  }
  EXPECT_EQ(buddy.FindXFile(0), nullptr);
  EXPECT_EQ(buddy.FindXFile(14), nullptr);
}

// With no account name the key and id still come from the empty name and the location.
TEST(TestBuddyTest, EmptyAccountNameStillMakesAnId) {
  TestBuddy buddy("", TestBuddy::LOCATION);
  EXPECT_EQ(buddy.GetId(), ClientCache::makePeerId(Peer("", "Lumivast Demo")));
  ASSERT_NE(buddy.GetXFileSetDelta(), nullptr);
  EXPECT_EQ(buddy.GetXFileSetDelta()->server.screenName, "");
}

TEST(TestBuddyTest, FileNamesAndOffsetsBySizeClass) {
  struct Case {
    uint32_t remoteId, offset, sizeClass;
    bool ok;
    const char* name;
    uint32_t scaled;
  };
  const Case cases[] = {
      {2, 100001, 256, true, "1-32.mp3", 25000},  {2, 100001, 512, true, "1-64.mp3", 50000},
      {2, 100001, 1024, true, "1-128.mp3", 100001}, {13, 0, 1024, true, "12-128.mp3", 0},
      {13, 7, 256, true, "12-32.mp3", 1},         {2, 0, 128, false, "", 0},
      {2, 0, 2048, false, "", 0},                 {2, 0, 0, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string name;
    uint32_t scaled = 0;
    EXPECT_EQ(TestBuddy::FileNameAndOffset(c.remoteId, c.offset, c.sizeClass, FILETYPE_MP3, name, scaled), c.ok)
        << c.remoteId << " " << c.sizeClass;
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(scaled, c.scaled);
  }
}

// Each file's length in seconds as ffmpeg's probe reads it (the duration ffprobe gives, to
// the hundredth), -1 where none was read: one ffmpeg opens every file, as each start of a
// probe costs half a second of CPU.
std::vector<double> Durations(const std::vector<std::string>& paths) {
  std::string command = "ffmpeg -hide_banner -nostdin";
  for (const std::string& path : paths) command += " -i '" + path + "'";
  command += " -map 0:a -c copy -t 0 -f null - 2>&1";
  std::string output;
  EXPECT_EQ(kivtest::RunCommand(command, &output), 0) << output;
  std::vector<double> seconds;
  std::istringstream lines(output);
  static const std::regex duration("^  Duration: (\\d+):(\\d+):(\\d+\\.\\d+),.*");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (line.rfind("Input #", 0) == 0) {
      seconds.push_back(-1);
    } else if (!seconds.empty() && std::regex_match(line, match, duration)) {
      seconds.back() = std::stoi(match[1]) * 3600.0 + std::stoi(match[2]) * 60.0 + std::stod(match[3]);
    }
  }
  return seconds;
}

// The demo files are what the catalogue says: the 128 kbit/s files have the catalogue's
// sizes, and every file plays for the track's length.
TEST(TestBuddyTest, DemoFilesMatchTheCatalogue) {
  TestBuddy buddy("alice", TestBuddy::LOCATION);
  std::vector<std::string> paths;
  std::vector<uint32_t> lengthsMs;
  for (uint32_t id = 2; id <= 13; ++id) {
    const XFile* track = buddy.FindXFile(id);
    ASSERT_NE(track, nullptr);
    const std::string stem = testbuddytest::DemoFileDir() + "/" + std::to_string(id - 1);
    EXPECT_EQ(DemoFile(std::to_string(id - 1) + "-128.mp3").size(), track->size) << id;
    for (const char* rate : {"-32.mp3", "-64.mp3", "-128.mp3"}) {
      paths.push_back(stem + rate);
      lengthsMs.push_back(track->music->stoptime);
    }
  }
  const std::vector<double> seconds = Durations(paths);
  ASSERT_EQ(seconds.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_NEAR(seconds[i] * 1000.0, lengthsMs[i], 200.0) << paths[i];
}

class TestBuddyFetchTest : public ::testing::Test {
 protected:
  class Config : public kivtest::TestConfig {
   public:
    using ConfigManager::_xmlDefaults;
  };

  void SetUp() override {
    ASSERT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
  }
  void TearDown() override { ThePeerConfig = nullptr; }

  // A buddy fetching from the server (started with the switches).
  std::unique_ptr<TestBuddy> BuddyOf(RangeServer& server) {
    _config._xmlDefaults.ClientConfig.TestBuddyBaseUrl = server.BaseUrl();
    auto buddy = std::make_unique<TestBuddy>("alice", TestBuddy::LOCATION);
    TestBuddyFetchTimes times;
    times.connectMs = 2000;
    times.stallMs = 1000;
    // Far beyond the bound each fetch is held to below.
    times.totalMs = 60000;
    buddy->SetFetchTimes(times);
    return buddy;
  }

  kivtest::TempDir _dir;
  Config _config;
};

// config.xml's ClientConfig TestBuddyBaseUrl; without the element, the built-in one.
TEST_F(TestBuddyFetchTest, BaseUrlComesFromConfigXml) {
  EXPECT_EQ(TestBuddy("a", "b").GetBaseUrl(), TestBuddy::DEFAULT_BASE_URL);
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("config.xml"),
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ConfigXml><ClientConfig>"
                                 "<TestBuddyBaseUrl>http://127.0.0.1:9/x/</TestBuddyBaseUrl></ClientConfig></ConfigXml>\n"));
  Config config;
  ASSERT_TRUE(config.Start(dir.Path()));
  ThePeerConfig = &config;
  EXPECT_EQ(TestBuddy("a", "b").GetBaseUrl(), "http://127.0.0.1:9/x/");
  ThePeerConfig = &_config;
}

// What a player gets from a server that behaves, and from every kind that does not:
// never a byte beyond the rest of the file, never a byte from a wrong position.
TEST_F(TestBuddyFetchTest, ServerAnswers) {
  const uint32_t kSize = 2001187;  // track 2's 128 kbit/s file
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    uint32_t offset;
    uint32_t sizeClass;
    TestBuddyFetchResult result;
    const char* file;      // whose bytes the player gets
    uint32_t from, bytes;  // from that offset, that many (all to the end: UINT32_MAX)
  };
  const Case cases[] = {
      {"ranged 128", {}, 1000, 1024, FETCH_COMPLETE, "1-128.mp3", 1000, UINT32_MAX},
      {"ranged 32", {}, 1000, 256, FETCH_COMPLETE, "1-32.mp3", 250, UINT32_MAX},
      {"range ignored", {"--ignore-range"}, 70001, 512, FETCH_COMPLETE, "1-64.mp3", 35000, UINT32_MAX},
      {"no length", {"--length", "none"}, 5, 1024, FETCH_COMPLETE, "1-128.mp3", 5, UINT32_MAX},
      {"no length, longer than the file", {"--length", "none", "--extra", "5000"}, 5, 1024, FETCH_COMPLETE,
       "1-128.mp3", 5, UINT32_MAX},
      {"longer than announced", {"--extra", "5000"}, 0, 1024, FETCH_COMPLETE, "1-128.mp3", 0, UINT32_MAX},
      {"not found", {"--status", "404"}, 0, 1024, FETCH_REFUSED_STATUS, "", 0, 0},
      {"server error", {"--status", "500"}, 0, 1024, FETCH_REFUSED_STATUS, "", 0, 0},
      {"redirect", {"--status", "302", "--location", "http://127.0.0.1:9/1-128.mp3"}, 0, 1024,
       FETCH_REFUSED_STATUS, "", 0, 0},
      {"range at another byte", {"--range-start", "0"}, 1000, 1024, FETCH_REFUSED_RANGE, "", 0, 0},
      {"partial without its range", {"--no-content-range"}, 1000, 1024, FETCH_REFUSED_RANGE, "", 0, 0},
      {"huge length", {"--length", "99999999999"}, 0, 1024, FETCH_REFUSED_LENGTH, "", 0, 0},
      {"length beyond the file", {"--length", std::to_string(kSize + 1)}, 0, 1024, FETCH_REFUSED_LENGTH, "", 0,
       0},
      {"negative length", {"--length", "-5"}, 0, 1024, FETCH_BAD_REPLY, "", 0, 0},
      {"closed mid-body", {"--close-after", "10000"}, 0, 1024, FETCH_CUT_SHORT, "1-128.mp3", 0, 10000},
      {"stalled mid-body", {"--stall-after", "10000"}, 0, 1024, FETCH_CUT_SHORT, "1-128.mp3", 0, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeServer server;
    ASSERT_TRUE(server.Start(c.switches));
    auto buddy = BuddyOf(server);
    auto sink = std::make_shared<SinkState>();
    RecordingSink stream(sink);
    const auto start = std::chrono::steady_clock::now();
    const TestBuddyFetchResult result = buddy->FetchFile(2, c.offset, c.sizeClass, stream);
    EXPECT_EQ(result, c.result) << TestBuddyFetchResultName(result);
    // Ended by its own cause (a stall after 1 s at most), not by the total time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::string expected;
    if (c.file[0] != '\0') expected = DemoFile(c.file).substr(c.from, c.bytes);
    EXPECT_EQ(sink->Bytes().size(), expected.size());
    EXPECT_TRUE(sink->Bytes() == expected);
    EXPECT_EQ(sink->Closes(), 0);  // closing is the cache's
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);  // nothing followed, nothing retried
    std::string name;
    uint32_t scaled = 0;
    ASSERT_TRUE(TestBuddy::FileNameAndOffset(2, c.offset, c.sizeClass, FILETYPE_MP3, name, scaled));
    EXPECT_EQ(requests[0].line, "GET /demo/" + name + " HTTP/1.0");
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(scaled) + "-");
  }
}

// Refusals made before any request: nothing reaches the server.
TEST_F(TestBuddyFetchTest, NothingToFetch) {
  RangeServer server;
  ASSERT_TRUE(server.Start());
  auto buddy = BuddyOf(server);
  struct Case {
    uint32_t remoteId, offset, sizeClass;
    TestBuddyFetchResult result;
  };
  const Case cases[] = {
      {99, 0, 1024, FETCH_UNKNOWN_FILE},
      {1, 0, 1024, FETCH_NOTHING_LEFT},  // the folder: size 0
      {2, 2001187, 1024, FETCH_NOTHING_LEFT},
      {2, 4000000, 256, FETCH_NOTHING_LEFT},
      {2, 0, 300, FETCH_BAD_SIZE_CLASS},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<SinkState>();
    RecordingSink stream(sink);
    EXPECT_EQ(buddy->FetchFile(c.remoteId, c.offset, c.sizeClass, stream), c.result) << c.remoteId << " " << c.offset;
    EXPECT_FALSE(buddy->WriteFileToOutputStream(c.remoteId, c.offset, c.sizeClass, stream));
    EXPECT_EQ(sink->Bytes(), "");
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TestBuddyFetchTest, FailuresAreNotReportedAsSuccess) {
  // No server on the port.
  const int port = kivtest::FreePort();
  ASSERT_GT(port, 0);
  _config._xmlDefaults.ClientConfig.TestBuddyBaseUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
  TestBuddy buddy("alice", TestBuddy::LOCATION);
  auto sink = std::make_shared<SinkState>();
  RecordingSink stream(sink);
  EXPECT_EQ(buddy.FetchFile(2, 0, 1024, stream), FETCH_CONNECT_FAILED);
  EXPECT_FALSE(buddy.WriteFileToOutputStream(2, 0, 1024, stream));

  // Only http: another scheme in the setting is never spoken.
  _config._xmlDefaults.ClientConfig.TestBuddyBaseUrl = "file://" + testbuddytest::DemoFileDir() + "/";
  TestBuddy local("alice", TestBuddy::LOCATION);
  EXPECT_EQ(local.FetchFile(2, 0, 1024, stream), FETCH_CONNECT_FAILED);
  EXPECT_EQ(sink->Bytes(), "");
}

TEST_F(TestBuddyFetchTest, GonePlayerStopsTheTransfer) {
  RangeServer server;
  ASSERT_TRUE(server.Start());
  auto buddy = BuddyOf(server);
  auto sink = std::make_shared<SinkState>();
  sink->failWrites = true;
  RecordingSink stream(sink);
  EXPECT_EQ(buddy->FetchFile(2, 0, 1024, stream), FETCH_SINK_FAILED);
  EXPECT_EQ(sink->WritesStarted(), 1);
}

class CountdownAbort : public AbortCallback {
 public:
  bool MustAbort() override { return std::chrono::steady_clock::now() >= _at; }
  std::chrono::steady_clock::time_point _at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
};

// A stalled server cannot hold a fetch past the shutdown: the abort ends it at once even
// though the stall time-out is far away.
TEST_F(TestBuddyFetchTest, AbortEndsAStalledFetch) {
  RangeServer server;
  ASSERT_TRUE(server.Start({"--stall-after", "1000"}));
  auto buddy = BuddyOf(server);
  TestBuddyFetchTimes times;
  buddy->SetFetchTimes(times);  // 30 s before a stall counts
  auto sink = std::make_shared<SinkState>();
  RecordingSink stream(sink);
  CountdownAbort abort;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(buddy->FetchFile(2, 0, 1024, stream, &abort), FETCH_ABORTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(sink->Bytes() == DemoFile("1-128.mp3").substr(0, 1000));
}

}  // namespace
