#include "Apps/PeerAccountConsole.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "Core/Client/ClientProcessorManager.h"
#include "Shared/AccountManager/AccountManager.h"
#include "Shared/AccountManager/KivRosterImem.h"
#include "Shared/AccountManager/RosterEntrySet.h"
#include "XmppClient/XmppAccountSide.h"

namespace {

std::mutex gOutputMutex;

std::string JoinGroups(const std::vector<std::string>& groups) {
  std::string text;
  for (const std::string& group : groups) text += (text.empty() ? "" : ",") + PrintableText(group.c_str());
  return text.empty() ? "nothing" : text;
}

// What each reason of a disconnection means to the user.
const char* DisconnectText(int reason) {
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

const char* StateText(int state) {
  switch (state) {
    case KivRosterImem::kMutual:
      return "buddy";
    case KivRosterImem::kAskedByBoth:
      return "sees you, your invitation unanswered";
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

struct CommandRow {
  const char* verb;
  size_t words;  // the verb included
  const char* usage;
};
constexpr CommandRow kCommands[] = {
    {"invite", 3, "invite <user> <Music,Photo,Video>: asks <user> to be a buddy, sharing those with them"},
    {"accept", 2, "accept <user>: accepts <user>'s invitation"},
    {"decline", 2, "decline <user>: declines <user>'s invitation"},
    {"remove", 2, "remove <user>: ends the buddyship with <user>"},
    {"groups", 3, "groups <user> <Music,Photo,Video or ->: what this account shares with <user>"},
    {"help", 1, "help: this list"},
    {"quit", 1, "quit: stops the peer (so does the end of input)"},
};

// Hands the command to the account's thread: nullptr, or why it cannot run.
const char* Post(const std::vector<std::string>& words) {
  constexpr const char* kNoAccount = "no account connection";
  const std::string& verb = words[0];
  const std::string user = words[1];
  if (verb == "invite") {
    const std::vector<std::string> groups = SplitGroups(words[2]);
    return PostAccountOperation([user, groups](AccountManager& m) { m.InviteBuddy(user.c_str(), groups); })
               ? nullptr
               : kNoAccount;
  }
  if (verb == "groups") {
    bool music = false, photo = false, video = false;
    for (const std::string& group : SplitGroups(words[2])) {
      const char* known = MediaGroup(group);
      if (known == MEDIA_GROUP_MUSIC) music = true;
      if (known == MEDIA_GROUP_PHOTO) photo = true;
      if (known == MEDIA_GROUP_VIDEO) video = true;
      if (!known && group != "-") return "the groups are Music, Photo and Video";
    }
    return PostAccountOperation([user, music, photo, video](AccountManager& m) {
             m.SetBuddyMediaGroups(user.c_str(), music, photo, video);
           })
               ? nullptr
               : kNoAccount;
  }
  return PostAccountOperation([user, verb](AccountManager& m) {
           if (verb == "accept") m.AcceptInvitation(user.c_str());
           if (verb == "decline") m.DeclineInvitation(user.c_str());
           if (verb == "remove") m.RemoveBuddy(user.c_str());
         })
             ? nullptr
             : kNoAccount;
}

}  // namespace

void PrintConsoleLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::cout << line << std::endl;
}

std::string PrintableText(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::vector<std::string> SplitGroups(const std::string& text) {
  std::vector<std::string> groups;
  std::istringstream list(text);
  for (std::string group; std::getline(list, group, ',');) {
    if (!group.empty()) groups.push_back(group);
  }
  return groups;
}

ConsoleStopNotice::ConsoleStopNotice() : _fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConsoleStopNotice::~ConsoleStopNotice() {
  if (_fd >= 0) close(_fd);
}

void ConsoleStopNotice::Notify() {
  const uint64_t one = 1;
  if (_fd >= 0 && write(_fd, &one, sizeof one) < 0) perror("eventfd");
}

void AccountConsolePrinter::LoggedIn(uint32_t) { PrintConsoleLine("logged in"); }

void AccountConsolePrinter::Disconnected(int reason) {
  PrintConsoleLine("disconnected (reason " + std::to_string(reason) + ": " + DisconnectText(reason) + ")");
  if (reason == XMPP_DISCONNECT_AUTH_FAILED) {
    fprintf(stderr, "%s: the XMPP server refused this account's name or password; the peer stops\n", _program);
    _passwordRefused = true;
    _stop->Notify();
  }
}

void AccountConsolePrinter::RosterUpdate(const RosterEntrySet& entries) {
  std::string line;
  for (const KivRosterImem& entry : entries) {
    line += (line.empty() ? "buddies: " : ", ") + PrintableText(entry.Name.c_str()) + " (" + StateText(entry.State) +
            (entry.Active ? ", online" : ", offline") + ", you share " + JoinGroups(entry.Groups) + ")";
  }
  PrintConsoleLine(line.empty() ? "buddies: none" : line);
}

void AccountConsolePrinter::InvitationReceived(const char* userName) {
  const std::string user = PrintableText(userName);
  PrintConsoleLine("invitation from " + user + " (accept " + user + ", or decline " + user + ")");
}

void AccountConsolePrinter::PresenceUpdate(const char* userName, const char* resource, bool available,
                                           const std::vector<std::string>& groups) {
  std::string line = PrintableText(userName) + "/" + PrintableText(resource) + (available ? " is online" : " is offline");
  if (available) line += " (shares " + JoinGroups(groups) + ")";
  PrintConsoleLine(line);
}

bool ReadConsoleCommand(int stopFd, std::string* pending, std::vector<std::string>* words) {
  for (;;) {
    std::string line;
    const size_t end = pending->find('\n');
    if (end != std::string::npos) {
      line = pending->substr(0, end);
      pending->erase(0, end + 1);
    } else {
      pollfd entries[2] = {{0, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(entries, stopFd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (stopFd >= 0 && (entries[1].revents & POLLIN)) return false;
      char buffer[4096];
      const ssize_t got = read(0, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        pending->append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (pending->empty()) return false;
      line.swap(*pending);
    }
    words->clear();
    std::istringstream in(line);
    for (std::string word; in >> word;) words->push_back(word);
    if (!words->empty()) return true;
  }
}

ConsoleCommand RunAccountCommand(const std::vector<std::string>& words) {
  for (const CommandRow& row : kCommands) {
    if (words[0] != row.verb) continue;
    if (words.size() != row.words) {
      PrintConsoleLine("error: usage " + std::string(row.usage));
      return ConsoleCommand::REFUSED;
    }
    if (words[0] == "quit") return ConsoleCommand::QUIT;
    if (words[0] == "help") {
      for (const std::string& line : AccountCommandHelp()) PrintConsoleLine(line);
      return ConsoleCommand::DONE;
    }
    if (const char* why = Post(words)) {
      PrintConsoleLine("error: " + words[0] + " not done (" + why + ")");
      return ConsoleCommand::REFUSED;
    }
    return ConsoleCommand::DONE;
  }
  return ConsoleCommand::NOT_MINE;
}

std::vector<std::string> AccountCommandHelp() {
  std::vector<std::string> lines;
  for (const CommandRow& row : kCommands) lines.emplace_back(std::string("  ") + row.usage);
  return lines;
}

void RunPeerConsole(const ConsoleStopNotice& stop, bool account, const std::string& readyLine,
                    const std::function<bool(const std::vector<std::string>&)>& other) {
  // Ready once the tree runs: a shutdown asked before PeerRun built it would find nothing
  // to wait for.
  const auto startLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ClientCacheAccessor().Get() == nullptr && std::chrono::steady_clock::now() < startLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  PrintConsoleLine(readyLine);
  std::string pending;
  std::vector<std::string> words;
  while (ReadConsoleCommand(stop.Fd(), &pending, &words)) {
    if (other && other(words)) continue;
    if (words[0] == "quit") break;
    const ConsoleCommand done = account ? RunAccountCommand(words) : ConsoleCommand::NOT_MINE;
    if (done == ConsoleCommand::QUIT) break;
    if (done == ConsoleCommand::NOT_MINE) PrintConsoleLine("error unknown command" + std::string(account ? " (help lists them)" : ""));
  }
}
