// Who may send the server's stanzas, the refusal log's minute per sender, and the
// invitations' one-pending rule with its quiet minute, on the test clock.
#include <gtest/gtest.h>

#include <string>

#include "Shared/KivBase/KivPort.h"
#include "XmppClient/XmppInvitations.h"
#include "XmppClient/XmppServerOnly.h"

namespace {

TEST(XmppServerOnlyTest, OnlyNoSenderOrOurBareJid) {
  const struct {
    const char* full;
    const char* bare;
    bool server;
  } cases[] = {
      {"", "", true},
      {"bob@localhost", "bob@localhost", true},
      {"bob@localhost/other", "bob@localhost", false},  // another of our resources
      {"mallory@localhost/x", "mallory@localhost", false},
      {"localhost", "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmppFromServer(c.full, c.bare, "bob@localhost"), c.server) << c.full;
  }
  EXPECT_FALSE(XmppFromServer("bob@localhost", "bob@localhost", ""));  // no account yet
}

TEST(XmppServerOnlyTest, RefusalsLoggedOnceAMinutePerSender) {
  KivScopedTestClock clock;
  XmppRefusalLog log;
  EXPECT_TRUE(log.ShouldLog("m@x/1"));
  EXPECT_FALSE(log.ShouldLog("m@x/1"));
  EXPECT_TRUE(log.ShouldLog("n@x/1"));
  clock.Advance(59999);
  EXPECT_FALSE(log.ShouldLog("m@x/1"));
  EXPECT_EQ(log.Quieted("m@x/1"), 2u);
  clock.Advance(1);
  EXPECT_TRUE(log.ShouldLog("m@x/1"));
  EXPECT_EQ(log.Quieted("m@x/1"), 0u);
  // Many senders: memory stays bounded, and each new one is still logged.
  for (size_t i = 0; i < 3 * XmppRefusalLog::kMaxSenders; ++i) EXPECT_TRUE(log.ShouldLog("s" + std::to_string(i)));
}

TEST(XmppInvitationsTest, OnePendingAndAQuietMinuteAfterAWithdrawal) {
  KivScopedTestClock clock;
  XmppInvitations invitations;
  EXPECT_TRUE(invitations.Admit("m@x"));
  EXPECT_FALSE(invitations.Admit("m@x"));  // pending
  EXPECT_TRUE(invitations.Admit("a@x"));   // another account
  EXPECT_TRUE(invitations.Withdrawn("m@x"));
  EXPECT_FALSE(invitations.Withdrawn("m@x"));  // nothing pending any more
  EXPECT_FALSE(invitations.Admit("m@x"));
  clock.Advance(59999);
  EXPECT_FALSE(invitations.Admit("m@x"));
  clock.Advance(1);
  EXPECT_TRUE(invitations.Admit("m@x"));
  // Answered by the user: no quiet time.
  invitations.Settled("a@x");
  EXPECT_TRUE(invitations.Admit("a@x"));
  // A new connection: pending ones are on the roster again as placeholders.
  invitations.NewConnection();
  EXPECT_TRUE(invitations.Admit("m@x"));
}

}  // namespace
