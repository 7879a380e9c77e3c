#include "XmppClient/XmppProcessor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Core/PeerInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/Peer.h"
#include "XmppClient/XmppLogMask.h"

XmppProcessor::XmppProcessor(ClientCache* cache, XmppProcessorSettings settings)
    : Processor("XmppProcessor", 1), _clientCache(cache), _settings(std::move(settings)) {
  KIV_DEBUG("XmppProcessor::XmppProcessor()");
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wakeFd < 0) KIV_ERROR("XmppProcessor: no wake descriptor (errno %d); waits end within a second", errno);
  if (_settings.retryDelaysMs.empty()) _settings.retryDelaysMs.push_back(60000);
}

XmppProcessor::~XmppProcessor() {
  KIV_DEBUG("XmppProcessor::~XmppProcessor()");
  _accountManager.reset();
  if (_wakeFd >= 0) close(_wakeFd);
}

bool XmppProcessor::Initialize() {
  KIV_DEBUG("XmppProcessor::Initialize()");
  _accountManager = _factory ? _factory(this, &_abort) : AccountManager::Create(this, &_abort);
  return Processor::Initialize();
}

void XmppProcessor::Shutdown() {
  Processor::Shutdown();
  if (_wakeFd >= 0) {
    const uint64_t one = 1;
    if (write(_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
      KIV_WARNING("XmppProcessor: wake failed (errno %d)", errno);
    }
  }
}

void XmppProcessor::loginWithPreferences() {
  KivUtf8String name;
  KivUtf8String password;
  if (auto config = ThePeerConfig.Acquire()) {
    config->GetAccountName(name);
    config->GetAccountSettings(password);
  }
  _accountManager->Login(name.ToStdString().c_str(), password.ToStdString().c_str());
}

void XmppProcessor::waitForWork() {
  uint32_t waitMs = std::min(_settings.longestWaitMs, _accountManager->MsUntilNextCheck());
  if (_retryDue) {
    const int32_t left = static_cast<int32_t>(_retryAtMs - kiv_get_time_ms());
    waitMs = std::min(waitMs, left > 0 ? static_cast<uint32_t>(left) : 0u);
  }
  const int socket = _accountManager->WaitSocket();
  if (socket < 0 || _wakeFd < 0) {
    TimedWaitShutdownRequestMs(waitMs);
    return;
  }
  if (GetMustShutdownFlag()) return;
  pollfd entries[2] = {{socket, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
  if (KivSockets().Poll(entries, 2, static_cast<int>(waitMs)) < 0 && errno != EINTR) {
    KIV_WARNING("XmppProcessor: poll failed (errno %d)", errno);
    TimedWaitShutdownRequestMs(waitMs);
  }
}

bool XmppProcessor::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("Assertion failure <%s>", "0 == threadIndex");
  KIV_INFO("XmppProcessor::Process() starts");
  loginWithPreferences();
  while (!GetMustShutdownFlag()) {
    waitForWork();
    _accountManager->Poll();
    if (_retryDue && !GetMustShutdownFlag() && static_cast<int32_t>(kiv_get_time_ms() - _retryAtMs) >= 0) {
      _retryDue = false;
      KIV_INFO("XmppProcessor: logging in again");
      loginWithPreferences();
    }
  }
  _accountManager->Logout();
  // The report of the logout comes with the next poll, which frees the client.
  _accountManager->Poll();
  KIV_INFO("XmppProcessor::Process() returns");
  return true;
}

void XmppProcessor::LoggedIn(uint32_t) {
  KIV_DEBUG("XmppProcessor::LoggedIn()");
  _retryStep = 0;
  _retryDue = false;
}

void XmppProcessor::Disconnected(int reason) {
  KIV_DEBUG("XmppProcessor::Disconnected() %d", reason);
  switch (reason) {
    case XMPP_DISCONNECT_AUTH_FAILED:
      PeerRequestShutdown();
      break;
    case XMPP_DISCONNECT_CONNECTION_FAILED:
    case XMPP_DISCONNECT_SERVER_NOT_FOUND:
    case XMPP_DISCONNECT_STREAM: {
      if (GetMustShutdownFlag()) break;
      // An outage or a restarting server: try again later, waiting longer each time.
      const std::vector<uint32_t>& delays = _settings.retryDelaysMs;
      const uint32_t delay = delays[std::min(_retryStep, delays.size() - 1)];
      if (_retryStep + 1 < delays.size()) ++_retryStep;
      _retryAtMs = kiv_get_time_ms() + delay;
      _retryDue = true;
      KIV_INFO("XmppProcessor: logging in again in %u s", delay / 1000);
      break;
    }
    default:
      break;
  }
}

void XmppProcessor::RosterUpdate(const RosterEntrySet*) { KIV_DEBUG("XmppProcessor::RosterUpdate()"); }
void XmppProcessor::ChangePasswordComplete(bool) { KIV_DEBUG("XmppProcessor::ChangePasswordComplete()"); }
void XmppProcessor::DeleteAccountComplete(bool) { KIV_DEBUG("XmppProcessor::DeleteAccountComplete()"); }

void XmppProcessor::RetrieveAccountAttributesComplete(AccountAttributes* attributes, const char*) {
  KIV_DEBUG("XmppProcessor::RetrieveAccountAttributesComplete()");
  delete attributes;
}

void XmppProcessor::StoreAccountAttributesComplete(bool) {
  KIV_DEBUG("XmppProcessor::StoreAccountAttributesComplete()");
}
void XmppProcessor::InvitationReceived(const char*) { KIV_DEBUG("XmppProcessor::InvitationReceived()"); }
void XmppProcessor::FindAccountsComplete(bool, const std::vector<AccountInfo>*) {
  KIV_DEBUG("XmppProcessor::FindAccountsComplete()");
}

void XmppProcessor::MessageReceived(XmppMessage* message) {
  KIV_DEBUG("XmppProcessor::MessageReceived()");
  delete message;
}

void XmppProcessor::PresenceUpdate(const char* userName, const char* resource, bool available,
                                   const std::vector<std::string>*) {
  const std::string user = XmppTextForLog(userName ? userName : "");
  const std::string place = XmppTextForLog(resource ? resource : "");
  KIV_DEBUG("XmppProcessor::PresenceUpdate( %s, %s, %d)", user.c_str(), place.c_str(), available ? 1 : 0);
  if (_clientCache == nullptr) return;
  const Peer peer(userName ? userName : "", resource ? resource : "");
  _clientCache->UpdateXmppPresence(peer, available);
}
