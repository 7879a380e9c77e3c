// The account's commands on standard input and its events as short lines on standard output,
// for both programs that embed the peer with an XMPP account (LumivastPeer --account and the
// test host). Commands:
//   invite <user> <groups>   asks <user> to become a buddy, sharing e.g. Music,Photo with them
//   accept <user>, decline <user>, remove <user>
//   groups <user> <groups>   what this account shares with a buddy (Music,Photo,Video or -)
//   help, quit (or the end of input)
// Lines printed: "logged in", "disconnected (reason N)", "invitation from <user> ...",
// "buddies: <user> (<state>, online|offline, you share <groups>), ...",
// "<user>/<resource> is online (shares <groups>)" or "... is offline", "error ...".
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Core/PeerInterface.h"
#include "Shared/AccountManager/AccountManagerCallbacks.h"

struct XmppProcessorSettings;

// One line on standard output; lines from several threads never interleave.
void PrintConsoleLine(const std::string& line);
// Names and groups come from the server and other clients: one line stays one line.
std::string PrintableText(const char* text);
// "Music,Photo" into its groups (empty names dropped).
std::vector<std::string> SplitGroups(const std::string& text);

// Wakes the command loop when the peer ends on its own (a refused password).
class ConsoleStopNotice : public PeerCallbackInterface {
 public:
  ConsoleStopNotice();
  ~ConsoleStopNotice() override;
  ConsoleStopNotice(const ConsoleStopNotice&) = delete;
  ConsoleStopNotice& operator=(const ConsoleStopNotice&) = delete;
  int Fd() const { return _fd; }
  void Notify();
  void OnAppProcessorStarted() override {}
  void OnAppProcessorStopped() override { Notify(); }

 private:
  int _fd;
};

// The account's events as lines. A refused password stops the command loop.
class AccountConsolePrinter : public AccountManagerCallbacks {
 public:
  // program: the name error lines start with.
  AccountConsolePrinter(const char* program, ConsoleStopNotice* stop) : _program(program), _stop(stop) {}
  bool PasswordRefused() const { return _passwordRefused; }

  void LoggedIn(uint32_t) override;
  void Disconnected(int reason) override;
  void RosterUpdate(const RosterEntrySet& entries) override;
  void InvitationReceived(const char* userName) override;
  void PresenceUpdate(const char* userName, const char* resource, bool available,
                      const std::vector<std::string>& groups) override;

 private:
  const char* _program;
  ConsoleStopNotice* _stop;
  std::atomic<bool> _passwordRefused{false};
};

// Reads a command from standard input into words, waiting also on stopFd (-1: none): false
// at the end of input or once stopFd is readable. pending keeps what was read past the line.
bool ReadConsoleCommand(int stopFd, std::string* pending, std::vector<std::string>* words);

enum class ConsoleCommand {
  NOT_MINE,  // not an account command: the caller's own, or unknown
  DONE,      // handed to the account (or help printed)
  REFUSED,   // an error line was printed
  QUIT,
};
// Runs an account command (or help, quit) given as words, not empty.
ConsoleCommand RunAccountCommand(const std::vector<std::string>& words);
// The commands, one a line, for help.
std::vector<std::string> AccountCommandHelp();

// After PeerStart: waits (up to a minute) until the peer runs, prints readyLine, then runs
// commands until quit, the end of input or the stop notice. Account commands run when
// account is set; any other command goes to other first (true: it was one), else is answered
// "error unknown command".
void RunPeerConsole(const ConsoleStopNotice& stop, bool account, const std::string& readyLine,
                    const std::function<bool(const std::vector<std::string>&)>& other = nullptr);
