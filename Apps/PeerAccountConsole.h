// The account's commands on standard input and its events as short lines on standard output,
// for both programs that embed the peer with an XMPP account (LumivastPeer --account and the
// test host). Commands:
//   invite <user> <groups>   asks <user> to become a buddy, sharing e.g. Music,Photo with them
//   accept <user>, decline <user>, remove <user>
//   groups <user> <groups>   what this account shares with a buddy (Music,Photo,Video or -)
//   help, quit (or the end of input)
// Lines printed: "logged in", "disconnected (reason N)", "invitation from <user> ...",
// "buddies: <user> (<state>, online|offline, you share <groups>), ...",
// "<user>/<resource> is online (shares <groups>)" or "... is offline", "done: <command>" or
// "error: <command> not done (<why>)" for each command sent, and where local players find each buddy's
// library: "<user> - <location>: DAAP share at 127.0.0.1:<port>", "<user> - <location>:
// UPnP/DLNA media server "<name>" at http://127.0.0.1:<port>/description.xml", each with
// " stopped" once it ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Core/PeerInterface.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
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

// A checked command for the account's thread.
struct AccountRequest {
  std::string verb;  // invite, accept, decline, remove or groups
  std::string user;
  std::vector<std::string> groups;  // invite and groups: the media groups, none for "-"
};

// The account's events as lines, each printed once: the server repeats a presence, a roster
// or a disconnection. A bare address's "unavailable" is the server's receipt of a
// subscription step, not a computer going away: not printed. Groups are printed in one
// order (Music, Photo, Video) whatever order the server keeps them in. Each command sent
// waits for the roster that shows it done (then "done: <command>") or the server's refusal;
// the roster's steps on the way are not printed. A refused password stops the command loop.
class AccountConsolePrinter : public AccountManagerCallbacks {
 public:
  // program: the name error lines start with.
  AccountConsolePrinter(const char* program, ConsoleStopNotice* stop) : _program(program), _stop(stop) {}
  bool PasswordRefused() const { return _passwordRefused; }
  // The account's own user name (commands naming it are refused).
  void SetAccountName(const std::string& name);
  std::string AccountName() const;
  // The roster's state of user (KivRosterImem's), -1 when it is not on the roster.
  int RosterState(const std::string& user) const;
  // Whether user's invitation waits for an answer (accept, decline).
  bool InvitationPending(const std::string& user) const;
  // Whether this account's accept of user's invitation was sent and is not done yet.
  bool Accepting(const std::string& user) const;
  // A request about to be handed to the account: its outcome is printed once the roster
  // shows it (or the server refuses it). RequestNotSent: it could not be handed over.
  void RequestWaits(const AccountRequest& request);
  void RequestNotSent();
  void RequestSent();

  void LoggedIn(uint32_t) override;
  void Disconnected(int reason) override;
  void RosterUpdate(const RosterEntrySet& entries) override;
  void InvitationReceived(const char* userName) override;
  void PresenceUpdate(const char* userName, const char* resource, bool available,
                      const std::vector<std::string>& groups) override;
  void RosterRequestRefused(const char* condition) override;

 private:
  struct Known {
    int state = -1;
    std::vector<std::string> groups;
  };
  // Whether the roster shows request done; _mutex held.
  bool isDone(const AccountRequest& request) const;
  std::string rosterLine(const RosterEntrySet& entries) const;
  // Lines for the requests the roster now shows done, then the roster's line if it is new;
  // nothing while a request waits (its steps are no facts yet). _mutex held.
  std::vector<std::string> settle(const std::string& rosterLine);

  const char* _program;
  ConsoleStopNotice* _stop;
  std::atomic<bool> _passwordRefused{false};
  mutable std::mutex _mutex;
  std::string _accountName;
  std::set<std::string> _pendingInvitations;
  // The users this account invited: only they are told "your invitation unanswered".
  std::set<std::string> _invitedByUs;
  std::map<std::string, Known> _roster;
  struct Waiting {
    AccountRequest request;
    int rosters;  // the rosters seen since it was sent
  };
  std::vector<Waiting> _waiting;
  std::string _currentRoster;
  // "user/resource" to its last line printed.
  std::map<std::string, std::string> _presence;
  std::string _lastRoster;
  std::string _lastDisconnect;
};

// The line that tells of a buddy's media server started or stopped.
std::string PeerServerLine(const PeerServerEvent& event);

// Prints each of the buddies' media servers as it starts and stops.
class PeerServerPrinter : public PeerServerObserver {
 public:
  void PeerServerChanged(const PeerServerEvent& event) override { PrintConsoleLine(PeerServerLine(event)); }
};

// Hands a request to the account: false when there is no account connection.
using AccountRequestSender = std::function<bool(const AccountRequest&)>;
bool PostAccountRequest(const AccountRequest& request);

// Reads a command from inFd into words, waiting also on stopFd (-1: none): false at the end
// of input or once stopFd is readable. pending keeps what was read past the line; an empty
// line is skipped.
bool ReadConsoleCommand(int inFd, int stopFd, std::string* pending, std::vector<std::string>* words);

enum class ConsoleCommand {
  NOT_MINE,  // not an account command: the caller's own, or unknown
  DONE,      // handed to the account (or help printed)
  REFUSED,   // an error line was printed
  QUIT,
};
// Runs an account command (or help, quit) given as words, not empty. Checked first against
// what the account knows (the groups; the account name, in lower case, not this account's
// own; invite: no buddy yet; accept, decline: an invitation from that user; remove, groups:
// on the roster): a refusal is one line "error: <verb> not done (<why>)" and sends nothing.
ConsoleCommand RunAccountCommand(const std::vector<std::string>& words, AccountConsolePrinter& account,
                                 const AccountRequestSender& send = PostAccountRequest);
// The commands, one a line, for help.
std::vector<std::string> AccountCommandHelp();

// After PeerStart: waits (up to a minute) until the peer runs, prints readyText() (one or
// more lines), then runs commands until quit, the end of input or the stop notice. Account
// commands run when account is set; any other command goes to other first (true: it was
// one), else is answered "error: unknown command ...".
void RunPeerConsole(const ConsoleStopNotice& stop, AccountConsolePrinter* account,
                    const std::function<std::string()>& readyText,
                    const std::function<bool(const std::vector<std::string>&)>& other = nullptr);

// The command loop of RunPeerConsole on inFd, each account request handed to send.
void RunConsoleCommands(int inFd, int stopFd, AccountConsolePrinter* account,
                        const std::function<bool(const std::vector<std::string>&)>& other,
                        const AccountRequestSender& send = PostAccountRequest);
