// The account manager on the XML library (gloox 1.0): the connection life (TLS, login,
// in-band registration, keep-alive, connect time-out, disconnect reasons, password change,
// account deletion) and the bridge from the library's log to ours. Not thread-safe: the
// thread that calls the operations also runs every handler, inside them.
#pragma once

#include <gloox/connectionlistener.h>
#include <gloox/gloox.h>
#include <gloox/jid.h>
#include <gloox/loghandler.h>
#include <gloox/presencehandler.h>
#include <gloox/registration.h>
#include <gloox/registrationhandler.h>
#include <gloox/rosterlistener.h>
#include <gloox/vcardhandler.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Shared/AccountManager/AccountManager.h"
#include "XmppClient/GroupExtension.h"
#include "XmppClient/KivXmppConnection.h"
#include "XmppClient/XmppChat.h"
#include "XmppClient/XmppDirectorySearch.h"
#include "XmppClient/XmppInvitations.h"

class AbortCallback;
class ConfigManager;
class KivXmppClient;

namespace gloox {
class RosterManager;
class VCardManager;
}

// What a connection is made with; read from the configuration at every connect.
struct XmppAccountSettings {
  std::string serverName;  // config.xml XmppServer "Name": the host to connect to
  int port = 443;
  std::string domain;      // every account's domain
  bool tlsEnabled = true;
  std::string trustedCAsFile;
  std::string location;    // the JID's resource
  int buildNumber = 0;

  static XmppAccountSettings FromConfiguration();
};

// The connection's times, on kiv_get_time_ms; tests shorten them.
struct XmppConnectionTimes {
  uint32_t keepAliveMs = 30000;     // a whitespace ping after this long connected
  uint32_t connectTimeoutMs = 60000;  // a connection not logged in by then is ended
  int receiveStepUs = 100;          // the wait of a receive step for its first byte
  size_t maxReadPerPoll = 1u << 20;
};

class AccountManagerGlooxImpl : public AccountManager,
                                public gloox::ConnectionListener,
                                public gloox::LogHandler,
                                public gloox::RegistrationHandler,
                                public gloox::VCardHandler,
                                public gloox::PresenceHandler,
                                public gloox::RosterListener {
 public:
  // abort (may be null) cuts a connect in progress short (the owner's shutdown).
  AccountManagerGlooxImpl(AccountManagerCallbacks* callbacks, AbortCallback* abort);
  ~AccountManagerGlooxImpl() override;

  void LoginWithConfiguredAccount() override;
  void Login(const char* userName, const char* password) override;
  void LoginWithNewAccount(const char* userName, const char* password,
                           const AccountAttributes* attributes) override;
  bool Poll() override;
  void Logout() override;
  void DeleteAccount() override;
  void ChangePassword(const char* newPassword) override;
  void ResetPassword(const char* userName) override;
  void RetrieveAccountAttributes(const char* userName) override;
  void StoreAccountAttributes(const AccountAttributes& attributes) override;
  void InviteBuddy(const char* userName, const std::vector<std::string>& groups) override;
  void RemoveBuddy(const char* userName) override;
  void AcceptInvitation(const char* userName) override;
  void DeclineInvitation(const char* userName) override;
  void SetBuddyMediaGroups(const char* userName, bool music, bool photo, bool video) override;
  void FindAccounts(const char* text) override;
  void FindAccountsByName(const char* text) override;
  void SendMessage(const XmppMessage& message) override;
  void UpdateRosterGroups(const BuddyList& buddies) override;
  int WaitSocket() const override;
  uint32_t MsUntilNextCheck() const override;
  bool LastDisconnectReplaced() const override { return _replaced; }

  // gloox::ConnectionListener
  void onConnect() override;
  void onDisconnect(gloox::ConnectionError error) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;
  void onResourceBindError(const gloox::Error* error) override;
  void onSessionCreateError(const gloox::Error* error) override;
  // gloox::LogHandler
  void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
  // gloox::RegistrationHandler
  void handleRegistrationFields(const gloox::JID& from, int fields, std::string instructions) override;
  void handleAlreadyRegistered(const gloox::JID& from) override;
  void handleRegistrationResult(const gloox::JID& from, gloox::RegistrationResult result) override;
  void handleDataForm(const gloox::JID& from, const gloox::DataForm& form) override;
  void handleOOB(const gloox::JID& from, const gloox::OOB& oob) override;
  // gloox::VCardHandler
  void handleVCard(const gloox::JID& jid, const gloox::VCard* vcard) override;
  void handleVCardResult(gloox::VCardHandler::VCardContext context, const gloox::JID& jid,
                         gloox::StanzaError error) override;
  // gloox::PresenceHandler
  void handlePresence(const gloox::Presence& presence) override;
  // gloox::RosterListener (AccountManagerRoster.cpp)
  void handleItemAdded(const gloox::JID& jid) override;
  void handleItemSubscribed(const gloox::JID& jid) override;
  void handleItemRemoved(const gloox::JID& jid) override;
  void handleItemUpdated(const gloox::JID& jid) override;
  void handleItemUnsubscribed(const gloox::JID& jid) override;
  void handleRoster(const gloox::Roster& roster) override;
  void handleRosterPresence(const gloox::RosterItem& item, const std::string& resource,
                            gloox::Presence::PresenceType presence, const std::string& msg) override;
  void handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                          gloox::Presence::PresenceType presence, const std::string& msg) override;
  bool handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
  bool handleUnsubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
  void handleNonrosterPresence(const gloox::Presence& presence) override;
  void handleRosterError(const gloox::IQ& iq) override;

  void SetTimes(const XmppConnectionTimes& times) { _times = times; }
  // For fuzzing: a client set up with every handler as for a login, not connected, whose
  // bytes the caller feeds (KivXmppClient::FeedForTest). Null when the settings refuse it.
  KivXmppClient* PrepareClientForTest(const char* userName);
  // onDisconnect ran for the current client.
  bool DisconnectSeenForTest() const { return _disconnectSeen; }

 private:
  // The in-band registration exchange under way; its answer is read by what was asked.
  enum class Operation { kNone, kCreateAccount, kDeleteAccount, kChangePassword };
  // How the server answered the creation of a new account.
  enum class Registration { kNoAnswer, kCreated, kNameExists, kForbidden, kFailed };

  gloox::JID makeJid(const std::string& userName, bool withResource) const;
  bool isConnected() const;
  void internalLogin(const char* userName, const char* password);
  void connect();
  // Everything of a connection but the connect: null when it must not be made.
  KivXmppConnection* prepareClient();
  void reportLoggedIn();
  void handleDisconnect(bool internal);
  void disconnectClient();
  // Roster and presence (AccountManagerRoster.cpp).
  void updateBuddyListFromRoster();
  bool setBuddyGroups(const std::string& userName, const std::vector<std::string>& groups);
  // The buddies whose roster items were sent their groups.
  BuddyList setRosterGroups(const BuddyList& buddies);
  // changes applied to list's buddies, list stored as the configuration's buddy list (when
  // there is one), then published.
  void grantAndPublish(const BuddyList& changes, BuddyList& list, ConfigManager* config);
  void publishGroups(std::vector<GroupExtension::Entry> entries);
  void removeRosterContact(const gloox::JID& jid);
  // The JID of a buddy's user name at our domain; false (logged) when the name is no JID node.
  bool buddyJid(const char* userName, gloox::JID& jid) const;
  // Whether an answer from this sender is the one asked of `asked` (a bare JID; our own
  // account's answer may also come without a sender); logged when it is not.
  bool answeredBy(const gloox::JID& from, const std::string& asked, const char* what) const;
  gloox::RosterManager* rosterManager() const;

  bool _newAccountFlow = false;
  gloox::JID _ownJid;
  uint32_t _connectStartMs = 0;
  std::unique_ptr<KivXmppClient> _client;
  AccountManagerCallbacks* _callbacks;
  AbortCallback* _abort;
  std::unique_ptr<gloox::Registration> _registration;
  std::unique_ptr<gloox::RegistrationFields> _registrationFields;
  Registration _registrationResult = Registration::kNoAnswer;
  bool _registeredOk = false;
  bool _rosterPending = false;
  bool _loggedIn = false;             // reported on this connection
  bool _rosterRebuildPending = false;  // the roster changed: rebuilt once at the end of Poll
  bool _published = false;            // _lastPublished went out on this connection
  std::vector<GroupExtension::Entry> _lastPublished;
  bool _connected = false;
  uint32_t _lastPingMs = 0;
  Operation _operation = Operation::kNone;
  std::unique_ptr<gloox::VCardManager> _vcardManager;
  std::unique_ptr<XmppDirectorySearch> _directory;  // the connection's; goes before its client
  std::unique_ptr<XmppChat> _chat;  // the connection's; goes after its client
  std::set<std::string> _recentlyDeleted;
  std::multiset<std::string> _vcardsAsked;  // bare JIDs whose vCard is awaited
  XmppInvitations _invitations;  // outlives connections: an account's quiet minute too
  bool _userDisconnect = false;
  bool _disconnectSeen = false;
  int _disconnectReason = 0;
  bool _replaced = false;  // the stream ended with a resource conflict
  XmppAccountSettings _settings;
  XmppConnectionTimes _times;
};
