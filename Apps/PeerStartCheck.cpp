/*
 * Works out from argv[0] which folder the program runs from, then asks the system with access and
 * stat whether the files the peer needs there can be used. CheckStart goes from the folder itself
 * to the data files of earlier runs, the configuration and the CA file, and returns at the first
 * problem, since one message with its remedy is enough. Missing web folders only give a warning.
 * Nothing is created or changed. CheckStart splits its argv[0] at the last slash, so a bare
 * command name has to go through ProgramPath first.
 */
#include "Apps/PeerStartCheck.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// The peer's options that take a value (Config/ConfigCommandLine.cpp).
bool TakesValue(const std::string& option) {
  // CheckStart skips the word after each of these, so in "-n -h" the "-h" is a value and does not
  // end the check.
  for (const char* known : {"-f", "-n", "-p", "-l", "-i", "-a", "-s", "-o"}) {
    if (option == known) return true;
  }
  return false;
}

// What the peer keeps in its folder from one run to the next; SQLite's companions of each
// database too.
constexpr const char* kDataFiles[] = {"LumivastMedia.db", "LumivastMedia.db.key", "LumivastMedia.ini",
                                      "ServerDatabase.db", "ServerPhotoCache.db", "ClientDatabase.db",
                                      "ClientContent.db"};
// The empty suffix stands for the file itself, so one loop gives both the name and its companions.
constexpr const char* kDatabaseCompanions[] = {"", "-journal", "-wal", "-shm"};

// A data file this user cannot read or write, left by another user's run (sudo): the peer
// would start without its preferences, or not at all, and its log would say nothing.
std::string UnusableDataFile(const std::string& folder, const std::string& logName) {
  std::vector<std::string> names = {logName};
  for (const char* file : kDataFiles) {
    const std::string name = file;
    // The size test comes first because size() - 3 would wrap round on a shorter name.
    // "ServerDatabase.db" gives four names, "LumivastMedia.db.key" only its own.
    const bool database = name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0;
    for (const char* companion : kDatabaseCompanions) {
      if (*companion == '\0' || database) names.push_back(name + companion);
    }
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    // lstat looks at a link itself, so a link to nothing counts as present and access, which
    // follows it, then reports it.
    if (lstat(path.c_str(), &info) != 0) continue;  // not made yet
    if (access(path.c_str(), R_OK | W_OK) == 0) continue;
    // Saved at once, as getpwuid may change errno before the message is built.
    const int error = errno;
    const passwd* owner = getpwuid(info.st_uid);
    const std::string ownerName = owner != nullptr ? owner->pw_name : std::to_string(info.st_uid);
    return "cannot use " + path + " (" + strerror(error) + "), which " + ownerName +
           "'s run of the program left: run it as " + ownerName + ", or make the files in " + folder +
           " yours (chown -R)";
  }
  return "";
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string ProgramPath(const char* argv0) {
  const std::string name = argv0 != nullptr ? argv0 : "";
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* path = getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    // An empty entry in PATH means the current folder: "/bin::/usr/bin" tries "./name" second.
    for (std::string folder; std::getline(folders, folder, ':');) {
      const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      // Folders usually have the execute bit too, so X_OK alone would accept a folder of the
      // program's name.
      if (access(candidate.c_str(), X_OK) == 0 && !IsFolder(candidate)) return candidate;
    }
  }
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<size_t>(length)) : name;
}

StartCheck CheckStart(int argc, char** argv) {
  StartCheck check;
  const std::string program = argv[0];
  const size_t slash = program.rfind('/');
  // For "/peer" the part before the slash is empty, hence the special case.
  const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
  check.logPath = folder + "/" + program.substr(slash + 1) + ".log";
  std::string configPath = folder + "/config.xml";
  bool netdiag = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "-v" || option == "-w") return check;  // it ends at once
    if (option == "-netdiag") netdiag = true;
    if (TakesValue(option) && i + 1 < argc) {
      if (option == "-f") configPath = argv[i + 1];
      ++i;
    }
  }
  // Making a file in a folder takes write and search permission on the folder, whatever the files
  // in it allow.
  if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    check.problem = "cannot use its folder " + folder + " (" + strerror(errno) +
                    "): the preferences, databases and log are kept beside the program; run a copy in a folder you "
                    "may write to";
    return check;
  }
  check.problem = UnusableDataFile(folder, program.substr(slash + 1) + ".log");
  if (!check.problem.empty()) return check;
  if (access(configPath.c_str(), R_OK) != 0) {
    check.problem = "cannot read " + configPath + " (" + strerror(errno) +
                    "): put the config.xml of your set-up beside the program (tools/run-services.sh makes one "
                    "for each friend), or name another with -f";
    return check;
  }
  const std::string caFile = folder + "/LumivastMediaRootCA.pem";
  if (access(caFile.c_str(), R_OK) != 0) {
    check.problem = "cannot read " + caFile + " (" + strerror(errno) +
                    "): put the CA file of your set-up (the certificates the servers show) beside the program";
    return check;
  }
  // Placed after the other tests, so -netdiag still needs the configuration and the CA file.
  if (netdiag) return check;
  for (const char* web : {"Styles", "Images", "Scripts"}) {
    if (!IsFolder(folder + "/" + web)) {
      check.warning = "the web application's files are missing: no folder " + folder + "/" + web +
                      "; copy Styles, Images and Scripts from beside the built program (build/Apps, or an "
                      "installation's bin) into " + folder + " (until then its pages say so)";
      break;
    }
  }
  return check;
}
