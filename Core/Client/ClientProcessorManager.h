// The root of the client side: owns the catalogue cache, the local web application
// server(s) and the manager of the per-buddy media servers; thread 0 keeps the peer list
// current with the connection server, thread 1 reaps idle buddy processors. One
// ClientProcessor per buddy, created on first need.
//
// The map holds shared references: an entry point takes one under the map mutex and calls
// the processor outside it, so a processor that waits for its initialisation never stalls
// the other users of the map. A processor taken out of the map is shut down, waited for,
// and deleted with its last reference.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Config/BuddyListChanges.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Core/Client/MediaConnectPort.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/Peer.h"

class ClientConnection;
class ClientLocalServerFactory;
class ConfigManager;
class ClientProcessor;
class ClientAppServer;
class ClientPeerServerManager;

class ClientProcessorManager : public Processor, public ClientProcessorManagerInterface {
 public:
  static constexpr int32_t kRetrySeconds = kListLoopLongestSeconds;
  static constexpr uint32_t kConnectTimeoutMs = 75000;
  static constexpr uint32_t kSendTimeoutMs = 60000;
  static constexpr int kSocketTimeoutSeconds = 60;
  // The list request stays within the message bound; the answer may use the whole frame.
  static constexpr uint32_t kListRequestLimit = 4096;
  static constexpr uint32_t kListAnswerLimit = 65535;
  static constexpr int64_t kMaxIdleSeconds = 239;
  static constexpr int64_t kMinIdleSeconds = 20;
  static constexpr int32_t kReapFromCount = 6;
  static constexpr int32_t kReaperPassSeconds = 10;
  static constexpr int32_t kMaxUpdateRequests = 5;

  // Ends a blocking wait of the peer-list loop on the manager's shutdown or on a refresh
  // request (which it consumes).
  class AbortOnShutdownCallback : public AbortCallback {
   public:
    explicit AbortOnShutdownCallback(ClientProcessorManager* manager) : _manager(manager) {}
    bool MustAbort() override;

   private:
    ClientProcessorManager* _manager;
  };

  // Screen name, then location, both without regard to letter case.
  struct PeerCaseLess {
    bool operator()(const Peer& a, const Peer& b) const;
  };

  ClientProcessorManager();
  ~ClientProcessorManager() override;

  bool Initialize() override;
  bool Process(int32_t threadIndex) override;
  virtual std::unique_ptr<AbortCallback> CreateReadAbortCallback();

  bool RequestFileDatabaseUpdate(const PeerWithState& peer, uint32_t fromRevision,
                                 uint32_t revisionAtFirstDelta) override;
  bool RequestFileWithProfile(const Peer& peer, const XRequestFileWithProfile& request) override;
  bool PreCreateClientProcessor(const Peer& peer) override;
  void GetAliveClientPeers(std::vector<Peer>* peers) override;
  int32_t GetMaxUpdateRequests() override { return kMaxUpdateRequests; }
  ClientCache* GetClientCache() override { return _clientCache.get(); }

  // After a network change: the peer-list connection is renewed and every buddy processor
  // goes; the next requests create new ones.
  void RefreshConnections();
  // The buddy lists changed: the peer list is asked again now rather than at the end of
  // the cycle (a buddy that just appeared may have its server listed).
  void WakePeerList();
  // The buddy lists changed: from now on only the available-media list's buddies (and this
  // account's own computers) are buddies; the list loop drops the others before its next
  // request (DropFormerBuddies).
  void BuddyListsChanged();
  // Whether peer may be served: always before any buddy list was set.
  bool IsBuddyPeer(const Peer& peer) override;
  // Ends the processors of peers that are no buddies, takes them offline in the catalogue
  // whatever the connection server listed last, and tells the media servers' manager.
  void DropFormerBuddies();
  int32_t GetClientProcessorCount();

  // The local servers, made through the installed factory (none without one).
  ClientAppServer* GetAppServer() { return _appServer.get(); }
  ClientAppServer* GetSecondAppServer() { return _secondAppServer.get(); }
  ClientPeerServerManager* GetPeerServerManager() { return _peerServerManager.get(); }

  // One pass of the reaper: the processors idle beyond the maximum, then, while 6 or more
  // remain, the least recently active one idle beyond the minimum.
  void reapInactiveClientProcessors();
  void processInactiveClientProcessors();
  void deleteInactiveClientProcessorsBeyondMaxLifetime();
  bool deleteLeastRecentlyActiveClientProcessorBeyondMinLifetime();
  void deleteAllClientProcessors();
  bool createClientProcessor(const Peer& peer);
  bool testAndResetRefreshFlag();

 protected:
  // The processor of a new buddy; tests make processors that meet no one.
  virtual std::shared_ptr<ClientProcessor> newClientProcessor(const Peer& peer);
  // The bound of a list answer (tests lower it).
  void setListAnswerLimit(uint32_t bytes) { _listAnswerLimit = bytes; }
  // The first entry of Process, by either thread, starts the authentication-error clock.
  void noteFirstEntry();
  void runPeerListLoop();

 private:
  using ProcessorMap = std::map<Peer, std::shared_ptr<ClientProcessor>, PeerCaseLess>;
  struct ListLoop;
  enum class AttemptEnd { kNextAttempt, kEndCycle, kShutdown };

  std::shared_ptr<ClientProcessor> findClientProcessor(const Peer& peer) KIV_REQUIRES(_mapMutex);
  // Finds the buddy's processor, creating it when needed; null (logged) when it could not.
  std::shared_ptr<ClientProcessor> referenceClientProcessor(const Peer& peer);
  void deleteClientProcessor(std::shared_ptr<ClientProcessor> processor);
  static int64_t nowSeconds();

  // A pause of the list loop until the deadline on the manager's clock: true on shutdown;
  // with endOnWake it also ends on WakePeerList (the pause between cycles, not a retry's).
  bool waitUntil(int64_t deadlineMs, bool endOnWake) KIV_EXCLUDES(_shutdownMutex);
  AttemptEnd listAttempt(ListLoop& loop, AbortCallback& abort);
  bool connectListConnection(ListLoop& loop, AbortCallback& abort);
  // The answer's read, parse and effects; false asks for a new connection.
  AttemptEnd readListAnswer(ListLoop& loop, AbortCallback& abort, size_t buddyCount);
  void applyListAnswer(ListLoop& loop, const std::string& answer, bool& parsed);
  bool createLocalServers(ClientLocalServerFactory& factory, ConfigManager& config);

  std::unique_ptr<ClientCache> _clientCache;
  std::unique_ptr<ClientAppServer> _appServer;
  std::unique_ptr<ClientAppServer> _secondAppServer;
  std::unique_ptr<ClientPeerServerManager> _peerServerManager;

  KivMutex _mapMutex;
  ProcessorMap _clientProcessors KIV_GUARDED_BY(_mapMutex);
  // Taken out of the map while the manager itself shut down: still its children, so they
  // live until the manager goes.
  std::vector<std::shared_ptr<ClientProcessor>> _retiredProcessors KIV_GUARDED_BY(_mapMutex);

  // Wakes the peer-list loop when the configuration's buddy lists change.
  class BuddyListWatcher : public Slot1<BuddyListChange> {
   public:
    explicit BuddyListWatcher(ClientProcessorManager* manager) : _manager(manager) {}
    void Receive(const BuddyListChange&) override { _manager->BuddyListsChanged(); }

   private:
    ClientProcessorManager* _manager;
  };
  BuddyListWatcher _buddyListWatcher{this};
  KivMutex _buddyMutex;
  // The available-media list's names once one was set; unset until then.
  std::optional<std::set<std::string>> _buddyNames KIV_GUARDED_BY(_buddyMutex);
  bool _buddiesChanged KIV_GUARDED_BY(_buddyMutex) = false;
  // Set by WakePeerList, cleared when a list request reads the buddy list.
  bool _listWake KIV_GUARDED_BY(_shutdownMutex) = false;

  KivMutex _refreshMutex;
  bool _refreshFlag KIV_GUARDED_BY(_refreshMutex) = false;

  std::once_flag _firstEntry;
  // Thread 0 only, after the first entry.
  uint32_t _lastAuthenticationErrorMs = 0;
  uint32_t _listAnswerLimit = kListAnswerLimit;
};

// Installs the client side into the peer runtime's hooks (creation, its cache, the
// connection refresh). Called from the program's entry: a static initialiser in a library
// could be dropped by the linker.
void KivInstallClientSideHooks();
