// Two accounts become buddies through prosody: invitation, acceptance, the media groups each
// publishes in its presence, and presence from those who are no buddy of ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Shared/AccountManager/RosterEntrySet.h"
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
  void RosterUpdate(const RosterEntrySet* entries) override {
    RecordingCallbacks::RosterUpdate(entries);
    roster.clear();
    for (const KivRosterImem& e : *entries) {
      roster += e.Name + ":" + std::to_string(e.State) + ":" + (e.Active ? "1" : "0") + ":" + SortedGroups(e.Groups) + " ";
    }
  }
  std::string roster;
};

struct Account {
  RosterCallbacks callbacks;
  AccountManagerGlooxImpl manager{&callbacks, nullptr};
};

std::string Available(PeerFolder& folder) {
  BuddyList list;
  folder.Config().GetAvailableMediaBuddyList(list);
  // By name: the two accounts read each other's presence in either order.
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
  PeerFolder folder(Local());  // both accounts share it: the available list shows what each read
  ASSERT_TRUE(folder.Started());
  Account alice;
  Account bob;
  ASSERT_TRUE(LogIn(alice, "alice", "s3cret")) << alice.callbacks.All();
  ASSERT_TRUE(LogIn(bob, "bob", "b0b")) << bob.callbacks.All();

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
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return Available(folder) == "alice:Music,Photo bob:Music "; }))
      << Available(folder);

  bob.manager.SetBuddyMediaGroups("alice", false, true, true);
  ASSERT_TRUE(PollBoth(alice, bob, [&] { return Available(folder) == "alice:Music,Photo bob:Photo,Video "; }))
      << Available(folder);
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

}  // namespace
