// The account's console: each command line as typed, what it prints and what it hands to
// the account (nothing for a refusal); the account's events, each printed once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Apps/PeerAccountConsole.h"
#include "Shared/AccountManager/KivRosterImem.h"
#include "Shared/AccountManager/RosterEntrySet.h"

namespace {

std::string Describe(const AccountRequest& request) {
  std::string text = request.verb + " " + request.user;
  for (size_t i = 0; i < request.groups.size(); ++i) text += (i == 0 ? " " : ",") + request.groups[i];
  return text;
}

struct Session {
  std::string printed;
  std::vector<std::string> sent;
};

// Runs input through the command loop (then its end), the printer having seen invitations
// from invitedBy; connected false: the account is not connected.
Session RunInput(const std::string& input, const std::vector<std::string>& invitedBy = {}, bool connected = true) {
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("test", &stop);
  ::testing::internal::CaptureStdout();
  for (const std::string& user : invitedBy) printer.InvitationReceived(user.c_str());
  Session session;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return session;
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE() << "pipe";
  close(fds[1]);
  RunConsoleCommands(fds[0], stop.Fd(), &printer, nullptr, [&](const AccountRequest& request) {
    session.sent.push_back(Describe(request));
    return connected;
  });
  close(fds[0]);
  session.printed = ::testing::internal::GetCapturedStdout();
  for (const std::string& user : invitedBy) {
    const std::string line = "invitation from " + user + " (accept " + user + ", or decline " + user + ")\n";
    if (session.printed.compare(0, line.size(), line) == 0) session.printed.erase(0, line.size());
  }
  return session;
}

struct InputCase {
  const char* name;
  const char* input;
  std::vector<std::string> invitedBy;
  std::string printed;
  std::vector<std::string> sent;
};

TEST(PeerAccountConsoleTest, CommandsAreCheckedBeforeAnythingIsSent) {
  const std::string kGroupsRule = "the groups are Music, Photo and Video, joined by commas, or - for none";
  const InputCase kCases[] = {
      {"invite", "invite bob Music,Photo\n", {}, "", {"invite bob Music,Photo"}},
      {"groups, repeated group once", "groups bob Photo,Photo,Music\n", {}, "", {"groups bob Photo,Music"}},
      {"groups none", "groups bob -\n", {}, "", {"groups bob"}},
      {"remove", "remove bob\n", {}, "", {"remove bob"}},
      {"unknown group", "invite bob Music,Videos\n", {},
       "error: invite not done (the groups are Music, Photo and Video, joined by commas, or - for none; Videos is none "
       "of them)\n",
       {}},
      {"lower-case group", "groups bob music\n", {},
       "error: groups not done (the groups are Music, Photo and Video, joined by commas, or - for none; music is none "
       "of them)\n",
       {}},
      {"empty group", "invite bob Music,,Photo\n", {},
       "error: invite not done (" + kGroupsRule + ")\n", {}},
      {"unknown command", "share bob Music\n", {}, "error: unknown command share (help lists them)\n", {}},
      {"accept without invitation", "accept nobody\n", {},
       "error: accept not done (no invitation from nobody waits for an answer)\n", {}},
      {"decline without invitation", "decline bob\n", {"alice"},
       "error: decline not done (no invitation from bob waits for an answer)\n", {}},
      {"accept an invitation", "accept alice\n", {"alice"}, "", {"accept alice"}},
      {"accept an invitation twice", "accept alice\naccept alice\n", {"alice"},
       "error: accept not done (no invitation from alice waits for an answer)\n", {"accept alice"}},
      {"account with its server", "invite bob@localhost Music\n", {},
       "error: invite not done (bob@localhost is no account name: Only letters, digits and '.' are allowed in screen "
       "names (a buddy is named by the account name alone, without @ and server))\n",
       {}},
      {"account of capitals", "remove Bob\n", {},
       "error: remove not done (Bob is no account name: Only letters, digits and '.' are allowed in screen names (a "
       "buddy is named by the account name alone, without @ and server))\n",
       {}},
      {"missing word", "invite bob\n", {},
       "error: usage invite <user> <Music,Photo,Video>: asks <user> to be a buddy, sharing those with them\n", {}},
      {"empty lines", "\n   \n\t\n", {}, "", {}},
      {"end of input without a line end", "remove bob", {}, "", {"remove bob"}},
      {"quit ends the input", "quit\nremove bob\n", {}, "", {}},
  };
  for (const InputCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const Session session = RunInput(row.input, row.invitedBy);
    EXPECT_EQ(session.printed, row.printed);
    EXPECT_EQ(session.sent, row.sent);
  }
}

TEST(PeerAccountConsoleTest, AnUnconnectedAccountIsOneLine) {
  const Session session = RunInput("invite bob Music\n", {}, false);
  EXPECT_EQ(session.printed, "error: invite not done (no account connection)\n");
}

TEST(PeerAccountConsoleTest, HelpSaysWhatAcceptShares) {
  const Session session = RunInput("help\n");
  EXPECT_NE(session.printed.find("accept <user>: accepts <user>'s invitation, sharing Music with them (groups "
                                 "changes it)\n"),
            std::string::npos)
      << session.printed;
  EXPECT_TRUE(session.sent.empty());
}

// Each event as the server may repeat it, and the lines printed.
TEST(PeerAccountConsoleTest, EachEventPrintsOnce) {
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("test", &stop);
  RosterEntrySet roster;
  roster.insert(KivRosterImem("bob", KivRosterImem::kMutual, true, {MEDIA_GROUP_MUSIC}));
  ::testing::internal::CaptureStdout();
  printer.LoggedIn(0);
  printer.RosterUpdate(roster);
  printer.RosterUpdate(roster);
  printer.PresenceUpdate("bob", "home", true, {});
  printer.PresenceUpdate("bob", "home", true, {});
  printer.PresenceUpdate("bob", "", false, {});  // the bare address while bob/home is online
  printer.PresenceUpdate("bob", "home", true, {MEDIA_GROUP_PHOTO});
  printer.PresenceUpdate("bob", "home", false, {});
  printer.PresenceUpdate("bob", "home", false, {});
  printer.PresenceUpdate("carol", "", false, {});  // no computer of carol heard of
  printer.PresenceUpdate("carol", "", false, {});
  printer.Disconnected(XMPP_DISCONNECT_USER);
  printer.Disconnected(XMPP_DISCONNECT_USER);
  printer.LoggedIn(0);
  printer.Disconnected(XMPP_DISCONNECT_USER);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "logged in\n"
            "buddies: bob (buddy, online, you share Music)\n"
            "bob/home is online (shares nothing)\n"
            "bob/home is online (shares Photo)\n"
            "bob/home is offline\n"
            "carol is offline\n"
            "disconnected (reason 8: logged out)\n"
            "logged in\n"
            "disconnected (reason 8: logged out)\n");
}

// An invitation seen in the roster (after a restart) can be answered too.
TEST(PeerAccountConsoleTest, ARosterInvitationCanBeAccepted) {
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("test", &stop);
  RosterEntrySet roster;
  roster.insert(KivRosterImem("alice", KivRosterImem::kInvited, false, {}));
  ::testing::internal::CaptureStdout();
  printer.RosterUpdate(roster);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printer.InvitationPending("alice"));
  EXPECT_FALSE(printer.InvitationPending("bob"));
}

}  // namespace
