// The account manager against a scripted server (xmpp_script_server.py: STARTTLS with the
// test CA, then one behaviour per script), and against socket faults through the seam.
// Protocol time runs on the test clock.
#include <arpa/inet.h>
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/GroupExtension.h"
#include "XmppClient/XmppRoster.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using xmpptest::PeerFolder;
using xmpptest::PollUntil;
using xmpptest::RecordingCallbacks;

using xmpptest::ScriptServer;

class AccountManagerScriptTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _certs = new kivtest::TempDir();
    ASSERT_EQ(kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/tests/support/cs_double --make-certs " +
                                  _certs->Path() + " --cn localhost >/dev/null 2>&1"),
              0);
  }
  static void TearDownTestSuite() {
    delete _certs;
    _certs = nullptr;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << _log.Text();
  }

  static PeerFolder::Server To(const ScriptServer& server) {
    PeerFolder::Server settings;
    settings.port = server.Port();
    settings.caFile = _certs->Path() + "/LumivastMediaRootCA.pem";
    return settings;
  }
  static std::string Certs() { return _certs->Path(); }

  static kivtest::TempDir* _certs;
  kivtest::LogCapture _log;
};

kivtest::TempDir* AccountManagerScriptTest::_certs = nullptr;

bool Disconnected(const RecordingCallbacks& callbacks) { return callbacks.All().find("Disconnected") != std::string::npos; }

TEST_F(AccountManagerScriptTest, HostileStreamsEndTheConnection) {
  const struct {
    const char* script;
    bool logsIn;
    const char* outcome;
    const char* logLine;  // what tells the cause (alternatives split by "|")
  } cases[] = {
      {"malformed", true, "Disconnected 0", "XMPP Disconnected (code 8)"},
      {"mismatched", true, "Disconnected 0", "stream refused: an end tag does not match its element"},
      {"stream-error", true, "Disconnected 7", "Stream Error: "},
      // A close with the client's last bytes unread is a reset rather than an end, seen by
      // the receive or by the presence the login sends.
      {"close-mid", true, "Disconnected 7",
       "the server closed the connection|receive failed (errno 104)|send failed (errno 104)|send failed (errno 32)"},
      {"sasl-failure", false, "Disconnected 3", "Auth Error (code "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptServer server(Certs(), c.script);
    ASSERT_TRUE(server.Ok()) << server.Output();
    xmpptest::AccountSession session(To(server));
    auto& callbacks = session.callbacks;
    auto& manager = session.manager;
    manager.Login("alice", "s3cret");
    EXPECT_TRUE(PollUntil(manager, [&] { return Disconnected(callbacks); })) << callbacks.All() << server.Output();
    EXPECT_EQ(callbacks.Has("LoggedIn"), c.logsIn) << callbacks.All();
    EXPECT_TRUE(callbacks.Has(c.outcome)) << callbacks.All();
    bool named = false;
    std::string lines = c.logLine;
    for (size_t start = 0, bar; start <= lines.size(); start = bar + 1) {
      bar = std::min(lines.find('|', start), lines.size());
      named = named || _log.Contains(lines.substr(start, bar - start));
    }
    EXPECT_TRUE(named) << c.logLine;
    EXPECT_EQ(manager.WaitSocket(), -1);
  }
}

// A stanza over the walker's bounds costs that stanza alone: logged, and what follows arrives
// on the same connection.
TEST_F(AccountManagerScriptTest, StanzasOverTheBoundsAreSkipped) {
  const struct {
    const char* script;
    const char* logLine;
  } cases[] = {
      {"huge", "a stanza from bob@localhost/home skipped: stanza larger than 4 MiB; the stream goes on"},
      {"deep", "a stanza from bob@localhost/home skipped: elements nested deeper than 32; the stream goes on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    _log.Clear();
    ScriptServer server(Certs(), c.script);
    ASSERT_TRUE(server.Ok()) << server.Output();
    xmpptest::AccountSession session(To(server));
    auto& callbacks = session.callbacks;
    session.manager.Login("alice", "s3cret");
    EXPECT_TRUE(PollUntil(session.manager, [&] { return callbacks.Has("Message") || Disconnected(callbacks); }))
        << callbacks.All() << server.Output();
    EXPECT_TRUE(callbacks.Has("Message")) << callbacks.All();
    EXPECT_FALSE(Disconnected(callbacks)) << callbacks.All();
    EXPECT_EQ(_log.Count(c.logLine), 1) << _log.Text();
    EXPECT_NE(session.manager.WaitSocket(), -1);
  }
}

// Our own vCard answered first by another account (the id guessed): the host never gets
// that account's card, and the refusal is logged.
TEST_F(AccountManagerScriptTest, VCardAnswerFromAnotherAccountIsDropped) {
  struct Callbacks : RecordingCallbacks {
    void RetrieveAccountAttributesComplete(AccountAttributes attributes, const char* user) override {
      emails.push_back(std::string(user) + ":" + attributes.email);
      RecordingCallbacks::RetrieveAccountAttributesComplete(std::move(attributes), user);
    }
    std::vector<std::string> emails;
  } callbacks;
  ScriptServer server(Certs(), "vcard-spoof");
  ASSERT_TRUE(server.Ok()) << server.Output();
  PeerFolder folder(To(server));
  AccountManagerGlooxImpl manager(&callbacks, nullptr);
  manager.Login("alice", "s3cret");
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("LoggedIn"); })) << callbacks.All();
  manager.RetrieveAccountAttributes(nullptr);
  ASSERT_TRUE(PollUntil(manager, [&] { return callbacks.Has("Message"); })) << callbacks.All() << server.Output();
  for (const std::string& email : callbacks.emails) EXPECT_EQ(email.find("evil"), std::string::npos) << email;
  EXPECT_TRUE(_log.Contains("a vCard answer from mallory@localhost/x refused"));
  manager.Logout();
  PollUntil(manager, [&] { return callbacks.Has("Disconnected 8"); });
}

TEST_F(AccountManagerScriptTest, NameMismatchIsRefusedBeforeTheCredentials) {
  ScriptServer server(Certs(), "idle");
  ASSERT_TRUE(server.Ok()) << server.Output();
  PeerFolder::Server settings = To(server);
  settings.name = "127.0.0.1";  // the certificate names localhost only
  xmpptest::AccountSession session(settings);
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  manager.Login("alice", "s3cret");
  ASSERT_TRUE(PollUntil(manager, [&] { return Disconnected(callbacks); })) << callbacks.All();
  EXPECT_EQ(callbacks.All(), "Disconnected 1; ");
  EXPECT_TRUE(server.WaitFor("closed")) << server.Output();
  EXPECT_FALSE(server.Saw("auth")) << server.Output();
  EXPECT_TRUE(_log.Contains("does not match hostname of the connection (127.0.0.1)"));
}

TEST_F(AccountManagerScriptTest, ClearTextOnlyToThisMachine) {
  ScriptServer server(Certs(), "idle", true);
  ASSERT_TRUE(server.Ok()) << server.Output();
  PeerFolder::Server settings = To(server);
  settings.name = "127.0.0.1";
  settings.tls = false;
  xmpptest::AccountSession session(settings);
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  manager.Login("alice", "s3cret");
  ASSERT_TRUE(PollUntil(manager, [&] { return !callbacks.Outcome().empty(); })) << callbacks.All();
  EXPECT_EQ(callbacks.Outcome(), "LoggedIn");
  EXPECT_TRUE(_log.Contains("**** TLS IS DISABLED!!!! THIS SHOULD HAPPEN ONLY IN CASE OF TROUBLESHOOTING***."));
  EXPECT_TRUE(_log.Contains("**** CHANGE YOUR PASSWORD ONCE TLS IS ENABLED AGAIN ***."));
  // The library logs the SASL exchange at debug level: masked.
  EXPECT_TRUE(_log.Contains("mechanism='PLAIN'"));
  EXPECT_FALSE(_log.Contains("AGFsaWNlAHMzY3JldA==")) << "the password in Base64";
  EXPECT_FALSE(_log.Contains("s3cret"));
}

TEST_F(AccountManagerScriptTest, KeepAliveAfterThirtySeconds) {
  KivScopedTestClock clock;
  ScriptServer server(Certs(), "idle");
  ASSERT_TRUE(server.Ok()) << server.Output();
  xmpptest::AccountSession session(To(server));
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << callbacks.All();
  EXPECT_EQ(manager.MsUntilNextCheck(), 30000u);
  clock.Advance(29999);
  manager.Poll();
  clock.Advance(1);
  manager.Poll();
  EXPECT_TRUE(server.WaitFor("spaces 1")) << server.Output();
  manager.Logout();
  manager.Poll();
  // The end of the stream comes after every ping the client sent.
  EXPECT_TRUE(server.WaitFor("end spaces")) << server.Output();
  EXPECT_TRUE(server.Saw("end spaces 1")) << server.Output();
  EXPECT_EQ(callbacks.All(), "LoggedIn; RosterUpdate; Disconnected 8; ");
}

TEST_F(AccountManagerScriptTest, SilentServerTimesOutAfterSixtySeconds) {
  KivScopedTestClock clock;
  // A listener nobody accepts on: the kernel completes the connection, nothing answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  PeerFolder::Server settings;
  settings.port = ntohs(address.sin_port);
  xmpptest::AccountSession session(settings);
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  manager.Login("alice", "s3cret");
  ASSERT_GE(manager.WaitSocket(), 0);
  EXPECT_TRUE(manager.Poll());
  clock.Advance(59999);
  EXPECT_TRUE(manager.Poll());
  EXPECT_EQ(callbacks.All(), "");
  clock.Advance(1);
  manager.Poll();
  manager.Poll();
  EXPECT_EQ(callbacks.All(), "Disconnected 0; ");
  EXPECT_TRUE(_log.Contains("Reached timeout while connecting to XMPP server. Disconnecting..."));
  close(listener);
}

TEST_F(AccountManagerScriptTest, OnePollReadsWhatIsThere) {
  ScriptServer server(Certs(), "burst");
  ASSERT_TRUE(server.Ok()) << server.Output();
  xmpptest::AccountSession session(To(server));
  auto& callbacks = session.callbacks;
  auto& manager = session.manager;
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << callbacks.All();
  // Everything is on its way once the server's send returned; the rest of the 300 KiB
  // follows as fast as the poll reads.
  ASSERT_TRUE(server.WaitFor("sent 3000")) << server.Output();
  // The poll that saw the login may have read the first of them already.
  manager.Poll();
  EXPECT_EQ(callbacks.presenceUsers.size(), 3000u);
}

size_t CountOf(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// A roster of 10,000 buddies: the login ends, one rebuild, the first 30 are the buddies.
TEST_F(AccountManagerScriptTest, LargeRosterGivesOneRebuildAndThirtyBuddies) {
  ScriptServer server(Certs(), "roster-10k");
  ASSERT_TRUE(server.Ok()) << server.Output();
  xmpptest::AccountSession session(To(server));
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << session.callbacks.All();
  ASSERT_TRUE(PollUntil(session.manager, [&] { return session.callbacks.Has("RosterUpdate"); }));
  // Nothing more is on its way: a further poll makes no second rebuild.
  session.manager.Poll();
  EXPECT_EQ(CountOf(session.callbacks.events, "RosterUpdate"), 1u);
  BuddyList buddies;
  session.folder.Config().GetBuddyList(buddies);
  ASSERT_EQ(buddies.buddies.size(), kMaxActiveBuddies);
  EXPECT_EQ(buddies.buddies.front().name, "buddy00000");
  EXPECT_EQ(buddies.buddies.back().name, "buddy00029");
}

// 10,000 buddies from before media groups: each gets "Music" through a roster set, and the
// presence with media groups goes out once (the upgrade's all-entries one is too large).
TEST_F(AccountManagerScriptTest, UngroupedLargeRosterIsUpgradedWithOnePresence) {
  ScriptServer server(Certs(), "roster-ungrouped");
  ASSERT_TRUE(server.Ok()) << server.Output();
  xmpptest::AccountSession session(To(server));
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << session.callbacks.All();
  ASSERT_TRUE(PollUntil(session.manager, [&] { return server.Saw("sets 10000 presences 1"); }, 60000))
      << server.Output().substr(0, 2000);
  session.manager.Poll();
  EXPECT_FALSE(server.Saw("presences 2")) << server.Output().substr(0, 2000);
  EXPECT_EQ(session.folder.Config().GetRosterUpgradeStatus(), kRosterUpgradeDone);
  // The server never pushes the sets back: the buddies' "Music" is granted with the
  // rebuilt list, which alone is published (not every entry of the roster).
  BuddyList buddies;
  session.folder.Config().GetBuddyList(buddies);
  ASSERT_EQ(buddies.buddies.size(), kMaxActiveBuddies);
  const auto music = std::count_if(buddies.buddies.begin(), buddies.buddies.end(),
                                   [](const Buddy& buddy) { return buddy.groups == std::vector<std::string>{"Music"}; });
  EXPECT_EQ(music, static_cast<long>(kMaxActiveBuddies));
  EXPECT_FALSE(_log.Contains("not published"));
}

// "name:g,g " per entry.
template <class Entries>
std::string DescribeEntries(const Entries& entries) {
  std::string text;
  for (const auto& [name, groups] : entries) {
    text += name + ":";
    for (size_t i = 0; i < groups.size(); ++i) text += (i ? "," : "") + groups[i];
    text += " ";
  }
  return text;
}

std::string DescribeBuddies(const BuddyList& list) {
  std::vector<GroupExtension::Entry> entries;
  for (const Buddy& buddy : list.buddies) entries.emplace_back(buddy.name, buddy.groups);
  return DescribeEntries(entries);
}

std::string ConfiguredBuddies() {
  BuddyList list;
  if (auto config = ThePeerConfig.Acquire()) config->GetBuddyList(list);
  return DescribeBuddies(list);
}

// The media groups a presence we send publishes, read back as a buddy reads them.
class KeepTag : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag* tag) override { kept.reset(tag->clone()); }
  std::unique_ptr<gloox::Tag> kept;
};

std::string PublishedGroups(std::string stanza) {
  KeepTag keep;
  gloox::Parser parser(&keep);
  if (parser.feed(stanza) >= 0 || keep.kept == nullptr) return "(no stanza)";
  const gloox::Tag* x = keep.kept->findChild("x", "xmlns", GROUPS_NAMESPACE);
  return x ? DescribeEntries(GroupExtension(x).Entries()) : "(no groups)";
}

// Sockets that keep each presence with media groups the client sends, with the
// configuration's buddy list (what our file server grants) at the moment it goes out.
class PresenceSends : public KivSocketSystemImpl {
 public:
  struct Sent {
    std::string published;
    std::string configured;
  };
  ssize_t Send(int fd, const void* bytes, size_t length, int flags) override {
    const std::string text(static_cast<const char*>(bytes), length);
    const size_t start = text.find("<presence");
    if (start != std::string::npos && text.find(GROUPS_NAMESPACE, start) != std::string::npos) {
      Sent sent{PublishedGroups(text.substr(start)), ConfiguredBuddies()};
      std::lock_guard<std::mutex> lock(_mutex);
      _sent.push_back(std::move(sent));
    }
    return KivSocketSystemImpl::Send(fd, bytes, length, flags);
  }
  std::vector<Sent> Taken() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sent;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<Sent> _sent;
};

// A change of a buddy's media groups: our file server grants it no later than the presence
// that announces it goes out (the server here never pushes the roster set back, as when the
// push is still on its way), the presence still names every other buddy, and a name that is
// no active buddy joins no list.
TEST_F(AccountManagerScriptTest, GroupChangeIsGrantedBeforeItIsAnnounced) {
  ScriptServer server(Certs(), "roster-groups", true);
  ASSERT_TRUE(server.Ok()) << server.Output();
  PresenceSends sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  PeerFolder::Server settings = To(server);
  settings.name = "127.0.0.1";  // clear text, to read what goes out
  settings.tls = false;
  xmpptest::AccountSession session(settings);
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << session.callbacks.All();
  ASSERT_TRUE(PollUntil(session.manager, [&] { return server.Saw("sets 0 presences 1"); })) << server.Output();
  const std::string rebuilt = "bob:Music carol:Music,Photo ";
  ASSERT_EQ(sockets.Taken().size(), 1u);
  EXPECT_EQ(sockets.Taken()[0].published, rebuilt);
  EXPECT_EQ(sockets.Taken()[0].configured, rebuilt);

  session.manager.SetBuddyMediaGroups("bob", true, true, false);
  const std::string granted = "bob:Music,Photo carol:Music,Photo ";
  const std::vector<PresenceSends::Sent> sent = sockets.Taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].configured, granted) << "announced before our server grants it";
  EXPECT_EQ(sent[1].published, granted);
  EXPECT_TRUE(PollUntil(session.manager, [&] { return server.Saw("sets 1 presences 2"); })) << server.Output();

  // dave waits for our request; erin is on no roster. Their roster items are set, but
  // neither is a buddy to grant to: the list and the presence stay as they are.
  const char* others[] = {"dave", "erin"};
  for (const char* other : others) {
    SCOPED_TRACE(other);
    session.manager.SetBuddyMediaGroups(other, true, true, true);
    EXPECT_EQ(ConfiguredBuddies(), granted);
    EXPECT_EQ(sockets.Taken().size(), 2u);
  }
  EXPECT_TRUE(PollUntil(session.manager, [&] { return server.Saw("sets 3 presences 2"); })) << server.Output();
}

// 10,000 presences of one buddy: one entry in the available-media list, one per presence
// handed on.
TEST_F(AccountManagerScriptTest, PresenceFloodKeepsOneEntry) {
  ScriptServer server(Certs(), "presence-flood");
  ASSERT_TRUE(server.Ok()) << server.Output();
  xmpptest::AccountSession session(To(server));
  ASSERT_TRUE(session.LogIn("alice", "s3cret")) << session.callbacks.All();
  ASSERT_TRUE(server.WaitFor("sent 10000")) << server.Output();
  ASSERT_TRUE(PollUntil(session.manager, [&] { return CountOf(session.callbacks.presenceUsers, "bob on") >= 10000; },
                        60000))
      << session.callbacks.presenceUsers.size();
  BuddyList available;
  session.folder.Config().GetAvailableMediaBuddyList(available);
  ASSERT_EQ(available.buddies.size(), 1u);
  EXPECT_EQ(available.buddies[0].name, "bob");
  EXPECT_EQ(available.buddies[0].groups, (std::vector<std::string>{"Music", "Photo"}));
}

// Connects that never complete: nothing reaches the system for connect, and a poll on
// such a socket finds nothing and moves the test clock on by its wait.
class NeverConnectingSockets : public KivSocketSystemImpl {
 public:
  explicit NeverConnectingSockets(KivTestClock& clock) : _clock(clock) {}
  int Socket(int family, int type, int protocol) override {
    ++sockets;
    return KivSocketSystemImpl::Socket(family, type, protocol);
  }
  int Connect(int fd, const sockaddr*, socklen_t) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _pending.insert(fd);
    ++connects;
    errno = EINPROGRESS;
    return -1;
  }
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (count == 1 && _pending.count(fds[0].fd) != 0) {
        if (timeoutMs > 0) _clock.Advance(timeoutMs);
        return 0;
      }
    }
    return KivSocketSystemImpl::Poll(fds, count, timeoutMs);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _pending.erase(fd);
    }
    return KivSocketSystemImpl::Close(fd);
  }

  int sockets = 0;
  int connects = 0;

 private:
  KivTestClock& _clock;
  std::mutex _mutex;
  std::set<int> _pending;
};

// Aborts once the clock has passed a time: a shutdown requested then.
class AbortAt : public AbortCallback {
 public:
  explicit AbortAt(uint32_t atMs) : _atMs(atMs) {}
  bool MustAbort() override { return static_cast<int32_t>(kiv_get_time_ms() - _atMs) >= 0; }

 private:
  uint32_t _atMs;
};

TEST_F(AccountManagerScriptTest, ConnectEndsAtTheDeadlineOrTheAbort) {
  const struct {
    const char* name;
    bool abort;
    uint32_t minMs;
    uint32_t maxMs;
  } cases[] = {
      {"deadline", false, 60000, 60000 + 5000},
      {"shutdown after 2.5 s", true, 2500, 2500 + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KivScopedTestClock clock;
    NeverConnectingSockets sockets(clock.Clock());
    KivScopedSeam<KivSocketSystem> seam(&sockets);
    PeerFolder::Server settings;
    settings.name = "127.0.0.1";
    settings.port = 5222;
    PeerFolder folder(settings);
    RecordingCallbacks callbacks;
    const uint32_t start = kiv_get_time_ms();
    AbortAt abort(start + 2500);
    AccountManagerGlooxImpl manager(&callbacks, c.abort ? &abort : nullptr);
    manager.Login("alice", "s3cret");
    const uint32_t elapsed = kiv_get_time_ms() - start;
    EXPECT_EQ(sockets.connects, 1);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LE(elapsed, c.maxMs);
    EXPECT_EQ(callbacks.All(), "Disconnected 1; ");
    EXPECT_EQ(manager.WaitSocket(), -1);
  }
}

TEST_F(AccountManagerScriptTest, NoClearTextConnectionToAnotherMachine) {
  KivScopedTestClock clock;
  NeverConnectingSockets sockets(clock.Clock());
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  PeerFolder::Server settings;
  settings.name = "192.0.2.1";
  settings.port = 5222;
  settings.tls = false;
  PeerFolder folder(settings);
  const int socketsBefore = sockets.sockets;
  RecordingCallbacks callbacks;
  AccountManagerGlooxImpl manager(&callbacks, nullptr);
  manager.Login("alice", "s3cret");
  EXPECT_EQ(callbacks.All(), "Disconnected 0; ");
  EXPECT_EQ(sockets.connects, 0);
  EXPECT_EQ(sockets.sockets, socketsBefore);
  EXPECT_TRUE(_log.Contains("refusing to connect to 192.0.2.1 without TLS"));
}

}  // namespace
