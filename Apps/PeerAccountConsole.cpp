/*
 * Reads commands typed on an input descriptor, checks them against what the account last reported,
 * hands them to the account manager and prints how they ended. RunConsoleCommands takes each line
 * from ReadConsoleCommand to RunAccountCommand, which registers the request with
 * AccountConsolePrinter before sending it. The account's callbacks then update the printer's copy
 * of the roster, and settle matches the waiting requests against it. The command loop and the
 * callbacks share that state under _mutex, which is released before a line is printed under
 * gOutputMutex. A refused password ends the loop through ConsoleStopNotice's descriptor.
 */
#include "Apps/PeerAccountConsole.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "Config/ConfigCommandLine.h"
#include "Config/ConfigManager.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Shared/AccountManager/AccountManager.h"
#include "Shared/AccountManager/KivRosterImem.h"
#include "Shared/AccountManager/RosterEntrySet.h"
#include "XmppClient/XmppAccountSide.h"

namespace {

std::mutex gOutputMutex;

// The media groups first in their own order, any other name after them: the server keeps a
// roster item's groups as a set, in any order.
std::vector<std::string> OrderedGroups(std::vector<std::string> groups) {
  // The rank is the place in kOrder, and 3 for a name that is not there: {Video, Friends, Music,
  // Music} comes out as Music, Video, Friends.
  const auto rank = [](const std::string& group) {
    const char* const kOrder[] = {MEDIA_GROUP_MUSIC, MEDIA_GROUP_PHOTO, MEDIA_GROUP_VIDEO};
    for (size_t i = 0; i < std::size(kOrder); ++i) {
      if (group == kOrder[i]) return i;
    }
    return std::size(kOrder);
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  // std::unique drops only equal neighbours, so it has to follow the sort. With order and repeats
  // gone, isDone can compare two group lists with ==.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

std::string JoinGroups(const std::vector<std::string>& groups) {
  std::string text;
  for (const std::string& group : OrderedGroups(groups)) {
    if (!group.empty()) text += (text.empty() ? "" : ",") + PrintableText(group.c_str());
  }
  return text.empty() ? "nothing" : text;
}

// What each reason of a disconnection means to the user.
const char* DisconnectText(int reason) {
  // Indexed by the reason's number, so the order of the texts must follow the reason codes. A
  // negative number, or one past the end (11 and up), reads as "an error".
  static const char* const kTexts[] = {
      "an error",
      "the server could not be reached",
      "the server's name was not found",
      "the server refused the name or password",
      "the name exists",
      "the registration failed",
      "the registration is forbidden",
      "the connection closed",
      "logged out",
      "a password reset was mailed",
      "a password reset could not be mailed",
  };
  return reason >= 0 && reason < static_cast<int>(std::size(kTexts)) ? kTexts[reason] : "an error";
}

// invitedByUs: this account sent the invitation (else it answered one, and its own request
// back waits for the buddy's peer).
const char* StateText(int state, bool invitedByUs) {
  switch (state) {
    case KivRosterImem::kMutual:
      return "buddy";
    case KivRosterImem::kAskedByBoth:
      return invitedByUs ? "sees you, your invitation unanswered" : "accepted, waiting for their peer";
    case KivRosterImem::kWaiting:
      return "invited, no answer yet";
    case KivRosterImem::kInvited:
      return "invites you";
    default:
      return "unknown";
  }
}

// A media group's name as the account stores it, or nullptr.
const char* MediaGroup(const std::string& name) {
  for (const char* group : {MEDIA_GROUP_MUSIC, MEDIA_GROUP_PHOTO, MEDIA_GROUP_VIDEO}) {
    if (name == group) return group;
  }
  return nullptr;
}

// How many settle calls may find a request undone before it is given up. The call from RequestSent
// counts too: the first eight keep the request, the ninth drops it with an error line.
constexpr int kRostersForAChange = 8;

constexpr const char* kGroupsRule = "the groups are Music, Photo and Video, joined by commas, or - for none";

// "Music,Photo" (or "-") into groups: false with why for anything else.
bool ParseGroups(const std::string& text, std::vector<std::string>* groups, std::string* why) {
  // On false the list may still hold the names read before the bad one, so it is of use only when
  // this returns true.
  groups->clear();
  if (text == "-") return true;
  std::istringstream list(text);
  for (std::string name; std::getline(list, name, ',');) {
    const char* known = MediaGroup(name);
    if (known == nullptr) {
      *why = kGroupsRule + std::string(name.empty() ? "" : "; " + PrintableText(name.c_str()) + " is none of them");
      return false;
    }
    // A repeated name is kept once: "Music,Photo,Music" gives Music and Photo.
    bool seen = false;
    for (const std::string& group : *groups) seen = seen || group == known;
    if (!seen) groups->emplace_back(known);
  }
  // std::getline yields no empty last name for "Music,", so the trailing comma is looked for here.
  // The test for no groups comes first because text.back() needs a text that is not empty.
  if (groups->empty() || text.back() == ',') {
    *why = kGroupsRule;
    return false;
  }
  return true;
}

enum class Argument { kNone, kInvitingUser, kUser };
// A row drives the lookup, the word count and the help text. UserRefusal, isDone and
// PostAccountRequest compare the verb's text themselves, so a new account verb needs its branch in
// those as well.
struct CommandRow {
  const char* verb;
  Argument user;
  bool groups;  // a third word of media groups
  const char* usage;
};
constexpr CommandRow kCommands[] = {
    {"invite", Argument::kUser, true,
     "invite <user> <Music,Photo,Video>: asks <user> to be a buddy, sharing those with them"},
    {"accept", Argument::kInvitingUser, false,
     "accept <user>: accepts <user>'s invitation, sharing Music with them (groups changes it)"},
    {"decline", Argument::kInvitingUser, false, "decline <user>: declines <user>'s invitation"},
    {"remove", Argument::kUser, false, "remove <user>: ends the buddyship with <user>"},
    {"groups", Argument::kUser, true, "groups <user> <Music,Photo,Video or ->: what this account shares with <user>"},
    {"help", Argument::kNone, false, "help: this list"},
    {"quit", Argument::kNone, false, "quit: stops the peer (so does the end of input)"},
};

// The verb itself counts: invite needs 3 words, accept 2 and help 1. RunAccountCommand demands
// exactly this number, which is what lets CheckRequest read words[1] and words[2] without a size
// test.
size_t WordCount(const CommandRow& row) { return 1 + (row.user != Argument::kNone ? 1 : 0) + (row.groups ? 1 : 0); }

// Whether the account name has capitals and is one in lower case.
bool CapitalsOnly(const std::string& name, std::string* lower) {
  *lower = name;
  bool capitals = false;
  for (char& c : *lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      capitals = true;
    }
  }
  // The lower-case form must itself be a valid name, so CheckRequest only suggests a name that
  // passes CheckScreenName. A name that is wrong in another way as well gets that function's error
  // instead.
  std::string error;
  return capitals && CheckScreenName(*lower, error);
}

// Why the user named cannot be the command's (empty: it can), from what the account knows.
std::string UserRefusal(const std::string& verb, const std::string& user, const AccountConsolePrinter& account) {
  // Each query on account locks its mutex by itself, so the caller must not hold it, and a roster
  // may arrive between two queries. A user in kWaiting who has not invited this account passes for
  // invite, so an invitation can be sent again.
  if (user == account.AccountName()) return user + " is this account itself";
  const int state = account.RosterState(user);
  const bool invites = account.InvitationPending(user) || state == KivRosterImem::kInvited;
  const bool buddy = state == KivRosterImem::kMutual || state == KivRosterImem::kAskedByBoth;
  if (verb == "invite") {
    if (buddy) return user + " is already your buddy (groups " + user + " changes what you share)";
    if (invites) return user + " has invited you: accept " + user;
    return "";
  }
  if (verb == "accept" || verb == "decline") {
    return account.InvitationPending(user) ? "" : "no invitation from " + user + " waits for an answer";
  }
  // Right after accept: its roster steps are on their way, and the groups follow them.
  if (verb == "groups" && account.Accepting(user)) return "";
  // An invitation can be known from InvitationReceived before the roster lists the user. Counting
  // it here lets remove go ahead for such a user, while groups is turned away by the next test.
  if (state < 0 && !invites) return user + " is not on your buddy list";
  if (verb == "groups" && invites) return user + "'s invitation waits for an answer: accept " + user + " first";
  return "";
}

// Checks a command's words into a request: false with why.
bool CheckRequest(const CommandRow& row, const std::vector<std::string>& words, const AccountConsolePrinter& account,
                  AccountRequest* request, std::string* why) {
  request->verb = row.verb;
  request->user = words[1];
  // The account names this system makes: what the server takes as a buddy's user name.
  std::string error;
  std::string lower;
  // The tests go from the words alone to what the account knows: the form of the name, the group
  // list, then UserRefusal. The first one that fails is the one told.
  if (CapitalsOnly(request->user, &lower)) {
    *why = PrintableText(request->user.c_str()) + " has capital letters: account names are in lower case, as " + lower;
    return false;
  }
  if (!CheckScreenName(request->user, error)) {
    *why = PrintableText(request->user.c_str()) + " is no account name: " + error +
           " (a buddy is named by the account name alone, without @ and server)";
    return false;
  }
  if (row.groups && !ParseGroups(words[2], &request->groups, why)) return false;
  *why = UserRefusal(request->verb, request->user, account);
  return why->empty();
}

}  // namespace

bool PostAccountRequest(const AccountRequest& request) {
  // The request is captured by copy, so the operation does not depend on the caller's object still
  // being there when it runs.
  return PostAccountOperation([request](AccountManager& m) {
    const char* user = request.user.c_str();
    if (request.verb == "invite") m.InviteBuddy(user, request.groups);
    if (request.verb == "accept") m.AcceptInvitation(user);
    if (request.verb == "decline") m.DeclineInvitation(user);
    if (request.verb == "remove") m.RemoveBuddy(user);
    if (request.verb == "groups") {
      // The three flags state the whole choice, not a change to it: a group missing from the
      // request is passed as false, and "-" passes false for all three.
      bool music = false, photo = false, video = false;
      for (const std::string& group : request.groups) {
        music = music || group == MEDIA_GROUP_MUSIC;
        photo = photo || group == MEDIA_GROUP_PHOTO;
        video = video || group == MEDIA_GROUP_VIDEO;
      }
      m.SetBuddyMediaGroups(user, music, photo, video);
    }
  });
}

void PrintConsoleLine(const std::string& line) {
  // std::endl flushes each line, so a program reading the output through a pipe sees it at once.
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::cout << line << std::endl;
}

std::string PeerServerLine(const PeerServerEvent& event) {
  const std::string key = PrintableText(event.key.c_str());
  const std::string port = std::to_string(event.port);
  std::string line = event.kind == PeerServerEvent::Kind::DAAP
                         ? key + ": DAAP share at 127.0.0.1:" + port
                         : key + ": UPnP/DLNA media server \"" + PrintableText(event.name.c_str()) +
                               "\" at http://127.0.0.1:" + port + "/description.xml";
  // The stopped line repeats the whole started line, so a reader can match the two by their
  // beginning.
  return event.started ? line : line + " stopped";
}

std::string PrintableText(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
    // count as below 0x20 and turn into '?'. "a\nb" becomes "a?b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::vector<std::string> SplitGroups(const std::string& text) {
  std::vector<std::string> groups;
  std::istringstream list(text);
  for (std::string group; std::getline(list, group, ',');) {
    // Unlike ParseGroups this takes names of every kind and keeps repeats: "Music,,Music" gives
    // Music twice.
    if (!group.empty()) groups.push_back(group);
  }
  return groups;
}

// When eventfd fails the descriptor is -1, which ReadConsoleCommand takes as having no stop
// descriptor; Notify then does nothing.
ConsoleStopNotice::ConsoleStopNotice() : _fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConsoleStopNotice::~ConsoleStopNotice() {
  if (_fd >= 0) close(_fd);
}

void ConsoleStopNotice::Notify() {
  const uint64_t one = 1;
  // ReadConsoleCommand polls this descriptor but never reads it, so one write leaves it readable
  // for good. A notice given before the loop starts, or given twice, still ends the loop.
  if (_fd >= 0 && write(_fd, &one, sizeof one) < 0) perror("eventfd");
}

void AccountConsolePrinter::LoggedIn(uint32_t) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The remembered lines are what suppresses repeats. Forgetting them lets the new session print
    // its roster, presences and next disconnection even when they read the same as before.
    _lastDisconnect.clear();
    _lastRoster.clear();
    _presence.clear();
    // A request of the session before is told by the roster it finds, not waited for.
    _waiting.clear();
  }
  PrintConsoleLine("logged in");
}

void AccountConsolePrinter::Disconnected(int reason) {
  const std::string line = "disconnected (reason " + std::to_string(reason) + ": " + DisconnectText(reason) + ")";
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // A repeated reason stops here until LoggedIn clears the line, so the password branch below
    // does not run again for it either.
    if (line == _lastDisconnect) return;
    _lastDisconnect = line;
  }
  PrintConsoleLine(line);
  if (reason == XMPP_DISCONNECT_AUTH_FAILED) {
    fprintf(stderr, "%s: the XMPP server refused this account's name or password; the peer stops\n", _program);
    // Set before the notice, so that the flag is already true when the command loop wakes and its
    // caller asks PasswordRefused.
    _passwordRefused = true;
    _stop->Notify();
  }
}

void AccountConsolePrinter::SetAccountName(const std::string& name) {
  std::lock_guard<std::mutex> lock(_mutex);
  _accountName = name;
}

std::string AccountConsolePrinter::AccountName() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _accountName;
}

int AccountConsolePrinter::RosterState(const std::string& user) const {
  std::lock_guard<std::mutex> lock(_mutex);
  const auto found = _roster.find(user);
  return found == _roster.end() ? -1 : found->second.state;
}

bool AccountConsolePrinter::isDone(const AccountRequest& request) const {
  const auto found = _roster.find(request.user);
  const int state = found == _roster.end() ? -1 : found->second.state;
  // A range over the numeric values of KivRosterImem's states: their order matters here, and a
  // state added between them would count as a finished invitation.
  if (request.verb == "invite") return state >= KivRosterImem::kMutual && state <= KivRosterImem::kWaiting;
  if (request.verb == "accept") return state == KivRosterImem::kMutual || state == KivRosterImem::kAskedByBoth;
  if (request.verb == "groups") {
    // The state test also guards the iterator: for a user not on the roster state is -1, and found
    // must not be dereferenced.
    return state >= 0 && OrderedGroups(found->second.groups) == OrderedGroups(request.groups);
  }
  // remove, decline
  return state < 0;
}

std::string AccountConsolePrinter::rosterLine(const RosterEntrySet& entries) const {
  std::string line;
  for (const KivRosterImem& entry : entries) {
    line += (line.empty() ? "buddies: " : ", ") + PrintableText(entry.Name.c_str()) + " (" +
            StateText(entry.State, _invitedByUs.count(entry.Name) != 0) + (entry.Active ? ", online" : ", offline") +
            ", you share " + JoinGroups(entry.Groups) + ")";
  }
  return line.empty() ? "buddies: none" : line;
}

std::vector<std::string> AccountConsolePrinter::settle(const std::string& line) {
  std::vector<std::string> lines;
  for (auto request = _waiting.begin(); request != _waiting.end();) {
    if (!isDone(request->request)) {
      // The server's steps of a change are a few rosters: more without it, and it is not coming.
      if (++request->rosters <= kRostersForAChange) {
        ++request;
        continue;
      }
      lines.push_back("error: " + request->request.verb + " not done (the server has not done it)");
      request = _waiting.erase(request);
      continue;
    }
    // A reference into _waiting, so the text has to be built before the erase below.
    const AccountRequest& done = request->request;
    std::string text = "done: " + done.verb + " " + done.user;
    if (done.verb == "invite" || done.verb == "groups") {
      // An empty choice is echoed as "-", the way it is typed, where JoinGroups would say
      // "nothing".
      text += " " + (done.groups.empty() ? std::string("-") : JoinGroups(done.groups));
    }
    lines.push_back(text);
    request = _waiting.erase(request);
  }
  // A roster seen while a request waits is not remembered as printed. Once the last request is
  // settled, its line is compared with the last one really printed, so the net change is shown
  // once.
  if (_waiting.empty() && line != _lastRoster) {
    _lastRoster = line;
    lines.push_back(line);
  }
  return lines;
}

void AccountConsolePrinter::RosterUpdate(const RosterEntrySet& entries) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _roster.clear();
    for (const KivRosterImem& entry : entries) {
      // Keyed by the name as received, not its printable form, so that lookups by user name match.
      _roster[entry.Name] = {entry.State, entry.Groups};
      if (entry.State == KivRosterImem::kInvited) _pendingInvitations.insert(entry.Name);
      // This also recovers invitations sent before this program started, which RequestWaits never
      // saw, so a later kAskedByBoth is worded as an unanswered invitation.
      if (entry.State == KivRosterImem::kWaiting) _invitedByUs.insert(entry.Name);
    }
    // An invitation is answered, withdrawn or settled once the roster no longer shows it.
    for (auto user = _pendingInvitations.begin(); user != _pendingInvitations.end();) {
      const auto found = _roster.find(*user);
      if (found != _roster.end() && found->second.state == KivRosterImem::kInvited) {
        ++user;
      } else {
        user = _pendingInvitations.erase(user);
      }
    }
    for (auto user = _invitedByUs.begin(); user != _invitedByUs.end();) {
      user = _roster.count(*user) != 0 ? std::next(user) : _invitedByUs.erase(user);
    }
    // After both sets are brought up to date, because rosterLine reads _invitedByUs to choose the
    // wording of a state.
    _currentRoster = rosterLine(entries);
    lines = settle(_currentRoster);
  }
  for (const std::string& line : lines) PrintConsoleLine(line);
}

void AccountConsolePrinter::RequestWaits(const AccountRequest& request) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (request.verb == "invite") _invitedByUs.insert(request.user);
  // Taken out at once, so a second accept or decline typed before the next roster finds no
  // invitation and is refused.
  if (request.verb == "accept" || request.verb == "decline") _pendingInvitations.erase(request.user);
  _waiting.push_back({request, 0});
}

bool AccountConsolePrinter::Accepting(const std::string& user) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const Waiting& waiting : _waiting) {
    if (waiting.request.verb == "accept" && waiting.request.user == user) return true;
  }
  return false;
}

void AccountConsolePrinter::RequestNotSent() {
  std::lock_guard<std::mutex> lock(_mutex);
  // LoggedIn may have cleared the list since RequestWaits added the request; then there is nothing
  // to take back.
  if (_waiting.empty()) return;
  const AccountRequest& request = _waiting.back().request;
  // Undoes what RequestWaits did, so the user can answer the invitation again once there is a
  // connection.
  if (request.verb == "accept" || request.verb == "decline") _pendingInvitations.insert(request.user);
  _waiting.pop_back();
}

void AccountConsolePrinter::RequestSent() {
  std::vector<std::string> lines;
  {
    // What the roster shows already (the same groups again) is done at once: the server
    // need not tell of a change that changes nothing.
    std::lock_guard<std::mutex> lock(_mutex);
    // For example, "groups anna Music" when the roster already shows only Music for anna prints
    // its "done" line here, without waiting for RosterUpdate.
    lines = settle(_currentRoster);
  }
  for (const std::string& line : lines) PrintConsoleLine(line);
}

void AccountConsolePrinter::RosterRequestRefused(const char* condition) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The oldest request waiting: the server answers in order.
    if (_waiting.empty()) return;
    // A copy, not a reference: the erase on the next line destroys the element, and the verb is
    // still needed for the text.
    const AccountRequest request = _waiting.front().request;
    _waiting.erase(_waiting.begin());
    line = "error: " + request.verb + " not done (the server refused it: " + PrintableText(condition) + ")";
  }
  PrintConsoleLine(line);
}

void AccountConsolePrinter::InvitationReceived(const char* userName) {
  const std::string user = PrintableText(userName);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The name is stored as received, since accept and decline look it up by that; only the
    // printed line uses the cleaned form.
    _pendingInvitations.insert(userName ? userName : "");
  }
  PrintConsoleLine("invitation from " + user + " (accept " + user + ", or decline " + user + ")");
}

bool AccountConsolePrinter::InvitationPending(const std::string& user) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _pendingInvitations.count(user) != 0;
}

void AccountConsolePrinter::PresenceUpdate(const char* userName, const char* resource, bool available,
                                           const std::vector<std::string>& groups) {
  const std::string user = PrintableText(userName);
  const std::string place = PrintableText(resource);
  // A bare address: the server's receipt of a subscription step, not a computer's presence.
  if (place.empty()) return;
  const std::string key = user + "/" + place;
  const std::string line = key + (available ? " is online (shares " + JoinGroups(groups) + ")" : " is offline");
  {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string& last = _presence[key];
    // The whole line is compared, so a buddy who stays online but shares other groups is told
    // again. The same groups in another order are not, because JoinGroups sorts them.
    if (last == line) return;
    last = line;
  }
  PrintConsoleLine(line);
}

bool ReadConsoleCommand(int inFd, int stopFd, std::string* pending, std::vector<std::string>* words) {
  for (;;) {
    std::string line;
    // Lines already buffered are served before poll is called, since one read may bring several.
    // The stop descriptor is therefore looked at only once no complete line is left.
    const size_t end = pending->find('\n');
    if (end != std::string::npos) {
      line = pending->substr(0, end);
      pending->erase(0, end + 1);
    } else {
      pollfd entries[2] = {{inFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(entries, stopFd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Stopping wins when both descriptors are readable, so input not read yet is left alone.
      if (stopFd >= 0 && (entries[1].revents & POLLIN)) return false;
      char buffer[4096];
      const ssize_t got = read(inFd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        pending->append(buffer, static_cast<size_t>(got));
        continue;
      }
      // End of input, or a read error other than EINTR. Text without a final newline still counts
      // as a last line; the swap empties pending, so the end is reported when it is met again.
      if (pending->empty()) return false;
      line.swap(*pending);
    }
    words->clear();
    std::istringstream in(line);
    for (std::string word; in >> word;) words->push_back(word);
    if (!words->empty()) return true;
  }
}

ConsoleCommand RunAccountCommand(const std::vector<std::string>& words, AccountConsolePrinter& account,
                                 const AccountRequestSender& send) {
  for (const CommandRow& row : kCommands) {
    // The verb must match exactly. A verb with no row falls out of the loop as NOT_MINE, and the
    // caller decides what to say.
    if (words[0] != row.verb) continue;
    if (words.size() != WordCount(row)) {
      PrintConsoleLine("error: usage " + std::string(row.usage));
      return ConsoleCommand::REFUSED;
    }
    if (words[0] == "quit") return ConsoleCommand::QUIT;
    if (words[0] == "help") {
      for (const std::string& line : AccountCommandHelp()) PrintConsoleLine(line);
      return ConsoleCommand::DONE;
    }
    AccountRequest request;
    std::string why;
    if (!CheckRequest(row, words, account, &request, &why)) {
      PrintConsoleLine("error: " + words[0] + " not done (" + why + ")");
      return ConsoleCommand::REFUSED;
    }
    // Waiting before it is sent: the roster that shows it done may come at once.
    account.RequestWaits(request);
    if (!send(request)) {
      account.RequestNotSent();
      PrintConsoleLine("error: " + words[0] + " not done (no account connection)");
      return ConsoleCommand::REFUSED;
    }
    account.RequestSent();
    return ConsoleCommand::DONE;
  }
  return ConsoleCommand::NOT_MINE;
}

std::vector<std::string> AccountCommandHelp() {
  std::vector<std::string> lines;
  for (const CommandRow& row : kCommands) lines.emplace_back(std::string("  ") + row.usage);
  return lines;
}

void RunPeerConsole(const ConsoleStopNotice& stop, AccountConsolePrinter* account,
                    const std::function<std::string()>& readyText,
                    const std::function<bool(const std::vector<std::string>&)>& other) {
  // Ready once the tree runs: a shutdown asked before PeerRun built it would find nothing
  // to wait for.
  const auto startLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A client cache is the sign that the peer runs. When the minute passes without one, the console
  // starts all the same.
  while (ClientCacheAccessor().Get() == nullptr && std::chrono::steady_clock::now() < startLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (account != nullptr) {
    if (std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire()) {
      // Without this the stored name stays empty and UserRefusal cannot recognise a command that
      // names the account itself.
      account->SetAccountName(config->GetLocalPeer().screenName);
    }
  }
  PrintConsoleLine(readyText());
  // Descriptor 0 is read directly, past std::cin's buffer, so other code must not read standard
  // input through std::cin meanwhile.
  RunConsoleCommands(0, stop.Fd(), account, other);
}

void RunConsoleCommands(int inFd, int stopFd, AccountConsolePrinter* account,
                        const std::function<bool(const std::vector<std::string>&)>& other,
                        const AccountRequestSender& send) {
  std::string pending;
  std::vector<std::string> words;
  while (ReadConsoleCommand(inFd, stopFd, &pending, &words)) {
    // The caller's own commands come first, so it can take over a verb of the account, even quit.
    // ReadConsoleCommand returns true only with at least one word, which makes words[0] valid
    // here.
    if (other && other(words)) continue;
    // Handled here too because without an account RunAccountCommand is not called, and quit must
    // still end the loop.
    if (words[0] == "quit") break;
    const ConsoleCommand done = account ? RunAccountCommand(words, *account, send) : ConsoleCommand::NOT_MINE;
    if (done == ConsoleCommand::QUIT) break;
    if (done == ConsoleCommand::NOT_MINE) {
      PrintConsoleLine("error: unknown command " + PrintableText(words[0].c_str()) +
                       (account ? " (help lists them)" : ""));
    }
  }
}
