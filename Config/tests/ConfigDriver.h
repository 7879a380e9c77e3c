// The configuration driver (ConfigCommandLineDriver) run as a child process from a
// temporary folder: the start-up ends the process on several roads, and its log set-up
// belongs to the whole process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/KivTestSupport.h"

extern char** environ;

namespace kivtest {

struct DriverRun {
  int status = -1;  // exit status, -1 when killed
  std::string out;
  std::string err;
  std::string log;  // "<name>.log" of the folder
};

// The driver as "<dir>/<name>", without a terminal, with an empty standard input and with
// the given variables added to the environment.
inline DriverRun RunDriver(const TempDir& dir, std::vector<std::string> args,
                           const std::string& name = "lumivast",
                           std::vector<std::string> env = {}) {
  args.insert(args.begin(), dir.File(name));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  for (std::string& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string errFile = dir.File("stderr.txt");
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: a password prompt reads standard input
    int input = open("/dev/null", O_RDONLY);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(input, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    execve(KIV_CONFIG_DRIVER, argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  DriverRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(errFile);
  run.log = ReadFile(dir.File(name + ".log"));
  return run;
}

}  // namespace kivtest
