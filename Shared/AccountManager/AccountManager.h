// The user's XMPP account: log in (configured account, given credentials, or a new account
// registered in-band first), keep the connection alive, log out, and the account, roster,
// presence, vCard, search and message operations. Results come only through
// AccountManagerCallbacks. Not thread-safe: one thread calls every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/AccountManager/AccountAttributes.h"
#include "Shared/AccountManager/AccountManagerCallbacks.h"
#include "Shared/AccountManager/XmppMessage.h"

class AbortCallback;
class BuddyList;

class AccountManager {
 public:
  virtual ~AccountManager() = default;

  virtual void LoginWithConfiguredAccount() = 0;
  virtual void Login(const char* userName, const char* password) = 0;
  // attributes may be null.
  virtual void LoginWithNewAccount(const char* userName, const char* password,
                                   const AccountAttributes* attributes) = 0;
  // One receive step and the time-outs: false with no client, or when a disconnection was
  // handled and no login follows.
  virtual bool Poll() = 0;
  virtual void Logout() = 0;
  virtual void DeleteAccount() = 0;
  virtual void ChangePassword(const char* newPassword) = 0;
  virtual void ResetPassword(const char* userName) = 0;
  // Null asks for the own account.
  virtual void RetrieveAccountAttributes(const char* userName) = 0;
  virtual void StoreAccountAttributes(const AccountAttributes& attributes) = 0;
  virtual void InviteBuddy(const char* userName, const std::vector<std::string>& groups) = 0;
  virtual void RemoveBuddy(const char* userName) = 0;
  virtual void AcceptInvitation(const char* userName) = 0;
  virtual void DeclineInvitation(const char* userName) = 0;
  virtual void SetBuddyMediaGroups(const char* userName, bool music, bool photo, bool video) = 0;
  // By user name; by name sends the text as the formatted name with an empty user name.
  virtual void FindAccounts(const char* text) = 0;
  virtual void FindAccountsByName(const char* text) = 0;
  virtual void SendMessage(const XmppMessage& message) = 0;
  virtual void UpdateRosterGroups(const BuddyList& buddies) = 0;

  // For the driving thread's wait: the socket whose data Poll reads (-1 without one), and
  // how long Poll may wait before its next keep-alive or time-out check.
  virtual int WaitSocket() const { return -1; }
  virtual uint32_t MsUntilNextCheck() const { return 1000; }
  // The last disconnection was the server's word that another login took our resource:
  // logging in again would only push that one out in turn.
  virtual bool LastDisconnectReplaced() const { return false; }

  // The implementation over the XMPP library (library XmppClient) for the given callbacks,
  // which must outlive it; abort (may be null) cuts a connect in progress short.
  static std::unique_ptr<AccountManager> Create(AccountManagerCallbacks* callbacks,
                                                AbortCallback* abort = nullptr);
};
