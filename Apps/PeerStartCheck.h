// What keeps LumivastPeer from starting, found before it starts: every file it uses lives
// in the folder of its path, and a user who copied the program alone learns which is
// missing and what to do rather than an exit status.
#pragma once

#include <string>

struct StartCheck {
  std::string problem;  // why it cannot start, with what to do; empty when it can
  std::string warning;  // what it starts without (the web application's files)
  std::string logPath;  // where its log goes
};

// argv[0] as a path: a name without "/" is looked up in PATH as the shell did (unresolved,
// so that a link's folder is the program's folder), else /proc/self/exe.
std::string ProgramPath(const char* argv0);

// Checks the program's folder for the command line argv (argv[0] a path): unless -h, -v or
// -w makes it end at once, the folder must be writable (the preferences, databases and log),
// its data files of earlier runs readable and writable (not another user's), and it must hold
// config.xml (or -f's file) and "LumivastMediaRootCA.pem"; without -netdiag, the
// web application's folders Styles, Images and Scripts missing are a warning.
StartCheck CheckStart(int argc, char** argv);
