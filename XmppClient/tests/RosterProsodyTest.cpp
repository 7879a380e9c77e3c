// Two accounts become buddies through prosody: invitation, acceptance, the media groups each
// publishes in its presence, and presence from those who are no buddy of ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Shared/AccountManager/RosterEntrySet.h"
#include "Shared/KivBase/KivLogLimiter.h"
#include "Shared/KivBase/KivPort.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/tests/ProsodyTestFixture.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmpptest::PeerFolder;

// The server keeps a roster item's groups as a set: compared in name order.
std::string SortedGroups(std::vector<std::string> groups) {
  std::sort(groups.begin(), groups.end());
  std::string text;
  for (size_t i = 0; i < groups.size(); ++i) text += (i ? "," : "") + groups[i];
  return text;
}
using xmpptest::PollUntil;

// Also keeps the last roster as "name:state:active:groups" entries and the groups of each
// presence.
class RosterCallbacks : public xmpptest::RecordingCallbacks {
 public:
  void RosterUpdate(const RosterEntrySet& entries) override {
    RecordingCallbacks::RosterUpdate(entries);
    roster.clear();
    for (const KivRosterImem& e : entries) {
      roster += e.Name + ":" + std::to_string(e.State) + ":" + (e.Active ? "1" : "0") + ":" + SortedGroups(e.Groups) + " ";
    }
  }
  void PresenceUpdate(const char* user, const char* resource, bool available,
                      const std::vector<std::string>& groups) override {
    RecordingCallbacks::PresenceUpdate(user, resource, available, groups);
    if (!groups.empty()) granted[user] = SortedGroups(groups);
  }
  std::string roster;
  // The groups each buddy's last presence granted us.
  std::map<std::string, std::string> granted;
};

struct Account {
  RosterCallbacks callbacks;
  AccountManagerGlooxImpl manager{&callbacks, nullptr};
};

// Granted groups as "<from buddy>:<groups>" for each buddy, in name order.
std::string Granted(const Account& account) {
  std::string text;
  for (const auto& [name, groups] : account.callbacks.granted) text += name + ":" + groups + " ";
  return text;
}

std::string Available(PeerFolder& folder) {
  BuddyList list;
  folder.Config().GetAvailableMediaBuddyList(list);
  // By name, whatever order the presences came in.
  std::vector<std::string> entries;
  for (const Buddy& b : list.buddies) {
    entries.push_back(b.name + ":" + SortedGroups(b.groups) + " ");
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += entry;
  return text;
}

class RosterProsodyTest : public xmpptest::ProsodyTest {
 protected:
  static void SetUpTestSuite() {
    ProsodyTest::SetUpTestSuite();
    if (_server != nullptr && _server->Ok()) {
      EXPECT_TRUE(_server->Register("alice", "throttled.localhost", "other-alice"));
    }
  }

  static bool StartMallory(kivtest::Daemon& mallory, const std::vector<std::string>& files) {
    return StartHostile(mallory, "mallory@localhost/x", "m4ll", files);
  }
  // Ends a batch: bob has handled all before it once the message is in.
  static std::string Marker() { return "<message to='bob@localhost/home' type='chat'><body>done</body></message>\n"; }
  static bool Buddies(Account& a, Account& b, const char* inviter, const char* invited) {
    a.manager.InviteBuddy(invited, {"Music"});
    if (!PollBoth(a, b, [&] { return b.callbacks.Has(std::string("Invitation ") + inviter); })) return false;
    b.manager.AcceptInvitation(inviter);
    return PollBoth(a, b, [&] {
      return a.callbacks.roster == std::string(invited) + ":0:1:Music " &&
             b.callbacks.roster == std::string(inviter) + ":0:1:Music ";
    });
  }
  // Ends the two accounts' friendship however the case ended, so that a failed case leaves
  // the server's rosters empty for the next one.
  struct Farewell {
    Account& a;
    Account& b;
    const char* aName;
    const char* bName;
    ~Farewell() {
      if (a.callbacks.roster.empty() && b.callbacks.roster.empty()) return;
      a.manager.RemoveBuddy(bName);
      b.manager.RemoveBuddy(aName);
      PollBoth(a, b, [&] { return a.callbacks.roster.empty() && b.callbacks.roster.empty(); });
    }
  };
  static int Count(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  // Polls both until the condition holds.
  static bool PollBoth(Account& a, Account& b, const std::function<bool()>& condition) {
    return PollUntil(a.manager, [&] {
      b.manager.Poll();
      return condition();
    });
  }
  static bool LogIn(Account& account, const char* user, const char* password) {
    account.manager.Login(user, password);
    PollUntil(account.manager, [&] { return !account.callbacks.Outcome().empty(); });
    return account.callbacks.Outcome() == "LoggedIn";
  }
};

TEST_F(RosterProsodyTest, InviteAcceptAndMediaGroups) {
  // Both accounts share the folder, and each drops the other's name from its available list
  // as no buddy of its own: what each read is seen through its callbacks.
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Started());
  Account alice;
  Account bob;
  ASSERT_TRUE(LogIn(alice, "alice", "s3cret")) << alice.callbacks.All();
  ASSERT_TRUE(LogIn(bob, "bob", "b0b")) << bob.callbacks.All();
  Farewell farewell{alice, bob, "alice", "bob"};

  alice.manager.InviteBuddy("bob", {"Music", "Photo"});
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return bob.callbacks.Has("Invitation alice"); })) << bob.callbacks.All();
  // The invitation waits as a placeholder entry; ours as a request.
  // Each side's roster push comes on its own: wait for both.
  ASSERT_TRUE(PollBoth(alice, bob, [&] {
    return bob.callbacks.roster == "alice:3:0:Music " && alice.callbacks.roster == "bob:2:0:Music,Photo ";
  })) << bob.callbacks.roster << " / " << alice.callbacks.roster;

  bob.manager.AcceptInvitation("alice");
  ASSERT_TRUE(PollBoth(alice, bob, [&] {
    return alice.callbacks.roster == "bob:0:1:Music,Photo " && bob.callbacks.roster == "alice:0:1:Music ";
  })) << alice.callbacks.roster << " / " << bob.callbacks.roster;
  // Each read the other's presence entry for it.
  ASSERT_TRUE(
      PollBoth(alice, bob, [&] { return Granted(alice) == "bob:Music " && Granted(bob) == "alice:Music,Photo "; }))
      << Granted(alice) << " / " << Granted(bob);

  bob.manager.SetBuddyMediaGroups("alice", false, true, true);
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return Granted(alice) == "bob:Photo,Video "; })) << Granted(alice);
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return bob.callbacks.roster == "alice:0:1:Photo,Video "; }))
      << bob.callbacks.roster;

  // Declined and removed: the roster empties on both sides.
  bob.manager.RemoveBuddy("alice");
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return bob.callbacks.roster.empty(); })) << bob.callbacks.roster;
  alice.manager.RemoveBuddy("bob");
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return alice.callbacks.roster.empty(); })) << alice.callbacks.roster;
}

// Media groups count only from a buddy: not from a user of our domain who is no buddy,
// nor from another domain's user of a buddy's name.
TEST_F(RosterProsodyTest, GroupsOnlyFromBuddiesOfOurDomain) {
  struct Case {
    const char* name;
    const char* from;
    const char* password;
    const char* logLine;
  };
  const Case cases[] = {
      {"stranger of our domain", "carol@localhost/home", "old-pass", "who is not on the roster, ignored"},
      {"another domain's alice", "alice@throttled.localhost/home", "other-alice", "is not of our domain"},
  };
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Started());
  Account bob;
  ASSERT_TRUE(LogIn(bob, "bob", "b0b")) << bob.callbacks.All();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::Daemon sender("slixmpp");
    kivtest::Daemon::Options options;
    options.portTypes = {};
    ASSERT_TRUE(sender.Start({"/usr/bin/python3", kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py",
                              "groups", std::to_string(_server->Port()), c.from, c.password, _server->CaFile(),
                              "bob@localhost/home", "bob:Music,Photo"},
                             kivtest::Daemon::OutputContains("presence sent"), options))
        << sender.Output();
    EXPECT_TRUE(PollUntil(bob.manager, [&] { return _log.Contains(c.logLine); }));
    EXPECT_EQ(Available(folder), "");
  }
}

// Another account of the server sends roster pushes (and a roster result) to bob's full
// JID; the server hands them on with that account as sender. Bob's client must take them
// from its server only: nothing changes, each is answered "service-unavailable", and the
// refusal is logged once a minute per sender. A real change on the server still arrives.
TEST_F(RosterProsodyTest, RosterPushesFromAnotherAccountChangeNothing) {
  KivScopedTestClock clock;
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Started());
  Account alice;
  Account bob;
  ASSERT_TRUE(LogIn(alice, "alice", "s3cret")) << alice.callbacks.All();
  ASSERT_TRUE(LogIn(bob, "bob", "b0b")) << bob.callbacks.All();
  Farewell farewell{alice, bob, "alice", "bob"};
  ASSERT_TRUE(Buddies(alice, bob, "alice", "bob")) << bob.callbacks.roster;
  // The two share the folder: its buddy list is the one of whoever rebuilt last, and only
  // bob is polled from here on.
  BuddyList before;
  folder.Config().GetBuddyList(before);
  ASSERT_EQ(before.buddies.size(), 1u);
  const auto rosterUpdates = Count(bob.callbacks.events, "RosterUpdate");

  const auto push = [](const char* id, const std::string& items) {
    return std::string("<iq type='set' to='bob@localhost/home' id='") + id +
           "'><query xmlns='jabber:iq:roster'>" + items + "</query></iq>\n";
  };
  std::string crowd;
  for (int i = 0; i < 2000; ++i) {
    crowd += "<item jid='fake" + std::to_string(i) + "@localhost' name='fake" + std::to_string(i) +
             "' subscription='both'><group>Music</group></item>";
  }
  kivtest::TempDir dir;
  const std::string first = dir.File("first");
  const std::string second = dir.File("second");
  kivtest::WriteFile(first, push("p1", "<item jid='alice@localhost' subscription='remove'/>") +
                                push("p2", "<item jid='mallory@localhost' name='mallory' subscription='both'>"
                                           "<group>Music</group><group>Photo</group></item>") +
                                push("p3", crowd) +
                                "<iq type='result' to='bob@localhost/home' id='r1'><query xmlns='jabber:iq:roster'>"
                                "<item jid='mallory@localhost' subscription='both'/></query></iq>\n" +
                                Marker());
  kivtest::Daemon mallory("slixmpp");
  ASSERT_TRUE(StartMallory(mallory, {first, second})) << mallory.Output();
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.Has("Message"); })) << bob.callbacks.All();
  EXPECT_EQ(bob.callbacks.roster.substr(0, 200), "alice:0:1:Music ");
  EXPECT_EQ(Count(bob.callbacks.events, "RosterUpdate"), rosterUpdates);
  BuddyList after;
  folder.Config().GetBuddyList(after);
  ASSERT_EQ(after.buddies.size(), 1u);
  EXPECT_EQ(after.buddies[0].name, before.buddies[0].name);
  EXPECT_FALSE(bob.callbacks.Has("Invitation mallory")) << bob.callbacks.All();
  // The requests were answered as a server answers what it does not offer; the result not.
  EXPECT_TRUE(PollUntil(bob.manager, [&] {
    return mallory.Output().find("IQERROR p3 service-unavailable") != std::string::npos;
  })) << mallory.Output();
  EXPECT_NE(mallory.Output().find("IQERROR p1 service-unavailable"), std::string::npos);
  EXPECT_NE(mallory.Output().find("IQERROR p2 service-unavailable"), std::string::npos);
  EXPECT_EQ(mallory.Output().find("IQERROR r1"), std::string::npos);
  EXPECT_EQ(_log.Count("a roster stanza from mallory@localhost/x refused"), 1);

  // A minute later the same sender is logged again, once.
  clock.Advance(60000);
  bob.callbacks.events.clear();
  kivtest::WriteFile(second + ".part", push("p4", "<item jid='alice@localhost' subscription='remove'/>") +
                                           push("p5", "<item jid='alice@localhost' subscription='remove'/>") + Marker());
  ASSERT_EQ(rename((second + ".part").c_str(), second.c_str()), 0);
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.Has("Message"); })) << bob.callbacks.All();
  EXPECT_EQ(_log.Count("a roster stanza from mallory@localhost/x refused"), 2);
  EXPECT_EQ(bob.callbacks.roster.substr(0, 200), "alice:0:1:Music ");

  // The server's own push still counts: alice ends the friendship (the farewell clears alice's side).
  alice.manager.RemoveBuddy("bob");
  EXPECT_TRUE(PollBoth(alice, bob, [&] { return bob.callbacks.roster.empty(); })) << bob.callbacks.roster;
}

// A stranger's presences, with and without media groups, cost a bounded log: each kind of
// line is written a few times whole (today each presence wrote three lines).
TEST_F(RosterProsodyTest, StrangersPresencesCostABoundedLog) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Started());
  Account bob;
  ASSERT_TRUE(LogIn(bob, "bob", "b0b")) << bob.callbacks.All();
  std::string flood;
  for (int i = 0; i < 300; ++i) {
    flood += i % 2 ? "<presence to='bob@localhost/home'><status>" + std::to_string(i) + "</status></presence>\n"
                   : "<presence to='bob@localhost/home'><x xmlns='http://www.lumivast.com/groups'><users><name>bob"
                     "</name><groups>Music</groups></users></x></presence>\n";
  }
  kivtest::TempDir dir;
  const std::string first = dir.File("first");
  kivtest::WriteFile(first, flood + Marker());
  kivtest::Daemon mallory("slixmpp");
  ASSERT_TRUE(StartMallory(mallory, {first})) << mallory.Output();
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.Has("Message"); })) << bob.callbacks.All();
  EXPECT_EQ(Available(folder), "");
  EXPECT_TRUE(_log.Contains("who is not on the roster, ignored"));
  // Per line kind at most the limiter's allowance, at the level a peer runs at (the debug
  // level's stanza trace aside); the message at the end added its own.
  int lines = 0;
  for (const std::string& line : _log.Lines()) {
    lines += line.find("mallory@localhost") != std::string::npos && line.find(" DEBUG ") == std::string::npos;
  }
  EXPECT_GT(lines, 0);
  EXPECT_LE(lines, static_cast<int>(3 * KivLogLimiter::kBurst)) << _log.Text();
}

// An account that asks and withdraws in a loop reaches the host once, and again only a
// minute after its last withdrawal (test clock).
TEST_F(RosterProsodyTest, InvitationFloodReachesTheHostOnceAMinute) {
  KivScopedTestClock clock;
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Started());
  Account bob;
  ASSERT_TRUE(LogIn(bob, "bob", "b0b")) << bob.callbacks.All();
  // Each round costs the server roster writes: 100 rounds show the bound as well as 2,000.
  std::string flood;
  for (int i = 0; i < 100; ++i) {
    flood += "<presence to='bob@localhost' type='subscribe'/>\n<presence to='bob@localhost' type='unsubscribe'/>\n";
  }
  kivtest::TempDir dir;
  const std::string first = dir.File("first");
  const std::string second = dir.File("second");
  kivtest::WriteFile(first, flood + Marker());
  kivtest::Daemon mallory("slixmpp");
  ASSERT_TRUE(StartMallory(mallory, {first, second})) << mallory.Output();
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.Has("Message"); }, 60000)) << bob.callbacks.All();
  EXPECT_EQ(Count(bob.callbacks.events, "Invitation mallory"), 1);

  // Within the minute after the withdrawal: still quiet; after it: the next one counts.
  clock.Advance(59000);
  bob.callbacks.events.clear();
  kivtest::WriteFile(second + ".part", "<presence to='bob@localhost' type='subscribe'/>\n" + Marker());
  ASSERT_EQ(rename((second + ".part").c_str(), second.c_str()), 0);
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.Has("Message"); })) << bob.callbacks.All();
  EXPECT_EQ(Count(bob.callbacks.events, "Invitation mallory"), 0);
  // The placeholder of the withdrawn one is gone: nothing waits for the user.
  EXPECT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.roster.empty(); })) << bob.callbacks.roster;
  mallory.Stop();

  clock.Advance(2000);
  const std::string third = dir.File("third");
  kivtest::WriteFile(third, "<presence to='bob@localhost' type='unsubscribe'/>\n<presence to='bob@localhost' "
                            "type='subscribe'/>\n" + Marker());
  bob.callbacks.events.clear();
  kivtest::Daemon again("slixmpp");
  ASSERT_TRUE(StartMallory(again, {third})) << again.Output();
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.Has("Message"); })) << bob.callbacks.All();
  EXPECT_EQ(Count(bob.callbacks.events, "Invitation mallory"), 1) << bob.callbacks.All();
  EXPECT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.roster == "mallory:3:0:Music "; }))
      << bob.callbacks.roster;
  bob.manager.DeclineInvitation("mallory");
  EXPECT_TRUE(PollUntil(bob.manager, [&] { return bob.callbacks.roster.empty(); })) << bob.callbacks.roster;
}

}  // namespace
