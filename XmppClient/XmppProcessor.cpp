/*
 * Runs the account connection on one thread: it logs in, then loops over waiting, polling the
 * manager, running posted operations and starting a due login retry, until shutdown ends the loop
 * with a logout. Other threads hand in their work through a queue with its own mutex and an
 * eventfd that cuts the wait short. The manager reports back through the callbacks, which keep the
 * retry state, feed presence to the client cache and pass each event to the observer. Initialize
 * has to come before Process, as it makes the manager that the loop uses unchecked.
 */
#include "XmppClient/XmppProcessor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Core/Client/ClientCache.h"
#include "Core/PeerInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/Peer.h"
#include "XmppClient/XmppLogMask.h"

namespace {

// The processor PostAccountOperation reaches: set once its manager exists, cleared by its
// destructor under the same mutex, so a post never meets a processor going away.
KivMutex gCurrentMutex;
XmppProcessor* gCurrent KIV_GUARDED_BY(gCurrentMutex) = nullptr;

}  // namespace

XmppProcessor::XmppProcessor(ClientCache* cache, XmppProcessorSettings settings)
    : Processor("XmppProcessor", 1), _clientCache(cache), _settings(std::move(settings)) {
  KIV_DEBUG("XmppProcessor::XmppProcessor()");
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wakeFd < 0) KIV_ERROR("XmppProcessor: no wake descriptor (errno %d); waits end within a second", errno);
  // Disconnected indexes with size() - 1, which would wrap on an empty list; one step of 60 s
  // keeps it valid.
  if (_settings.retryDelaysMs.empty()) _settings.retryDelaysMs.push_back(60000);
}

XmppProcessor::~XmppProcessor() {
  KIV_DEBUG("XmppProcessor::~XmppProcessor()");
  {
    KivMutexLock lock(gCurrentMutex);
    if (gCurrent == this) gCurrent = nullptr;
  }
  // The manager was given this object and _abort, so it is destroyed while both are still whole.
  _accountManager.reset();
  if (_wakeFd >= 0) close(_wakeFd);
}

bool XmppProcessor::Initialize() {
  KIV_DEBUG("XmppProcessor::Initialize()");
  _accountManager = _factory ? _factory(this, &_abort) : AccountManager::Create(this, &_abort);
  if (!Processor::Initialize()) return false;
  KivMutexLock lock(gCurrentMutex);
  gCurrent = this;
  return true;
}

bool XmppProcessor::PostToCurrent(std::function<void(AccountManager&)> operation) {
  // Held through Post, so the destructor cannot get past its own lock before the operation is
  // queued. The lock order is gCurrentMutex, then _operationsMutex.
  KivMutexLock lock(gCurrentMutex);
  if (gCurrent == nullptr) {
    KIV_WARNING("XmppProcessor: no account processor runs; the operation is dropped");
    return false;
  }
  gCurrent->Post(std::move(operation));
  return true;
}

void XmppProcessor::Post(std::function<void(AccountManager&)> operation) {
  {
    KivMutexLock lock(_operationsMutex);
    _operations.push_back(std::move(operation));
  }
  wake();
}

void XmppProcessor::runPostedOperations() {
  std::vector<std::function<void(AccountManager&)>> operations;
  {
    KivMutexLock lock(_operationsMutex);
    // The swap lets the operations run without the mutex, so one of them may itself call Post;
    // what it adds runs in the next pass.
    operations.swap(_operations);
  }
  for (auto& operation : operations) operation(*_accountManager);
}

void XmppProcessor::Shutdown() {
  Processor::Shutdown();
  // Comes after the base call, so that the woken thread finds the shutdown request already made.
  wake();
}

void XmppProcessor::wake() {
  if (_wakeFd >= 0) {
    const uint64_t one = 1;
    // EAGAIN means the counter is full: the descriptor is readable anyway and no wake is lost.
    if (write(_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
      KIV_WARNING("XmppProcessor: wake failed (errno %d)", errno);
    }
  }
}

void XmppProcessor::waitForWork() {
  uint32_t waitMs = std::min(_settings.longestWaitMs, _accountManager->MsUntilNextCheck());
  if (_retryDue) {
    // The signed difference survives the clock's wrap: with _retryAtMs at 5 and the clock at
    // 4294967290 it is 11 ms. A time already past gives a negative value and so no wait.
    const int32_t left = static_cast<int32_t>(_retryAtMs - kiv_get_time_ms());
    waitMs = std::min(waitMs, left > 0 ? static_cast<uint32_t>(left) : 0u);
  }
  const int socket = _accountManager->WaitSocket();
  // Without a socket the wait does not watch _wakeFd, so a posted operation may stay queued for up
  // to waitMs.
  if (socket < 0 || _wakeFd < 0) {
    TimedWaitShutdownRequestMs(waitMs);
    return;
  }
  if (GetMustShutdownFlag()) return;
  pollfd entries[2] = {{socket, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
  // A failed poll leaves revents at the zeros set above, so nothing is read, and the timed wait
  // keeps a lasting error from spinning the loop. EINTR merely ends the wait early.
  if (KivSockets().Poll(entries, 2, static_cast<int>(waitMs)) < 0 && errno != EINTR) {
    KIV_WARNING("XmppProcessor: poll failed (errno %d)", errno);
    TimedWaitShutdownRequestMs(waitMs);
  }
  if (entries[1].revents & POLLIN) {
    uint64_t count = 0;
    // One read sets the counter to zero however many wakes it holds. It comes before
    // runPostedOperations takes the queue, so a later post makes the descriptor readable again.
    if (read(_wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
      KIV_WARNING("XmppProcessor: reading the wake failed (errno %d)", errno);
    }
  }
}

bool XmppProcessor::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("XmppProcessor::Process() runs on thread %d; it has only thread 0", threadIndex);
  KIV_INFO("XmppProcessor::Process() starts");
  _accountManager->LoginWithConfiguredAccount();
  while (!GetMustShutdownFlag()) {
    waitForWork();
    _accountManager->Poll();
    runPostedOperations();
    // Checked after the poll, whose callbacks may just have set or cleared the retry. The signed
    // comparison allows for the clock's wrap here too.
    if (_retryDue && !GetMustShutdownFlag() && static_cast<int32_t>(kiv_get_time_ms() - _retryAtMs) >= 0) {
      // Cleared before the login, since a Disconnected reported during that call may set it again.
      _retryDue = false;
      KIV_INFO("XmppProcessor: logging in again");
      _accountManager->LoginWithConfiguredAccount();
    }
  }
  _accountManager->Logout();
  // The report of the logout comes with the next poll, which frees the client.
  _accountManager->Poll();
  {
    // The loop is over: from here PostToCurrent returns false instead of queueing what would not
    // run.
    KivMutexLock lock(gCurrentMutex);
    if (gCurrent == this) gCurrent = nullptr;
  }
  KIV_INFO("XmppProcessor::Process() returns");
  return true;
}

void XmppProcessor::LoggedIn(uint32_t localAddress) {
  KIV_DEBUG("XmppProcessor::LoggedIn()");
  _retryStep = 0;
  _retryDue = false;
  if (_observer) _observer->LoggedIn(localAddress);
}

void XmppProcessor::Disconnected(int reason) {
  KIV_DEBUG("XmppProcessor::Disconnected() %d", reason);
  switch (reason) {
    case XMPP_DISCONNECT_AUTH_FAILED:
      PeerRequestShutdown();
      break;
    case XMPP_DISCONNECT_OTHER:
    case XMPP_DISCONNECT_CONNECTION_FAILED:
    case XMPP_DISCONNECT_SERVER_NOT_FOUND:
    case XMPP_DISCONNECT_STREAM: {
      if (GetMustShutdownFlag()) break;
      // Another login of ours took the resource: taking it back would start a duel.
      if (_accountManager && _accountManager->LastDisconnectReplaced()) {
        KIV_WARNING("XmppProcessor: another login replaced this one; not logging in again");
        break;
      }
      // An outage, a restarting server or a stream that something broke (a stanza the
      // walker refused, bytes that are no XML): try again later, waiting longer each time.
      const std::vector<uint32_t>& delays = _settings.retryDelaysMs;
      // With the default list the step goes 0, 1, 2, 3 and stays there, as 3 + 1 < 4 is false: 10,
      // 20, 40, 60, 60 s.
      const uint32_t delay = delays[std::min(_retryStep, delays.size() - 1)];
      if (_retryStep + 1 < delays.size()) ++_retryStep;
      _retryAtMs = kiv_get_time_ms() + delay;
      _retryDue = true;
      KIV_INFO("XmppProcessor: logging in again in %u s", delay / 1000);
      break;
    }
    default:
      // The user's logout, registration outcomes and password-reset reports: not a lost
      // connection.
      break;
  }
  if (_observer) _observer->Disconnected(reason);
}

// This callback and those down to MessageReceived add only a trace before passing the event on;
// without an observer it is dropped.
void XmppProcessor::RosterUpdate(const RosterEntrySet& entries) {
  KIV_DEBUG("XmppProcessor::RosterUpdate()");
  if (_observer) _observer->RosterUpdate(entries);
}

void XmppProcessor::ChangePasswordComplete(bool success) {
  KIV_DEBUG("XmppProcessor::ChangePasswordComplete()");
  if (_observer) _observer->ChangePasswordComplete(success);
}

void XmppProcessor::DeleteAccountComplete(bool success) {
  KIV_DEBUG("XmppProcessor::DeleteAccountComplete()");
  if (_observer) _observer->DeleteAccountComplete(success);
}

void XmppProcessor::RetrieveAccountAttributesComplete(AccountAttributes attributes, const char* userName) {
  KIV_DEBUG("XmppProcessor::RetrieveAccountAttributesComplete()");
  if (_observer) _observer->RetrieveAccountAttributesComplete(std::move(attributes), userName);
}

void XmppProcessor::StoreAccountAttributesComplete(bool success) {
  KIV_DEBUG("XmppProcessor::StoreAccountAttributesComplete()");
  if (_observer) _observer->StoreAccountAttributesComplete(success);
}

void XmppProcessor::InvitationReceived(const char* userName) {
  KIV_DEBUG("XmppProcessor::InvitationReceived()");
  if (_observer) _observer->InvitationReceived(userName);
}

void XmppProcessor::RosterRequestRefused(const char* condition) {
  KIV_DEBUG("XmppProcessor::RosterRequestRefused()");
  if (_observer) _observer->RosterRequestRefused(condition);
}

void XmppProcessor::FindAccountsComplete(bool success, const std::vector<AccountInfo>& accounts) {
  KIV_DEBUG("XmppProcessor::FindAccountsComplete()");
  if (_observer) _observer->FindAccountsComplete(success, accounts);
}

void XmppProcessor::MessageReceived(XmppMessage message) {
  KIV_DEBUG("XmppProcessor::MessageReceived()");
  if (_observer) _observer->MessageReceived(std::move(message));
}

void XmppProcessor::PresenceUpdate(const char* userName, const char* resource, bool available,
                                   const std::vector<std::string>& groups) {
  const std::string user = XmppTextForLog(userName ? userName : "");
  const std::string place = XmppTextForLog(resource ? resource : "");
  KIV_DEBUG("XmppProcessor::PresenceUpdate( %s, %s, %d)", user.c_str(), place.c_str(), available ? 1 : 0);
  if (_clientCache != nullptr) {
    // The cache gets empty strings for null names, while the observer below gets the pointers as
    // they came.
    const Peer peer(userName ? userName : "", resource ? resource : "");
    _clientCache->UpdateXmppPresence(peer, available);
  }
  if (_observer) _observer->PresenceUpdate(userName, resource, available, groups);
}
