// Peer processes for the rendezvous tests: each runs the role program from a folder of its
// own (config.xml naming the double), optionally inside a network namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/KivConnectionServerDouble.h"
#include "tests/support/KivTestSupport.h"

namespace rdvtest {

struct PeerSpec {
  std::string role;            // "server" or "client"
  std::string name;
  std::string location = "home";
  std::string buddy;           // client: "name - location"
  std::string serverAddress = "127.0.0.1";
  std::string localAddress = "127.0.0.1";
  std::string netns;           // "" for the test's own namespace
  int count = 1;
  int waitMs = 60000;
  int meetingTimeoutMs = 0;    // how long a rendezvous waits for the other peer; 0: 15 s
  std::string configEdits;     // sed expressions applied to config.xml, e.g. discovery off
};

PeerSpec ServerSpec(const std::string& name);
PeerSpec ClientSpec(const std::string& name, const std::string& buddy);

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Writes the folder for the double and starts the program.
  bool Start(kivtest::ConnectionServerDouble& cs, const PeerSpec& spec);
  // The exit status (-1 when it had to be killed after timeoutMs).
  int Wait(int timeoutMs);
  // SIGTERM, then Wait.
  int Stop(int timeoutMs);
  // The program's standard output and its log file.
  std::string Output() const;
  std::string Log() const;
  // Rendezvous times (ms) of the outcomes printed.
  std::vector<int> RendezVousTimes() const;

 private:
  kivtest::TempDir _dir;
  pid_t _pid = -1;
};

}  // namespace rdvtest
