/*
 * Runs short shell commands through Daemon to check its port choice, retries, captured output and
 * exit statuses. Each test gives Start a command and a readiness check, then reads the outcome
 * from Output, Stop or Wait. Two tests start the same Daemon again after a failed or finished run.
 */
#include "tests/support/KivDaemon.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::Daemon;

// The ports are chosen before the program starts, so a configuration file can name them.
TEST(KivDaemonTest, PreparedFileNamesTheChosenPorts) {
  Daemon daemon("config reader");
  Daemon::Options options;
  options.portTypes = {SOCK_STREAM, SOCK_DGRAM};
  options.prepare = [](Daemon& d) {
    return kivtest::WriteFile(d.Dir() + "/config", d.Expand("tcp {port0} udp {port1}\n"));
  };
  // The echo follows cat, so the port line is already written when "ready" appears. With exec,
  // sleep replaces the shell and no child is left behind it.
  ASSERT_TRUE(daemon.Start({"sh", "-c", "cat {dir}/config; echo ready; exec sleep 30"},
                           Daemon::OutputContains("ready"), options));
  EXPECT_GT(daemon.Port(0), 0);
  EXPECT_GT(daemon.Port(1), 0);
  // Two port types were requested, so index 2 is out of range and gives -1.
  EXPECT_EQ(daemon.Port(2), -1);
  const std::string expected = "tcp " + std::to_string(daemon.Port(0)) + " udp " +
                               std::to_string(daemon.Port(1));
  EXPECT_NE(daemon.Output().find(expected), std::string::npos) << daemon.Output();
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Stop(), 128 + SIGTERM);
  EXPECT_FALSE(daemon.Running());
}

TEST(KivDaemonTest, AProgramThatNeverBecomesReadyIsTriedThreeTimes) {
  Daemon daemon("quitter");
  EXPECT_FALSE(daemon.Start({"sh", "-c", "echo giving up; exit 3"}, Daemon::PortAnswers()));
  const std::string output = daemon.Output();
  size_t attempts = 0;
  // Stepping one past each match keeps find from returning the same one forever.
  for (size_t at = 0; (at = output.find("not ready, status 3", at)) != std::string::npos; ++at) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 3u) << output;
  EXPECT_FALSE(daemon.Start({"no-such-program-here"}, Daemon::PortAnswers()));
  EXPECT_NE(daemon.Output().find("[program not found]"), std::string::npos);
}

TEST(KivDaemonTest, WaitGivesTheExitStatusOrStopsTheProgram) {
  Daemon daemon("short");
  ASSERT_TRUE(daemon.Start({"sh", "-c", "echo up; sleep 0.2; exit 7"}, Daemon::OutputContains("up")));
  EXPECT_EQ(daemon.Wait(5000), 7);
  ASSERT_TRUE(daemon.Start({"sh", "-c", "echo up; exec sleep 30"}, Daemon::OutputContains("up")));
  // The 100 limit runs out long before the 30-second sleep, giving -2 instead of an exit status.
  EXPECT_EQ(daemon.Wait(100), -2);
  EXPECT_FALSE(daemon.Running());
}

}  // namespace
