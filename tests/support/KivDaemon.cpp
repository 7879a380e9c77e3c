/*
 * Runs a child program in a process group of its own, with its output appended to a file. Start
 * chooses ports, expands the arguments, spawns the program and polls the ReadyTest; Stop signals
 * the group, reaps the leader and waits for the remaining members. _pid links these steps: it is
 * both the leader's process id and the group id, positive from a successful Spawn until Reap sets
 * it to -1.
 */
#include "tests/support/KivDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kivtest {

namespace {

constexpr int kPollMs = 20;

sockaddr_in Loopback(int port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The program's path: argv[0] itself when it names a folder, else its place in PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon, so end becomes the size and start then moves one past it, which
  // ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

int LiveProcessesInGroup(pid_t group) {
  int live = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The command name stands in brackets and may itself hold spaces or brackets, so reading
    // starts after the last one: "12 (a) b) S 1 12" gives state S, parent 1 and group 12.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int parent = 0, processGroup = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &parent, &processGroup) == 3 &&
        processGroup == group && state != 'Z') {
      ++live;
    }
  }
  return live;
}

int FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// _dir is declared before _outputFile and so is constructed first, which File relies on.
Daemon::Daemon(std::string name) : _name(std::move(name)), _outputFile(_dir.File("output.log")) {}

Daemon::~Daemon() {
  // Stopping first lets the printed output include what the program writes while it shuts down.
  Stop();
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "----- output of %s -----\n%s----- end of %s -----\n", _name.c_str(),
                 Output().c_str(), _name.c_str());
  }
}

bool Daemon::Start(const std::vector<std::string>& argv, ReadyTest ready, Options options) {
  // Ends a program still running from an earlier Start, whose _pid would otherwise be overwritten.
  Stop();
  // A program that runs but is not ready in time is tried again as well, so with the default 10 s
  // a failing Start can take over 30 s. A false from prepare or a failed Spawn ends it at once.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    _ports.clear();
    for (int type : options.portTypes) _ports.push_back(FreePort(type));
    if (options.prepare && !options.prepare(*this)) return false;
    std::vector<std::string> expanded;
    for (const auto& arg : argv) expanded.push_back(Expand(arg));
    if (!Spawn(expanded)) return false;
    // Counts only the sleeps, so time spent in ready comes on top. 10000 ms in steps of 20 allow
    // 500 checks.
    for (int waited = 0; waited < options.startTimeoutMs; waited += kPollMs) {
      // Asked before the exit check, so a program that became ready and then ended still counts as
      // ready.
      if (ready(*this)) return true;
      if (LeaderExited(0)) break;
      SleepMs(kPollMs);
    }
    const int status = Stop();
    FILE* out = std::fopen(_outputFile.c_str(), "a");
    if (out) {
      std::fprintf(out, "[daemon %s not ready, status %d]\n", _name.c_str(), status);
      std::fclose(out);
    }
  }
  return false;
}

std::string Daemon::Expand(std::string text) const {
  for (size_t i = 0; i < _ports.size() && i < 10; ++i) {
    const std::string key = "{port" + std::to_string(i) + "}";
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), std::to_string(_ports[i]));
    }
  }
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, Dir());
  return text;
}

bool Daemon::Spawn(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "" : FindProgram(argv[0]);
  FILE* out = std::fopen(_outputFile.c_str(), "a");
  if (out) {
    std::fprintf(out, "[daemon %s:", _name.c_str());
    for (const auto& arg : argv) std::fprintf(out, " %s", arg.c_str());
    std::fprintf(out, "]\n");
    if (program.empty()) std::fprintf(out, "[program not found]\n");
    // Taken after the notes, so RunOutput leaves out earlier attempts and the command line, which
    // could itself hold the text that OutputContains looks for.
    _runOutputStart = static_cast<size_t>(std::ftell(out));
    std::fclose(out);
  }
  if (program.empty()) return false;
  // Everything the child needs is prepared before fork: after it, only system calls.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Parent and child both set the group, since either may run first after fork and a kill of the
    // group must work from the start.
    setpgid(0, 0);
    // Never outlive a test binary that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that.
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int output = open(_outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || output < 0) _exit(127);
    dup2(in, 0);
    dup2(output, 1);
    dup2(output, 2);
    // Closes the inherited descriptors, so the program cannot keep the test's sockets or files
    // open.
    close_range(3, ~0u, 0);
    execv(program.c_str(), args.data());
    // Reached only when execv failed; 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  setpgid(pid, pid);
  _pid = pid;
  return true;
}

bool Daemon::LeaderExited(int ms) {
  if (_pid <= 0) return true;
  for (int waited = 0;; waited += kPollMs / 4) {
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when the leader still runs. The zeroed si_pid tells that
    // case from an exit.
    info.si_pid = 0;
    // WNOWAIT keeps the leader unreaped, so its group id cannot be reused before the group
    // is cleaned.
    if (waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid == _pid) return true;
    // With ms at 0 this is a single check without a sleep.
    if (waited >= ms) return false;
    SleepMs(kPollMs / 4);
  }
}

int Daemon::Reap() {
  kill(-_pid, SIGKILL);  // what the leader left behind in its group
  int status = 0;
  const pid_t reaped = waitpid(_pid, &status, 0);
  _pid = -1;
  if (reaped < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A leader ended by SIGTERM (15) gives 143, one ended by SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int Daemon::Stop() {
  if (_pid <= 0) return -1;
  // Reap resets _pid, but the group id is still needed afterwards.
  const pid_t group = _pid;
  if (!LeaderExited(0)) {
    kill(-group, SIGTERM);
    if (!LeaderExited(3000)) kill(-group, SIGKILL);
  }
  const int status = Reap();
  // Children of the program (socat's per-connection forks) take the signal too but may
  // outlive the leader by a moment: the group is stopped only when none of them runs.
  int waited = 0;
  while (LiveProcessesInGroup(group) > 0 && waited < 3000) {
    if (waited == 0) kill(-group, SIGTERM);
    SleepMs(kPollMs);
    waited += kPollMs;
  }
  if (LiveProcessesInGroup(group) > 0) kill(-group, SIGKILL);
  return status;
}

int Daemon::Wait(int ms) {
  if (_pid <= 0) return -1;
  if (LeaderExited(ms)) return Reap();
  Stop();
  return -2;
}

bool Daemon::Running() { return _pid > 0 && !LeaderExited(0); }

int Daemon::Port(int index) const {
  return index >= 0 && static_cast<size_t>(index) < _ports.size() ? _ports[index] : -1;
}

std::string Daemon::Output() const { return ReadFile(_outputFile); }

std::string Daemon::RunOutput() const {
  const std::string all = Output();
  return _runOutputStart < all.size() ? all.substr(_runOutputStart) : "";
}

Daemon::ReadyTest Daemon::PortAnswers(int index) {
  return [index](Daemon& daemon) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // The port is looked up at each call, because every attempt of Start chooses new ones.
    const sockaddr_in address = Loopback(daemon.Port(index));
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  };
}

Daemon::ReadyTest Daemon::OutputContains(std::string text) {
  return [text](Daemon& daemon) { return daemon.RunOutput().find(text) != std::string::npos; };
}

}  // namespace kivtest
