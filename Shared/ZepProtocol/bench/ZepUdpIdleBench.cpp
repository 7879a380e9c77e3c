// What idle UDP connections cost: the process holds no connection for a while, then 50
// connected pairs' worth of ends (both ends in this process) for the same time, and prints
// CPU time (getrusage) and thread wake-ups (voluntary context switches of every thread) per
// second for each. Goal: the 50 idle connections cost at most 1 % of one core.
//
//   ZepUdpIdleBench [seconds]   (default 10)
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "tests/support/KivCpuTime.h"

namespace {

constexpr int kConnections = 50;

// Voluntary context switches summed over the process's threads: each is one sleep ended.
long WakeUps() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  closedir(tasks);
  return total;
}

struct Sample {
  double cpuPercent;
  double wakeUpsPerSecond;
};

// Threads that end during the span take their switches with them: only live ones are
// counted, which is what an idle process has.
Sample Measure(uint32_t seconds) {
  const double cpu = kivtest::ProcessCpuSeconds();
  const long wakeUps = WakeUps();
  KivSleepMs(seconds * 1000);
  return {100.0 * (kivtest::ProcessCpuSeconds() - cpu) / seconds, static_cast<double>(WakeUps() - wakeUps) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10;
  ZepManager manager(false, 1);
  const Sample none = Measure(seconds);
  std::vector<std::unique_ptr<zeptest::ConnectedPair>> pairs;
  // 25 pairs: 50 connections, each with its reader and writer.
  for (int i = 0; i < kConnections / 2; ++i) {
    pairs.push_back(std::make_unique<zeptest::ConnectedPair>());
    if (!pairs.back()->Meet()) {
      std::fprintf(stderr, "pair %d did not meet\n", i);
      return 1;
    }
  }
  KivSleepMs(500);  // past the KEEPALIVE each side sends when it connects
  const Sample idle = Measure(seconds);
  std::printf("%-28s %10s %14s\n", "", "CPU %", "wake-ups/s");
  std::printf("%-28s %10.3f %14.1f\n", "no connection", none.cpuPercent, none.wakeUpsPerSecond);
  std::printf("%-28s %10.3f %14.1f\n", "50 idle connections", idle.cpuPercent, idle.wakeUpsPerSecond);
  const double cost = idle.cpuPercent - none.cpuPercent;
  std::printf("cost of 50 idle connections: %.3f %% of one core (goal: at most 1 %%) %s\n", cost,
              cost <= 1.0 ? "met" : "MISSED");
  std::fflush(stdout);
  return cost <= 1.0 ? 0 : 1;
}
