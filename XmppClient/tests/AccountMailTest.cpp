// The password-reset request and the problem-report client against a real SMTP server
// (aiosmtpd, tests/support/kiv_smtp_server.py, started once for the suite), each stored
// message read back by Python's email parser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "Core/PeerInterface.h"
#include "Shared/SmtpClient/SimpleSmtpClient.h"
#include "Shared/SmtpClient/tests/StoredMail.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::Daemon;
using xmpptest::PeerFolder;
using xmpptest::RecordingCallbacks;

constexpr char kPython[] = "/usr/bin/python3";
// The server gets this password as a start argument and the client gets it through ResetSettings,
// so the two sides agree by construction. The tests also search the log for it, so it has to be
// text that no log line would contain by chance.
constexpr char kResetPassword[] = "r3set-Pw";
constexpr char kReportPassword[] = "rep0rt-Pw";
// Sender and recipient at once: the request goes from this mailbox to itself, which the envelope
// and header checks rely on.
constexpr char kMailbox[] = "reset-desk@lumivast.test";

// A listener of 127.0.0.1 nobody answers on: tells whether anyone connected.
class SilentListener {
 public:
  SilentListener() {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // sin_port stays 0 from the initialiser, so the system picks an unused port and getsockname
    // reads back which one. If a step fails, _port stays 0, and the tests assert on that before
    // using it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(_fd, 4) == 0 &&
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      _port = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { close(_fd); }
  int Port() const { return _port; }
  // A connect on loopback is queued before it returns: no wait needed.
  bool Connected() const {
    pollfd entry = {_fd, POLLIN, 0};
    // A listening socket polls readable once a connection is queued, and the zero timeout makes
    // this a plain look. Nothing here accepts, so a connection from an earlier case would still
    // show in later ones.
    return poll(&entry, 1, 0) == 1;
  }

 private:
  int _fd = -1;
  int _port = 0;
};

class AccountMailTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _server = std::make_unique<Daemon>("aiosmtpd");
    Daemon::Options options;
    // Makes the directory that the "{dir}/store" argument names and that Stored() and Latest()
    // read.
    options.prepare = [](Daemon& d) { return kivtest::RunCommand("mkdir -p " + d.Dir() + "/store") == 0; };
    if (!_server->Start({kPython, kivtest::SourceDir() + "/tests/support/kiv_smtp_server.py", "127.0.0.1", "{port0}",
                         "{dir}/store", std::string("reset:") + kResetPassword,
                         std::string("report:") + kReportPassword},
                        Daemon::OutputContains("ready"), options)) {
      ADD_FAILURE() << _server->Output();
      // A null _server is the signal for SetUp to skip each test, so a failed start is reported
      // once here instead of once per test.
      _server.reset();
    }
  }
  static void TearDownTestSuite() { _server.reset(); }
  void SetUp() override {
    if (!_server) GTEST_SKIP() << "the SMTP server did not start";
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when _server is null. A skip does not count as a
    // failure, so the pointer is not touched then.
    if (HasFailure()) std::cerr << _log.Text() << _server->Output();
  }

  // Fills in settings that work against the suite's server and returns a reference into the
  // folder's own configuration. A test can then spoil one field in place, as long as the folder is
  // alive.
  static PasswordResetMailConfig& ResetSettings(PeerFolder& folder) {
    PasswordResetMailConfig& mail = folder.Config()._xmlDefaults.CommonConfig.PasswordResetMail;
    mail.Server = "127.0.0.1";
    mail.Port = static_cast<uint16_t>(_server->Port());
    mail.Password = kResetPassword;
    mail.Mailbox = kMailbox;
    return mail;
  }

  // Messages the server has stored.
  static int Stored() {
    std::string out;
    // With no match grep prints 0 but exits with a failure status, so the status is ignored and
    // only the printed number counts.
    kivtest::RunCommand("ls " + _server->Dir() + "/store | grep -c '\\.eml$'", &out);
    return std::atoi(out.c_str());
  }

  struct Mail {
    std::string envelope;
    std::string subject;
    std::string text;  // the decoded text part
    std::string raw;   // line ends as "\n"
  };
  static Mail Latest() {
    // The number of stored messages doubles as the number of the newest one, so this is only
    // meaningful after a test has seen the count rise.
    const smtptest::StoredMail stored = smtptest::ReadStoredMail(_server->Dir() + "/store", Stored());
    Mail mail;
    for (const char c : stored.raw) {
      // Only raw loses its carriage returns; text keeps the line ends of the decoded part.
      if (c != '\r') mail.raw += c;
    }
    mail.envelope = stored.envelope;
    mail.subject = stored.subject;
    if (!stored.parts.empty()) mail.text = stored.parts[0].body;
    return mail;
  }

  // What ResetPassword reported before it returned (on this thread), "; "-separated.
  static std::string Reset(const char* userName) {
    // Declared before the manager so that it outlives it. The result is built before the manager
    // is destroyed, so nothing reported during destruction gets in.
    RecordingCallbacks callbacks;
    AccountManagerGlooxImpl manager(&callbacks, nullptr);
    manager.ResetPassword(userName);
    return callbacks.All();
  }

  static inline std::unique_ptr<Daemon> _server;
  // New for each test, but it accumulates within one: in a loop over cases, a line logged by an
  // earlier case is still found.
  kivtest::LogCapture _log;
};

TEST_F(AccountMailTest, ResetRequestIsMailedToTheMailbox) {
  PeerFolder folder({});
  ASSERT_TRUE(folder.Started());
  ResetSettings(folder);
  // The store is shared by the suite, so tests compare with a count taken beforehand, not with a
  // fixed number.
  const int before = Stored();
  EXPECT_EQ(Reset("bob"), "Disconnected 9; ");
  // Fatal on purpose: without a new message, Latest() would return one from another test.
  ASSERT_EQ(Stored(), before + 1);
  const Mail mail = Latest();
  // The server stores lines with bare line feeds: the body's one line end is the blank
  // line before the closing delimiter.
  EXPECT_EQ(mail.text, "JID: bob@localhost\n");
  EXPECT_NE(mail.raw.find("\n\nJID: bob@localhost\n\n--"), std::string::npos) << mail.raw;
  EXPECT_EQ(mail.subject, "PASSWORD REQUEST");
  EXPECT_NE(mail.envelope.find(std::string("from ") + kMailbox + "\n"), std::string::npos) << mail.envelope;
  EXPECT_NE(mail.envelope.find(std::string("to ") + kMailbox + "\n"), std::string::npos) << mail.envelope;
  // The added line feed lets the search match even when From is the very first header line.
  EXPECT_NE(("\n" + mail.raw).find(std::string("\nFrom:") + kMailbox + "\n"), std::string::npos) << mail.raw;
  EXPECT_NE(mail.raw.find(std::string("\nTo:") + kMailbox + "\n"), std::string::npos) << mail.raw;
  EXPECT_FALSE(_log.Contains(kResetPassword));
}

// The name goes into a body line the back office acts on: nothing that is not an account
// name is mailed, and no connection is made for it.
TEST_F(AccountMailTest, NameThatIsNoAccountIsRefused) {
  struct Case {
    const char* name;
    const char* userName;
  };
  const Case cases[] = {
      {"a second request line", "bob\r\nJID: admin"},
      {"a line feed alone", "bob\nJID: admin"},
      {"a tab", "bob\tx"},
      {"a domain in the name", "bob@elsewhere"},
      {"a resource in the name", "bob/home"},
      {"empty", ""},
      {"null", nullptr},
  };
  PeerFolder folder({});
  ASSERT_TRUE(folder.Started());
  SilentListener listener;
  ASSERT_GT(listener.Port(), 0);
  // Points the otherwise working settings at the listener, so a connection attempt would be
  // noticed.
  ResetSettings(folder).Port = static_cast<uint16_t>(listener.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reset(c.userName), "Disconnected 10; ");
    EXPECT_FALSE(listener.Connected());
  }
  EXPECT_TRUE(_log.Contains("is no account name"));
}

TEST_F(AccountMailTest, FailedMailReportsTen) {
  struct Case {
    const char* name;
    std::function<void(PasswordResetMailConfig&)> change;
    const char* logLine;
    bool connects;  // to the silent listener
  };
  SilentListener listener;
  ASSERT_GT(listener.Port(), 0);
  // The system assigns this port while the listener holds its own, so the two differ.
  const int freePort = kivtest::FreePort();
  const Case cases[] = {
      {"wrong password", [](PasswordResetMailConfig& m) { m.Password = "not-it"; }, "ResetPassword failed: SMTP", false},
      {"stopped server", [&](PasswordResetMailConfig& m) { m.Port = static_cast<uint16_t>(freePort); },
       "ResetPassword failed: Unable to connect", false},
      {"no password",
       [&](PasswordResetMailConfig& m) {
         m.Password.clear();
         // The real server would accept a connection unnoticed; the listener makes an attempt
         // visible.
         m.Port = static_cast<uint16_t>(listener.Port());
       },
       "PasswordResetMail lacks Password", false},
      {"no server", [](PasswordResetMailConfig& m) { m.Server.clear(); }, "PasswordResetMail lacks Server", false},
      {"no mailbox",
       [&](PasswordResetMailConfig& m) {
         m.Mailbox.clear();
         m.Port = static_cast<uint16_t>(listener.Port());
       },
       "PasswordResetMail lacks Mailbox", false},
  };
  const int before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so one case's spoiled field does not carry over into the next.
    PeerFolder folder({});
    ASSERT_TRUE(folder.Started());
    c.change(ResetSettings(folder));
    EXPECT_EQ(Reset("bob"), "Disconnected 10; ");
    EXPECT_TRUE(_log.Contains(c.logLine)) << c.logLine;
    EXPECT_EQ(listener.Connected(), c.connects);
  }
  EXPECT_EQ(Stored(), before);
  EXPECT_FALSE(_log.Contains(kResetPassword));
  EXPECT_FALSE(_log.Contains("not-it"));
}

TEST_F(AccountMailTest, ProblemReportClient) {
  PeerFolder folder({});
  ASSERT_TRUE(folder.Started());
  // A reference into the live configuration: each call below reads the settings anew, so filling
  // in one field moves the complaint from Server to Password.
  ProblemReportMailConfig& mail = folder.Config()._xmlDefaults.CommonConfig.ProblemReportMail;
  // Not configured: no client.
  EXPECT_EQ(CreateProblemReportSmtpClient(), nullptr);
  EXPECT_TRUE(_log.Contains("ProblemReportMail lacks Server"));
  mail.Server = "127.0.0.1";
  EXPECT_EQ(CreateProblemReportSmtpClient(), nullptr);
  EXPECT_TRUE(_log.Contains("ProblemReportMail lacks Password"));

  // Configured: the server takes it only from "report" with its password.
  mail.Port = static_cast<uint16_t>(_server->Port());
  mail.Password = kReportPassword;
  std::unique_ptr<SimpleSmtpClient> client = CreateProblemReportSmtpClient();
  ASSERT_NE(client, nullptr);
  SmtpMessage message;
  message._from = "peer@lumivast.test";
  message._to = "support@lumivast.test";
  message._subject = "Problem report";
  message._textBody = "The peer stopped.\r\n";
  const int before = Stored();
  EXPECT_EQ(client->Send(message), 0) << client->GetLastError().ToStdString();
  EXPECT_EQ(Stored(), before + 1);
  EXPECT_EQ(Latest().text, "The peer stopped.\r\n");
  EXPECT_FALSE(_log.Contains(kReportPassword));
}

}  // namespace
