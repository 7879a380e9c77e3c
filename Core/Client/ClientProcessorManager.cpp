/*
 * Keeps the list of reachable peers current and owns one ClientProcessor for each buddy computer
 * in use. Thread 0 starts the cache and the local peer server manager, then repeatedly sends the
 * list request to the connection server and passes the answer to the cache; thread 1 removes
 * processors that have been idle too long. Requests from elsewhere find or create a processor
 * through the map under _mapMutex, and slow work such as starting or stopping one happens outside
 * that mutex. Buddy list changes and refresh requests arrive as flags that the list thread picks
 * up. Initialize must succeed before the threads run, because it makes the cache they use.
 */
#include "Core/Client/ClientProcessorManager.h"

#include <strings.h>

#include <cerrno>
#include <set>
#include <memory>
#include <string>
#include <utility>

#include "Core/Client/CataloguePeerRows.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientLocalServers.h"
#include "Core/Client/ClientProcessor.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerHooks.h"
#include "Core/PeerInterface.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/ClientConnection.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Xml/BuddyList.h"
#include "Xml/PeerWithState.h"
#include "Xml/XmlCommandBuilders.h"
#include "Xml/XmlCommandList.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

// A short pause at the end of the start-up, as always: one wait, not a loop.
constexpr uint32_t kInitializePauseMs = 80;
// Counted in whole clock seconds: a shutdown from 100.9 to 104.1 reads as 100 to 104, so it is
// logged as 4 seconds and too long although 3.2 passed.
constexpr int64_t kShutdownTooLongSeconds = 4;

std::string DottedAddress(uint32_t networkOrder) {
  std::string text;
  SocketUtilities::AddrToString(text, networkOrder);
  return text;
}

}  // namespace

// The state the peer-list loop keeps across cycles.
struct ClientProcessorManager::ListLoop {
  std::unique_ptr<ClientConnection> connection;
  // True until a connection is established and again after a failed attempt; while false, the next
  // request reuses the open connection.
  bool needConnect = true;
  // Once set it stays set for the life of the loop, so later answers need no search for the local
  // server.
  bool ownServerListed = false;
  // Owned by the loop between an answer and the next connect, which hands it to the new connection
  // and clears this pointer.
  SSL_SESSION* savedSession = nullptr;
  // Seconds between cycles, and also the time allowed for reading an answer.
  int32_t interval = kRetrySeconds;
  // Set after a failed attempt or an empty answer and cleared by the next parsed one; while set,
  // even the first attempt of a cycle pauses before it sends.
  bool retry = false;
  bool listed = false;

  // A session still held here was not taken over by a connection, so its reference has to be
  // released.
  ~ListLoop() {
    connection.reset();
    if (savedSession != nullptr) SSL_SESSION_free(savedSession);
  }
  void closeConnection() { connection.reset(); }
};

// Shutdown is tested first and leaves the refresh flag alone. A refresh is consumed by the test,
// so one request aborts one connect or read and not the attempt that follows.
bool ClientProcessorManager::AbortOnShutdownCallback::MustAbort() {
  if (_manager->GetMustShutdownFlag()) {
    KIV_WARNING("Aborting connection. Must shutdown");
    return true;
  }
  if (_manager->testAndResetRefreshFlag()) {
    KIV_WARNING("Aborting connection. Refresh requested.");
    return true;
  }
  return false;
}

// Orders by name and then by location, both without regard to case, so "Ann"/"Home" and
// "ann"/"HOME" are the same map key and share one processor.
bool ClientProcessorManager::PeerCaseLess::operator()(const Peer& a, const Peer& b) const {
  const int byName = strcasecmp(a.screenName.c_str(), b.screenName.c_str());
  if (byName != 0) return byName < 0;
  return strcasecmp(a.location.c_str(), b.location.c_str()) < 0;
}

// Of the two threads, 0 runs the peer list and 1 the removal of idle processors.
ClientProcessorManager::ClientProcessorManager() : Processor("ClientProcessorManager", 2) {
  BuddyListsChangedSignal().Connect(&_buddyListWatcher);
}

// The watcher is disconnected first, so that no buddy list change reaches a manager that is being
// taken apart. Then the servers stop, the processors finish, and the cache goes last, since the
// servers and the peer server manager were created with a plain pointer to it.
ClientProcessorManager::~ClientProcessorManager() {
  Signal1<BuddyListChange>::Disconnect(&_buddyListWatcher);
  if (_appServer) _appServer->Stop();
  if (_secondAppServer) _secondAppServer->Stop();
  ProcessorMap remaining;
  std::vector<std::shared_ptr<ClientProcessor>> retired;
  {
    KivMutexLock lock(_mapMutex);
    // Swapping empties both containers in one step under the mutex; the processors then live on in
    // the local copies until their threads have ended.
    remaining.swap(_clientProcessors);
    retired.swap(_retiredProcessors);
  }
  // Outside the map mutex: a processor's threads may still call back into the manager.
  for (auto& entry : remaining) {
    entry.second->Shutdown();
    entry.second->WaitShutdownCompletion();
  }
  for (auto& processor : retired) {
    processor->Shutdown();
    processor->WaitShutdownCompletion();
  }
  remaining.clear();
  retired.clear();
  _peerServerManager.reset();
  _secondAppServer.reset();
  _appServer.reset();
  _clientCache.reset();
}

int64_t ClientProcessorManager::nowSeconds() { return static_cast<int64_t>(kiv_get_time_ms64() / 1000); }

// A second call after success does nothing. _initialized is set only at the very end, so a failure
// on the way leaves the manager uninitialised and Initialize can be called again.
bool ClientProcessorManager::Initialize() {
  if (IsInitialized()) return true;
  KIV_INFO("ClientProcessorManager::Initialize() starts");
  ConfigManager* config = ThePeerConfig;
  if (config == nullptr || config->GetDatabaseFolder().IsEmpty()) {
    KIV_ERROR("FAILURE: DatabaseFolder needs to be specified");
    return false;
  }
  // Made before the local servers, which receive its pointer.
  _clientCache = std::make_unique<ClientCache>(this, config->GetDatabaseFolder());
  if (!_clientCache->Initialize()) {
    KIV_ERROR("FAILURE: could not initialize() ClientCache");
    return false;
  }
  // The servers live above the client side; without an installed factory it runs none.
  if (std::shared_ptr<ClientLocalServerFactory> factory = KivGetClientLocalServerFactory()) {
    if (!createLocalServers(*factory, *config)) return false;
  } else {
    KIV_INFO("ClientProcessorManager::Initialize(): no local servers installed");
  }
  KivSleepMs(kInitializePauseMs);
  KIV_INFO("ClientProcessorManager::Initialize() done");
  _initialized = true;
  return true;
}

// The first server is required and gets two attempts, the configured port and then port 0. The
// Windows Media Connect server is optional: its failure is logged and start-up goes on. The peer
// server manager is made after both, handed to them, and must initialise.
bool ClientProcessorManager::createLocalServers(ClientLocalServerFactory& factory, ConfigManager& config) {
  _appServer = factory.CreateAppServer(_clientCache.get(), config.GetHttpPort());
  if (!_appServer || _appServer->Start() != 0) {
    KIV_WARNING("Could not initialize() HttpAppServer using default port, re-trying");
    _appServer = factory.CreateAppServer(_clientCache.get(), 0);
    if (!_appServer || _appServer->Start() != 0) {
      KIV_ERROR("FAILURE: could not initialize() HttpAppServer");
      return false;
    }
  }
  // The server is asked for its actual port, because after the second attempt it need not be the
  // configured one; the configuration then holds the port in use.
  if (!config.SetHttpPort(_appServer->GetPort())) {
    KIV_ERROR("FAILURE: could not save HTTP Port");
    return false;
  }
  if (config.GetEmulateWindowsMediaConnect()) {
    _secondAppServer = factory.CreateAppServer(_clientCache.get(), kWindowsMediaConnectPort);
    if (!_secondAppServer || _secondAppServer->Start() != 0) KIV_ERROR("FAILURE: could not initialize() Windows Media Connect");
  }
  _peerServerManager = factory.CreatePeerServerManager(_clientCache.get());
  for (ClientAppServer* server : {_appServer.get(), _secondAppServer.get()}) {
    if (server != nullptr) server->SetPeerServerManager(_peerServerManager.get());
  }
  if (!_peerServerManager || !_peerServerManager->Initialize()) {
    KIV_ERROR("FAILURE: could not initialize() HttpPeerServerManager");
    return false;
  }
  return true;
}

// Both threads come through here and the first one sets the time. An authentication error is
// judged by its distance from the last one, so the very first is measured from the start of the
// threads.
void ClientProcessorManager::noteFirstEntry() {
  std::call_once(_firstEntry, [this] { _lastAuthenticationErrorMs = kiv_get_time_ms(); });
}

// Thread 1 stays in the reaper until shutdown. Thread 0 must start the cache before the list loop,
// which delivers peers to it; if a start fails, thread 0 ends with false and no list is requested.
bool ClientProcessorManager::Process(int32_t threadIndex) {
  noteFirstEntry();
  if (threadIndex == 1) {
    processInactiveClientProcessors();
    return true;
  }
  KIV_ASSERT(0 == threadIndex);
  KIV_ASSERT(IsInitialized());
  KIV_INFO("ClientProcessorManager::Process() starts");
  if (!_clientCache || !_clientCache->Start()) {
    KIV_ERROR("ClientProcessorManager::Process(): ClientCache FAILED TO Process()");
    return false;
  }
  // Registered only after a successful start, like the peer server manager below and each client
  // processor.
  AddSubProcessor(_clientCache.get());
  if (_peerServerManager) {
    if (!_peerServerManager->Start()) {
      KIV_ERROR("ClientProcessorManager::Process(): HttpPeerServerManager failed to Process()");
      return false;
    }
    AddSubProcessor(_peerServerManager.get());
  }
  runPeerListLoop();
  KIV_INFO("ClientProcessorManager::Process() returns");
  return true;
}

std::unique_ptr<AbortCallback> ClientProcessorManager::CreateReadAbortCallback() {
  return std::make_unique<AbortOnShutdownCallback>(this);
}

// ----------------------------------------------------------------- peer-list loop

void ClientProcessorManager::runPeerListLoop() {
  // Lives as long as the loop, so the connection, the saved session and the interval carry over
  // from one cycle to the next.
  ListLoop loop;
  for (;;) {
    if (GetMustShutdownFlag()) return;
    const int64_t cycleStart = static_cast<int64_t>(kiv_get_time_ms64());
    loop.listed = false;
    // Attempts repeat within the cycle until one ends it; each attempt after the first is preceded
    // by the fixed pause.
    for (int attempt = 0;; ++attempt) {
      if (GetMustShutdownFlag()) return;
      if (loop.retry || attempt > 0) {
        if (loop.needConnect) loop.closeConnection();
        const int64_t retryAt = static_cast<int64_t>(kiv_get_time_ms64()) + kRetrySeconds * 1000;
        // A changed buddy list does not shorten this pause, so a failing server is not contacted
        // faster because the user edits the list.
        if (waitUntil(retryAt, false)) return;
        loop.interval = kRetrySeconds;
        loop.retry = true;
      }
      std::unique_ptr<AbortCallback> abort = CreateReadAbortCallback();
      if (!abort) {
        KIV_ERROR("ClientProcessorManager: no abort test for the list request; the list loop ends");
        return;
      }
      const AttemptEnd end = listAttempt(loop, *abort);
      if (end == AttemptEnd::kShutdown) return;
      if (end == AttemptEnd::kEndCycle) break;
    }
    int32_t wait = loop.interval;
    if (!loop.listed && !loop.retry && loop.interval > kRetrySeconds) wait = kRetrySeconds;
    // The deadline counts from the start of the cycle, not its end. With an interval of 60 seconds
    // and a cycle that took 5, the wait is 55 seconds; a cycle longer than its interval is
    // followed by the next one at once.
    if (waitUntil(cycleStart + static_cast<int64_t>(wait) * 1000, true)) return;
  }
}

// True means shutdown and nothing else; a reached deadline and a list wake both give false. The
// conditions are tested again after every return of the timed wait, so a broadcast meant for
// another waiter does not end this one. The wake flag is left set here and cleared in listAttempt.
bool ClientProcessorManager::waitUntil(int64_t deadlineMs, bool endOnWake) {
  KivMutexLock lock(_shutdownMutex);
  while (!_mustShutdown && !(endOnWake && _listWake) && static_cast<int64_t>(kiv_get_time_ms64()) < deadlineMs) {
    _shutdownCondition.TimedWaitUntil(_shutdownMutex, deadlineMs);
  }
  if (!_mustShutdown && endOnWake && _listWake) {
    KIV_INFO("ClientProcessorManager: buddy lists changed, asking for the peer list now");
  }
  return _mustShutdown;
}

// The flag is set under the mutex of the wait, so a wake that comes while the list thread is busy
// is still found when it next waits.
void ClientProcessorManager::WakePeerList() {
  KivMutexLock lock(_shutdownMutex);
  _listWake = true;
  // Broadcast: the reaper waits on the same condition and must not take the wake alone.
  _shutdownCondition.Broadcast();
}

// Runs on the thread that reports the change, so it only replaces the set of names, marks it
// changed and wakes the list thread. Stopping processors can take seconds and is left to
// DropFormerBuddies.
void ClientProcessorManager::BuddyListsChanged() {
  BuddyList available;
  std::string own;
  if (std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire()) {
    config->GetAvailableMediaBuddyList(available);
    own = config->GetLocalPeer().screenName;
  }
  std::vector<std::string> names;
  available.GetBuddyNames(names);
  {
    KivMutexLock lock(_buddyMutex);
    // Replaces the whole set. From the first change on the set exists, even if empty, and
    // IsBuddyPeer starts to refuse names that are not in it.
    _buddyNames.emplace(names.begin(), names.end());
    // This account's own computers are always served.
    if (!own.empty()) _buddyNames->insert(own);
    _buddiesChanged = true;
  }
  WakePeerList();
}

// The demo location and the account's own computers pass without a look at the set. Until a first
// change has been reported there is no set, and each peer counts as a buddy.
bool ClientProcessorManager::IsBuddyPeer(const Peer& peer) {
  if (peer.location == kDemoLocation) return true;
  // The local peer is fixed once the cache is made.
  if (_clientCache && peer.screenName == _clientCache->GetLocalPeer().screenName) return true;
  KivMutexLock lock(_buddyMutex);
  return !_buddyNames || _buddyNames->count(peer.screenName) != 0;
}

void ClientProcessorManager::DropFormerBuddies() {
  {
    // The mark is cleared before the work starts: a change that arrives during the pass sets it
    // again and leads to another pass.
    KivMutexLock lock(_buddyMutex);
    if (!_buddiesChanged) return;
    _buddiesChanged = false;
  }
  std::vector<std::shared_ptr<ClientProcessor>> collected;
  {
    // IsBuddyPeer takes _buddyMutex while _mapMutex is held here. Code that holds _buddyMutex must
    // therefore not ask for _mapMutex, or two threads could block each other.
    KivMutexLock lock(_mapMutex);
    for (auto entry = _clientProcessors.begin(); entry != _clientProcessors.end();) {
      if (IsBuddyPeer(entry->first)) {
        ++entry;
        continue;
      }
      // Only moved out of the map here; waiting for its threads under _mapMutex could deadlock, as
      // they may call back into the manager.
      collected.push_back(std::move(entry->second));
      entry = _clientProcessors.erase(entry);
    }
  }
  // Their connections end first: an alive one would keep them online.
  for (auto& processor : collected) deleteClientProcessor(std::move(processor));
  if (!_clientCache) return;
  const std::vector<Peer> dropped =
      _clientCache->GetWriter().TakePeersOffline([this](const Peer& peer) { return IsBuddyPeer(peer); });
  if (dropped.empty()) return;
  // A buddy with two computers gives two dropped peers but one name.
  std::set<std::string> names;
  for (const Peer& peer : dropped) {
    names.insert(peer.screenName);
    KIV_INFO("ClientProcessorManager: %s - %s is no buddy any more: offline", PeerLogText(peer.screenName).Get(),
             PeerLogText(peer.location).Get());
  }
  if (_peerServerManager) _peerServerManager->BuddiesRemoved(names);
}

// Opens a fresh connection and leaves needConnect to the caller, which clears it only on success.
// False leads to another attempt after the retry pause.
bool ClientProcessorManager::connectListConnection(ListLoop& loop, AbortCallback& abort) {
  PeerConfigManager* config = ThePeerConfigManager();
  // A refresh requested before this point is met by the new connection itself. Left set, the flag
  // would abort the connect below at its first abort test.
  testAndResetRefreshFlag();
  loop.closeConnection();
  const int tcpSocket = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (tcpSocket < 0) {
    KIV_ERROR("ListRefresh: Cannot create TCP socket with error %ld", static_cast<long>(errno));
    return false;
  }
  // A socket without these time-outs is still usable, since connect, send and read get their own
  // limits as well; hence the warning only.
  if (!SocketUtilities::SetReceiveTimeout(tcpSocket, kSocketTimeoutSeconds)) {
    KIV_WARNING("ClientProcessorManager::Process(): ListRefresh: failed to set RCVTIMEO option on new socket - Continuing");
  }
  if (!SocketUtilities::SetSendTimeout(tcpSocket, kSocketTimeoutSeconds)) {
    KIV_WARNING("ClientProcessorManager::Process(): ListRefresh: failed to set SNDTIMEO option on new socket - Continuing");
  }
  const ConnectionServerConfig& cs = config->GetXmlDefaults().CommonConfig.ConnectionServer;
  const uint32_t address = static_cast<uint32_t>(config->GetServerAddress());
  const sockaddr_in destination = SocketUtilities::MakeSockAddr(address, htons(cs.TcpPort));
  // The connection takes the saved session over; a fresh one is saved after the answer.
  loop.connection = std::make_unique<ClientConnection>(tcpSocket, destination, loop.savedSession, true,
                                                       cs.Name.c_str(), config->GetSslContext(), true);
  // Cleared so that ~ListLoop does not free a session which now belongs to the connection.
  loop.savedSession = nullptr;
  loop.connection->SetMaxReadLength(_listAnswerLimit);
  if (!loop.connection->Connect(&abort, kConnectTimeoutMs)) {
    KIV_ERROR("ClientProcessorManager::Process(): ListRefresh: Error in TCP connect( %s:%d )",
              DottedAddress(address).c_str(), static_cast<int>(cs.TcpPort));
    loop.closeConnection();
    return false;
  }
  // A refresh that arrived during the connect, after the last abort test, makes this connection
  // outdated already.
  if (testAndResetRefreshFlag()) {
    loop.closeConnection();
    return false;
  }
  return true;
}

// One request and its answer. kNextAttempt repeats after the retry pause, kEndCycle goes to the
// interval wait, and kShutdown ends the list loop for good, which is also the result without a
// configuration.
ClientProcessorManager::AttemptEnd ClientProcessorManager::listAttempt(ListLoop& loop, AbortCallback& abort) {
  PeerConfigManager* config = ThePeerConfigManager();
  if (config == nullptr) {
    KIV_ERROR("ClientProcessorManager::Process(): no peer configuration");
    return AttemptEnd::kShutdown;
  }
  // An open connection from the last cycle is reset and used again, which saves a new TCP and TLS
  // handshake.
  if (!loop.needConnect && loop.connection) {
    loop.connection->Reset();
  } else {
    loop.needConnect = true;
    if (!connectListConnection(loop, abort)) return AttemptEnd::kNextAttempt;
    loop.needConnect = false;
  }

  // Done before the request is built, so former buddies are already disconnected and offline when
  // the new answer reaches the cache.
  DropFormerBuddies();
  const Peer me = config->GetLocalPeer();
  KivUtf8String password;
  config->GetAccountSettings(password);
  {
    // A change from here on is in this request or wakes the next one.
    KivMutexLock lock(_shutdownMutex);
    _listWake = false;
  }
  BuddyList buddies;
  config->GetBuddyList(buddies);
  std::vector<std::string> buddyNames;
  buddies.GetBuddyNames(buddyNames);
  XmlMessageBuffer request(true);
  if (!EncodeXmlCommandListRequest(request, me, password.GetString(), buddyNames) ||
      request.data == nullptr) {
    KIV_ERROR("ClientProcessorManager::Process(): List Refresh: cannot encode the list command");
    loop.needConnect = true;
    return AttemptEnd::kNextAttempt;
  }
  // Checked before sending; a list this long is logged and tried again, with the buddy count to
  // explain its size.
  if (request.length > kListRequestLimit) {
    KIV_ERROR("ClientProcessorManager::Process(): List Refresh: list command of %u bytes exceeds %u bytes "
              "(%zu buddies)",
              request.length, kListRequestLimit, buddyNames.size());
    loop.needConnect = true;
    return AttemptEnd::kNextAttempt;
  }
  KIV_INFO("ClientProcessorManager::Process: RefreshList response initiated");
  const int sent = loop.connection->WriteStringBlocking(request.data, request.length, kSendTimeoutMs, nullptr);
  // A failed send may have left part of the command on the stream, so the connection cannot be
  // used for another request.
  if (sent != TcpStringIO::kDone) {
    if (sent == TcpStringIO::kTimeout) {
      KIV_INFO("ClientProcessorManager::Process(): List Refresh: Timeout when sending list command to RdV server ");
    } else if (sent == TcpStringIO::kError) {
      KIV_INFO("ClientProcessorManager::Process(): List Refresh: Error when sending list command to RdV server ");
    } else {
      KIV_ASSERT(false);
    }
    loop.needConnect = true;
    return AttemptEnd::kNextAttempt;
  }
  return readListAnswer(loop, abort, buddyNames.size());
}

// Sorts the outcomes of the read. Time-outs, errors and unreadable answers lead to a new attempt
// on a new connection; an empty answer ends the cycle but sets retry; a parsed answer ends it
// normally.
ClientProcessorManager::AttemptEnd ClientProcessorManager::readListAnswer(ListLoop& loop, AbortCallback& abort,
                                                                          size_t buddyCount) {
  std::string answer;
  // The read may last as long as the current interval, so 60 seconds become 60000 ms.
  const uint32_t timeoutMs = static_cast<uint32_t>(loop.interval) * 1000u;
  const int read = loop.connection->ReadStringBlocking(answer, timeoutMs, &abort);
  if (read == TcpStringIO::kTimeout) {
    KIV_INFO("ClientProcessorManager::Process(): List Refresh: Timeout waiting for response from RdV server ");
    loop.needConnect = true;
    return AttemptEnd::kNextAttempt;
  }
  if (read == TcpStringIO::kError) {
    // An over-long answer shows up as a plain read error. The announced length tells it apart:
    // above the limit given to the connection, it was refused for its size.
    const uint32_t announced = loop.connection->GetIncomingLength();
    if (announced > _listAnswerLimit) {
      KIV_ERROR("ClientProcessorManager::Process(): List Refresh: list answer of %u bytes exceeds %u bytes "
                "(%zu buddies)",
                announced, _listAnswerLimit, buddyCount);
    } else {
      KIV_ERROR("ClientProcessorManager::Process(): List Refresh: Error waiting for response from RdV server ");
    }
    loop.needConnect = true;
    return AttemptEnd::kNextAttempt;
  }
  if (answer.empty()) {
    if (read == TcpStringIO::kDone) {
      KIV_WARNING("ClientProcessorManager::Process(): List Refresh: empty answer from the connection server");
    }
    // Ending the cycle here means the interval wait comes first, which a list change can cut
    // short, and then the retry pause at the head of the next attempt.
    loop.needConnect = true;
    loop.retry = true;
    loop.listed = false;
    return AttemptEnd::kEndCycle;
  }
  if (read != TcpStringIO::kDone && read != TcpStringIO::kClosed) {
    KIV_ERROR("ClientProcessorManager: list answer read ended with %d, neither done nor closed",
              static_cast<int>(read));
  }
  // A complete answer counts, also when the server closed right after it.
  bool parsed = false;
  applyListAnswer(loop, answer, parsed);
  if (!parsed) {
    loop.needConnect = true;
    return AttemptEnd::kNextAttempt;
  }
  // After a close by the server the answer still counts, but the next cycle has to connect again.
  loop.needConnect = read != TcpStringIO::kDone;
  loop.retry = false;
  return AttemptEnd::kEndCycle;
}

// parsed tells only whether the text was a valid response. A response with an error code still
// counts as parsed, and its peers are processed before the code is looked at.
void ClientProcessorManager::applyListAnswer(ListLoop& loop, const std::string& answer, bool& parsed) {
  KIV_INFO("ClientProcessorManager::Process: RefreshList response received");
  std::unique_ptr<XmlCommandListResponse> response;
  if (!ParseXmlMessage(answer.data(), answer.size(), &response)) {
    KIV_ERROR("ClientProcessorManager::Process: RefreshList: fail to parse list response");
    parsed = false;
    return;
  }
  parsed = true;
  // Taken after the first answer: a TLS 1.3 ticket arrives after the handshake.
  if (loop.connection && loop.connection->GetSsl() != nullptr) {
    SSL_SESSION* session = loop.connection->GetSession();
    if (session != nullptr) {
      // The newest session replaces an older one, whose reference is released first so that it
      // does not leak.
      if (loop.savedSession != nullptr) SSL_SESSION_free(loop.savedSession);
      loop.savedSession = session;
    }
  }
  PeerConfigManager* config = ThePeerConfigManager();
  const int32_t updateInterval =
      config ? static_cast<int32_t>(config->GetXmlDefaults().ClientConfig.PeerListUpdateInterval) : kRetrySeconds;
  // Nobody listed, so the next request comes after the short retry interval rather than the
  // configured one. The cache is not told about an empty list.
  if (!response->activePeers || response->activePeers->empty()) {
    loop.interval = kRetrySeconds;
    loop.listed = false;
  } else {
    KIV_INFO("ClientProcessorManager::Process: peer list not empty: updating client cache");
    _clientCache->ReceivePeerServersWithState(*response->activePeers);
    loop.listed = true;
    // The configured interval starts only once the local server has appeared in a list. Until then
    // the short interval continues, so that its registration is noticed soon.
    if (loop.ownServerListed) {
      loop.interval = updateInterval;
    } else if (_clientCache->GetWriter().isLocalPeerServerListed(*response->activePeers)) {
      loop.ownServerListed = true;
      loop.interval = updateInterval;
    } else {
      loop.interval = kRetrySeconds;
    }
  }
  const int code = static_cast<int>(response->errorCode);
  if (code == XML_AUTHENTICATION_ERROR) {
    const uint32_t now = kiv_get_time_ms();
    // Only a second authentication error within two intervals is critical: at 30 seconds the limit
    // is 60000 ms, so errors 30 seconds apart raise it and errors 90 seconds apart do not. The
    // unsigned difference survives a wrap of the 32-bit clock: from 0xFFFFFF00 to 0x100 it is 512
    // ms.
    if (now - _lastAuthenticationErrorMs < static_cast<uint32_t>(2 * loop.interval) * 1000u) {
      KIV_ERROR("Authentication error. Shutdown expected.");
      PeerCriticalErrorSignal().Emit(PeerSignals::CriticalError{1});
    }
    _lastAuthenticationErrorMs = now;
  } else if (code == XML_INVALID_PEER_VERSION) {
    KIV_ERROR("Unsupported client version. Shutdown expected.");
    PeerCriticalErrorSignal().Emit(PeerSignals::CriticalError{2});
  } else if (code != XML_ERROR_OK) {
    KIV_WARNING("ClientProcessorManager::Process: RefreshList: unknown error code %d", code);
  }
}

// ----------------------------------------------------------------- processors

std::shared_ptr<ClientProcessor> ClientProcessorManager::newClientProcessor(const Peer& peer) {
  return std::make_shared<ClientProcessor>(this, peer);
}

// The caller must hold _mapMutex. The returned shared pointer stays usable after the mutex is
// released, even if the entry is erased meanwhile.
std::shared_ptr<ClientProcessor> ClientProcessorManager::findClientProcessor(const Peer& peer) {
  const auto found = _clientProcessors.find(peer);
  return found == _clientProcessors.end() ? nullptr : found->second;
}

int32_t ClientProcessorManager::GetClientProcessorCount() {
  KivMutexLock lock(_mapMutex);
  return static_cast<int32_t>(_clientProcessors.size());
}

// True means that a processor for the peer is in the map or was started, whether made by this call
// or found. The constructor runs under the mutex but Start does not, because it launches threads.
bool ClientProcessorManager::createClientProcessor(const Peer& peer) {
  // A former buddy's library is not fetched, whatever asks for it.
  if (!IsBuddyPeer(peer)) {
    KIV_WARNING("ClientProcessorManager: %s - %s is no buddy: no connection to it", PeerLogText(peer.screenName).Get(),
                PeerLogText(peer.location).Get());
    return false;
  }
  std::shared_ptr<ClientProcessor> processor;
  {
    KivMutexLock lock(_mapMutex);
    // Search and insertion share one lock, so two threads asking for the same peer cannot both add
    // a processor. The loser may get one that is not started yet; its request then waits in the
    // session for initialisation.
    if (findClientProcessor(peer)) return true;
    processor = newClientProcessor(peer);
    _clientProcessors.emplace(peer, processor);
    KIV_DEBUG("ClientProcessorManager::createClientProcessor(): adding client processor. Count is now %d",
              static_cast<int>(_clientProcessors.size()));
  }
  if (processor->Start()) {
    AddSubProcessor(processor.get());
    return true;
  }
  KIV_ERROR("ClientProcessorManager::createClientProcessor(): Client Processor failed to Startup()");
  {
    KivMutexLock lock(_mapMutex);
    const auto found = _clientProcessors.find(peer);
    // The mutex was free during Start, so the entry may have been removed and made anew by another
    // thread. Only this very processor is erased.
    if (found != _clientProcessors.end() && found->second == processor) _clientProcessors.erase(found);
  }
  // A failed Start ran no thread: there is nothing to wait for.
  processor->Shutdown();
  return false;
}

// Finds the peer's processor or makes one. The result may be null even after a successful
// creation, if the processor was removed again before the last lookup, so callers test it.
std::shared_ptr<ClientProcessor> ClientProcessorManager::referenceClientProcessor(const Peer& peer) {
  {
    KivMutexLock lock(_mapMutex);
    if (std::shared_ptr<ClientProcessor> found = findClientProcessor(peer)) return found;
  }
  if (!createClientProcessor(peer)) {
    KIV_ERROR("FAILED TO CREATE CLIENT PROCESSOR");
    return nullptr;
  }
  KivMutexLock lock(_mapMutex);
  return findClientProcessor(peer);
}

bool ClientProcessorManager::RequestFileDatabaseUpdate(const PeerWithState& peer, uint32_t fromRevision,
                                                       uint32_t revisionAtFirstDelta) {
  // Holding the shared pointer keeps the processor alive during the request even if the reaper
  // takes it out of the map at the same moment.
  std::shared_ptr<ClientProcessor> processor = referenceClientProcessor(peer.peer);
  return processor && processor->RequestFileDatabaseUpdate(fromRevision, revisionAtFirstDelta,
                                                           peer.peerState.mediaTypes);
}

bool ClientProcessorManager::RequestFileWithProfile(const Peer& peer, const XRequestFileWithProfile& request) {
  std::shared_ptr<ClientProcessor> processor = referenceClientProcessor(peer);
  return processor && processor->RequestFileWithProfile(request);
}

// Starts the connection to a peer ahead of any request; one that already exists counts as success.
bool ClientProcessorManager::PreCreateClientProcessor(const Peer& peer) {
  {
    KivMutexLock lock(_mapMutex);
    if (findClientProcessor(peer)) return true;
  }
  if (!createClientProcessor(peer)) {
    KIV_ERROR("FAILED TO CREATE CLIENT PROCESSOR");
    return false;
  }
  KivMutexLock lock(_mapMutex);
  if (!findClientProcessor(peer)) {
    KIV_ERROR("ClientProcessorManager: the client processor just created is not listed");
    return false;
  }
  return true;
}

// Copies the entries under the mutex and asks each processor after releasing it, so the connection
// tests do not block the map. The result is a snapshot, and it may be incomplete during shutdown.
void ClientProcessorManager::GetAliveClientPeers(std::vector<Peer>* peers) {
  peers->clear();
  std::vector<std::pair<Peer, std::shared_ptr<ClientProcessor>>> all;
  {
    KivMutexLock lock(_mapMutex);
    for (const auto& entry : _clientProcessors) {
      if (GetMustShutdownFlag()) break;
      all.emplace_back(entry.first, entry.second);
    }
  }
  for (const auto& entry : all) {
    if (entry.second->HasAliveConnection()) peers->push_back(entry.first);
  }
}

// ----------------------------------------------------------------- reaper

void ClientProcessorManager::processInactiveClientProcessors() {
  while (!GetMustShutdownFlag()) {
    reapInactiveClientProcessors();
    TimedWaitShutdownRequest(kReaperPassSeconds);
  }
}

// First removes whatever exceeds the maximum idle time, regardless of the count. Then, while the
// count is at least kReapFromCount, it removes the longest idle one at a time; it stops below that
// count or when the rest were active too recently.
void ClientProcessorManager::reapInactiveClientProcessors() {
  deleteInactiveClientProcessorsBeyondMaxLifetime();
  while (!GetMustShutdownFlag() && GetClientProcessorCount() >= kReapFromCount &&
         deleteLeastRecentlyActiveClientProcessorBeyondMinLifetime()) {
    KIV_DEBUG("ClientProcessorManager::processInactiveClientProcessors(): after "
              "deleteLeastRecentlyActiveClientProcessorBeyondMinLifetime(). Count is now %d",
              static_cast<int>(GetClientProcessorCount()));
  }
}

void ClientProcessorManager::deleteInactiveClientProcessorsBeyondMaxLifetime() {
  std::vector<std::shared_ptr<ClientProcessor>> collected;
  {
    KivMutexLock lock(_mapMutex);
    const int64_t now = nowSeconds();
    for (auto it = _clientProcessors.begin(); it != _clientProcessors.end();) {
      if (GetMustShutdownFlag()) break;
      // Strictly greater, so exactly kMaxIdleSeconds is still kept. A session receiving a file
      // reports the present time and a new one a time in the future, giving zero or negative idle
      // time, so neither is collected.
      if (now - it->second->GetLastActivityTime() > kMaxIdleSeconds) {
        KIV_DEBUG("ClientProcessorManager::deleteInactiveClientProcessorsBeyondMaxLifetime(): client processor of "
                  "peer <%s,%s> is inactive beyond max lifetime",
                  KivEscapedForLog(it->first.screenName, 256).c_str(),
                  KivEscapedForLog(it->first.location, 256).c_str());
        collected.push_back(std::move(it->second));
        it = _clientProcessors.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& processor : collected) deleteClientProcessor(std::move(processor));
}

bool ClientProcessorManager::deleteLeastRecentlyActiveClientProcessorBeyondMinLifetime() {
  std::shared_ptr<ClientProcessor> chosen;
  {
    KivMutexLock lock(_mapMutex);
    const int64_t now = nowSeconds();
    auto least = _clientProcessors.end();
    // Starting from now excludes processors active this second or dated ahead. With now 1000 and
    // times 970, 940 and 1000, the one at 940 is chosen with 60 seconds idle; among equal times
    // the first in map order wins.
    int64_t leastTime = now;
    for (auto it = _clientProcessors.begin(); it != _clientProcessors.end(); ++it) {
      const int64_t time = it->second->GetLastActivityTime();
      if (time < leastTime) {
        leastTime = time;
        least = it;
      }
    }
    if (least == _clientProcessors.end() || GetMustShutdownFlag() || now - leastTime <= kMinIdleSeconds) {
      return false;
    }
    KIV_DEBUG("ClientProcessorManager::deleteLeastRecentlyActiveClientProcessorBeyondMinLifetime(): client "
              "processor of least recently active peer <%s,%s> is inactive beyond min lifetime",
              KivEscapedForLog(least->first.screenName, 256).c_str(),
              KivEscapedForLog(least->first.location, 256).c_str());
    // Taken out of the map before it is stopped, so a new request for this peer gets a new
    // processor instead of a dying one.
    chosen = std::move(least->second);
    _clientProcessors.erase(least);
  }
  deleteClientProcessor(std::move(chosen));
  return true;
}

void ClientProcessorManager::deleteAllClientProcessors() {
  std::vector<std::shared_ptr<ClientProcessor>> collected;
  {
    KivMutexLock lock(_mapMutex);
    for (auto it = _clientProcessors.begin(); it != _clientProcessors.end();) {
      // On shutdown the entries left in the map are stopped by the destructor.
      if (GetMustShutdownFlag()) break;
      KIV_DEBUG("ClientProcessorManager::deleteAllClientProcessors(): client processor of peer <%s,%s> will be "
                "deleted",
                KivEscapedForLog(it->first.screenName, 256).c_str(), KivEscapedForLog(it->first.location, 256).c_str());
      collected.push_back(std::move(it->second));
      it = _clientProcessors.erase(it);
    }
  }
  for (auto& processor : collected) deleteClientProcessor(std::move(processor));
}

// Blocks until the processor's threads have ended, so it must be called without _mapMutex and not
// from one of those threads. The processor has to be out of the map already.
void ClientProcessorManager::deleteClientProcessor(std::shared_ptr<ClientProcessor> processor) {
  const Peer& peer = processor->GetSession().GetPeerServer();
  // Copied because the processor may be moved away below, before the last log line needs the
  // names.
  const std::string name = KivEscapedForLog(peer.screenName, 256);
  const std::string location = KivEscapedForLog(peer.location, 256);
  KIV_DEBUG("ClientProcessorManager::deleteClientProcessor(): Shutting down inactive client of peer <%s-%s>",
            name.c_str(), location.c_str());
  const int64_t start = nowSeconds();
  processor->Shutdown();
  processor->WaitShutdownCompletion();
  // The removal is tried in either case. If it fails during shutdown, the parent still refers to
  // the processor by plain pointer, so the object is kept until the destructor.
  if (!RemoveSubProcessor(processor.get()) && GetMustShutdownFlag()) {
    // Still the manager's child: it goes when the manager goes.
    KivMutexLock lock(_mapMutex);
    _retiredProcessors.push_back(std::move(processor));
  }
  const long took = static_cast<long>(nowSeconds() - start);
  if (took < kShutdownTooLongSeconds) {
    KIV_INFO("ClientProcessorManager::deleteClientProcessor(): Shutdown of inactive client of peer <%s-%s> took "
             "%ld seconds",
             name.c_str(), location.c_str(), took);
  } else {
    KIV_ERROR("ClientProcessorManager::deleteClientProcessor(): Shutdown of inactive client of peer <%s-%s> took "
              "%ld seconds (too long)",
              name.c_str(), location.c_str(), took);
  }
}

// The flag makes the list thread drop its connection at the next abort test, while this thread
// stops the buddy processors. It is set first, in its own lock, because the deletions can take
// long.
void ClientProcessorManager::RefreshConnections() {
  {
    KivMutexLock lock(_refreshMutex);
    _refreshFlag = true;
  }
  deleteAllClientProcessors();
}

// Read and cleared under one lock, so each request is seen by one caller only: an abort test or
// the connect step.
bool ClientProcessorManager::testAndResetRefreshFlag() {
  KivMutexLock lock(_refreshMutex);
  const bool wasSet = _refreshFlag;
  _refreshFlag = false;
  if (wasSet) KIV_WARNING("Resetting connection refresh flag");
  return wasSet;
}

// Starts from the hooks already installed and replaces three, so the others keep their values. The
// casts rely on the manager passed in being the one that the first hook creates.
void KivInstallClientSideHooks() {
  PeerSideHooks hooks = KivGetPeerSideHooks();
  hooks.createClientProcessorManager = [] { return std::make_unique<ClientProcessorManager>(); };
  hooks.clientCacheOf = [](Processor& manager) {
    return static_cast<ClientProcessorManager&>(manager).GetClientCache();
  };
  hooks.refreshConnections = [](Processor& manager) {
    static_cast<ClientProcessorManager&>(manager).RefreshConnections();
  };
  KivSetPeerSideHooks(hooks);
}
