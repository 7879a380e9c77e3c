// The account's vCard attributes, directory search and chat messages against prosody, with
// slixmpp as the other party (carol, erin, another domain's alice) and a slixmpp component
// as the user directory (xmpp_search_responder.py on "search.localhost").
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/tests/ProsodyTestFixture.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using xmpptest::PeerFolder;
using xmpptest::PollUntil;

// The responder gets this JSON as its last argument: each key is a search text, each row a JID, an
// e-mail address and a name. "Bob B" has two rows and bobby's address is empty, so a search by
// name must give two accounts, the second as "bobby||Bob B".
constexpr char kTable[] =
    R"({"bob": [["bob@localhost", "bob@example.org", "Bob B"]],)"
    R"( "Bob B": [["bob@localhost", "bob@example.org", "Bob B"], ["bobby@localhost", "", "Bob B"]]})";

// Also keeps what the operations answered, as text.
class OperationCallbacks : public xmpptest::RecordingCallbacks {
 public:
  // The hook runs before the base class records the login, so a test can look at the state at the
  // very moment the callback comes, before Outcome() can end its wait.
  void LoggedIn(uint32_t address) override {
    if (onLoggedIn) onLoggedIn();
    RecordingCallbacks::LoggedIn(address);
  }
  // The text is built before the attributes are moved on, since a moved-from string may be empty.
  // Missing values stay visible as empty parts: a user without a vCard gives "erin:|".
  void RetrieveAccountAttributesComplete(AccountAttributes attributes, const char* user) override {
    this->attributes.push_back(std::string(user) + ":" + attributes.email + "|" + attributes.formattedName);
    RecordingCallbacks::RetrieveAccountAttributesComplete(std::move(attributes), user);
  }
  void FindAccountsComplete(bool ok, const std::vector<AccountInfo>& accounts) override {
    std::string text = ok ? "true" : "false";
    text += " " + std::to_string(accounts.size());
    // The count covers the whole answer, but only the first three accounts are spelled out, which
    // keeps a large answer comparable: 1000 accounts give "true 1000 u0|| u1|| u2||".
    for (size_t i = 0; i < accounts.size() && i < 3; ++i) {
      const AccountInfo& a = accounts[i];
      text += " " + a.userName + "|" + a.email + "|" + a.name;
    }
    found.push_back(text);
    RecordingCallbacks::FindAccountsComplete(ok, accounts);
  }
  // Kept as user|body|subject|resource, and read before the message is moved away. An empty
  // subject leaves two bars together, as in "carol|again||phone".
  void MessageReceived(XmppMessage m) override {
    messages.push_back(m.userName + "|" + m.body + "|" + m.subject + "|" + m.resource);
    RecordingCallbacks::MessageReceived(std::move(m));
  }
  bool HasMessage(const std::string& text) const {
    for (const std::string& m : messages) {
      if (m == text) return true;
    }
    return false;
  }

  std::function<void()> onLoggedIn;
  std::vector<std::string> attributes;
  std::vector<std::string> found;
  std::vector<std::string> messages;
};

struct Session {
  explicit Session(const PeerFolder::Server& server) : folder(server) {}
  // Waits for any outcome, not just success, so a refused login ends the wait at once and returns
  // false. Tests print callbacks.All() to show what came instead.
  bool LogIn(const char* user, const char* password) {
    manager.Login(user, password);
    PollUntil(manager, [&] { return !callbacks.Outcome().empty(); });
    return callbacks.Outcome() == "LoggedIn";
  }
  bool Until(const std::function<bool()>& condition) { return PollUntil(manager, condition); }

  // The member order matters: the manager is built last, with a pointer to the callbacks, and
  // destroyed first, so folder and callbacks are there for its whole life.
  PeerFolder folder;
  OperationCallbacks callbacks;
  AccountManagerGlooxImpl manager{&callbacks, nullptr};
};

class AccountOperationsProsodyTest : public xmpptest::ProsodyTest {
 protected:
  // Without a running server this returns early and _responder stays null; SetUp of the base
  // fixture then skips each test. The server has to come first, because the responder is started
  // with its component port and secret.
  static void SetUpTestSuite() {
    ProsodyTest::SetUpTestSuite();
    if (_server == nullptr || !_server->Ok()) return;
    EXPECT_TRUE(_server->Register("erin", "localhost", "erin-pw"));
    EXPECT_TRUE(_server->Register("alice", "throttled.localhost", "other-alice"));
    _responder = new kivtest::Daemon("search-responder");
    kivtest::Daemon::Options options;
    // The responder listens on no port of its own, it connects to prosody's component port. Its
    // READY line is therefore what tells that it can be searched.
    options.portTypes = {};
    if (!_responder->Start({"/usr/bin/python3", kivtest::SourceDir() + "/XmppClient/tests/xmpp_search_responder.py",
                            std::to_string(_server->ComponentPort()), "search.localhost", _server->ComponentSecret(),
                            kTable},
                           kivtest::Daemon::OutputContains("READY"), options)) {
      ADD_FAILURE() << _responder->Output() << _server->Output();
    }
  }
  // The responder goes before the server it is connected to. Both pointers are static, so they are
  // reset for a later suite run in the same process.
  static void TearDownTestSuite() {
    delete _responder;
    _responder = nullptr;
    ProsodyTest::TearDownTestSuite();
  }

  // slixmpp as USER@HOST with the arguments after the CA file; waits for its line.
  static bool Slixmpp(kivtest::Daemon& client, const std::string& mode, const std::string& jid,
                      const std::string& password, const std::vector<std::string>& rest, const std::string& ready) {
    std::vector<std::string> argv = {"/usr/bin/python3", kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py",
                                     mode, std::to_string(_server->Port()), jid, password, _server->CaFile()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    kivtest::Daemon::Options options;
    options.portTypes = {};
    return client.Start(argv, kivtest::Daemon::OutputContains(ready), options);
  }
  // slixmpp's one-shot run: its output.
  static std::string SlixmppOnce(const std::string& jid, const std::string& password,
                                 const std::vector<std::string>& rest) {
    std::string command = "/usr/bin/python3 " + kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py vcard " +
                          std::to_string(_server->Port()) + " " + jid + " " + password + " " + _server->CaFile();
    // Each argument is put in single quotes for the shell, so a name like Carol C stays one
    // argument; an argument must not hold a single quote itself.
    for (const std::string& r : rest) command += " '" + r + "'";
    std::string output;
    // The exit status is not looked at: callers search the output for the line they expect, so a
    // run that failed shows up as a missing line.
    kivtest::RunCommand(command + " 2>/dev/null", &output);
    return output;
  }

  static inline kivtest::Daemon* _responder = nullptr;
};

TEST_F(AccountOperationsProsodyTest, DirectorySearch) {
  struct Case {
    const char* name;
    bool byName;
    const char* text;
    const char* found;
  };
  // One login serves all the cases, in this order. An answer can be partly usable: with a second
  // item lacking its JID the search reports false, yet still hands over the first account. Of
  // 5,000 items 1000 are kept.
  const Case cases[] = {
      {"by user name", false, "bob", "true 1 bob|bob@example.org|Bob B"},
      {"by name", true, "Bob B", "true 2 bob|bob@example.org|Bob B bobby||Bob B"},
      {"no match", false, "nobody", "true 0"},
      {"legacy items", false, "legacy-bob", "true 1 bob|bob@example.org|Bob B"},
      {"second item without jid", false, "nojid", "false 1 bob|bob@example.org|Bob B"},
      {"fields in another order, repeated", false, "reordered", "true 1 carol|carol@example.org|Carol C"},
      {"5,000 items", false, "many", "true 1000 u0|| u1|| u2||"},
      {"an error", false, "error", "false 0"},
      {"an answer to a search never sent first", false, "unsolicited", "true 1 bob|bob@example.org|Bob B"},
  };
  ASSERT_NE(_responder, nullptr);
  Session bob(Local());
  ASSERT_TRUE(bob.folder.Started());
  ASSERT_TRUE(bob.LogIn("bob", "b0b")) << bob.callbacks.All();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each search, so that the wait below ends on this case's answer and not on the
    // one before.
    bob.callbacks.found.clear();
    if (c.byName) {
      bob.manager.FindAccountsByName(c.text);
    } else {
      bob.manager.FindAccounts(c.text);
    }
    ASSERT_TRUE(bob.Until([&] { return !bob.callbacks.found.empty(); })) << _responder->RunOutput();
    // The line the responder prints for the search: "user=bob fn=" for a user name, "user= fn=Bob
    // B" for a name. The other fields must be sent but empty, and the final newline makes sure
    // nothing follows them.
    const std::string sent = c.byName ? std::string("user= fn=") + c.text : std::string("user=") + c.text + " fn=";
    EXPECT_NE(_responder->RunOutput().find("SEARCH " + sent +
                                           " first= middle= last= nick= bday= locality= email= orgname= orgunit=\n"),
              std::string::npos)
        << _responder->RunOutput();
    EXPECT_EQ(bob.callbacks.found.front(), c.found);
  }
  // One answer each: the unsolicited one gave nothing.
  EXPECT_TRUE(bob.Until([&] { return true; }));
  // The list was emptied at the start of the last case, so a single entry means that the
  // unsolicited answer added none.
  EXPECT_EQ(bob.callbacks.found.size(), 1u);
  EXPECT_TRUE(_log.Contains("the first 1000 kept"));
}

// Another account answers a search that is still open (its id read off the directory):
// only the directory answers a search, so the answer is dropped and logged.
TEST_F(AccountOperationsProsodyTest, SearchAnswerFromAnotherAccountIsDropped) {
  ASSERT_NE(_responder, nullptr);
  Session bob(Local());
  ASSERT_TRUE(bob.folder.Started());
  ASSERT_TRUE(bob.LogIn("bob", "b0b")) << bob.callbacks.All();
  // The directory leaves this search unanswered and prints "PENDING " with its id, so the search
  // is still open when the forged answer arrives.
  bob.manager.FindAccounts("silent");
  std::string id;
  ASSERT_TRUE(bob.Until([&] {
    const std::string out = _responder->RunOutput();
    const size_t at = out.rfind("PENDING ");
    if (at == std::string::npos) return false;
    // The 8 is the length of "PENDING ". With "PENDING ab1" at position 0 the newline is at 11,
    // and 11 - 0 - 8 gives the three characters of "ab1".
    id = out.substr(at + 8, out.find('\n', at) - at - 8);
    return true;
  })) << _responder->RunOutput();
  kivtest::TempDir dir;
  // The forged result carries the right id and a well-formed item, so only its sender tells it
  // from a real answer. The chat message behind it is the marker: stanzas from one sender arrive
  // in order, so once it is in, the result has been handled.
  kivtest::WriteFile(dir.File("answer"),
                     "<iq type='result' id='" + id + "' to='bob@localhost/home'><query xmlns='jabber:iq:search'>"
                     "<x xmlns='jabber:x:data' type='result'><field type='hidden' var='FORM_TYPE'><value>"
                     "jabber:iq:search</value></field><reported><field var='jid'/></reported><item><field "
                     "var='jid'><value>mallory@localhost</value></field></item></x></query></iq>\n"
                     "<message to='bob@localhost/home' type='chat'><body>done</body></message>\n");
  kivtest::Daemon mallory("slixmpp");
  ASSERT_TRUE(StartHostile(mallory, "mallory@localhost/x", "m4ll", {dir.File("answer")})) << mallory.Output();
  ASSERT_TRUE(bob.Until([&] { return !bob.callbacks.messages.empty(); })) << bob.callbacks.All();
  EXPECT_TRUE(bob.callbacks.found.empty()) << bob.callbacks.found.front();
  EXPECT_TRUE(_log.Contains("a search answer from mallory@localhost/x refused"));
}

TEST_F(AccountOperationsProsodyTest, VCardAttributes) {
  Session alice(Local());
  ASSERT_TRUE(alice.folder.Started());
  ASSERT_TRUE(alice.LogIn("alice", "s3cret")) << alice.callbacks.All();
  alice.manager.StoreAccountAttributes({"alice@example.org", "Alice A"});
  // The store must be confirmed before another account reads the vCard, or the read could overtake
  // it.
  ASSERT_TRUE(alice.Until([&] { return alice.callbacks.Has("Store 1"); })) << alice.callbacks.All();
  EXPECT_NE(SlixmppOnce("carol@localhost", "old-pass", {"alice@localhost"}).find("vcard alice@example.org|Alice A"),
            std::string::npos);
  // With an address list and a name after the JID, the script stores a vCard instead of reading
  // one. Carol gets two addresses here for the case below.
  ASSERT_NE(SlixmppOnce("carol@localhost", "old-pass", {"carol@localhost", "c1@example.org,c2@example.org", "Carol C"})
                .find("vcard stored"),
            std::string::npos);

  struct Case {
    const char* name;
    const char* user;
    const char* attributes;
  };
  // A null user asks for our own vCard, and the answer still names alice. A user without a vCard
  // gets an answer too, with both values empty, so the caller is not left waiting.
  const Case cases[] = {
      {"our own", nullptr, "alice:alice@example.org|Alice A"},
      {"two addresses: the first", "carol", "carol:c1@example.org|Carol C"},
      {"no vCard", "erin", "erin:|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alice.callbacks.attributes.clear();
    alice.manager.RetrieveAccountAttributes(c.user);
    ASSERT_TRUE(alice.Until([&] { return !alice.callbacks.attributes.empty(); })) << alice.callbacks.All();
    EXPECT_EQ(alice.callbacks.attributes.front(), c.attributes);
  }
}

TEST_F(AccountOperationsProsodyTest, NewAccountLogsInOnceItsVCardIsStored) {
  Session session(Local());
  ASSERT_TRUE(session.folder.Started());
  bool storedFirst = false;
  // Set before the login starts. It notes whether the log already had the stored vCard when
  // LoggedIn came, which the final state alone could not show.
  session.callbacks.onLoggedIn = [&] { storedFirst = _log.Contains("VCard stored"); };
  const AccountAttributes attributes{"newcomer@example.org", "New Comer"};
  session.manager.LoginWithNewAccount("newcomer", "n3w-comer", &attributes);
  ASSERT_TRUE(session.Until([&] { return !session.callbacks.Outcome().empty(); }));
  EXPECT_EQ(session.callbacks.Outcome(), "LoggedIn") << session.callbacks.All();
  EXPECT_TRUE(storedFirst);
  // The store that belongs to the registration is not reported as a store the host asked for; the
  // host sees only the login.
  EXPECT_FALSE(session.callbacks.Has("Store 1"));
  EXPECT_NE(SlixmppOnce("newcomer@localhost", "n3w-comer", {"newcomer@localhost"}).find("vcard newcomer@example.org|New Comer"),
            std::string::npos);
}

TEST_F(AccountOperationsProsodyTest, ChatMessages) {
  kivtest::TempDir dir;
  const std::string trigger = dir.File("send-again");
  kivtest::Daemon carol("slixmpp-carol");
  // Carol must be online before bob writes to her, hence the wait for her presence line. The
  // trigger file does not exist yet; she sends "again" once it is written further down.
  ASSERT_TRUE(Slixmpp(carol, "chat", "carol@localhost/phone", "old-pass", {trigger}, "presence sent")) << carol.Output();
  Session bob(Local());
  ASSERT_TRUE(bob.folder.Started());
  ASSERT_TRUE(bob.LogIn("bob", "b0b")) << bob.callbacks.All();

  struct Case {
    const char* name;
    const char* resource;
    const char* body;
  };
  const Case cases[] = {{"bare JID", "", "hello"}, {"with resource", "phone", "hi there"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob.manager.SendMessage({"carol", c.body, "Subject " + std::string(c.name), c.resource});
    const std::string seen = std::string("MESSAGE bob@localhost/home body=") + c.body + " subject=Subject " + c.name +
                             " events=offline,delivered,displayed,composing\n";
    // For "hello" this is "carol|re: hello|Re|phone": the reply names carol's resource even when
    // bob wrote to her bare JID.
    const std::string reply = std::string("carol|re: ") + c.body + "|Re|phone";
    ASSERT_TRUE(bob.Until([&] { return bob.callbacks.HasMessage(reply); })) << carol.RunOutput() << bob.callbacks.All();
    EXPECT_NE(carol.RunOutput().find(seen), std::string::npos) << carol.RunOutput();
  }
  EXPECT_TRUE(bob.Until([&] { return _log.Contains("received chat state: 2 from: carol@localhost/phone"); }));

  // Another domain's alice is no buddy of ours: dropped, and our session with carol stays.
  bob.manager.SendMessage({"carol", "later", "", ""});
  ASSERT_TRUE(bob.Until([&] { return bob.callbacks.HasMessage("carol|re: later|Re|phone"); })) << carol.RunOutput();
  // Counted only after carol's reply to "later", so that her session is already in the number and
  // later differences come from the other senders.
  const size_t sessions = _log.Count("got new message session");
  kivtest::Daemon intruder("slixmpp-intruder");
  ASSERT_TRUE(Slixmpp(intruder, "send", "alice@throttled.localhost/home", "other-alice",
                      {"bob@localhost/home", "from elsewhere"}, "message sent"))
      << intruder.Output();
  ASSERT_TRUE(bob.Until([&] { return _log.Contains("alice@throttled.localhost/home is not of our domain"); }));
  ASSERT_TRUE(kivtest::WriteFile(trigger, "go"));
  ASSERT_TRUE(bob.Until([&] { return bob.callbacks.HasMessage("carol|again||phone"); })) << carol.RunOutput();
  // Carol's "again" has arrived by now without adding a session of its own, which shows that the
  // refused one did not displace hers.
  EXPECT_EQ(_log.Count("got new message session"), sessions + 1);  // the intruder's, refused
  // User names are kept without their domain, so a message let through from the intruder would
  // look like one from our own alice.
  for (const std::string& m : bob.callbacks.messages) EXPECT_EQ(m.find("alice|"), std::string::npos) << m;

  // A new sender's session replaces ours.
  kivtest::Daemon erin("slixmpp-erin");
  ASSERT_TRUE(Slixmpp(erin, "send", "erin@localhost/desk", "erin-pw", {"bob@localhost/home", "hi bob"}, "message sent"))
      << erin.Output();
  ASSERT_TRUE(bob.Until([&] { return bob.callbacks.HasMessage("erin|hi bob||desk"); }));
  // One more than after the intruder: erin's session, this time accepted, as her message above
  // shows.
  EXPECT_EQ(_log.Count("got new message session"), sessions + 2);
}

}  // namespace
