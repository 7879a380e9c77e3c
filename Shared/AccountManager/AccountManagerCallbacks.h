// Everything that happens on the XMPP account is reported here, on the thread that drives
// the account manager (inside Login, Poll and Logout).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/AccountManager/AccountAttributes.h"
#include "Shared/AccountManager/AccountInfo.h"
#include "Shared/AccountManager/XmppMessage.h"

class RosterEntrySet;

// Reasons of Disconnected.
enum XmppDisconnectReason : int {
  XMPP_DISCONNECT_OTHER = 0,               // any other library error, or one we asked for
  XMPP_DISCONNECT_CONNECTION_FAILED = 1,   // proxy auth, refused, TLS failed
  XMPP_DISCONNECT_SERVER_NOT_FOUND = 2,    // name resolution failed, not connected
  XMPP_DISCONNECT_AUTH_FAILED = 3,         // wrong user name or password
  XMPP_DISCONNECT_NAME_EXISTS = 4,         // registration: the user name exists
  XMPP_DISCONNECT_REGISTRATION_FAILED = 5,
  XMPP_DISCONNECT_REGISTRATION_FORBIDDEN = 6,
  XMPP_DISCONNECT_STREAM = 7,              // stream error or closed, I/O error
  XMPP_DISCONNECT_USER = 8,                // Logout
  XMPP_DISCONNECT_RESET_MAILED = 9,
  XMPP_DISCONNECT_RESET_NOT_MAILED = 10,
};

// A reference is valid only during the call; a record passed by value is the receiver's.
class AccountManagerCallbacks {
 public:
  virtual ~AccountManagerCallbacks() = default;

  // Every receiver decides what the end of a login means.
  // Local IPv4 address of the connection in network byte order, 0 when unknown.
  virtual void LoggedIn(uint32_t localAddress) = 0;
  virtual void Disconnected(int reason) = 0;

  // The rest are optional: by default an event is ignored.
  virtual void RosterUpdate(const RosterEntrySet& /*entries*/) {}
  virtual void InvitationReceived(const char* /*userName*/) {}
  virtual void ChangePasswordComplete(bool /*success*/) {}
  virtual void DeleteAccountComplete(bool /*success*/) {}
  virtual void RetrieveAccountAttributesComplete(AccountAttributes /*attributes*/, const char* /*userName*/) {}
  virtual void StoreAccountAttributesComplete(bool /*success*/) {}
  virtual void FindAccountsComplete(bool /*success*/, const std::vector<AccountInfo>& /*accounts*/) {}
  virtual void MessageReceived(XmppMessage /*message*/) {}
  virtual void PresenceUpdate(const char* /*userName*/, const char* /*resource*/, bool /*available*/,
                              const std::vector<std::string>& /*groups*/) {}
  // The server refused a change of the roster (its error condition, e.g. "item-not-found").
  virtual void RosterRequestRefused(const char* /*condition*/) {}
};
