// What the account tests share: callbacks that record what they are told, a peer folder
// whose configuration names the XMPP server, and a poll loop for the test's thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "Shared/AccountManager/AccountManager.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace xmpptest {

class RecordingCallbacks : public AccountManagerCallbacks {
 public:
  void LoggedIn(uint32_t localAddress) override {
    address = localAddress;
    events.push_back("LoggedIn");
  }
  void Disconnected(int reason) override { events.push_back("Disconnected " + std::to_string(reason)); }
  void RosterUpdate(const RosterEntrySet&) override { events.push_back("RosterUpdate"); }
  void InvitationReceived(const char* user) override { events.push_back(std::string("Invitation ") + user); }
  void ChangePasswordComplete(bool ok) override { events.push_back("ChangePassword " + std::to_string(ok)); }
  void DeleteAccountComplete(bool ok) override { events.push_back("DeleteAccount " + std::to_string(ok)); }
  void RetrieveAccountAttributesComplete(AccountAttributes, const char*) override {
    events.push_back("Attributes");
  }
  void StoreAccountAttributesComplete(bool ok) override { events.push_back("Store " + std::to_string(ok)); }
  void FindAccountsComplete(bool ok, const std::vector<AccountInfo>&) override {
    events.push_back("Find " + std::to_string(ok));
  }
  void MessageReceived(XmppMessage) override {
    events.push_back("Message");
  }
  void PresenceUpdate(const char* user, const char*, bool available, const std::vector<std::string>&) override {
    presenceUsers.push_back(std::string(user) + (available ? " on" : " off"));
  }

  bool Has(const std::string& event) const {
    for (const std::string& e : events) {
      if (e == event) return true;
    }
    return false;
  }
  // The first "LoggedIn" or "Disconnected n", or "" when neither came.
  std::string Outcome() const {
    for (const std::string& e : events) {
      if (e == "LoggedIn" || e.rfind("Disconnected", 0) == 0) return e;
    }
    return "";
  }
  std::string All() const {
    std::string text;
    for (const std::string& e : events) text += e + "; ";
    return text;
  }

  std::vector<std::string> events;
  uint32_t address = 0;
  std::vector<std::string> presenceUsers;
};

// A configuration of its own folder ("<folder>/lumivast"), published for the scope.
class XmppTestConfig : public kivtest::TestConfig {
 public:
  using ConfigManager::_xmlDefaults;
};

class PeerFolder {
 public:
  struct Server {
    std::string name = "localhost";
    int port = 0;
    std::string domain = "localhost";
    bool tls = true;
    std::string caFile;  // copied as the trusted CA file; empty leaves none
  };

  explicit PeerFolder(const Server& server) {
    if (!server.caFile.empty()) {
      kivtest::WriteFile(_dir.File("LumivastMediaRootCA.pem"), kivtest::ReadFile(server.caFile));
    }
    _started = _config.Start(_dir.Path());
    auto& xmpp = _config._xmlDefaults.CommonConfig.XmppServer;
    xmpp.Name = server.name;
    xmpp.Port = static_cast<uint16_t>(server.port);
    xmpp.Domain = server.domain;
    _config._xmlDefaults.ClientConfig.TlsEnabled = server.tls;
    _config.SetPeerLocation(KivUtf8String("home"));
    // Everything the library says reaches the log: what the password checks read.
    _config.SetTraceLevel(0);
    ThePeerConfig = &_config;
  }
  ~PeerFolder() { ThePeerConfig = nullptr; }

  bool Started() const { return _started; }
  XmppTestConfig& Config() { return _config; }
  const std::string& Path() const { return _dir.Path(); }

 private:
  kivtest::TempDir _dir;
  XmppTestConfig _config;
  bool _started = false;
};

// Polls the manager on this thread, waiting on its socket between polls, until the
// condition holds or the (real) time is up.
inline bool PollUntil(AccountManager& manager, const std::function<bool()>& condition, int timeoutMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const int socket = manager.WaitSocket();
    pollfd entry = {socket, POLLIN, 0};
    // Without a socket there is nothing to wait for but the condition's own events.
    poll(&entry, socket >= 0 ? 1 : 0, socket >= 0 ? 50 : 5);
    manager.Poll();
  }
  return true;
}

// An account manager on a folder of its own that names the server.
struct AccountSession {
  explicit AccountSession(const PeerFolder::Server& server, AbortCallback* abort = nullptr)
      : folder(server), manager(&callbacks, abort) {}
  // Logs in and polls until the login or a disconnection is reported: true for the login.
  bool LogIn(const char* user, const char* password) {
    manager.Login(user, password);
    PollUntil(manager, [&] { return !callbacks.Outcome().empty(); });
    return callbacks.Outcome() == "LoggedIn";
  }

  PeerFolder folder;
  RecordingCallbacks callbacks;  // outlives the manager, which reports from its destructor
  AccountManagerGlooxImpl manager;
};

// One scripted server (a Python process) on a free port.
class ScriptServer {
 public:
  ScriptServer(const std::string& certs, const std::string& script, bool plain = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", kivtest::SourceDir() + "/XmppClient/tests/xmpp_script_server.py",
                                     "{port0}", certs, script};
    if (plain) argv.push_back("--plain");
    _ok = _daemon.Start(argv, kivtest::Daemon::OutputContains("READY"));
  }
  bool Ok() const { return _ok; }
  int Port() const { return _daemon.Port(); }
  bool Saw(const std::string& event) const { return _daemon.RunOutput().find("EVENT " + event) != std::string::npos; }
  bool WaitFor(const std::string& event) const {
    return kivtest::WaitUntil([&] { return Saw(event); }, 15000);
  }
  std::string Output() const { return _daemon.Output(); }

 private:
  kivtest::Daemon _daemon{"xmpp-script"};
  bool _ok = false;
};

}  // namespace xmpptest
