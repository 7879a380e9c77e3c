// The LumivastPeer program as a child process: "-netdiag" against the double and stund,
// the report over TLS 1.2 and 1.3, SIGTERM during the start-up scan, a folder without its
// files (config.xml, the CA file, the web application's), and
// two peers with accounts on prosody made buddies by their commands on standard input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/tests/PeerTestSupport.h"
#include "Shared/NetworkProxy/tests/StunTestUtil.h"
#include "XmppClient/tests/ProsodyServer.h"
#include "tests/support/KivWait.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kIdentity = {"-n", "alice", "-l", "home", "-p", "secret1"};

// Starts the double and makes the peer folder naming it, with the program linked in.
::testing::AssertionResult PreparePeerFolder(kivtest::ConnectionServerDouble& cs,
                                             const kivtest::ConnectionServerDouble::Options& options,
                                             const kivtest::TempDir& dir) {
  if (!cs.Start(options)) return ::testing::AssertionFailure() << "the double did not start";
  if (!cs.WritePeerFolder(dir.Path())) return ::testing::AssertionFailure() << "no peer folder";
  if (symlink(KIV_PEER_EXE, dir.File("LumivastPeer").c_str()) != 0) {
    return ::testing::AssertionFailure() << "no link to the program";
  }
  return ::testing::AssertionSuccess();
}

// The command args (its program's path first); in, out and err (when not -1) become its
// standard input, output and error.
pid_t StartCommand(std::vector<std::string> args, int in = -1, int out = -1, int err = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The program in dir with args.
pid_t StartPeer(const kivtest::TempDir& dir, std::vector<std::string> args, int in = -1, int out = -1, int err = -1) {
  args.insert(args.begin(), dir.File("LumivastPeer"));
  return StartCommand(std::move(args), in, out, err);
}

// A signal ends the program at once, told by its status 255 (an orderly end gives 0). The
// program lowers its own priority, so a loaded machine may take it a while to run at all.
constexpr int kSignalExitMs = 10000;

// The exit status, or -1 when the child did not end within the time.
int WaitExit(pid_t pid, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits for text in the program's log in folder.
bool WaitForLog(const std::string& folder, const std::string& text, int ms) {
  return kivtest::WaitUntil(
      [&] { return kivtest::ReadFile(folder + "/LumivastPeer.log").find(text) != std::string::npos; }, ms);
}

// The port in the program's port file, 0 when none came in time: the file is written after
// the web server's "listening" line, and rewritten whole (empty for a moment).
int WaitForPortFile(const std::string& folder, int ms) {
  int port = 0;
  kivtest::WaitUntil(
      [&] {
        const std::string ini = kivtest::ReadFile(folder + "/LumivastMedia.ini");
        const size_t at = ini.find("HTTP Port=");
        if (at != std::string::npos && ini.find('\n', at) != std::string::npos) port = atoi(ini.c_str() + at + 10);
        return port > 0;
      },
      ms);
  return port;
}

TEST(PeerProcessTest, NetdiagScansOnceAndStoresTheResults) {
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  kivtest::ConnectionServerDouble cs;
  kivtest::TempDir dir;
  ASSERT_TRUE(PreparePeerFolder(cs, peertest::DoubleOptions(stund->Port(0), stund->Port(1)), dir));
  ASSERT_TRUE(peertest::StoreIdentity(dir.Path()));
  EXPECT_EQ(WaitExit(StartPeer(dir, {"-netdiag"}), 30000), 0);

  ConfigManager config;
  std::string argv0 = dir.File("LumivastPeer");
  char* argv[] = {argv0.data(), nullptr};
  ThePeerConfig = &config;
  ASSERT_TRUE(config.Initialize(1, argv, true, nullptr, false));
  EXPECT_EQ(config.GetNatScanStatus(), 1);
  EXPECT_EQ(config.GetNatCategory(), 4113);
  EXPECT_EQ(static_cast<uint32_t>(config.GetServerAddress()), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(static_cast<uint32_t>(config.GetLocalAddress()), htonl(INADDR_LOOPBACK));
}

TEST(PeerProcessTest, ReportsOverEachTlsVersion) {
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    kivtest::ConnectionServerDouble cs;
    kivtest::ConnectionServerDouble::Options options =
        peertest::DoubleOptions(stund->Port(0), stund->Port(1));
    options.tls = version;
    kivtest::TempDir dir;
    ASSERT_TRUE(PreparePeerFolder(cs, options, dir));
    const pid_t pid = StartPeer(dir, kIdentity);
    std::string event;
    EXPECT_TRUE(cs.WaitFor("report", 30000, &event)) << cs.Output();
    EXPECT_NE(event.find("alice - home"), std::string::npos) << event;
    // The program installs the local servers the client side runs.
    EXPECT_TRUE(WaitForLog(dir.Path(), "HttpAppServer listening on port", 30000));
    kill(pid, SIGINT);
    EXPECT_EQ(WaitExit(pid, kSignalExitMs), 255);
  }
}

TEST(PeerProcessTest, SigtermEndsTheStartUpScanAt255) {
  kivtest::ConnectionServerDouble cs;
  kivtest::TempDir dir;
  ASSERT_TRUE(PreparePeerFolder(cs, peertest::DoubleOptions(), dir));
  cs.Stop();
  const pid_t pid = StartPeer(dir, kIdentity);
  ASSERT_TRUE(WaitForLog(dir.Path(), "can reach the Connection Server", 10000));
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid, kSignalExitMs), 255);
}

// The program's standard error and exit status, started in dir with args; asNobody: run as
// the user nobody (setpriv), as a user who does not own the folder.
struct StartResult {
  int status;
  std::string errors;
};
StartResult StartAndWait(const kivtest::TempDir& dir, const std::vector<std::string>& args, bool asNobody = false) {
  kivtest::TempDir out;
  const std::string errors = out.File("stderr.txt");
  const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> command;
  if (asNobody) command = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  command.push_back(dir.File("LumivastPeer"));
  command.insert(command.end(), args.begin(), args.end());
  const int status = WaitExit(StartCommand(command, -1, -1, err), 10000);
  close(err);
  return {status, kivtest::ReadFile(errors)};
}

// What keeps the program from starting is one line on standard error, with what to do, and
// nothing is made in its folder; the usage text and its status stay as they were.
TEST(PeerProcessTest, WhatKeepsItFromStartingIsOneLine) {
  kivtest::ConnectionServerDouble cs;
  ASSERT_TRUE(cs.Start(peertest::DoubleOptions()));
  enum class Folder { EMPTY, NO_CA_FILE, COMPLETE };
  const struct {
    const char* name;
    Folder folder;
    mode_t mode;      // the folder's, owned by root
    bool asNobody;    // needs root
    const char* left;  // a file of root's earlier run (mode 644), or null
    std::vector<std::string> args;
    std::string errors;  // "DIR" stands for the folder
  } cases[] = {
      {"an empty folder", Folder::EMPTY, 0700, false, nullptr, kIdentity,
       "LumivastPeer: cannot read DIR/config.xml (No such file or directory): put the config.xml of your set-up "
       "beside the program (tools/run-services.sh makes one for each friend), or name another with -f\n"},
      {"no CA file", Folder::NO_CA_FILE, 0700, false, nullptr, kIdentity,
       "LumivastPeer: cannot read DIR/LumivastMediaRootCA.pem (No such file or directory): put the CA file of your "
       "set-up (the certificates the servers show) beside the program\n"},
      {"the usage in an empty folder", Folder::EMPTY, 0700, false, nullptr, {"-h"}, ""},
      {"a folder its user may not write to", Folder::COMPLETE, 0755, true, nullptr, kIdentity,
       "LumivastPeer: cannot use its folder DIR (Permission denied): the preferences, databases and log are kept "
       "beside the program; run a copy in a folder you may write to\n"},
      // The preferences of a run with sudo: without this line, the usage text.
      {"data another user's run left", Folder::COMPLETE, 0777, true, "LumivastMedia.db", kIdentity,
       "LumivastPeer: cannot use DIR/LumivastMedia.db (Permission denied), which root's run of the program left: "
       "run it as root, or make the files in DIR yours (chown -R)\n"},
      {"a log another user's run left", Folder::COMPLETE, 0777, true, "LumivastPeer.log", kIdentity,
       "LumivastPeer: cannot use DIR/LumivastPeer.log (Permission denied), which root's run of the program left: "
       "run it as root, or make the files in DIR yours (chown -R)\n"},
  };
  const bool root = geteuid() == 0;
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && !root) {
      skipped = true;
      continue;
    }
    kivtest::TempDir dir;
    ASSERT_EQ(symlink(KIV_PEER_EXE, dir.File("LumivastPeer").c_str()), 0);
    if (c.folder != Folder::EMPTY) ASSERT_TRUE(cs.WritePeerFolder(dir.Path()));
    if (c.folder == Folder::NO_CA_FILE) ASSERT_EQ(unlink(dir.File("LumivastMediaRootCA.pem").c_str()), 0);
    if (c.left != nullptr) {
      ASSERT_TRUE(kivtest::WriteFile(dir.File(c.left), "x"));
      ASSERT_EQ(chmod(dir.File(c.left).c_str(), 0644), 0);
    }
    ASSERT_EQ(chmod(dir.Path().c_str(), c.mode), 0);
    const StartResult result = StartAndWait(dir, c.args, c.asNobody);
    EXPECT_EQ(result.status, 255);
    std::string errors = c.errors;
    for (size_t at; (at = errors.find("DIR")) != std::string::npos;) errors.replace(at, 3, dir.Path());
    EXPECT_EQ(result.errors, errors);
    if (c.left == nullptr) EXPECT_NE(access(dir.File("LumivastPeer.log").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.File("LumivastMedia.ini").c_str(), F_OK), 0);
  }
  if (skipped) GTEST_SKIP() << "the rows run as another user need root";
}

// curl's "status content-type" for path on port, asking for HTML as a browser does; body
// into *body.
std::string BrowserGet(const kivtest::TempDir& dir, int port, const std::string& path, std::string* body) {
  const std::string out = dir.File("page.html");
  unlink(out.c_str());
  std::string code;
  EXPECT_EQ(kivtest::RunCommand("curl -s --max-time 10 -H 'Accept: text/html,application/xhtml+xml' -o " + out +
                                    " -w '%{http_code} %{content_type}' 'http://127.0.0.1:" + std::to_string(port) +
                                    path + "'",
                                &code),
            0);
  *body = kivtest::ReadFile(out);
  return code;
}

// Without the web application's files the program starts, says where it looked, and its
// pages say why they are missing; once the files are there, the pages show.
TEST(PeerProcessTest, AMissingWebFolderIsToldAndItsPagesSayWhy) {
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  kivtest::ConnectionServerDouble cs;
  kivtest::TempDir dir;
  ASSERT_TRUE(PreparePeerFolder(cs, peertest::DoubleOptions(stund->Port(0), stund->Port(1)), dir));
  const std::string errors = dir.File("stderr.txt");
  const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = StartPeer(dir, kIdentity, -1, -1, err);
  close(err);
  ASSERT_TRUE(WaitForLog(dir.Path(), "HttpAppServer listening on port", 30000));
  EXPECT_EQ(kivtest::ReadFile(errors),
            "LumivastPeer: the web application's files are missing: no folder " + dir.File("Styles") +
                "; copy Styles, Images and Scripts from beside the built program (build/Apps, or an installation's "
                "bin) into " + dir.Path() + " (until then its pages say so)\n");
  const int port = WaitForPortFile(dir.Path(), 10000);
  ASSERT_GT(port, 0) << kivtest::ReadFile(dir.File("LumivastMedia.ini"));
  std::string body;
  EXPECT_EQ(BrowserGet(dir, port, "/Browse", &body), "503 text/html; charset=utf-8");
  EXPECT_NE(body.find("<h1>The web application's files are missing</h1>"), std::string::npos) << body;
  EXPECT_NE(body.find("There is no " + dir.File("Styles/")), std::string::npos) << body;
  // The build's files, put in place while it runs.
  std::string built = KIV_PEER_EXE;
  built.erase(built.rfind('/'));
  for (const char* folder : {"Styles", "Images", "Scripts"}) {
    ASSERT_EQ(kivtest::RunCommand("cp -r '" + built + "/" + folder + "' '" + dir.Path() + "/'"), 0);
  }
  EXPECT_EQ(BrowserGet(dir, port, "/Browse", &body), "200 text/html; charset=utf-8");
  EXPECT_NE(body.find("<html"), std::string::npos) << body.substr(0, 200);
  kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid, kSignalExitMs), 255);
}

// An installation to a prefix is a complete program folder: with the set-up's two files
// added, the installed program (a copy, not the build's) serves the web application.
TEST(PeerProcessTest, AnInstalledProgramServesItsPages) {
  kivtest::TempDir prefix;
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("'" KIV_CMAKE_COMMAND "' --install '" KIV_BINARY_DIR "' --prefix '" + prefix.Path() +
                                    "' 2>&1",
                                &output),
            0)
      << output;
  const std::string bin = prefix.File("bin");
  for (const char* file : {"LumivastPeer", "Styles/Lumivast.css", "Scripts", "Images", "MusicClients.xml",
                           "PhotoClients.xml"}) {
    EXPECT_EQ(access((bin + "/" + file).c_str(), R_OK), 0) << file;
  }
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  kivtest::ConnectionServerDouble cs;
  ASSERT_TRUE(cs.Start(peertest::DoubleOptions(stund->Port(0), stund->Port(1))));
  ASSERT_TRUE(cs.WritePeerFolder(bin));
  const std::string errors = prefix.File("stderr.txt");
  const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> args = {bin + "/LumivastPeer"};
  args.insert(args.end(), kIdentity.begin(), kIdentity.end());
  const pid_t pid = StartCommand(args, -1, -1, err);
  close(err);
  ASSERT_TRUE(WaitForLog(bin, "HttpAppServer listening on port", 30000)) << kivtest::ReadFile(errors);
  EXPECT_EQ(kivtest::ReadFile(errors), "");
  const int port = WaitForPortFile(bin, 10000);
  ASSERT_GT(port, 0) << kivtest::ReadFile(bin + "/LumivastMedia.ini");
  std::string body;
  EXPECT_EQ(BrowserGet(prefix, port, "/Browse", &body), "200 text/html; charset=utf-8");
  EXPECT_NE(body.find("<html"), std::string::npos) << body.substr(0, 200);
  EXPECT_EQ(BrowserGet(prefix, port, "/Styles/Lumivast.css", &body).substr(0, 4), "200 ");
  kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid, kSignalExitMs), 255);
}

// LumivastPeer --account with its standard input and output on pipes.
class AccountPeer {
 public:
  AccountPeer(const kivtest::TempDir& dir, const std::vector<std::string>& identity) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"--account"};
    args.insert(args.end(), identity.begin(), identity.end());
    _pid = StartPeer(dir, args, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    _in = in[1];
    _out = out[0];
  }
  ~AccountPeer() {
    if (_in >= 0) close(_in);
    if (_out >= 0) close(_out);
    if (_pid > 0) WaitExit(_pid, 0);
  }
  AccountPeer(const AccountPeer&) = delete;
  AccountPeer& operator=(const AccountPeer&) = delete;

  void Say(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads lines until one after the last one found starts with prefix (true) or the time
  // passes; every line read is kept in Lines(). anyLine: any line read counts, the order of
  // events of different threads being open.
  bool Expect(const std::string& prefix, int ms, bool anyLine = false) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t from = anyLine ? 0 : _next;
    for (;;) {
      for (; from < _lines.size(); ++from) {
        if (_lines[from].rfind(prefix, 0) == 0) {
          _matched = _lines[from];
          if (!anyLine) _next = from + 1;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{_out, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(_out, buffer, sizeof buffer);
      if (got <= 0) return false;
      _pending.append(buffer, static_cast<size_t>(got));
      for (size_t at; (at = _pending.find('\n')) != std::string::npos; _pending.erase(0, at + 1)) {
        _lines.push_back(_pending.substr(0, at));
      }
    }
  }
  // The line Expect found last.
  const std::string& Matched() const { return _matched; }
  std::string Lines() const {
    std::string text;
    for (const std::string& line : _lines) text += line + "\n";
    return text;
  }
  // Closes its input (unless told) and waits for its end: its exit status.
  int End(int ms, bool closeInput = true) {
    if (closeInput) {
      close(_in);
      _in = -1;
    }
    const int status = WaitExit(_pid, ms);
    _pid = -1;
    return status;
  }

 private:
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
  std::string _pending;
  std::vector<std::string> _lines;
  size_t _next = 0;
  std::string _matched;
};

// The peer folder of an account on prosody: the double's configuration with the XMPP
// server added, and both CAs in the CA file.
bool AddXmppServer(const kivtest::TempDir& dir, const xmpptest::ProsodyServer& prosody) {
  std::string config = kivtest::ReadFile(dir.File("config.xml"));
  const size_t at = config.find("</CommonConfig>");
  if (at == std::string::npos) return false;
  config.insert(at, "<XmppServer><Name>localhost</Name><Port>" + std::to_string(prosody.Port()) +
                        "</Port><Domain>localhost</Domain></XmppServer>");
  // The peer list within seconds: a buddy is online to the media servers once it is in it.
  const size_t end = config.find("</ConfigXml>");
  if (end == std::string::npos) return false;
  config.insert(end, "<ClientConfig><PeerListUpdateInterval>2</PeerListUpdateInterval></ClientConfig>");
  return kivtest::WriteFile(dir.File("config.xml"), config) &&
         kivtest::WriteFile(dir.File("LumivastMediaRootCA.pem"), kivtest::ReadFile(dir.File("LumivastMediaRootCA.pem")) +
                                                                     kivtest::ReadFile(prosody.CaFile()));
}

TEST(PeerProcessTest, AccountCommandsMakeTwoPeersBuddies) {
  xmpptest::ProsodyServer prosody;
  ASSERT_TRUE(prosody.Ok()) << prosody.Output();
  ASSERT_TRUE(prosody.Register("alice", "localhost", "secret1"));
  ASSERT_TRUE(prosody.Register("bob", "localhost", "secret2"));
  ASSERT_TRUE(prosody.Register("carol", "localhost", "secret3"));
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  kivtest::ConnectionServerDouble cs;
  ASSERT_TRUE(cs.Start(peertest::DoubleOptions(stund->Port(0), stund->Port(1))));
  kivtest::TempDir aliceDir, bobDir, wrongDir;
  for (const kivtest::TempDir* dir : {&aliceDir, &bobDir, &wrongDir}) {
    ASSERT_TRUE(cs.WritePeerFolder(dir->Path()));
    ASSERT_EQ(symlink(KIV_PEER_EXE, dir->File("LumivastPeer").c_str()), 0);
    ASSERT_TRUE(AddXmppServer(*dir, prosody));
  }
  // A song each: a buddy's media servers wait for a catalogue that holds something.
  for (const kivtest::TempDir* dir : {&aliceDir, &bobDir}) {
    ASSERT_EQ(kivtest::RunCommand("mkdir '" + dir->File("music") +
                                  "' && ffmpeg -loglevel error -f lavfi -i sine=duration=1 -c:a libmp3lame -b:a 64k "
                                  "-metadata title=Tune '" + dir->File("music/Tune.mp3") + "' < /dev/null"),
              0);
  }
  AccountPeer alice(aliceDir, {"-n", "alice", "-l", "home", "-p", "secret1", "-s", aliceDir.File("music")});
  AccountPeer bob(bobDir, {"-n", "bob", "-l", "home", "-p", "secret2", "-s", bobDir.File("music")});
  ASSERT_TRUE(alice.Expect("logged in", 60000)) << alice.Lines();
  ASSERT_TRUE(bob.Expect("logged in", 60000)) << bob.Lines();
  alice.Say("invite bob Music,Photo");
  ASSERT_TRUE(bob.Expect("invitation from alice (accept alice, or decline alice)", 30000)) << bob.Lines();
  bob.Say("accept alice");
  ASSERT_TRUE(bob.Expect("done: accept alice", 30000)) << bob.Lines();
  bob.Say("groups alice Music");
  // The groups in one order, whatever the server's.
  ASSERT_TRUE(alice.Expect("buddies: bob (buddy, online, you share ", 30000)) << alice.Lines();
  EXPECT_EQ(alice.Matched(), "buddies: bob (buddy, online, you share Music,Photo)");
  EXPECT_TRUE(bob.Expect("buddies: alice (buddy, online, you share Music)", 30000)) << bob.Lines();
  // Where bob's players find alice's library, once she is online to him; both answer there.
  const std::string daapLine = "alice - home: DAAP share at 127.0.0.1:";
  ASSERT_TRUE(bob.Expect(daapLine, 60000, true)) << bob.Lines();
  const int daapPort = atoi(bob.Matched().c_str() + daapLine.size());
  EXPECT_EQ(bob.Matched(), daapLine + std::to_string(daapPort));
  std::string answer;
  EXPECT_EQ(kivtest::RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                    std::to_string(daapPort) + "/server-info",
                                &answer),
            0);
  EXPECT_EQ(answer, "200");
  const std::string upnpLine = "alice - home: UPnP/DLNA media server \"home: alice:home (via bob - home)\" at ";
  ASSERT_TRUE(bob.Expect(upnpLine, 60000, true)) << bob.Lines();
  const std::string description = bob.Matched().substr(upnpLine.size());
  EXPECT_EQ(description.rfind("http://127.0.0.1:", 0), 0u) << description;
  EXPECT_EQ(kivtest::RunCommand("curl -s --max-time 10 '" + description + "'", &answer), 0);
  EXPECT_NE(answer.find("<friendlyName>home: alice:home (via bob - home)</friendlyName>"), std::string::npos)
      << answer;
  // The handshake's steps are no facts: no passing "buddies: none", no bare address's
  // receipt taken for a computer gone, "your invitation unanswered" only for the inviter.
  for (AccountPeer* peer : {&alice, &bob}) {
    const std::string lines = peer->Lines();
    const size_t first = lines.find("buddies: ");
    ASSERT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find("buddies: none", first + 1), std::string::npos) << lines;
    EXPECT_EQ(lines.find("alice is offline"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("bob is offline"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("(shares Photo,Music)"), std::string::npos) << lines;
  }
  EXPECT_EQ(bob.Lines().find("your invitation unanswered"), std::string::npos) << bob.Lines();
  EXPECT_NE(alice.Lines().find("done: invite bob Music,Photo\n"), std::string::npos) << alice.Lines();
  // Each command against what alice's account knows: the line printed, and alice's roster
  // on the server afterwards (the same for every refusal).
  const std::string rosterFile = prosody.Dir() + "/data/localhost/roster/alice.dat";
  ASSERT_NE(kivtest::ReadFile(rosterFile).find("bob@localhost"), std::string::npos) << rosterFile;
  const struct {
    const char* command;
    const char* line;
    const char* gained;  // text the roster file holds afterwards (null: unchanged)
    const char* lost;    // text it no longer holds
  } kCommands[] = {
      {"groups nobody Music", "error: groups not done (nobody is not on your buddy list)", nullptr, nullptr},
      {"groups carol -", "error: groups not done (carol is not on your buddy list)", nullptr, nullptr},
      {"groups alice Music", "error: groups not done (alice is this account itself)", nullptr, nullptr},
      {"groups Bob Music", "error: groups not done (Bob has capital letters: account names are in lower case, as bob)",
       nullptr, nullptr},
      {"remove nobody", "error: remove not done (nobody is not on your buddy list)", nullptr, nullptr},
      {"remove carol", "error: remove not done (carol is not on your buddy list)", nullptr, nullptr},
      {"remove alice", "error: remove not done (alice is this account itself)", nullptr, nullptr},
      {"remove BOB", "error: remove not done (BOB has capital letters: account names are in lower case, as bob)",
       nullptr, nullptr},
      {"invite alice Music", "error: invite not done (alice is this account itself)", nullptr, nullptr},
      {"invite Bob Music", "error: invite not done (Bob has capital letters: account names are in lower case, as bob)",
       nullptr, nullptr},
      {"invite bob Music", "error: invite not done (bob is already your buddy (groups bob changes what you share))",
       nullptr, nullptr},
      {"decline carol", "error: decline not done (no invitation from carol waits for an answer)", nullptr, nullptr},
      {"accept nobody", "error: accept not done (no invitation from nobody waits for an answer)", nullptr, nullptr},
      {"decline bob", "error: decline not done (no invitation from bob waits for an answer)", nullptr, nullptr},
      {"accept alice", "error: accept not done (alice is this account itself)", nullptr, nullptr},
      {"groups bob Music", "done: groups bob Music", nullptr, "Photo"},
      {"invite carol Photo", "done: invite carol Photo", "carol@localhost", nullptr},
      {"remove carol", "done: remove carol", nullptr, "carol@localhost"},
      // An account the server does not know: the account cannot tell it from one offline.
      {"invite nobody Music", "done: invite nobody Music", "nobody@localhost", nullptr},
      {"remove nobody", "done: remove nobody", nullptr, "nobody@localhost"},
  };
  for (const auto& row : kCommands) {
    SCOPED_TRACE(row.command);
    const std::string before = kivtest::ReadFile(rosterFile);
    alice.Say(row.command);
    ASSERT_TRUE(alice.Expect(row.line, 30000)) << alice.Lines();
    EXPECT_EQ(alice.Matched(), row.line);
    if (row.gained == nullptr && row.lost == nullptr) {
      EXPECT_EQ(kivtest::ReadFile(rosterFile), before);
      continue;
    }
    if (row.gained != nullptr) EXPECT_NE(kivtest::ReadFile(rosterFile).find(row.gained), std::string::npos);
    if (row.lost != nullptr) EXPECT_EQ(kivtest::ReadFile(rosterFile).find(row.lost), std::string::npos);
  }
  // What a user may get wrong is answered, not done.
  alice.Say("groups bob Films");
  EXPECT_TRUE(alice.Expect("error: groups not done (the groups are Music, Photo and Video, joined by commas", 10000));
  alice.Say("invite bob");
  EXPECT_TRUE(alice.Expect("error: usage invite <user> <Music,Photo,Video>", 10000));
  alice.Say("dance");
  EXPECT_TRUE(alice.Expect("error: unknown command dance (help lists them)", 10000));
  alice.Say("accept carol");
  EXPECT_TRUE(alice.Expect("error: accept not done (no invitation from carol waits for an answer)", 10000));
  alice.Say("help");
  EXPECT_TRUE(alice.Expect("  remove <user>: ends the buddyship with <user>", 10000)) << alice.Lines();
  // Its web address, at the port it took (bob's folder is another, so one took a free one).
  for (AccountPeer* peer : {&alice, &bob}) {
    const std::string lines = peer->Lines();
    const size_t at = lines.find("web application: http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << lines;
    const int port = atoi(lines.c_str() + at + strlen("web application: http://127.0.0.1:"));
    std::string body;
    EXPECT_EQ(BrowserGet(aliceDir, port, "/Browse", &body), "503 text/html; charset=utf-8");
  }
  // A buddy removed leaves the other side's media servers within seconds, whatever the
  // connection server still lists (the double lists every peer).
  alice.Say("remove bob");
  ASSERT_TRUE(alice.Expect("done: remove bob", 30000)) << alice.Lines();
  EXPECT_TRUE(bob.Expect("buddies: none", 30000, true)) << bob.Lines();
  const auto removed = Clock::now();
  EXPECT_TRUE(bob.Expect(daapLine + std::to_string(daapPort) + " stopped", 10000, true)) << bob.Lines();
  EXPECT_TRUE(bob.Expect(upnpLine + description + " stopped", 10000, true)) << bob.Lines();
  EXPECT_LT(Clock::now() - removed, std::chrono::seconds(10));
  EXPECT_EQ(kivtest::RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                    std::to_string(daapPort) + "/server-info",
                                &answer),
            7)
      << answer;
  alice.Say("quit");
  EXPECT_EQ(alice.End(30000), 0);
  // The end of input stops it too.
  EXPECT_EQ(bob.End(30000), 0);
  // A password the server refuses ends the program with 3.
  AccountPeer wrong(wrongDir, {"-n", "bob", "-l", "work", "-p", "not-his"});
  EXPECT_TRUE(wrong.Expect("disconnected (reason 3: the server refused the name or password)", 60000))
      << wrong.Lines();
  EXPECT_EQ(wrong.End(30000, false), 3);
}

}  // namespace
