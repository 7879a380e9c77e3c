// The usage report: its properties, the recording functions, and its schedule on the test
// clock against the connection-server double over TLS 1.3.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>

#include "Core/MetricsProcessor.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

// Runs the peer against a local connection-server double. _seq holds the sequence number of the
// last report seen, so each NextReport call looks only for a later one.
class MetricsProcessorTest : public ::testing::Test {
 protected:
  // The ASSERT macros only leave this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void Initialize(const char* tls) {
    kivtest::ConnectionServerDouble::Options options = peertest::DoubleOptions();
    options.tls = tls;
    ASSERT_TRUE(_cs.Start(options));
    ASSERT_TRUE(_cs.WritePeerFolder(_dir.Path()));
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret1"}));
    ThePeerConfig->SetServerAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    ThePeerConfig->SetLocalAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
  }
  void TearDown() override { PeerTerminate(); }

  // Waits for the next report after the last one seen: true when it came.
  bool NextReport(int timeoutMs) {
    std::string event;
    if (!_cs.WaitFor("report", timeoutMs, &event, "", _seq)) return false;
    std::smatch match;
    if (std::regex_search(event, match, std::regex("\"seq\": (\\d+)"))) _seq = std::stoi(match[1]);
    _lastEvent = event;
    return true;
  }

  kivtest::TempDir _dir;
  // Declared after _dir and so destroyed before it: the folder outlives the double.
  kivtest::ConnectionServerDouble _cs;
  int _seq = 0;
  std::string _lastEvent;
};

TEST_F(MetricsProcessorTest, PropertiesAndRecordingFunctions) {
  ASSERT_NO_FATAL_FAILURE(Initialize(""));
  std::vector<Property> properties = MetricsProcessor::BuildReportProperties();
  ASSERT_EQ(properties.size(), 6u);
  const char* const names[] = {"os_name", "os_major_version", "os_minor_version",
                               "os_ext_version", "last_played_time", "last_served_time"};
  for (size_t i = 0; i < properties.size(); ++i) EXPECT_EQ(properties[i].name, names[i]);
  EXPECT_EQ(properties[0].strValue, "Linux");

  // The trailing carriage return must not reach the stored value, as the comparison with "VLC/3.0"
  // below checks.
  MetricsProcessor::SetPlayerUserAgent("VLC/3.0\r");
  MetricsProcessor::SetPlayerUserAgent("");  // leaves the stored value
  MetricsProcessor::SetPlayerName("Generic");
  KivUtf8String agent;
  ASSERT_TRUE(ThePeerConfig->GetPlayerUserAgent(agent));
  EXPECT_EQ(agent.ToStdString(), "VLC/3.0");
  // The byte 0xff never occurs in valid UTF-8; the stored name must end up empty, not keep
  // "Generic".
  MetricsProcessor::SetPlayerName("bad \xff name");
  KivUtf8String name;
  ThePeerConfig->GetPlayerName(name);
  EXPECT_EQ(name.ToStdString(), "");
  MetricsProcessor::SetPlayerName("Generic");
  EXPECT_FALSE(MetricsProcessor::HasPlayed());
  MetricsProcessor::NoteFilePlayed();
  MetricsProcessor::NoteFileServed();
  EXPECT_TRUE(MetricsProcessor::HasPlayed());
  properties = MetricsProcessor::BuildReportProperties();
  // Two more than the six at the start, now that a player name and a user agent are stored.
  ASSERT_EQ(properties.size(), 8u);
  EXPECT_EQ(properties[7].strValue, "VLC/3.0");
  EXPECT_NE(properties[4].numValue, 0);
  EXPECT_NE(properties[5].numValue, 0);
}

// At start; after 12 h of minute polls; within a minute of the first play; then every
// 12 hours, each report whole over TLS 1.3.
TEST_F(MetricsProcessorTest, Schedule) {
  ASSERT_NO_FATAL_FAILURE(Initialize("1.3"));
  // Declared before metrics so that it is destroyed after it; the processor waits on this clock.
  KivScopedTestClock clock;
  MetricsProcessor metrics;
  ASSERT_TRUE(metrics.Initialize());
  ASSERT_TRUE(metrics.Start());
  ASSERT_TRUE(NextReport(10000)) << _cs.Output();
  for (int minute = 0; minute < MetricsProcessor::kMaxMinutePolls; ++minute) {
    // Time moves only once the processor is waiting; advancing earlier could let it start its wait
    // after the jump and miss that minute.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // Checked just before the last minute, because each check that no report came costs 100 ms of
    // real time.
    if (minute == MetricsProcessor::kMaxMinutePolls - 1) {
      EXPECT_FALSE(NextReport(100));
    }
    clock.Advance(60000);
  }
  ASSERT_TRUE(NextReport(10000));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Noted while the processor is in a minute wait, so the next single minute has to bring the
  // report.
  MetricsProcessor::NoteFilePlayed();
  clock.Advance(60000);
  ASSERT_TRUE(NextReport(10000));
  EXPECT_EQ(_lastEvent.find("\"last_played_time\": 0"), std::string::npos) << _lastEvent;
  for (int report = 0; report < 20; ++report) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // Stops 1 ms short of the interval, waits until the processor is waiting, then adds the last
    // millisecond. For twelve hours that is 43,199,999 ms and then 1.
    clock.Advance(static_cast<int64_t>(MetricsProcessor::kReportIntervalSeconds) * 1000 - 1);
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(1);
    ASSERT_TRUE(NextReport(10000)) << report;
  }
  // Stopped and awaited here, while the clock still exists.
  metrics.Shutdown();
  EXPECT_TRUE(metrics.WaitShutdownCompletion());
}

}  // namespace
