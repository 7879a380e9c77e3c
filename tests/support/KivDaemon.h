// An external program run by a test (an echo peer, an HTTP or STUN server, a proxy...):
// started on free ports, waited for until it is ready, stopped with its whole process group
// at scope end. Its standard output and error go to a file; a failing test prints them.
//
//   kivtest::Daemon echo("socat");
//   ASSERT_TRUE(echo.Start({"socat", "TCP-LISTEN:{port0},bind=127.0.0.1,reuseaddr,fork",
//                           "EXEC:cat"}, kivtest::Daemon::PortAnswers()));
//   ... connect to echo.Port() ...
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace kivtest {

// A port of 127.0.0.1 free at the time of the call (type SOCK_STREAM or SOCK_DGRAM): bound
// with port 0, read, closed. -1 on failure.
int FreePort(int type = SOCK_STREAM);
// Processes of the group that still run (zombies waiting for a reaper do not count).
int LiveProcessesInGroup(pid_t group);

class Daemon {
 public:
  // Asked every 20 ms until it answers true, the program exits or the start time is up.
  using ReadyTest = std::function<bool(Daemon&)>;

  explicit Daemon(std::string name);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  struct Options {
    // One free port of 127.0.0.1 of each type (SOCK_STREAM, SOCK_DGRAM), in order.
    std::vector<int> portTypes = {SOCK_STREAM};
    // Called once the ports are chosen and before each start, e.g. to write a
    // configuration file into Dir() that names Port(i) (see Expand). False gives up.
    std::function<bool(Daemon&)> prepare;
    int startTimeoutMs = 10000;
  };

  // Runs argv (argv[0] searched in PATH), each argument expanded (Expand). A program that
  // exits before it is ready (another process took its port) is tried again on fresh
  // ports, up to three times. False when it never became ready (the output tells why).
  bool Start(const std::vector<std::string>& argv, ReadyTest ready, Options options);
  bool Start(const std::vector<std::string>& argv, ReadyTest ready) {
    return Start(argv, std::move(ready), Options());
  }
  // "{port0}" ... "{port9}" replaced with the chosen ports, "{dir}" with Dir().
  std::string Expand(std::string text) const;

  // Ready when a TCP connection to 127.0.0.1 on the port of that index succeeds.
  static ReadyTest PortAnswers(int index = 0);
  // Ready when the output of the current run holds the text.
  static ReadyTest OutputContains(std::string text);

  // SIGTERM to the process group, SIGKILL after 3 s; reaps it and waits until no member of
  // the group runs. The exit status, or 128 plus
  // the signal that ended it, or -1 when nothing ran.
  int Stop();
  // Waits up to ms for the program to end by itself; stops it when it does not. As Stop,
  // but -2 when it had to be stopped.
  int Wait(int ms);
  bool Running();

  int Port(int index = 0) const;
  // Everything written by each run, with a note of its command line and end.
  std::string Output() const;
  // What the latest run wrote.
  std::string RunOutput() const;
  const std::string& Dir() const { return _dir.Path(); }
  pid_t Pid() const { return _pid; }

 private:
  bool Spawn(const std::vector<std::string>& argv);
  bool LeaderExited(int ms);
  int Reap();

  std::string _name;
  TempDir _dir;
  std::string _outputFile;
  std::vector<int> _ports;
  size_t _runOutputStart = 0;
  pid_t _pid = -1;
};

}  // namespace kivtest
