// The account manager against a real server (prosody, started once for the suite), with
// an independent client (slixmpp) checking what the accounts became.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "Config/tests/ConfigTestSupport.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/tests/ProsodyServer.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmpptest::PeerFolder;
using xmpptest::PollUntil;
using xmpptest::ProsodyServer;
using xmpptest::RecordingCallbacks;

class AccountManagerProsodyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _server = new ProsodyServer();
    if (!_server->Ok()) {
      ADD_FAILURE() << _server->Output();
      return;
    }
    EXPECT_TRUE(_server->Register("alice", "localhost", "s3cret"));
    EXPECT_TRUE(_server->Register("carol", "localhost", "old-pass"));
    EXPECT_TRUE(_server->Register("dave", "localhost", "gone-soon"));
    EXPECT_TRUE(_server->Register("taken", "localhost", "first"));
  }
  static void TearDownTestSuite() {
    delete _server;
    _server = nullptr;
  }
  void SetUp() override {
    if (_server == nullptr || !_server->Ok()) GTEST_SKIP() << "prosody did not start";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << _log.Text() << _server->Output();
  }

  static PeerFolder::Server Local() {
    PeerFolder::Server server;
    server.port = _server->Port();
    server.caFile = _server->CaFile();
    return server;
  }

  // Whether slixmpp logs in with these credentials.
  static bool SlixmppLogsIn(const std::string& jid, const std::string& password) {
    std::string output;
    kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py login " +
                            std::to_string(_server->Port()) + " " + jid + " '" + password + "' " + _server->CaFile() +
                            " 2>/dev/null",
                        &output);
    return output.find("login ok") != std::string::npos;
  }

  static ProsodyServer* _server;
  kivtest::LogCapture _log;
};

ProsodyServer* AccountManagerProsodyTest::_server = nullptr;

TEST_F(AccountManagerProsodyTest, LoginCases) {
  enum Action { kLogin, kRegister };
  struct Case {
    const char* name;
    Action action;
    const char* user;
    const char* password;
    const char* serverName;  // null: localhost
    const char* domain;      // null: localhost
    bool otherCa;
    const char* outcome;
  };
  const Case cases[] = {
      {"TLS login", kLogin, "alice", "s3cret", nullptr, nullptr, false, "LoggedIn"},
      {"wrong CA", kLogin, "alice", "s3cret", nullptr, nullptr, true, "Disconnected 1"},
      // The certificate names localhost only: refused, the password never sent.
      {"name mismatch", kLogin, "alice", "s3cret", "127.0.0.1", nullptr, false, "Disconnected 1"},
      {"wrong password", kLogin, "alice", "wrong", nullptr, nullptr, false, "Disconnected 3"},
      {"unknown host", kLogin, "alice", "s3cret", "nonexistent.invalid", nullptr, false, "Disconnected 2"},
      {"registration", kRegister, "newbie", "n3w-pass", nullptr, nullptr, false, "LoggedIn"},
      {"name exists", kRegister, "taken", "whatever", nullptr, nullptr, false, "Disconnected 4"},
      {"registration forbidden", kRegister, "eve", "pw", nullptr, "blocked.localhost", false, "Disconnected 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFolder::Server server = Local();
    if (c.serverName != nullptr) server.name = c.serverName;
    if (c.domain != nullptr) server.domain = c.domain;
    if (c.otherCa) server.caFile = _server->OtherCaFile();
    PeerFolder folder(server);
    ASSERT_TRUE(folder.Started());
    RecordingCallbacks callbacks;
    AccountManagerGlooxImpl manager(&callbacks, nullptr);
    if (c.action == kLogin) {
      manager.Login(c.user, c.password);
    } else {
      manager.LoginWithNewAccount(c.user, c.password, nullptr);
    }
    EXPECT_TRUE(PollUntil(manager, [&] { return !callbacks.Outcome().empty(); })) << callbacks.All();
    EXPECT_EQ(callbacks.Outcome(), c.outcome) << callbacks.All();
    if (callbacks.Outcome() == "LoggedIn") {
      EXPECT_EQ(callbacks.address, htonl(INADDR_LOOPBACK));
    }
  }
  EXPECT_TRUE(SlixmppLogsIn("newbie@localhost", "n3w-pass"));
}

TEST_F(AccountManagerProsodyTest, SecondRegistrationFromAnAddressIsThrottled) {
  PeerFolder::Server server = Local();
  server.domain = "throttled.localhost";
  PeerFolder folder(server);
  const char* users[] = {"first", "second"};
  std::string outcomes;
  for (const char* user : users) {
    RecordingCallbacks callbacks;
    AccountManagerGlooxImpl manager(&callbacks, nullptr);
    manager.LoginWithNewAccount(user, "pw", nullptr);
    EXPECT_TRUE(PollUntil(manager, [&] { return !callbacks.Outcome().empty(); })) << callbacks.All();
    outcomes += callbacks.Outcome() + ";";
  }
  EXPECT_EQ(outcomes, "LoggedIn;Disconnected 5;");
}

TEST_F(AccountManagerProsodyTest, LogoutReportsEight) {
  PeerFolder folder(Local());
  RecordingCallbacks callbacks;
  AccountManagerGlooxImpl manager(&callbacks, nullptr);
  // Without a client: at once.
  manager.Logout();
  EXPECT_EQ(callbacks.All(), "Disconnected 8; ");
  callbacks.events.clear();
  manager.Login("alice", "s3cret");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("LoggedIn"); })) << callbacks.All();
  manager.Logout();
  EXPECT_FALSE(callbacks.Has("Disconnected 8"));
  EXPECT_FALSE(manager.Poll());
  EXPECT_EQ(callbacks.All(), "LoggedIn; Disconnected 8; ");
  EXPECT_EQ(manager.WaitSocket(), -1);
}

TEST_F(AccountManagerProsodyTest, ConnectedShutdownReportsEightAndFreesTheClient) {
  PeerFolder folder(Local());
  RecordingCallbacks callbacks;
  {
    AccountManagerGlooxImpl manager(&callbacks, nullptr);
    manager.Login("alice", "s3cret");
    ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("LoggedIn"); })) << callbacks.All();
  }
  EXPECT_EQ(callbacks.All(), "LoggedIn; Disconnected 8; ");
}

TEST_F(AccountManagerProsodyTest, PasswordChange) {
  PeerFolder folder(Local());
  RecordingCallbacks callbacks;
  AccountManagerGlooxImpl manager(&callbacks, nullptr);
  manager.Login("carol", "old-pass");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("LoggedIn"); })) << callbacks.All();
  manager.ChangePassword("new-pass");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("ChangePassword 1"); })) << callbacks.All();
  manager.Logout();
  manager.Poll();
  EXPECT_TRUE(SlixmppLogsIn("carol@localhost", "new-pass"));
  EXPECT_FALSE(SlixmppLogsIn("carol@localhost", "old-pass"));
}

TEST_F(AccountManagerProsodyTest, AccountDeletion) {
  PeerFolder folder(Local());
  RecordingCallbacks callbacks;
  AccountManagerGlooxImpl manager(&callbacks, nullptr);
  manager.Login("dave", "gone-soon");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("LoggedIn"); })) << callbacks.All();
  manager.DeleteAccount();
  ASSERT_TRUE(PollUntil(manager, [&] { return manager.WaitSocket() < 0 && callbacks.events.size() >= 3; }))
      << callbacks.All();
  EXPECT_EQ(callbacks.events[1], "DeleteAccount 1");
  EXPECT_FALSE(SlixmppLogsIn("dave@localhost", "gone-soon"));
}

}  // namespace
