// The account manager against a real server (prosody, started once for the suite), with
// an independent client (slixmpp) checking what the accounts became.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "Config/tests/ConfigTestSupport.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/tests/ProsodyTestFixture.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"
#include "Shared/KivBase/KivPort.h"

namespace {

using xmpptest::PeerFolder;
using xmpptest::PollUntil;
using xmpptest::ProsodyServer;
using xmpptest::RecordingCallbacks;

using AccountManagerProsodyTest = xmpptest::ProsodyTest;


// Runs the account manager through login, registration, logout, shutdown, password change,
// deletion and a SOCKS5 proxy, and compares the events it reports with exact texts. A test writes
// its server settings through a PeerFolder or an AccountSession, starts an action on the manager
// and polls it until RecordingCallbacks holds the awaited event. The server keeps its accounts for
// the whole suite, so what one test registers, changes or deletes stays so for the next. That is
// why the password change and the deletion have accounts of their own, carol and dave, while alice
// is only logged in and out.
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
    // The whole text expected from Outcome(), number included, so a refusal for another reason
    // fails the case.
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
  // Folder, callbacks and manager are new for each case, so no event of one case can count as the
  // outcome of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFolder::Server server = Local();
    // Name and domain vary separately: "name mismatch" changes only the host to connect to,
    // "registration forbidden" only the XMPP domain, still reached at the local server.
    if (c.serverName != nullptr) server.name = c.serverName;
    if (c.domain != nullptr) server.domain = c.domain;
    if (c.otherCa) server.caFile = _server->OtherCaFile();
    PeerFolder folder(server);
    ASSERT_TRUE(folder.Started());
    RecordingCallbacks callbacks;
    // Declared after the callbacks and so destroyed before them: the manager still reports to them
    // while it shuts down a live connection.
    AccountManagerGlooxImpl manager(&callbacks, nullptr);
    if (c.action == kLogin) {
      manager.Login(c.user, c.password);
    } else {
      manager.LoginWithNewAccount(c.user, c.password, nullptr);
    }
    EXPECT_TRUE(PollUntil(manager, [&] { return !callbacks.Outcome().empty(); })) << callbacks.All();
    EXPECT_EQ(callbacks.Outcome(), c.outcome) << callbacks.All();
    if (callbacks.Outcome() == "LoggedIn") {
      // The address is reported in network byte order, hence htonl.
      EXPECT_EQ(callbacks.address, htonl(INADDR_LOOPBACK));
    }
  }
  EXPECT_TRUE(SlixmppLogsIn("newbie@localhost", "n3w-pass"));
  // The library logged every stanza at debug level, credentials masked.
  EXPECT_TRUE(_log.Contains("jabber:iq:register"));
  // The register stanza found above shows that the exchange did reach the log, so a missing
  // password means masking and not missing output.
  EXPECT_FALSE(_log.Contains("n3w-pass"));
  EXPECT_FALSE(_log.Contains("s3cret"));
}

// Both registrations use one domain and come from the same address, under different names. The
// second must therefore end with 5, the throttling, and not with 4, the name that exists.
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
  // Drops the report of the first logout, so that the text compared below holds the events of the
  // real session alone.
  callbacks.events.clear();
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << callbacks.All();
  manager.Logout();
  // With a client the logout is only requested here: the report comes from the next Poll, which
  // returns false as the connection is over.
  EXPECT_FALSE(callbacks.Has("Disconnected 8"));
  EXPECT_FALSE(manager.Poll());
  EXPECT_EQ(callbacks.All(), "LoggedIn; RosterUpdate; Disconnected 8; ");
  EXPECT_EQ(manager.WaitSocket(), -1);
}

TEST_F(AccountManagerProsodyTest, ConnectedShutdownReportsEightAndFreesTheClient) {
  PeerFolder folder(Local());
  RecordingCallbacks callbacks;
  {
    // The inner block destroys the manager while it is logged in. No Logout and no further Poll
    // follows, so the 8 has to come from the destructor, with the folder and callbacks still
    // alive.
    AccountManagerGlooxImpl manager(&callbacks, nullptr);
    manager.Login("alice", "s3cret");
    ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("LoggedIn"); })) << callbacks.All();
  }
  EXPECT_EQ(callbacks.All(), "LoggedIn; RosterUpdate; Disconnected 8; ");
}

TEST_F(AccountManagerProsodyTest, PasswordChange) {
  xmpptest::AccountSession session(Local());
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  ASSERT_TRUE(session.LogIn("carol", "old-pass")) << callbacks.All();
  manager.ChangePassword("new-pass");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("ChangePassword 1"); })) << callbacks.All();
  manager.Logout();
  // Logout alone does not finish a live session; this Poll does, before the other client tries the
  // two passwords.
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
  // No Logout is called: the deletion itself must end the connection. The socket being gone is not
  // enough, the wait also asks for three events, so that the reports are in before they are
  // checked.
  ASSERT_TRUE(PollUntil(manager, [&] { return manager.WaitSocket() < 0 && callbacks.events.size() >= 3; }))
      << callbacks.All();
  EXPECT_TRUE(callbacks.Has("DeleteAccount 1")) << callbacks.All();
  EXPECT_FALSE(SlixmppLogsIn("dave@localhost", "gone-soon"));
}

// Through a SOCKS5 proxy (microsocks), which resolves the server's name itself; with the
// proxy gone the same login cannot connect.
TEST_F(AccountManagerProsodyTest, LoginThroughSocks5Proxy) {
  kivtest::Daemon proxy("microsocks");
  ASSERT_TRUE(proxy.Start({"microsocks", "-i", "127.0.0.1", "-p", "{port0}", "-u", "proxyuser", "-P", "proxypass"},
                          kivtest::Daemon::PortAnswers()))
      << proxy.Output();
  PeerFolder folder(Local());
  std::string outcomes;
  {
    proxytest::ScopedProxySettings useProxy(proxytest::Socks5WithLogin(proxy.Port(), "proxyuser", "proxypass"));
    // The first pass logs in through the running proxy and stops it at its end, so the second pass
    // meets the same settings with nothing listening.
    for (int attempt = 0; attempt < 2; ++attempt) {
      RecordingCallbacks callbacks;
      AccountManagerGlooxImpl manager(&callbacks, nullptr);
      manager.Login("alice", "s3cret");
      // The result is not checked here, since a timeout shows below: an empty outcome on the
      // second pass would give "LoggedIn; ; ".
      PollUntil(manager, [&] { return !callbacks.Outcome().empty(); });
      outcomes += callbacks.Outcome() + "; ";
      proxy.Stop();
    }
  }
  EXPECT_EQ(outcomes, "LoggedIn; Disconnected 1; ");
  // The name went to the proxy: the address in the connect line is a placeholder.
  EXPECT_TRUE(_log.Contains("connecting to localhost (0.")) << _log.Text();
}

}  // namespace
