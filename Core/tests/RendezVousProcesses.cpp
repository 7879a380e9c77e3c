/*
 * Runs a rendezvous role as a child process and reports how it ended. Start prepares a private
 * folder, forks and hands the spec over through arguments and environment variables; the child's
 * standard output goes to a file in that folder. Wait or Stop then reaps the child, and Output,
 * Log and RendezVousTimes read the files it wrote. A positive _pid means a child not yet reaped.
 */
#include "Core/tests/RendezVousProcesses.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace rdvtest {

PeerSpec ServerSpec(const std::string& name) {
  PeerSpec spec;
  spec.role = "server";
  spec.name = name;
  return spec;
}

PeerSpec ClientSpec(const std::string& name, const std::string& buddy) {
  PeerSpec spec;
  spec.role = "client";
  spec.name = name;
  spec.buddy = buddy;
  return spec;
}

PeerProcess::~PeerProcess() {
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
}

bool PeerProcess::Start(kivtest::ConnectionServerDouble& cs, const PeerSpec& spec) {
  if (!cs.WritePeerFolder(_dir.Path())) return false;
  if (!spec.configEdits.empty()) {
    // The edits stand inside single quotes in a shell command, so they must not contain a single
    // quote themselves.
    const std::string command =
        "sed -i -e '" + spec.configEdits + "' '" + _dir.File("config.xml") + "'";
    if (std::system(command.c_str()) != 0) return false;
  }
  // The link puts argv[0] inside this folder, which is where the program looks for its config.xml.
  const std::string program = _dir.File("LumivastPeer");
  if (symlink(KIV_RDV_PEER_EXE, program.c_str()) != 0) return false;
  std::vector<std::string> args;
  if (!spec.netns.empty()) args = {"ip", "netns", "exec", spec.netns};
  for (const char* arg : {program.c_str(), "-n", spec.name.c_str(), "-l", spec.location.c_str(),
                          "-p", "secret-of-peer"}) {
    args.push_back(arg);
  }
  const std::string output = _dir.File("output.txt");
  _pid = fork();
  if (_pid == 0) {
    setenv("KIV_RDV_ROLE", spec.role.c_str(), 1);
    setenv("KIV_RDV_BUDDY", spec.buddy.c_str(), 1);
    setenv("KIV_RDV_SERVER", spec.serverAddress.c_str(), 1);
    setenv("KIV_RDV_LOCAL", spec.localAddress.c_str(), 1);
    setenv("KIV_RDV_COUNT", std::to_string(spec.count).c_str(), 1);
    setenv("KIV_RDV_WAIT_MS", std::to_string(spec.waitMs).c_str(), 1);
    setenv("KIV_RDV_MEETING_MS", std::to_string(spec.meetingTimeoutMs).c_str(), 1);
    // Exit status 126 marks a failed redirection, and 127 below a failed exec. Start still returns
    // true in both cases, since only fork's result is checked there; the status shows up in Wait.
    if (freopen(output.c_str(), "w", stdout) == nullptr) _exit(126);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // An ignored signal stays ignored across exec, so both are set back to their defaults first.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return _pid > 0;
}

int PeerProcess::Wait(int timeoutMs) {
  if (_pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      // Once reaped, the pid may be reused by the system; clearing it keeps Stop and the
      // destructor from signalling another process.
      _pid = -1;
      // A child ended by a signal gives -2, distinct from the -1 for a timeout or no child.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(_pid, SIGKILL);
      waitpid(_pid, &status, 0);
      _pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int PeerProcess::Stop(int timeoutMs) {
  if (_pid > 0) kill(_pid, SIGTERM);
  return Wait(timeoutMs);
}

std::string PeerProcess::Output() const { return kivtest::ReadFile(_dir.File("output.txt")); }

std::string PeerProcess::Log() const { return kivtest::ReadFile(_dir.File("LumivastPeer.log")); }

std::vector<int> PeerProcess::RendezVousTimes() const {
  std::vector<int> times;
  const std::string text = Output();
  // Only successful meetings match: "OUTCOME rdv=0 exchanged=1 transport=1 traversal=1 ms=12
  // error=" yields 12, while a line with rdv=21 is skipped.
  const std::regex pattern("OUTCOME rdv=0 exchanged=1 .* ms=(\\d+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    times.push_back(std::stoi((*it)[1]));
  }
  return times;
}

}  // namespace rdvtest
