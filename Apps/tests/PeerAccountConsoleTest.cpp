// The account's console: each command line as typed, what it prints and what it hands to
// the account (nothing for a refusal); the account's events, each printed once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Apps/PeerAccountConsole.h"
#include "Shared/AccountManager/KivRosterImem.h"
#include "Shared/AccountManager/RosterEntrySet.h"

namespace {

// Flattens a request to one line, so that the tables can compare plain strings. Groups keep the
// order they were sent in, so a changed order fails a test. A request without groups ends after
// the user: "groups bob -" is expected as "groups bob", with no space behind it.
std::string Describe(const AccountRequest& request) {
  std::string text = request.verb + " " + request.user;
  for (size_t i = 0; i < request.groups.size(); ++i) text += (i == 0 ? " " : ",") + request.groups[i];
  return text;
}

// What one run of the command loop gave, kept apart so that a refusal can be checked on both
// sides: its error line is there and no request went out.
struct Session {
  // Standard output from the start of the command loop only; the lines for the roster and the
  // invitations are captured earlier and are not in it.
  std::string printed;
  // Each request handed over, in order and as Describe writes it, even when the account then
  // answers that it is not connected.
  std::vector<std::string> sent;
};

// alice's roster: bob a buddy given Music, dave invited by her, erin inviting her.
RosterEntrySet AliceRoster() {
  // The three entries differ in state, and the refusals in the tables depend on that: bob cannot
  // be invited again, erin has to be accepted first, dave can still be given other groups. The
  // shares matter too, because "groups bob Music" asks for what is already there. carol is not in
  // it, so she is a stranger unless a case lists her in invitedBy.
  RosterEntrySet roster;
  roster.insert(KivRosterImem("bob", KivRosterImem::kMutual, true, {MEDIA_GROUP_MUSIC}));
  roster.insert(KivRosterImem("dave", KivRosterImem::kWaiting, false, {MEDIA_GROUP_PHOTO}));
  roster.insert(KivRosterImem("erin", KivRosterImem::kInvited, false, {MEDIA_GROUP_MUSIC}));
  return roster;
}

// Runs input through alice's command loop (then its end), the printer having seen her
// roster and invitations from invitedBy; connected false: the account is not connected.
Session RunInput(const std::string& input, const std::vector<std::string>& invitedBy = {}, bool connected = true) {
  // Declared before the printer that is given its address: locals are destroyed in reverse order,
  // so it outlives the printer.
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("test", &stop);
  // The refusals "alice is this account itself" rest on this name.
  printer.SetAccountName("alice");
  ::testing::internal::CaptureStdout();
  printer.RosterUpdate(AliceRoster());
  for (const std::string& user : invitedBy) printer.InvitationReceived(user.c_str());
  // Taking the set-up's output here keeps it out of session.printed, so the tables list only what
  // the commands print.
  const std::string before = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  Session session;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return session;
  // The whole input is written before anyone reads it, so it has to fit into the pipe's buffer or
  // this write would block. The cases are a few short lines at most.
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE() << "pipe";
  // With the writing end closed, the loop meets the end of input after the last line; left open,
  // it would wait for more. This is also what ends "remove bob" without a line end.
  close(fds[1]);
  // The function stands in for the account. It notes the request first and then returns connected;
  // false makes the console print "no account connection".
  RunConsoleCommands(fds[0], stop.Fd(), &printer, nullptr, [&](const AccountRequest& request) {
    session.sent.push_back(Describe(request));
    return connected;
  });
  close(fds[0]);
  session.printed = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 finds the text only at the very start, so this compares a prefix. Lines
  // that invitations add after the roster's line do not disturb it.
  EXPECT_EQ(before.rfind("buddies: bob (buddy, online, you share Music), dave (invited, no answer yet, offline, you "
                         "share Photo), erin (invites you, offline, you share Music)\n",
                         0),
            0u)
      << before;
  return session;
}

// One row of the table: what alice types, who has invited her beforehand, and the exact output and
// requests expected.
struct InputCase {
  const char* name;
  // Holds its own line ends, as some rows are about empty lines or a last line without one.
  const char* input;
  std::vector<std::string> invitedBy;
  // Empty beside a request in sent means that the command went out and its outcome is still
  // awaited: the roster has yet to show it.
  std::string printed;
  std::vector<std::string> sent;
};

// A command ends in one of three ways here. A refusal prints an error and sends nothing. A command
// that changes something is sent and prints nothing yet. One that asks for what the roster already
// shows is sent and reported done at once: dave is already invited with Photo, so "invite dave
// Photo" prints its "done" line.
TEST(PeerAccountConsoleTest, CommandsAreCheckedBeforeAnythingIsSent) {
  // The whole reason when a group is empty, as in "Music,,Photo". For an unknown name the same
  // sentence goes on with that name, as in "; Videos is none of them".
  const std::string kGroupsRule = "the groups are Music, Photo and Video, joined by commas, or - for none";
  // Stands between the name as typed and its lower-case form: "Bob" + kCapitals + "bob".
  const std::string kCapitals = " has capital letters: account names are in lower case, as ";
  const InputCase kCases[] = {
      {"invite", "invite carol Music,Photo\n", {}, "", {"invite carol Music,Photo"}},
      // Asked again: the roster shows it already.
      {"invite again", "invite dave Photo\n", {}, "done: invite dave Photo\n", {"invite dave Photo"}},
      {"invite oneself", "invite alice Music\n", {}, "error: invite not done (alice is this account itself)\n", {}},
      {"invite in capitals", "invite Bob Music\n", {}, "error: invite not done (Bob" + kCapitals + "bob)\n", {}},
      {"invite a buddy",
       "invite bob Photo\n",
       {},
       "error: invite not done (bob is already your buddy (groups bob changes what you share))\n",
       {}},
      {"invite who invites",
       "invite erin Music\n",
       {},
       "error: invite not done (erin has invited you: accept erin)\n",
       {}},
      {"invite who invited just now",
       "invite carol Music\n",
       {"carol"},
       "error: invite not done (carol has invited you: accept carol)\n",
       {}},
      {"groups, repeated group once", "groups bob Photo,Photo,Music\n", {}, "", {"groups bob Photo,Music"}},
      {"groups none", "groups bob -\n", {}, "", {"groups bob"}},
      {"groups unchanged", "groups bob Music\n", {}, "done: groups bob Music\n", {"groups bob Music"}},
      {"groups of the invited", "groups dave Music,Video\n", {}, "", {"groups dave Music,Video"}},
      {"groups of a stranger",
       "groups carol -\n",
       {},
       "error: groups not done (carol is not on your buddy list)\n",
       {}},
      {"groups of oneself", "groups alice Music\n", {}, "error: groups not done (alice is this account itself)\n", {}},
      {"groups in capitals", "groups BOB Music\n", {}, "error: groups not done (BOB" + kCapitals + "bob)\n", {}},
      {"groups before accepting",
       "groups erin Photo\n",
       {},
       "error: groups not done (erin's invitation waits for an answer: accept erin first)\n",
       {}},
      {"remove", "remove bob\n", {}, "", {"remove bob"}},
      {"remove the invited", "remove dave\n", {}, "", {"remove dave"}},
      {"remove who invites", "remove erin\n", {}, "", {"remove erin"}},
      {"remove a stranger", "remove nobody\n", {}, "error: remove not done (nobody is not on your buddy list)\n", {}},
      {"remove oneself", "remove alice\n", {}, "error: remove not done (alice is this account itself)\n", {}},
      {"remove in capitals", "remove Bob\n", {}, "error: remove not done (Bob" + kCapitals + "bob)\n", {}},
      {"unknown group",
       "invite carol Music,Videos\n",
       {},
       "error: invite not done (the groups are Music, Photo and Video, joined by commas, or - for none; Videos is none "
       "of them)\n",
       {}},
      {"lower-case group",
       "groups bob music\n",
       {},
       "error: groups not done (the groups are Music, Photo and Video, joined by commas, or - for none; music is none "
       "of them)\n",
       {}},
      {"empty group", "invite carol Music,,Photo\n", {}, "error: invite not done (" + kGroupsRule + ")\n", {}},
      {"unknown command", "share bob Music\n", {}, "error: unknown command share (help lists them)\n", {}},
      {"accept without invitation",
       "accept nobody\n",
       {},
       "error: accept not done (no invitation from nobody waits for an answer)\n",
       {}},
      {"decline a buddy",
       "decline bob\n",
       {"carol"},
       "error: decline not done (no invitation from bob waits for an answer)\n",
       {}},
      {"decline oneself", "decline alice\n", {}, "error: decline not done (alice is this account itself)\n", {}},
      {"accept in capitals", "accept Erin\n", {}, "error: accept not done (Erin" + kCapitals + "erin)\n", {}},
      {"accept an invitation", "accept carol\n", {"carol"}, "", {"accept carol"}},
      {"accept the roster's invitation", "decline erin\n", {}, "", {"decline erin"}},
      // The groups follow the answer's steps on the server.
      {"groups right after accept", "accept erin\ngroups erin Music,Photo\n", {}, "",
       {"accept erin", "groups erin Music,Photo"}},
      {"accept an invitation twice",
       "accept carol\naccept carol\n",
       {"carol"},
       "error: accept not done (no invitation from carol waits for an answer)\n",
       {"accept carol"}},
      {"account with its server",
       "invite bob@localhost Music\n",
       {},
       "error: invite not done (bob@localhost is no account name: Only letters, digits and '.' are allowed in screen "
       "names (a buddy is named by the account name alone, without @ and server))\n",
       {}},
      {"missing word",
       "invite bob\n",
       {},
       "error: usage invite <user> <Music,Photo,Video>: asks <user> to be a buddy, sharing those with them\n",
       {}},
      {"empty lines", "\n   \n\t\n", {}, "", {}},
      {"end of input without a line end", "remove bob", {}, "", {"remove bob"}},
      {"quit ends the input", "quit\nremove bob\n", {}, "", {}},
  };
  // Each row gets a session of its own, so an invitation answered in one row is still open in the
  // next. Only commands within one input affect each other: the second "accept carol" is refused
  // because the first used up the invitation.
  for (const InputCase& row : kCases) {
    // Adds the row's name to a failure message, which would otherwise show only the shared line
    // below.
    SCOPED_TRACE(row.name);
    const Session session = RunInput(row.input, row.invitedBy);
    // Compares the whole output, so a surplus line fails as much as a missing one.
    EXPECT_EQ(session.printed, row.printed);
    EXPECT_EQ(session.sent, row.sent);
  }
}

TEST(PeerAccountConsoleTest, AnUnconnectedAccountIsOneLine) {
  // carol is a stranger with a valid name and group, so the command passes every check and fails
  // only at sending.
  const Session session = RunInput("invite carol Music\n", {}, false);
  EXPECT_EQ(session.printed, "error: invite not done (no account connection)\n");
  // An answer that could not be sent leaves the invitation to answer.
  EXPECT_EQ(RunInput("accept erin\naccept erin\n", {}, false).printed,
            "error: accept not done (no account connection)\nerror: accept not done (no account connection)\n");
}

TEST(PeerAccountConsoleTest, HelpSaysWhatAcceptShares) {
  const Session session = RunInput("help\n");
  // Searches for this one line instead of comparing all of the help, so other commands can change
  // their text. accept takes no groups, so the help has to say what is shared.
  EXPECT_NE(session.printed.find("accept <user>: accepts <user>'s invitation, sharing Music with them (groups "
                                 "changes it)\n"),
            std::string::npos)
      << session.printed;
  // The console answers help itself; nothing goes to the account.
  EXPECT_TRUE(session.sent.empty());
}

// Each event as the server may repeat it, and the lines printed: groups in one order
// whatever the server's, a bare address's receipt of a subscription step not at all.
TEST(PeerAccountConsoleTest, EachEventPrintsOnce) {
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("test", &stop);
  RosterEntrySet roster;
  roster.insert(KivRosterImem("bob", KivRosterImem::kMutual, true, {MEDIA_GROUP_MUSIC, MEDIA_GROUP_PHOTO}));
  // The same entry as above with its two groups swapped, to show that order alone is no change.
  RosterEntrySet reordered;
  reordered.insert(KivRosterImem("bob", KivRosterImem::kMutual, true, {MEDIA_GROUP_PHOTO, MEDIA_GROUP_MUSIC}));
  ::testing::internal::CaptureStdout();
  printer.LoggedIn(0);
  // Of these three updates only the first prints, with the groups as Music,Photo.
  printer.RosterUpdate(roster);
  printer.RosterUpdate(reordered);
  printer.RosterUpdate(roster);
  // Sent twice with nothing changed, so one line is expected; the empty list reads "shares
  // nothing".
  printer.PresenceUpdate("bob", "home", true, {});
  printer.PresenceUpdate("bob", "home", true, {});
  // An empty resource is the bare address. It prints nothing and does not take bob/home offline:
  // the next update is for the same resource and prints only because its groups changed.
  printer.PresenceUpdate("bob", "", false, {});
  // bob/home is online already, but its groups are new, so it prints again. Video comes first here
  // and Photo in the repeat; both stand for "Photo,Video", printed once.
  printer.PresenceUpdate("bob", "home", true, {MEDIA_GROUP_VIDEO, MEDIA_GROUP_PHOTO});
  printer.PresenceUpdate("bob", "home", true, {MEDIA_GROUP_PHOTO, MEDIA_GROUP_VIDEO});
  printer.PresenceUpdate("bob", "home", false, {});
  printer.PresenceUpdate("bob", "home", false, {});
  printer.PresenceUpdate("carol", "", false, {});
  printer.Disconnected(XMPP_DISCONNECT_USER);
  printer.Disconnected(XMPP_DISCONNECT_USER);
  // A new login starts afresh, so the disconnect after it prints although its reason is the same
  // as before.
  printer.LoggedIn(0);
  printer.Disconnected(XMPP_DISCONNECT_USER);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "logged in\n"
            "buddies: bob (buddy, online, you share Music,Photo)\n"
            "bob/home is online (shares nothing)\n"
            "bob/home is online (shares Photo,Video)\n"
            "bob/home is offline\n"
            "disconnected (reason 8: logged out)\n"
            "logged in\n"
            "disconnected (reason 8: logged out)\n");
}

// Builds a roster in one expression, so that the table below can write its steps in place.
// Roster({}) is a roster without entries, as after a removal.
RosterEntrySet Roster(const std::vector<KivRosterImem>& entries) {
  RosterEntrySet roster;
  for (const KivRosterImem& entry : entries) roster.insert(entry);
  return roster;
}

// A command sent says once what came of it: the roster's steps on the way print nothing,
// and "your invitation unanswered" is for the one who invited.
TEST(PeerAccountConsoleTest, ACommandSentTellsWhatCameOfIt) {
  // In these cases the account is bob and alice is the other side. This one state is worded by
  // what bob did: "accepted, waiting for their peer" after his accept, "sees you, your invitation
  // unanswered" after his invite.
  const KivRosterImem kAsked("alice", KivRosterImem::kAskedByBoth, true, {MEDIA_GROUP_MUSIC});
  const KivRosterImem kBuddy("alice", KivRosterImem::kMutual, true, {MEDIA_GROUP_MUSIC});
  const KivRosterImem kInvites("alice", KivRosterImem::kInvited, false, {MEDIA_GROUP_MUSIC});
  const struct {
    const char* name;
    // The words as typed, without a line end, since they go to RunAccountCommand directly and not
    // through the loop.
    std::string command;
    std::vector<RosterEntrySet> before;  // what the printer saw before the command
    // Rosters in the order they arrive. Steps on the way belong here too: an accept passes through
    // an empty roster before alice is back as a buddy, and that must not print "buddies: none".
    std::vector<RosterEntrySet> after;   // the server's answers
    bool refused;                        // then the server refuses it
    std::string printed;
  } kCases[] = {
      {"accept: its steps unprinted",
       "accept alice",
       {Roster({kInvites})},
       {Roster({}), Roster({kBuddy})},
       false,
       "done: accept alice\nbuddies: alice (buddy, online, you share Music)\n"},
      {"accept, the inviter offline",
       "accept alice",
       {Roster({kInvites})},
       {Roster({}), Roster({kAsked})},
       false,
       "done: accept alice\nbuddies: alice (accepted, waiting for their peer, online, you share Music)\n"},
      {"remove",
       "remove alice",
       {Roster({kBuddy})},
       {Roster({kAsked}), Roster({})},
       false,
       "done: remove alice\nbuddies: none\n"},
      {"groups",
       "groups alice Photo,Music",
       {Roster({kBuddy})},
       {Roster({KivRosterImem("alice", 0, true, {MEDIA_GROUP_PHOTO, MEDIA_GROUP_MUSIC})})},
       false,
       "done: groups alice Music,Photo\nbuddies: alice (buddy, online, you share Music,Photo)\n"},
      {"refused",
       "remove alice",
       {Roster({kBuddy})},
       {},
       true,
       "error: remove not done (the server refused it: item-not-found)\n"},
      {"invite",
       "invite alice Music",
       {Roster({})},
       {Roster({KivRosterImem("alice", KivRosterImem::kWaiting, false, {MEDIA_GROUP_MUSIC})}), Roster({kAsked})},
       false,
       "done: invite alice Music\nbuddies: alice (invited, no answer yet, offline, you share Music)\nbuddies: alice "
       "(sees you, your invitation unanswered, online, you share Music)\n"},
  };
  // A new printer for each row, because it remembers the last roster and the command that waits
  // for its outcome.
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    ConsoleStopNotice stop;
    AccountConsolePrinter printer("test", &stop);
    printer.SetAccountName("bob");
    ::testing::internal::CaptureStdout();
    // Sets the starting state; what this prints is captured and dropped, so row.printed begins
    // with the command's outcome.
    for (const RosterEntrySet& roster : row.before) printer.RosterUpdate(roster);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    std::istringstream words(row.command);
    // Splits at white space: "groups alice Photo,Music" becomes three words, the list of groups
    // staying one. The empty braces are the iterator that marks the end of the stream.
    std::vector<std::string> command{std::istream_iterator<std::string>(words), {}};
    // DONE is expected even for the row the server refuses: at this point the request has only
    // been sent, and the refusal comes later.
    EXPECT_EQ(RunAccountCommand(command, printer, [](const AccountRequest&) { return true; }), ConsoleCommand::DONE);
    // For "remove alice" the first roster still holds her and prints nothing; the second is empty
    // and brings "done: remove alice" and "buddies: none".
    for (const RosterEntrySet& roster : row.after) printer.RosterUpdate(roster);
    if (row.refused) printer.RosterRequestRefused("item-not-found");
    printer.RosterRequestRefused("item-not-found");  // nothing waits any more
    // Also shows that the last refusal printed nothing: by then each row's command had been done
    // or refused, so there was none left to blame.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.printed);
  }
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
  // InvitationReceived was not called here, so the roster's entry alone makes the invitation
  // pending, even with no groups in it.
  EXPECT_TRUE(printer.InvitationPending("alice"));
  // bob is not in the roster, so a pending invitation belongs to one user and not to the account
  // as a whole.
  EXPECT_FALSE(printer.InvitationPending("bob"));
}

}  // namespace
