// The servers of one process under a low open-file limit (a binary of its own: the limit is
// the process's). Idle crowds from many loopback addresses beyond the limit never keep a
// legitimate client out of any server, and an accept that fails for want of descriptors
// neither spins nor floods the log.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivHttpServer.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivLog.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace descriptor_test {

using namespace kivhttptest;

constexpr rlim_t kLowLimit = 256;

// One request on a new connection from 127.0.0.1: true when its reply came within 10 s.
bool Answered(int port, const std::string& body) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  const bool answered = Answers(fd, body);
  close(fd);
  return answered;
}

void SetSoftLimit(rlim_t soft) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_max, soft);
  limit.rlim_cur = soft;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// A child process (its own limit, raised) opens the idle crowd: 2 connections to each of
// two servers from each of 240 addresses (960 in all, far past the servers' 256), then asks
// each server 4 times as a legitimate client. It writes the answers it got to the pipe.
TEST(KivHttpDescriptorTest, IdleCrowdFromManyAddressesNeverKeepsAClientOut) {
  int ports[2];
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // Forked before any thread of the test runs.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (read(toChild[0], ports, sizeof ports) != sizeof ports) _exit(2);
    std::vector<int> crowd;
    for (int address = 0; address < 240; ++address) {
      const std::string from = "127.20." + std::to_string(address / 200) + "." + std::to_string(1 + address % 200);
      for (int i = 0; i < 4; ++i) {
        const int fd = Connect(ports[i % 2], "127.0.0.1", from.c_str());
        if (fd >= 0) crowd.push_back(fd);
      }
    }
    char answers[2] = {0, 0};
    for (int server = 0; server < 2; ++server) {
      for (int i = 0; i < 4; ++i) answers[server] += Answered(ports[server], server == 0 ? "first" : "second") ? 1 : 0;
    }
    if (write(fromChild[1], answers, sizeof answers) != sizeof answers) _exit(3);
    char done;
    if (read(toChild[0], &done, 1) < 0) _exit(4);
    for (int fd : crowd) close(fd);
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);
  SetSoftLimit(kLowLimit);
  auto first = StartStatusServer("first");
  auto second = StartStatusServer("second");
  ASSERT_TRUE(first && second);
  ports[0] = first->GetPort();
  ports[1] = second->GetPort();
  ASSERT_EQ(write(toChild[1], ports, sizeof ports), static_cast<ssize_t>(sizeof ports));
  char answers[2] = {0, 0};
  pollfd entry{fromChild[0], POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 120000), 1);
  ASSERT_EQ(read(fromChild[0], answers, sizeof answers), static_cast<ssize_t>(sizeof answers));
  EXPECT_EQ(answers[0], 4);
  EXPECT_EQ(answers[1], 4);
  // The servers together kept to the budget, under the limit.
  const int budget = KivHttpConnectionLoop::Instance().GetConnectionBudget();
  EXPECT_LT(budget, static_cast<int>(kLowLimit));
  EXPECT_LE(first->GetConnectionCount() + second->GetConnectionCount(), budget + 2);
  EXPECT_TRUE(Answered(ports[0], "first"));
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(toChild[1]);
  close(fromChild[0]);
}

// Every descriptor taken by something else: the listener stays ready, accept fails. The loop
// pauses its accepts (under 5 % of a core meanwhile), logs the failure once, keeps the earlier
// lines, and answers the waiting clients once descriptors are back.
// The log read through a descriptor opened before they ran out.
class OpenLog {
 public:
  explicit OpenLog(const std::string& path) : _fd(open(path.c_str(), O_RDONLY)) {}
  ~OpenLog() { close(_fd); }
  int Count(const std::string& text) const {
    std::string content;
    char buffer[8192];
    for (ssize_t n; (n = pread(_fd, buffer, sizeof buffer, static_cast<off_t>(content.size()))) > 0;) {
      content.append(buffer, static_cast<size_t>(n));
    }
    int count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++count;
    return count;
  }

 private:
  const int _fd;
};

TEST(KivHttpDescriptorTest, AcceptOutOfDescriptorsBacksOff) {
  SetSoftLimit(kLowLimit);
  kivtest::TempDir dir;
  ASSERT_TRUE(KivLogToFile(dir.File("test.log"), 0));
  auto server = StartStatusServer("status");
  ASSERT_TRUE(server);
  const OpenLog log(dir.File("test.log"));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return log.Count("listening on port") == 1; }));
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
  std::vector<int> taken;
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(server->GetPort()));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    SendText(fd, kStatusRequest);
  }
  ASSERT_TRUE(kivtest::WaitUntil([&] { return log.Count("accept failed") > 0; }));
  // A window of the process's own time: what the loop costs while accept cannot succeed.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const timespec start = [] { timespec t{}; clock_gettime(CLOCK_MONOTONIC, &t); return t; }();
  poll(nullptr, 0, 1000);
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  getrusage(RUSAGE_SELF, &after);
  auto micros = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
  const int64_t cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) -
                      micros(before.ru_stime);
  const int64_t wall = (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000;
  EXPECT_LT(cpu * 20, wall) << cpu << " us of CPU in " << wall << " us";
  EXPECT_EQ(log.Count("accept failed"), 1);
  EXPECT_EQ(log.Count("listening on port"), 1);
  for (int fd : taken) close(fd);
  for (int fd : clients) {
    EXPECT_TRUE(RepliedWith(fd, "status"));
    close(fd);
  }
  server.reset();
  KivLogReset();
}

}  // namespace descriptor_test
