// The LumivastPeer program as a child process: "-netdiag" against the double and stund,
// the report over TLS 1.2 and 1.3, SIGTERM during the start-up scan, and a missing CA file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "Config/ConfigManager.h"
#include "Core/tests/PeerTestSupport.h"
#include "Shared/NetworkProxy/tests/StunTestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kIdentity = {"-n", "alice", "-l", "home", "-p", "secret1"};

// Starts the double and makes the peer folder naming it, with the program linked in.
::testing::AssertionResult PreparePeerFolder(kivtest::ConnectionServerDouble& cs,
                                             const kivtest::ConnectionServerDouble::Options& options,
                                             const kivtest::TempDir& dir) {
  if (!cs.Start(options)) return ::testing::AssertionFailure() << "the double did not start";
  if (!cs.WritePeerFolder(dir.Path())) return ::testing::AssertionFailure() << "no peer folder";
  if (symlink(KIV_PEER_EXE, dir.File("LumivastPeer").c_str()) != 0) {
    return ::testing::AssertionFailure() << "no link to the program";
  }
  return ::testing::AssertionSuccess();
}

pid_t StartPeer(const kivtest::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), dir.File("LumivastPeer"));
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status, or -1 when the child did not end within the time.
int WaitExit(pid_t pid, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitForLog(const kivtest::TempDir& dir, const std::string& text, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (kivtest::ReadFile(dir.File("LumivastPeer.log")).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(PeerProcessTest, NetdiagScansOnceAndStoresTheResults) {
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  kivtest::ConnectionServerDouble cs;
  kivtest::TempDir dir;
  ASSERT_TRUE(PreparePeerFolder(cs, peertest::DoubleOptions(stund->Port(0), stund->Port(1)), dir));
  ASSERT_TRUE(peertest::StoreIdentity(dir.Path()));
  EXPECT_EQ(WaitExit(StartPeer(dir, {"-netdiag"}), 30000), 0);

  ConfigManager config;
  std::string argv0 = dir.File("LumivastPeer");
  char* argv[] = {argv0.data(), nullptr};
  ThePeerConfig = &config;
  ASSERT_TRUE(config.Initialize(1, argv, true, nullptr, false));
  EXPECT_EQ(config.GetNatScanStatus(), 1);
  EXPECT_EQ(config.GetNatCategory(), 4113);
  EXPECT_EQ(static_cast<uint32_t>(config.GetServerAddress()), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(static_cast<uint32_t>(config.GetLocalAddress()), htonl(INADDR_LOOPBACK));
}

TEST(PeerProcessTest, ReportsOverEachTlsVersion) {
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    kivtest::ConnectionServerDouble cs;
    kivtest::ConnectionServerDouble::Options options =
        peertest::DoubleOptions(stund->Port(0), stund->Port(1));
    options.tls = version;
    kivtest::TempDir dir;
    ASSERT_TRUE(PreparePeerFolder(cs, options, dir));
    const pid_t pid = StartPeer(dir, kIdentity);
    std::string event;
    EXPECT_TRUE(cs.WaitFor("report", 30000, &event)) << cs.Output();
    EXPECT_NE(event.find("alice - home"), std::string::npos) << event;
    // The program installs the local servers the client side runs.
    EXPECT_TRUE(WaitForLog(dir, "HttpAppServer listening on port", 30000));
    kill(pid, SIGINT);
    EXPECT_EQ(WaitExit(pid, 1000), 255);
  }
}

TEST(PeerProcessTest, SigtermEndsTheStartUpScanAt255) {
  kivtest::ConnectionServerDouble cs;
  kivtest::TempDir dir;
  ASSERT_TRUE(PreparePeerFolder(cs, peertest::DoubleOptions(), dir));
  cs.Stop();
  const pid_t pid = StartPeer(dir, kIdentity);
  ASSERT_TRUE(WaitForLog(dir, "can reach the Connection Server", 10000));
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid, 1000), 255);
}

TEST(PeerProcessTest, AMissingCaFileEndsTheStart) {
  kivtest::ConnectionServerDouble cs;
  kivtest::TempDir dir;
  ASSERT_TRUE(PreparePeerFolder(cs, peertest::DoubleOptions(), dir));
  ASSERT_EQ(unlink(dir.File("LumivastMediaRootCA.pem").c_str()), 0);
  EXPECT_EQ(WaitExit(StartPeer(dir, kIdentity), 10000), 255);
  EXPECT_TRUE(WaitForLog(dir, "Could not initialize", 100));
}

}  // namespace
