// Several servers in the process's one connection loop: a connection one server closes for
// another within a round is never used again, an address's connections are bounded across
// every server, and a worker takes the next request of a kept-alive connection itself.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpKit/KivHttpConnectionLoop.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "tests/support/KivWait.h"

namespace loop_test {

using kivhttptest::Answers;
using kivhttptest::Connect;
using kivhttptest::kStatusRequest;
using kivhttptest::RepliedWith;
using kivhttptest::SendText;
using kivhttptest::StartStatusServer;

bool OnThread(const char* prefix) {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The real socket calls, with a gate before the connection loop's next poll (so that the
// events of several clients fall in one round), a gate before a worker's wait for the next
// request, and a count of the request bytes the loop reads.
class LoopSockets : public KivSocketSystemImpl {
 public:
  // The loop's next poll waits until OpenLoop; true once the loop waits there.
  bool HoldLoop() {
    std::unique_lock<std::mutex> lock(_mutex);
    _holdLoop = true;
    KivHttpConnectionLoop::Instance().Wake();
    return _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _loopHeld; });
  }
  void OpenLoop() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdLoop = false;
    _changed.notify_all();
  }
  // A worker's wait for a next request starts only once OpenWorkers is called (a test that
  // sends that request after the reply, however slow the machine, sends it within the wait).
  void HoldWorkers() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdWorkers = true;
  }
  void OpenWorkers() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdWorkers = false;
    _changed.notify_all();
  }
  int LoopReads() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _loopReads;
  }
  // The longest wait for a next request a worker asked for (0: none asked).
  int WorkerWaitMs() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _workerWaitMs;
  }

  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    if (OnThread("http-loop")) {
      std::unique_lock<std::mutex> lock(_mutex);
      if (_holdLoop) {
        _loopHeld = true;
        _changed.notify_all();
        _changed.wait_for(lock, std::chrono::seconds(20), [&] { return !_holdLoop; });
        _loopHeld = false;
      }
    } else if (OnThread("http-w") && count == 1) {
      std::unique_lock<std::mutex> lock(_mutex);
      _workerWaitMs = std::max(_workerWaitMs, timeoutMs);
      _changed.wait_for(lock, std::chrono::seconds(20), [&] { return !_holdWorkers; });
    }
    return KivSocketSystemImpl::Poll(fds, count, timeoutMs);
  }
  ssize_t Recv(int fd, void* buffer, size_t length, int flags) override {
    const ssize_t count = KivSocketSystemImpl::Recv(fd, buffer, length, flags);
    if (count > 0 && OnThread("http-loop")) {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_loopReads;
    }
    return count;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _holdLoop = false;
  bool _loopHeld = false;
  bool _holdWorkers = false;
  int _loopReads = 0;
  int _workerWaitMs = 0;
};

// The loop reads the process's open-file limit as each server attaches: servers started
// within its scope share the budget of that limit, while the test's own sockets are opened
// under the usual one.
class ScopedSoftLimit {
 public:
  explicit ScopedSoftLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &_saved);
    rlimit low = _saved;
    low.rlim_cur = soft;
    _set = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~ScopedSoftLimit() { setrlimit(RLIMIT_NOFILE, &_saved); }
  bool IsSet() const { return _set; }

 private:
  rlimit _saved{};
  bool _set = false;
};

std::string Host(int last) { return "127.0.0." + std::to_string(last); }

// The second server holds idle connections up to a bound the first server's accepts must
// keep: the process's descriptor budget (four addresses' connections, newcomers from a
// fifth), or the address's bound (newcomers from the same address). In one round the
// oldest clients leave while newcomers reach the first server, which closes those oldest
// for them before the second server looks at their events. Three such rounds, and every
// request is answered by its own server.
TEST(KivHttpLoopTest, ConnectionClosedForAnotherServerWithinARoundIsNotUsedAgain) {
  struct Case {
    const char* bound;
    rlim_t limit;         // the open-file limit the servers start under (0: as it is)
    int idleAddresses;    // the idle connections' addresses, from 127.0.0.2
    int newcomerAddress;  // the last number of the newcomers' address
  } cases[] = {
      {"descriptor budget", 256, 4, 6},
      {"address bound", 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    LoopSockets sockets;
    KivScopedSeam<KivSocketSystem> seam(&sockets);
    std::unique_ptr<KivHttpServer> first, second;
    {
      std::unique_ptr<ScopedSoftLimit> low;
      if (c.limit != 0) low = std::make_unique<ScopedSoftLimit>(c.limit);
      ASSERT_TRUE(low == nullptr || low->IsSet());
      // Polled in this order in each round.
      first = StartStatusServer("first");
      second = StartStatusServer("second");
    }
    ASSERT_TRUE(first && second);
    KivHttpConnectionLoop& loop = KivHttpConnectionLoop::Instance();
    const int idleCount =
        c.limit != 0 ? loop.GetConnectionBudget() - loop.GetOpenConnections() : kKivHttpMaxConnectionsPerAddress;
    ASSERT_GE(idleCount, kKivHttpMaxConnectionsPerAddress);
    ASSERT_LE(idleCount, c.idleAddresses * kKivHttpMaxConnectionsPerAddress);
    std::vector<int> idle;
    for (int i = 0; i < idleCount; ++i) {
      idle.push_back(Connect(second->GetPort(), "127.0.0.1", Host(2 + i % c.idleAddresses).c_str()));
      ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(kivtest::WaitUntil([&] { return second->GetConnectionCount() == idleCount; }))
        << second->GetConnectionCount();
    std::vector<int> fresh;
    constexpr int kRounds = 3;
    constexpr int kPerRound = 3;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(sockets.HoldLoop());
      for (int i = 0; i < kPerRound; ++i) {
        close(idle[static_cast<size_t>(round * kPerRound + i)]);
        fresh.push_back(Connect(first->GetPort(), "127.0.0.1", Host(c.newcomerAddress).c_str()));
        ASSERT_GE(fresh.back(), 0);
        SendText(fresh.back(), kStatusRequest);
      }
      sockets.OpenLoop();
      for (int i = 0; i < kPerRound; ++i) {
        EXPECT_TRUE(RepliedWith(fresh[static_cast<size_t>(round * kPerRound + i)], "first"));
      }
    }
    EXPECT_LE(loop.GetOpenConnections(), loop.GetConnectionBudget());
    // Only the clients that left lost their connections, and the others are served.
    for (size_t i = kRounds * kPerRound; i < idle.size(); ++i) {
      char byte;
      EXPECT_NE(recv(idle[i], &byte, 1, MSG_DONTWAIT), 0) << i;
    }
    for (size_t i = kRounds * kPerRound; i < idle.size(); i += 37) {
      EXPECT_TRUE(Answers(idle[i], "second")) << i;
    }
    EXPECT_TRUE(Answers(idle.back(), "second"));
    for (size_t i = kRounds * kPerRound; i < idle.size(); ++i) close(idle[i]);
    for (int fd : fresh) close(fd);
    first.reset();
    second.reset();
  }
}

// Fifteen servers (the web application, and a DAAP share and a UPnP device for each of seven
// buddies): one address opening connections to every one of them holds no more than its
// bound in all, its oldest going first, while another address is served by each.
TEST(KivHttpLoopTest, AnAddressIsBoundedAcrossEveryServer) {
  constexpr int kServers = 15;
  constexpr int kPerServer = 10;
  std::vector<std::unique_ptr<KivHttpServer>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(StartStatusServer("s" + std::to_string(i)));
    ASSERT_TRUE(servers.back());
  }
  // Server by server, so that they are accepted in the order they were opened.
  std::vector<int> fds;
  for (const auto& server : servers) {
    for (int i = 0; i < kPerServer; ++i) {
      fds.push_back(Connect(server->GetPort(), "127.0.0.1", Host(7).c_str()));
      ASSERT_GE(fds.back(), 0);
    }
  }
  const int kept = kKivHttpMaxConnectionsPerAddress;
  const int closed = kServers * kPerServer - kept;
  auto closedByServer = [&] {
    int count = 0;
    for (int fd : fds) {
      char byte;
      count += recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
    }
    return count;
  };
  auto held = [&] {
    int count = 0;
    for (const auto& server : servers) count += server->GetConnectionCount();
    return count;
  };
  EXPECT_TRUE(kivtest::WaitUntil([&] { return closedByServer() == closed && held() == kept; }))
      << closedByServer() << " closed, " << held() << " held";
  for (int i = 0; i < kServers * kPerServer; ++i) {
    char byte;
    EXPECT_EQ(recv(fds[static_cast<size_t>(i)], &byte, 1, MSG_DONTWAIT) == 0, i < closed) << i;
  }
  for (int i = 0; i < kServers; ++i) {
    const int other = Connect(servers[static_cast<size_t>(i)]->GetPort(), "127.0.0.1", Host(8).c_str());
    EXPECT_TRUE(Answers(other, "s" + std::to_string(i))) << i;
    close(other);
  }
  // The newest of the bounded address are still served.
  EXPECT_TRUE(Answers(fds.back(), "s" + std::to_string(kServers - 1)));
  for (int fd : fds) close(fd);
}

// A kept-alive client's next request, sent once it has its reply, is taken by the worker
// that sent the reply (it waits a moment for it): the loop reads none of its bytes. Once
// the worker gave the connection back, the loop reads the next one.
TEST(KivHttpLoopTest, WorkerTakesTheNextRequestOfAKeptAliveConnection) {
  LoopSockets sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  KivHttpServerTimes times;
  times.threadKeepMs = 1;
  auto server = StartStatusServer("kept", times);
  ASSERT_TRUE(server);
  const int fd = Connect(server->GetPort());
  ASSERT_GE(fd, 0);
  sockets.HoldWorkers();
  ASSERT_TRUE(Answers(fd, "kept"));
  int loopReads = sockets.LoopReads();
  SendText(fd, kStatusRequest);
  sockets.OpenWorkers();
  EXPECT_TRUE(RepliedWith(fd, "kept"));
  EXPECT_EQ(sockets.LoopReads(), loopReads) << "the request went through the loop";
  EXPECT_GT(sockets.WorkerWaitMs(), 0);
  // No worker left: the connection waits in the loop.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server->GetThreadCount() == 0; }));
  loopReads = sockets.LoopReads();
  EXPECT_TRUE(Answers(fd, "kept"));
  EXPECT_GT(sockets.LoopReads(), loopReads);
  close(fd);
}

}  // namespace loop_test
