// The one thread of the account component: logs in with the configured account, drives
// the account manager (waiting on its socket and a wake descriptor until its next check,
// at most a second), hands buddy presence to the client cache, logs out at shutdown.
// After any disconnection but the user's logout, a refused password or another login
// taking the resource (codes 0, 1, 2, 7) it logs in again after 10, 20, 40, then every
// 60 s; a login resets the steps. A refused password ends the process (PeerRequestShutdown). Operations posted by other threads run
// on its thread; an observer gets every callback after the processor's own handling. A
// host makes one through InstallAccountSide; LumivastPeer makes none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Core/PeerConfigManager.h"
#include "Shared/AccountManager/AccountManager.h"
#include "Shared/AccountManager/AccountManagerCallbacks.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Processor.h"

class ClientCache;

struct XmppProcessorSettings {
  // The waits before logging in again after codes 0, 1, 2 and 7; the last one repeats.
  std::vector<uint32_t> retryDelaysMs = {10000, 20000, 40000, 60000};
  // The longest the thread waits between two polls of the account manager.
  uint32_t longestWaitMs = 1000;
};

class XmppProcessor : public Processor, public AccountManagerCallbacks {
 public:
  using ManagerFactory =
      std::function<std::unique_ptr<AccountManager>(AccountManagerCallbacks*, AbortCallback*)>;

  // cache (not owned) receives presence; may be null (presence is then only traced).
  explicit XmppProcessor(ClientCache* cache, XmppProcessorSettings settings = XmppProcessorSettings());
  ~XmppProcessor() override;

  bool Initialize() override;
  bool Process(int32_t threadIndex) override;
  // Also wakes the thread from its wait on the connection.
  void Shutdown() override;

  void LoggedIn(uint32_t localAddress) override;
  void Disconnected(int reason) override;
  void RosterUpdate(const RosterEntrySet& entries) override;
  void ChangePasswordComplete(bool success) override;
  void DeleteAccountComplete(bool success) override;
  void RetrieveAccountAttributesComplete(AccountAttributes attributes, const char* userName) override;
  void StoreAccountAttributesComplete(bool success) override;
  void InvitationReceived(const char* userName) override;
  void RosterRequestRefused(const char* condition) override;
  void FindAccountsComplete(bool success, const std::vector<AccountInfo>& accounts) override;
  void MessageReceived(XmppMessage message) override;
  void PresenceUpdate(const char* userName, const char* resource, bool available,
                      const std::vector<std::string>& groups) override;

  // Before Initialize: how the account manager is made (default AccountManager::Create).
  void SetManagerFactory(ManagerFactory factory) { _factory = std::move(factory); }
  // Before Start: who hears every callback after us (not owned; may be null).
  void SetObserver(AccountManagerCallbacks* observer) { _observer = observer; }
  // Runs the operation on the processor's thread, waking it.
  void Post(std::function<void(AccountManager&)> operation);
  // Post to the initialised processor that is alive: false without one.
  static bool PostToCurrent(std::function<void(AccountManager&)> operation);

 private:
  // Until the manager's next check, a retry, a second or a wake, whichever comes first.
  void waitForWork();
  void wake();
  void runPostedOperations();

  ClientCache* _clientCache;
  XmppProcessorSettings _settings;
  ManagerFactory _factory;
  AbortOnShutdownCallback _abort{this};
  std::unique_ptr<AccountManager> _accountManager;
  int _wakeFd = -1;
  AccountManagerCallbacks* _observer = nullptr;
  KivMutex _operationsMutex;
  std::vector<std::function<void(AccountManager&)>> _operations KIV_GUARDED_BY(_operationsMutex);
  // Only the processor's thread touches these.
  bool _retryDue = false;
  uint32_t _retryAtMs = 0;
  size_t _retryStep = 0;
};
