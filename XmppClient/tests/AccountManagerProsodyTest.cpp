// The account manager against a real server (prosody, started once for the suite), with
// an independent client (slixmpp) checking what the accounts became.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "Config/tests/ConfigTestSupport.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/XmppProcessor.h"
#include "XmppClient/tests/ProsodyServer.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"
#include "Shared/KivBase/KivPort.h"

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

// A port as /proc/net/tcp writes it.
std::string ToHex(int port) {
  char text[8];
  snprintf(text, sizeof text, "%04X", port);
  return text;
}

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
  // The library logged every stanza at debug level, credentials masked.
  EXPECT_TRUE(_log.Contains("jabber:iq:register"));
  EXPECT_FALSE(_log.Contains("n3w-pass"));
  EXPECT_FALSE(_log.Contains("s3cret"));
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
  xmpptest::AccountSession session(Local());
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  // Without a client: at once.
  manager.Logout();
  EXPECT_EQ(callbacks.All(), "Disconnected 8; ");
  callbacks.events.clear();
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << callbacks.All();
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
  xmpptest::AccountSession session(Local());
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  ASSERT_TRUE(session.LogIn("carol", "old-pass")) << callbacks.All();
  manager.ChangePassword("new-pass");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("ChangePassword 1"); })) << callbacks.All();
  manager.Logout();
  manager.Poll();
  EXPECT_TRUE(SlixmppLogsIn("carol@localhost", "new-pass"));
  EXPECT_FALSE(SlixmppLogsIn("carol@localhost", "old-pass"));
  EXPECT_TRUE(_log.Contains("<password>*****</password>"));
  EXPECT_FALSE(_log.Contains("new-pass"));
  EXPECT_FALSE(_log.Contains("old-pass"));
}

TEST_F(AccountManagerProsodyTest, AccountDeletion) {
  xmpptest::AccountSession session(Local());
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  ASSERT_TRUE(session.LogIn("dave", "gone-soon")) << callbacks.All();
  manager.DeleteAccount();
  ASSERT_TRUE(PollUntil(manager, [&] { return manager.WaitSocket() < 0 && callbacks.events.size() >= 3; }))
      << callbacks.All();
  EXPECT_EQ(callbacks.events[1], "DeleteAccount 1");
  EXPECT_FALSE(SlixmppLogsIn("dave@localhost", "gone-soon"));
}

// The processor on its thread: the account from the preferences, the logout at shutdown.
TEST_F(AccountManagerProsodyTest, ProcessorLogsInFromThePreferences) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
  XmppProcessorSettings settings;
  // A shutdown that did not wake the thread would wait out the keep-alive (30 s).
  settings.longestWaitMs = 600000;
  XmppProcessor processor(nullptr, settings);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::LoggedIn()"));
  const auto start = std::chrono::steady_clock::now();
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(_log.Contains("XmppProcessor::Disconnected() 8"));
  EXPECT_EQ(_log.Count("XmppProcessor::Disconnected()"), 1);
  // The password is in the store sealed, and nowhere in clear.
  kivtest::RawStore store(folder.Path() + "/LumivastMedia.db");
  EXPECT_EQ(store.Get("Account Settings").rfind("{AES-256-GCM}", 0), 0u) << store.Get("Account Settings");
  EXPECT_EQ(kivtest::ReadFile(folder.Path() + "/LumivastMedia.db").find("s3cret"), std::string::npos);
  EXPECT_FALSE(_log.Contains("s3cret"));
}

TEST_F(AccountManagerProsodyTest, ProcessorShutsThePeerDownOnlyForAWrongPassword) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("not-hers")));
  XmppProcessor processor(nullptr);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::Disconnected() 3"));
  EXPECT_TRUE(kivtest::WaitForLine(_log, "Requesting App processor shutdown..."));
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

// A server that is down at first: no shutdown, and a login once it is up, after the
// first retry (test clock).
TEST_F(AccountManagerProsodyTest, ProcessorLogsInAgainOnceTheServerIsUp) {
  KivScopedTestClock clock;
  const int port = kivtest::FreePort();
  ASSERT_GT(port, 0);
  PeerFolder::Server server = Local();
  server.port = port;
  PeerFolder folder(server);
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
  XmppProcessor processor(nullptr);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::Disconnected() 1"));
  EXPECT_TRUE(_log.Contains("logging in again in 10 s"));
  // The server comes up on that port (a relay to prosody).
  kivtest::Daemon relay("socat");
  kivtest::Daemon::Options options;
  options.portTypes = {};
  ASSERT_TRUE(relay.Start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                           "TCP:127.0.0.1:" + std::to_string(_server->Port())},
                          [&](kivtest::Daemon&) {
                            return kivtest::RunCommand("grep -qi ':" + ToHex(port) + " 00000000:0000 0A' /proc/net/tcp") == 0;
                          },
                          options))
      << relay.Output();
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(9999);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(_log.Contains("XmppProcessor::LoggedIn()"));
  clock.Advance(1);
  EXPECT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::LoggedIn()"));
  EXPECT_FALSE(_log.Contains("Requesting App processor shutdown"));
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

}  // namespace
