/*
 * Runs an XMPP account over gloox: login, account creation, password change, deletion, messages
 * and searches. A login builds a client, prepareClient resets the connection's state and registers
 * the handlers, and connect starts the connection. After that the owner must keep calling Poll,
 * since gloox reads and calls the handlers from inside it. The handlers record what happened in
 * shared members such as _operation, _registrationResult and _disconnectReason. handleDisconnect
 * then frees the client and reports the reason, outside the handlers, because they run on the
 * client's own stack.
 */
#include "XmppClient/AccountManagerGlooxImpl.h"

#include <arpa/inet.h>
#include <gloox/chatstate.h>
#include <gloox/disco.h>
#include <gloox/messageevent.h>
#include <gloox/error.h>
#include <gloox/oob.h>
#include <gloox/presence.h>
#include <gloox/rostermanager.h>
#include <gloox/vcard.h>
#include <gloox/vcardmanager.h>

#include <cstring>
#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "XmppClient/KivXmppClient.h"
#include "XmppClient/KivXmppTls.h"
#include "XmppClient/XmppGlooxMap.h"
#include "XmppClient/XmppLogMask.h"

namespace {

constexpr char kNoConnection[] = "XMPP Operation was requested while there is no connection to the server.";

// Null and "" count alike as missing.
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

// Gives a copy of the values, so nothing in the result depends on the configuration staying
// acquired. Without a configuration just the server's name, port and domain are filled from
// XmppServerConfig's defaults, and the other settings keep their initial values.
XmppAccountSettings XmppAccountSettings::FromConfiguration() {
  XmppAccountSettings settings;
  auto config = ThePeerConfig.Acquire();
  if (config == nullptr) {
    KIV_ERROR("XMPP: no configuration; the built-in server settings are used");
    const XmppServerConfig defaults;
    settings.serverName = defaults.Name;
    settings.port = defaults.Port;
    settings.domain = defaults.Domain;
    return settings;
  }
  const ConfigXml& xml = config->GetXmlDefaults();
  settings.serverName = xml.CommonConfig.XmppServer.Name;
  settings.port = xml.CommonConfig.XmppServer.Port;
  settings.domain = xml.CommonConfig.XmppServer.Domain;
  settings.tlsEnabled = xml.ClientConfig.TlsEnabled;
  settings.trustedCAsFile = config->GetTrustedCAsFilePath().ToStdString();
  KivUtf8String location;
  config->GetPeerLocation(location);
  settings.location = location.ToStdString();
  settings.buildNumber = config->GetBuildNumber();
  return settings;
}

std::unique_ptr<AccountManager> AccountManager::Create(AccountManagerCallbacks* callbacks, AbortCallback* abort) {
  return std::make_unique<AccountManagerGlooxImpl>(callbacks, abort);
}

// The callbacks must outlive this object, because the destructor still reports a disconnection
// through them.
AccountManagerGlooxImpl::AccountManagerGlooxImpl(AccountManagerCallbacks* callbacks, AbortCallback* abort)
    : _callbacks(callbacks), _abort(abort) {}

// Logout closes an open connection but leaves freeing the client and reporting to a later step,
// which is done here. With no client, Logout has made the report itself.
AccountManagerGlooxImpl::~AccountManagerGlooxImpl() {
  Logout();
  // Nobody polls any more: the disconnection is handled (and reported) here.
  if (_client) handleDisconnect(false);
  _directory.reset();
  _vcardManager.reset();
  _registrationFields.reset();
  _registration.reset();
}

// Takes domain and location from _settings, so these must be loaded before a JID is made.
gloox::JID AccountManagerGlooxImpl::makeJid(const std::string& userName, bool withResource) const {
  gloox::JID jid;
  jid.setUsername(userName);
  jid.setServer(_settings.domain);
  if (withResource) jid.setResource(_settings.location);
  return jid;
}

// Also true while the connection is still being set up, unlike _connected, which waits for
// onConnect. A false answer logs an error, so this suits the start of a request and not a routine
// look at the state.
bool AccountManagerGlooxImpl::isConnected() const {
  if (_client && _client->state() != gloox::StateDisconnected) return true;
  KIV_ERROR("%s", kNoConnection);
  return false;
}

void AccountManagerGlooxImpl::LoginWithConfiguredAccount() {
  KIV_INFO("LoginWithConfiguredAccount");
  KivUtf8String name;
  KivUtf8String password;
  if (auto config = ThePeerConfig.Acquire()) {
    config->GetAccountName(name);
    config->GetAccountSettings(password);
  }
  // The temporary strings live until Login returns, so their pointers hold for the whole call.
  // Without a configuration both are empty and Login logs that.
  Login(name.ToStdString().c_str(), password.ToStdString().c_str());
}

void AccountManagerGlooxImpl::Login(const char* userName, const char* password) {
  KIV_INFO("Login");
  // Separates a plain login from the one Poll makes after a registration, which calls
  // internalLogin directly with the flag set.
  _newAccountFlow = false;
  internalLogin(userName, password);
}

void AccountManagerGlooxImpl::internalLogin(const char* userName, const char* password) {
  KIV_INFO("internalLogin");
  // A missing name or password is logged but does not stop the login; it goes on with empty text.
  if (Empty(userName)) KIV_ERROR("XMPP login without a user name");
  if (Empty(password)) KIV_ERROR("XMPP login without a password");
  _settings = XmppAccountSettings::FromConfiguration();
  _ownJid = makeJid(userName ? userName : "", true);
  if (_client) {
    KIV_ERROR("XMPP login while a connection is open; ignored");
    return;
  }
  // The vCard manager is given the client's pointer, so the client is made first here and freed
  // last in handleDisconnect.
  _client = std::make_unique<KivXmppClient>(_ownJid, password ? password : "");
  _vcardManager = std::make_unique<gloox::VCardManager>(_client.get());
  connect();
}

// Creating an account takes two connections. The first one just registers and is closed by
// handleRegistrationResult; Poll then logs in with the name and password kept in
// _registrationFields, and onConnect stores the e-mail address and name as a vCard before the
// login is reported.
void AccountManagerGlooxImpl::LoginWithNewAccount(const char* userName, const char* password,
                                                  const AccountAttributes* attributes) {
  KIV_INFO("LoginWithNewAccount");
  _newAccountFlow = true;
  _settings = XmppAccountSettings::FromConfiguration();
  if (_settings.domain.empty()) KIV_ERROR("XMPP account creation: no XMPP domain configured");
  _operation = Operation::kCreateAccount;
  _registrationFields = std::make_unique<gloox::RegistrationFields>();
  _registrationFields->username = userName ? userName : "";
  _registrationFields->password = password ? password : "";
  if (attributes != nullptr) {
    _registrationFields->name = attributes->formattedName;
    _registrationFields->email = attributes->email;
  }
  if (_client) {
    KIV_ERROR("XMPP account creation while a connection is open; ignored");
    return;
  }
  // This client knows the server but no user, as there is no account to log in to yet. It has no
  // roster to fetch either, which is why prepareClient tests rosterManager() for null.
  _client = std::make_unique<KivXmppClient>(_settings.domain);
  _client->disableRoster();
  connect();
}

void AccountManagerGlooxImpl::connect() {
  KIV_INFO("%s", "AccountManagerGlooxImpl::connect()");
  if (!_client) {
    KIV_ERROR("AccountManagerGlooxImpl::connect(): no client to connect");
    return;
  }
  KivXmppConnection* connection = prepareClient();
  // Null means that prepareClient has already reported the refusal and freed _client, so nothing
  // may be done with it here.
  if (connection == nullptr) return;
  if (_client->connect(false)) {
    // Poll and MsUntilNextCheck measure the time allowed for logging in from this moment.
    _connectStartMs = kiv_get_time_ms();
    if (connection->socket() >= 0) SocketUtilities::SetReceiveTimeout(connection->socket(), 60);
    return;
  }
  // The library reports no disconnection for a failed connect: the reason is ours to set.
  gloox::ConnectionError error = connection->LastConnectError();
  // A failure without a reason counts as not connected, which onDisconnect turns into
  // XMPP_DISCONNECT_SERVER_NOT_FOUND. It has to run before handleDisconnect, which otherwise logs
  // an unknown reason and reports 0.
  if (error == gloox::ConnNoError) error = gloox::ConnNotConnected;
  onDisconnect(error);
  handleDisconnect(false);
}

// Wires a new client for one connection attempt. Gives the connection, which belongs to the client
// and is valid as long as it, or null when the attempt was refused and already reported.
KivXmppConnection* AccountManagerGlooxImpl::prepareClient() {
  if (_settings.domain.empty()) KIV_ERROR("XMPP: no XMPP domain configured");
  // Nothing of the last connection may carry over: with an old _disconnectSeen, for example,
  // onDisconnect would take the next loss for a repeated one and record no reason. _operation and
  // _newAccountFlow are not reset here, because the login methods set them before this call.
  _connectStartMs = 0;
  _registeredOk = false;
  _rosterPending = false;
  _loggedIn = false;
  _rosterRebuildPending = false;
  _published = false;
  _lastPublished.clear();
  _connected = false;
  // The host to connect to is set apart from the domain used in the JIDs, so the two may differ.
  _client->setServer(_settings.serverName);
  _client->setPort(_settings.port);
  _client->registerConnectionListener(this);
  _client->disco()->setVersion("LumivastMedia", std::to_string(_settings.buildNumber), "");
  _client->logInstance().registerLogHandler(gloox::LogLevelDebug, 0xFFFFF, this);
  _registration = std::make_unique<gloox::Registration>(_client.get());
  _registration->registerRegistrationHandler(this);
  _registrationResult = Registration::kNoAnswer;
  _recentlyDeleted.clear();
  _vcardsAsked.clear();
  _invitations.NewConnection();
  _userDisconnect = false;
  _disconnectSeen = false;
  _disconnectReason = 0;
  _replaced = false;
  if (_settings.tlsEnabled) {
    // Required, not optional: a server that offers no TLS ends the attempt instead of getting the
    // password in clear.
    _client->setTls(gloox::TLSRequired);
    _client->setCACerts({_settings.trustedCAsFile});
    // Ours, not the library's own (see KivXmppTls.h); the client owns it.
    _client->setEncryptionImpl(new KivXmppTls(_client.get(), _settings.serverName, _settings.trustedCAsFile));
  } else {
    KIV_ERROR("**** TLS IS DISABLED!!!! THIS SHOULD HAPPEN ONLY IN CASE OF TROUBLESHOOTING***.");
    KIV_ERROR("**** CHANGE YOUR PASSWORD ONCE TLS IS ENABLED AGAIN ***.");
    _client->setTls(gloox::TLSDisabled);
    if (!SocketUtilities::IsLoopbackName(_settings.serverName)) {
      // The password would cross the network in clear: no connection at all.
      KIV_ERROR("XMPP: refusing to connect to %s without TLS: only a server on this machine may be "
                "reached in clear",
                XmppTextForLog(_settings.serverName).c_str());
      // No connection was opened, so no onDisconnect comes to set these. handleDisconnect deletes
      // the client, hence the immediate return of null.
      _disconnectSeen = true;
      _disconnectReason = XMPP_DISCONNECT_OTHER;
      handleDisconnect(false);
      return nullptr;
    }
  }
  _client->setCompression(false);
  _client->registerPresenceHandler(this);
  // Made anew for each client, since both work on it and handleDisconnect drops them together with
  // it.
  _chat = std::make_unique<XmppChat>(*_client, _settings.domain, *_callbacks);
  _directory = std::make_unique<XmppDirectorySearch>(*_client, _settings.domain, *_callbacks);
  // The session filters read these only once the client knows them.
  _client->registerStanzaExtension(new gloox::ChatState(static_cast<const gloox::Tag*>(nullptr)));
  _client->registerStanzaExtension(new gloox::MessageEvent(static_cast<const gloox::Tag*>(nullptr)));
  _client->registerStanzaExtension(new GroupExtension());
  if (_client->rosterManager() != nullptr) _client->rosterManager()->registerRosterListener(this, false);
  KivXmppConnectionSettings connectionSettings;
  // The same limit bounds the connection's own connect step and, in Poll, the whole way to
  // onConnect.
  connectionSettings.connectTimeoutMs = _times.connectTimeoutMs;
  connectionSettings.maxReadPerStep = _times.maxReadPerPoll;
  auto* connection = new KivXmppConnection(_client.get(), _client->logInstance(), _settings.serverName,
                                           _settings.port, _abort, connectionSettings);
  _client->setConnectionImpl(connection);  // the client owns it
  return connection;
}

// Does what internalLogin does up to the point of connecting. The object keeps the client; the
// result is null when prepareClient refuses the settings.
KivXmppClient* AccountManagerGlooxImpl::PrepareClientForTest(const char* userName) {
  _settings = XmppAccountSettings::FromConfiguration();
  _ownJid = makeJid(userName, true);
  _client = std::make_unique<KivXmppClient>(_ownJid, "pw");
  _vcardManager = std::make_unique<gloox::VCardManager>(_client.get());
  return prepareClient() ? _client.get() : nullptr;
}

// Tells whether an answer comes from the account that was asked. An empty sender stands for the
// server and is accepted just for our own account. Any other sender must match in full, so the
// asked account with a resource added is refused and logged.
bool AccountManagerGlooxImpl::answeredBy(const gloox::JID& from, const std::string& asked, const char* what) const {
  const bool own = asked == _ownJid.bare();
  if (from.full().empty() ? own : from.full() == asked) return true;
  if (_client) _client->LogRefusal(what, from.full());
  return false;
}

// The connection is ready, and what follows depends on why it was made: ask for the registration
// fields, store the new account's vCard, or report the login at once.
void AccountManagerGlooxImpl::onConnect() {
  _connected = true;
  _lastPingMs = kiv_get_time_ms();
  KIV_INFO("XMPP Connected");
  if (_operation == Operation::kCreateAccount) {
    if (_registration) _registration->fetchRegistrationFields();
    return;
  }
  // The login is not reported yet. handleVCardResult does that once the store has been answered,
  // or disconnects if it failed.
  if (_newAccountFlow && _registrationFields) {
    AccountAttributes attributes;
    attributes.email = _registrationFields->email;
    attributes.formattedName = _registrationFields->name;
    StoreAccountAttributes(attributes);
    return;
  }
  reportLoggedIn();
}

// Hands over the local IPv4 address in network byte order, or 0 when there is no socket or the
// connection uses another address family.
void AccountManagerGlooxImpl::reportLoggedIn() {
  uint32_t address = 0;
  const int fd = WaitSocket();
  sockaddr_in local = {};
  socklen_t length = sizeof local;
  if (fd >= 0 && KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_family == AF_INET) {
    address = local.sin_addr.s_addr;
  }
  _callbacks->LoggedIn(address);
  // Poll waits for this flag before it builds the buddy list, so the list cannot come ahead of
  // LoggedIn.
  _loggedIn = true;
  // The roster came before the login: its buddy list is made at the end of this poll.
  if (_rosterPending || rosterManager() != nullptr) _rosterRebuildPending = true;
  _rosterPending = false;
}

void AccountManagerGlooxImpl::handleRegistrationFields(const gloox::JID&, int fields, std::string instructions) {
  KIV_INFO("Fields: %d Instructions: %s", fields, XmppTextForLog(instructions).c_str());
  if (_operation != Operation::kCreateAccount) {
    KIV_ERROR("XMPP: registration fields came while no account is being created");
  }
  // Second step of a registration: the server has named the fields it wants and gets them from the
  // kept data. Its verdict arrives in handleRegistrationResult.
  if (_registration && _registrationFields) _registration->createAccount(fields, *_registrationFields);
}

// The result does not say which request it answers, so _operation decides. It is therefore set
// before each request is sent.
void AccountManagerGlooxImpl::handleRegistrationResult(const gloox::JID&, gloox::RegistrationResult result) {
  switch (_operation) {
    case Operation::kCreateAccount:
      if (result == gloox::RegistrationSuccess) {
        // Just recorded here. The disconnect below leads to onDisconnect, which turns the record
        // into _registeredOk or a reason such as XMPP_DISCONNECT_NAME_EXISTS.
        _registrationResult = Registration::kCreated;
      } else if (result == gloox::RegistrationConflict) {
        _registrationResult = Registration::kNameExists;
      } else if (result == gloox::RegistrationForbidden) {
        _registrationResult = Registration::kForbidden;
      } else {
        KIV_ERROR("Unexpecetd registration result: %d. Considering it a failure.", static_cast<int>(result));
        _registrationResult = Registration::kFailed;
      }
      disconnectClient();
      break;
    case Operation::kChangePassword:
      if (result != gloox::RegistrationSuccess) {
        KIV_ERROR("Password change failed with error: %d", static_cast<int>(result));
      }
      // Cleared before the callback, so that a new request made from inside it is not wiped out
      // afterwards.
      _operation = Operation::kNone;
      _callbacks->ChangePasswordComplete(result == gloox::RegistrationSuccess);
      break;
    case Operation::kDeleteAccount:
      _operation = Operation::kNone;
      if (result != gloox::RegistrationSuccess) {
        KIV_ERROR("Delete account failed with error: %d", static_cast<int>(result));
        _callbacks->DeleteAccountComplete(false);
      } else {
        // The deletion is reported first and the connection closed after it, so the caller hears
        // of the success before the disconnection.
        _callbacks->DeleteAccountComplete(true);
        disconnectClient();
      }
      break;
    case Operation::kNone:
      break;
  }
}

void AccountManagerGlooxImpl::handleAlreadyRegistered(const gloox::JID&) {
  KIV_WARNING("Received: the account already exists for authentication stream. This is unexpected.");
}

void AccountManagerGlooxImpl::handleDataForm(const gloox::JID&, const gloox::DataForm&) {
  KIV_INFO("Received Data form for registrartion. This is unexpected.");
}

void AccountManagerGlooxImpl::handleOOB(const gloox::JID&, const gloox::OOB& oob) {
  KIV_ERROR("OOB registration requested. %s: %s. This is unexpected.", XmppTextForLog(oob.desc()).c_str(),
            XmppTextForLog(oob.url()).c_str());
  // Registration through another channel cannot be completed here. _registrationResult stays at
  // kNoAnswer, so the reason of the disconnection itself is what gets reported.
  disconnectClient();
}

// Closes the connection but keeps the client, because handlers call this while the client is still
// running further up the stack. Poll frees it later.
void AccountManagerGlooxImpl::disconnectClient() {
  if (_client) _client->disconnect();
}

// Records the reason and nothing more; the client is calling and must not be deleted here. The
// first notification counts, and later ones are logged and dropped.
void AccountManagerGlooxImpl::onDisconnect(gloox::ConnectionError error) {
  const int code = static_cast<int>(error);
  if (_disconnectSeen) {
    KIV_WARNING("Received extraneous XMPP disconnected notification for %d", code);
    return;
  }
  _disconnectSeen = true;
  _connected = false;
  // Returning here also skips the registration part at the end, so a user who logs out while an
  // account is being created is not logged in afterwards.
  if (_userDisconnect) {
    KIV_INFO("XMPP Disconnected per user request (code %d)", code);
    _disconnectReason = XMPP_DISCONNECT_USER;
    return;
  }
  KIV_WARNING("XMPP Disconnected (code %d)", code);
  switch (error) {
    case gloox::ConnStreamError:
      KIV_ERROR("Stream Error: %s (code %d)", _client ? XmppTextForLog(_client->streamErrorText()).c_str() : "",
                _client ? static_cast<int>(_client->streamError()) : -1);
      _disconnectReason = XMPP_DISCONNECT_STREAM;
      // The server sends a conflict when another session takes over the same address and resource.
      _replaced = _client && _client->streamError() == gloox::StreamErrorConflict;
      break;
    case gloox::ConnStreamClosed:
    case gloox::ConnIoError:
      _disconnectReason = XMPP_DISCONNECT_STREAM;
      break;
    case gloox::ConnProxyAuthRequired:
    case gloox::ConnProxyAuthFailed:
    case gloox::ConnConnectionRefused:
    case gloox::ConnTlsFailed:
      _disconnectReason = XMPP_DISCONNECT_CONNECTION_FAILED;
      break;
    case gloox::ConnDnsError:
    case gloox::ConnNotConnected:
      _disconnectReason = XMPP_DISCONNECT_SERVER_NOT_FOUND;
      break;
    case gloox::ConnAuthenticationFailed:
      KIV_ERROR("Auth Error (code %d)", _client ? static_cast<int>(_client->authError()) : -1);
      _disconnectReason = XMPP_DISCONNECT_AUTH_FAILED;
      break;
    default:
      _disconnectReason = XMPP_DISCONNECT_OTHER;
      break;
  }
  // The outcome of a registration outweighs the way the connection ended. A taken name, for
  // example, went from RegistrationConflict to kNameExists and now becomes
  // XMPP_DISCONNECT_NAME_EXISTS. Success sets _registeredOk, on which Poll starts the login, and
  // without an answer the reason found above stands.
  if (_operation == Operation::kCreateAccount) {
    _operation = Operation::kNone;
    switch (_registrationResult) {
      case Registration::kCreated: _registeredOk = true; break;
      case Registration::kNameExists: _disconnectReason = XMPP_DISCONNECT_NAME_EXISTS; break;
      case Registration::kForbidden: _disconnectReason = XMPP_DISCONNECT_REGISTRATION_FORBIDDEN; break;
      case Registration::kFailed: _disconnectReason = XMPP_DISCONNECT_REGISTRATION_FAILED; break;
      case Registration::kNoAnswer: break;
    }
  }
}

// Frees everything tied to the connection. An internal disconnect is the step between registering
// and logging in: it keeps _registrationFields for the login and reports nothing to the callbacks.
void AccountManagerGlooxImpl::handleDisconnect(bool internal) {
  _operation = Operation::kNone;
  if (!internal) _registrationFields.reset();
  // These were built on the client's pointer and must go before it.
  _registration.reset();
  _vcardManager.reset();
  _directory.reset();
  if (_client) {
    if (_client->state() != gloox::StateDisconnected) {
      KIV_ERROR("XMPP client dropped while not disconnected (state %d)", static_cast<int>(_client->state()));
    }
    _client.reset();
  }
  // The client owned the sessions and deleted them with itself.
  _chat.reset();
  _connected = false;
  if (!_disconnectSeen) KIV_ERROR("XMPP Disconnected for unknown reason.");
  if (_userDisconnect) _disconnectReason = XMPP_DISCONNECT_USER;
  if (internal) {
    KIV_INFO("Ignoring internal registration disconnect.");
    return;
  }
  KIV_INFO("Reporting disconnect through callback.");
  // Comes last, when the client is gone: a Login made from the callback would otherwise find a
  // client still there and be ignored.
  _callbacks->Disconnected(_disconnectReason);
}

// One step of the connection's work. False means that there is no client or that the connection
// has ended and was reported; true asks for further calls.
bool AccountManagerGlooxImpl::Poll() {
  if (!_client) return false;
  const gloox::ConnectionError error = _client->recv(_times.receiveStepUs);
  // Done after recv has returned, when no session handler is running any more.
  if (_chat) _chat->DisposeRefusedSessions();
  if (error != gloox::ConnNoError) {
    KIV_ERROR("XMPP Connection Error: %d", static_cast<int>(error));
    // The client is only told to close here. The next Poll finds it disconnected and takes the
    // path below, which frees and reports.
    if (_client->state() != gloox::StateDisconnected) {
      KIV_INFO("Still connected to XMPP server. Disconnecting...");
      _client->disconnect();
      return true;
    }
    KIV_INFO("Disconnected from XMPP.");
    const bool registered = _registeredOk;
    handleDisconnect(registered);
    if (!registered) return false;
    _registeredOk = false;
    // Makes onConnect store the vCard on the connection that is opened next.
    _newAccountFlow = true;
    if (_registrationFields) {
      // Copies, because internalLogin can fail at once and end in handleDisconnect(false), which
      // frees the fields while the pointers are still in use.
      const std::string userName = _registrationFields->username;
      const std::string password = _registrationFields->password;
      internalLogin(userName.c_str(), password.c_str());
    }
    return true;
  }
  // The roster's arrival merely sets a flag, and the list is built here, after recv and once the
  // login has been reported.
  if (_rosterRebuildPending && _loggedIn && _client) {
    _rosterRebuildPending = false;
    updateBuddyListFromRoster();
  }
  const uint32_t now = kiv_get_time_ms();
  if (_connected) {
    if (now - _lastPingMs >= _times.keepAliveMs) {
      _client->whitespacePing();
      _lastPingMs = now;
    }
    return true;
  }
  // Reached while onConnect has not come, so the limit covers TLS and authentication as well as
  // opening the socket. The disconnection is reported by a later Poll.
  if (now - _connectStartMs >= _times.connectTimeoutMs) {
    KIV_WARNING("Reached timeout while connecting to XMPP server. Disconnecting...");
    _client->disconnect();
  }
  return true;
}

// Gives the descriptor a caller can wait on between polls, or -1 when there is none. It stays the
// connection's and must not be closed by the caller.
int AccountManagerGlooxImpl::WaitSocket() const {
  if (!_client) return -1;
  const auto* connection = dynamic_cast<const KivXmppConnection*>(_client->connectionImpl());
  return connection ? connection->socket() : -1;
}

// How long a caller may wait before Poll has a timer to serve: the next keep-alive once connected,
// the connect limit before that.
uint32_t AccountManagerGlooxImpl::MsUntilNextCheck() const {
  if (!_client) return 1000;
  // Unsigned arithmetic keeps this right when the millisecond clock wraps: from FFFFFF00 to
  // 00000100 gives 200 hexadecimal, which is 512 ms.
  const uint32_t elapsed = kiv_get_time_ms() - (_connected ? _lastPingMs : _connectStartMs);
  const uint32_t period = _connected ? _times.keepAliveMs : _times.connectTimeoutMs;
  // With a period of 10000, 4000 elapsed leave 6000, and 12000 give 0. Without the test the second
  // case would wrap to a wait of about 49 days.
  return elapsed >= period ? 0 : period - elapsed;
}

void AccountManagerGlooxImpl::Logout() {
  // Set before disconnect, because onDisconnect runs inside that call and must already see that
  // the user asked for it.
  _userDisconnect = true;
  if (_client && _client->state() != gloox::StateDisconnected) {
    _client->disconnect();
    // An open connection is reported by the next Poll; without one no event would follow, so the
    // report is made below.
    return;
  }
  _disconnectReason = XMPP_DISCONNECT_USER;
  _callbacks->Disconnected(XMPP_DISCONNECT_USER);
}

void AccountManagerGlooxImpl::SendMessage(const XmppMessage& message) {
  gloox::JID to;
  if (!isConnected() || !_chat || !buddyJid(message.userName.c_str(), to)) return;
  // With no resource the message goes to the bare account, and the server picks the session that
  // gets it.
  if (!message.resource.empty() && !to.setResource(message.resource)) {
    KIV_ERROR("XMPP: %s is no resource; message not sent", XmppTextForLog(message.resource).c_str());
    return;
  }
  _chat->Send(to, message.body, message.subject);
}

// Searches by user name, while FindAccountsByName fills the name field instead. Null is searched
// as empty text.
void AccountManagerGlooxImpl::FindAccounts(const char* text) {
  if (!isConnected() || !_directory) return;
  AccountInfo info;
  info.userName = text != nullptr ? text : "";
  _directory->Find(info);
}

void AccountManagerGlooxImpl::FindAccountsByName(const char* text) {
  if (!isConnected() || !_directory) return;
  AccountInfo info;
  info.name = text != nullptr ? text : "";
  _directory->Find(info);
}

void AccountManagerGlooxImpl::DeleteAccount() {
  if (!isConnected() || !_registration) return;
  // Set ahead of the request: handleRegistrationResult ignores an answer that finds kNone. There
  // is one such slot, so a second request made before the answer changes how that answer is
  // understood.
  _operation = Operation::kDeleteAccount;
  _registration->removeAccount();
}

void AccountManagerGlooxImpl::ChangePassword(const char* newPassword) {
  if (!isConnected() || !_registration) return;
  _operation = Operation::kChangePassword;
  _registration->changePassword(_client->username(), newPassword ? newPassword : "");
}

// The return value decides whether the connection goes on. The status is a set of bits, so a
// certificate that is both expired and issued for another name logs both faults.
bool AccountManagerGlooxImpl::onTLSConnect(const gloox::CertInfo& info) {
  KIV_INFO("TSL Info - status: %d\nissuer: %s\npeer: %s\nprotocol: %s\nmac: %s\ncipher: %s\ncompression: %s",
           info.status, XmppTextForLog(info.issuer).c_str(), XmppTextForLog(info.server).c_str(),
           XmppTextForLog(info.protocol).c_str(), XmppTextForLog(info.mac).c_str(),
           XmppTextForLog(info.cipher).c_str(), XmppTextForLog(info.compression).c_str());
  if (!_settings.tlsEnabled) {
    KIV_ERROR("TLS is used while it's supposed to be disabled. Server certificate is not validated.");
    return true;
  }
  // CertOk is zero, so it has to be compared and cannot be tested as a bit.
  if (info.status == gloox::CertOk) return true;
  if (info.status & gloox::CertInvalid) KIV_ERROR("Certificate does not chain to a trusted root.");
  if (info.status & gloox::CertSignerUnknown) KIV_ERROR("Certificate issuer is not known.");
  if (info.status & gloox::CertRevoked) KIV_ERROR("Certificate was revoked.");
  if (info.status & gloox::CertExpired) KIV_ERROR("Certificate has expired.");
  if (info.status & gloox::CertNotActive) KIV_ERROR("Certificate is not yet active.");
  // A certificate for another name is refused like any other fault: anyone with a
  // certificate from the same CA could otherwise take the password.
  if (info.status & gloox::CertWrongPeer) {
    KIV_ERROR("Server name in the certificate (%s) does not match hostname of the connection (%s)",
              XmppTextForLog(info.server).c_str(), XmppTextForLog(_settings.serverName).c_str());
  }
  if (info.status & gloox::CertSignerNotCa) KIV_ERROR("Certificate signer is not a CA");
  KIV_ERROR("TLS Failed. Server certificate is invalid (server: %s, issuer: %s)", XmppTextForLog(info.server).c_str(),
            XmppTextForLog(info.issuer).c_str());
  return false;
}

void AccountManagerGlooxImpl::onResourceBindError(const gloox::Error* error) {
  KIV_ERROR("onResourceBindError: %d", error ? static_cast<int>(error->error()) : -1);
}

void AccountManagerGlooxImpl::onSessionCreateError(const gloox::Error* error) {
  KIV_ERROR("onSessionCreateError: %d", error ? static_cast<int>(error->error()) : -1);
}

// Receives gloox's own log, registered in prepareClient. Its messages can hold whole stanzas, so
// they pass through XmppTextForLog like other text from the server.
void AccountManagerGlooxImpl::handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) {
  int traceType = KIV_TRACE_INFO;
  switch (level) {
    case gloox::LogLevelDebug: traceType = KIV_TRACE_DEBUG; break;
    case gloox::LogLevelWarning: traceType = KIV_TRACE_WARNING; break;
    case gloox::LogLevelError: traceType = KIV_TRACE_ERROR; break;
    default:
      KIV_ERROR("Unexpected gloox log level (%d). Assuming info.", static_cast<int>(level));
      break;
  }
  KivTrace(traceType, __FILE__, __LINE__, "XMPP (Area %d): %s", static_cast<int>(area),
           XmppTextForLog(message).c_str());
}
