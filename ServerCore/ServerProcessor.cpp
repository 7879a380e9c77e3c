/*
 * Keeps the catalogue registered with the connection server and serves each rendezvous that comes
 * back. Initialize starts the FileServer; BuildRendezVousCommand then reads its signature and
 * revision, records them and puts them into the ACCEPT command, and CreateReadAbortCallback takes
 * the recorded pair for the wait that follows. A rendezvous moves through
 * ProcessRendezVousResponse into a transient thread, which runs one ServerConnectionProcessor
 * until shutdown or the end of the connection. The recorded pair is shared under
 * _acceptStateMutex, while the server's address lives in ThePeerConfig.
 */
#include "ServerCore/ServerProcessor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/PeerCounters.h"
#include "MediaLibrary/FileServer.h"
#include "ServerCore/ServerConnectionProcessor.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Xml/BuddyList.h"
#include "Xml/PeerLoad.h"
#include "Xml/PeerState.h"
#include "Xml/XmlCommandBuilders.h"

namespace {

constexpr int32_t kNotShared = 4;
constexpr int32_t kScanStatusStarting = 2;
constexpr uint32_t kResetConnectTimeoutMs = 5000;

int32_t RegistrationThreads() {
  // The constructor needs this count before any member exists, hence a free function; without a
  // config, or with 0 or less configured, it gives one thread.
  const int32_t configured = ThePeerConfig ? ThePeerConfig->GetXmlDefaults().InternalConfig.ServerRegistrationCount : 1;
  return std::max(configured, 1);
}

// The getter comes in as a member pointer, so one helper reads several preferences. A missing
// config and a getter that returns false both give an empty string, and callers cannot tell them
// apart.
std::string PreferenceText(bool (ConfigManager::*get)(KivUtf8String&)) {
  KivUtf8String text;
  if (ThePeerConfig && (ThePeerConfig->*get)(text)) return text.ToStdString();
  return std::string();
}

// One rendezvous on its way to a transient thread.
class ServerProcessorThreadArgs : public ProcessorWithTransientThreads::ThreadArg {
 public:
  explicit ServerProcessorThreadArgs(PeerRendezVousPtr rendezVous) : rendezVous(std::move(rendezVous)) {}
  PeerRendezVousPtr rendezVous;
};

// The wait for the connection server's answer ends on shutdown and when the catalogue was
// rebuilt, so that the next registration carries the new signature.
class AbortOnShutdownOrDatabaseChangeCallback : public AbortCallback {
 public:
  AbortOnShutdownOrDatabaseChangeCallback(ServerProcessor* owner, FileServer* fileServer, uint32_t signature,
                                          int32_t revision)
      : _owner(owner), _fileServer(fileServer), _signature(signature), _revision(revision) {}
  // Without a file server or a database there is nothing to compare, so the wait goes on. A
  // revision that moves under the same signature does not end it either.
  bool MustAbort() override {
    if (_owner->GetMustShutdownFlag()) return true;
    LocalFileDatabase* database = _fileServer ? _fileServer->GetFileDatabase() : nullptr;
    return database && static_cast<uint32_t>(database->GetSignature()) != _signature;
  }

 private:
  // Neither pointer is owned: the processor and its file server must outlive the callback.
  ServerProcessor* _owner;
  FileServer* _fileServer;
  const uint32_t _signature;
  [[maybe_unused]] const int32_t _revision;  // recorded, not compared
};

}  // namespace

namespace {
// One value for the whole process, not one per ServerProcessor; atomic because it may be set while
// registration threads read it.
std::atomic<int32_t> gRegistrationWait{ServerProcessor::kRendezVousTimeoutSeconds};
}  // namespace

void ServerProcessor::SetRegistrationWait(int32_t seconds) { gRegistrationWait.store(std::max(seconds, 1)); }

int32_t ServerProcessor::GetRegistrationWait() { return gRegistrationWait.load(); }

ServerProcessor::ServerProcessor(const Peer& ownPeer)
    : PeerProcessor("ServerProcessor", true, ownPeer, RegistrationThreads()) {}

ServerProcessor::~ServerProcessor() {
  // Its threads end before it goes, also when this processor's own threads never ran (its
  // completion wait then skips the children).
  if (_fileServer && _fileServer->IsInitialized()) {
    _fileServer->Shutdown();
    _fileServer->WaitShutdownCompletion();
  }
  _fileServer.reset();
}

bool ServerProcessor::Initialize() {
  // A second call must not build another FileServer: the assignment below would destroy the first
  // while it is still registered as a sub-processor.
  if (IsInitialized()) return true;
  if (ThePeerConfig) ThePeerConfig->SetFileScanStatus(kScanStatusStarting);
  KIV_INFO("Server Processor::Initialize() starts");
  const Peer own(PreferenceText(&ConfigManager::GetAccountName).c_str(),
                 PreferenceText(&ConfigManager::GetPeerLocation).c_str());
  const KivFilePath folder = ThePeerConfig ? ThePeerConfig->GetDatabaseFolder() : KivFilePath();
  // A negative setting is raised to 0 before the cast, since -1 would otherwise become 4294967295.
  const uint32_t scanInterval =
      ThePeerConfig ? static_cast<uint32_t>(std::max(ThePeerConfig->GetMinimumMediaScanInterval(), 0)) : 30;
  const uint32_t maxScanDelta = ThePeerConfig ? ThePeerConfig->GetXmlDefaults().ServerConfig.MaxScanDelta : 256;
  _fileServer = std::make_unique<FileServer>(own, folder, scanInterval, maxScanDelta);
  if (!_fileServer->Start()) {
    KIV_ERROR("Server Processor::Initialize(): the file server could not start");
    return false;
  }
  // Registers a plain pointer; _fileServer keeps the ownership. This comes after a successful
  // start, so a file server that failed is never added.
  AddSubProcessor(_fileServer.get());
  KIV_INFO("Server Processor::Initialize() done");
  return Processor::Initialize();
}

// The thread argument takes over the rendezvous, and ProcessTransientThread moves it on into the
// connection processor.
void ServerProcessor::ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) {
  KIV_INFO("ServerProcessor starting transient thread for connection processing");
  if (!StartTransientThread(std::make_unique<ServerProcessorThreadArgs>(std::move(rendezVous))))
    KIV_ERROR("ServerProcessor failed to start transient thread");
}

// Runs on the transient thread for as long as the connection lasts. The cast holds because
// ProcessRendezVousResponse passes a ServerProcessorThreadArgs; starting a thread here with
// another argument type would break it.
bool ServerProcessor::ProcessTransientThread(std::unique_ptr<ThreadArg> arg) {
  KIV_INFO("ServerProcessor transient thread for connection processing has started");
  ServerConnectionProcessor connection(std::move(static_cast<ServerProcessorThreadArgs&>(*arg).rendezVous),
                                       _fileServer.get());
  // The flag is set before the line that tells it: whoever reads the line reads the flag.
  if (!connection.Start()) {
    SetRendezVousFailure(true);
    KIV_ERROR("ServerConnectionProcessor failed to startup");
    return false;
  }
  SetRendezVousFailure(false);
  KIV_INFO("ServerConnectionProcessor started up");
  // The timed wait is also the polling interval: with kConnectionCheckSeconds at 2, a closed
  // connection is noticed after about two seconds.
  while (!TimedWaitShutdownRequest(kConnectionCheckSeconds) && !connection.IsConnectionClosed()) {
  }
  // Both ways out of the loop need this pair: connection is a local object, so its workers must
  // have ended before it goes out of scope.
  connection.Shutdown();
  connection.WaitShutdownCompletion();
  KIV_INFO("ServerConnectionProcessor has shutdown");
  return true;
}

bool ServerProcessor::BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort, uint16_t localUdpPort,
                                             uint32_t timeout) {
  if (!_isMyRoleServer) KIV_ERROR("ServerProcessor::BuildRendezVousCommand(): this peer is not the server");
  if (!ThePeerConfig || !_fileServer || !_fileServer->GetFileDatabase()) {
    KIV_ERROR("ServerProcessor::BuildRendezVousCommand(): not initialised");
    return false;
  }
  PeerCounters& counters = PeerCounters::Instance();
  const int32_t uploads = counters.Get(PeerCounters::kFilesServed);
  const int32_t downloads = counters.Get(PeerCounters::kFilesReceived);
  // One upload and one download give 40 + 20 = 60; three uploads give 120, which is clamped to
  // 100.
  const uint32_t load = static_cast<uint32_t>(std::clamp(40 * uploads + 20 * downloads, 0, 100));
  const int32_t musicEstimate = ThePeerConfig->GetEstimationStatus(1);
  // An estimate of -1 is no count that could be packed in, so the load then goes out alone in the
  // low seven bits.
  const uint32_t loadValue =
      musicEstimate == -1 ? (load & 0x7F) : EncodePeerLoad(static_cast<uint8_t>(load), static_cast<uint32_t>(musicEstimate));

  XmlPeerRegistration sender = LocalRegistration(localTcpPort, localUdpPort, timeout);
  sender.me = _peerServer;
  sender.password = PreferenceText(&ConfigManager::GetAccountSettings);
  BuddyList buddies;
  ThePeerConfig->GetBuddyList(buddies);
  buddies.GetBuddyNames(sender.buddyNames);

  LocalFileDatabase* database = _fileServer->GetFileDatabase();
  // Held to the end, because the return value reads _acceptedRevision again. What is recorded here
  // is also what is encoded below, so the abort callback compares with the signature that was
  // really sent.
  KivMutexLock lock(_acceptStateMutex);
  _acceptedSignature = static_cast<uint32_t>(database->GetSignature());
  _acceptedRevision = static_cast<int32_t>(database->GetRevision());
  PeerState state;
  state.databaseSignature = static_cast<int32_t>(_acceptedSignature);
  state.databaseRevision = static_cast<uint32_t>(_acceptedRevision);
  state.peerLoad = loadValue;
  // Each shared kind sets its own bit and fills its own counts: music alone gives 1, photos alone
  // 2, both 3.
  state.mediaTypes = 0;
  if (ThePeerConfig->GetFilesSharing() != kNotShared) {
    state.mediaTypes |= 1;
    state.musicFiles = static_cast<uint32_t>(musicEstimate);
    state.musicCollectionFiles = static_cast<uint32_t>(ThePeerConfig->GetCollectionStatus(1));
  }
  if (ThePeerConfig->GetPhotoFilesSharing() != kNotShared) {
    state.mediaTypes |= 2;
    state.photoFiles = static_cast<uint32_t>(ThePeerConfig->GetEstimationStatus(2));
    state.photoCollectionFiles = static_cast<uint32_t>(ThePeerConfig->GetCollectionStatus(2));
  }
  if (state.mediaTypes == 0) return false;
  EncodeXmlCommandAccept(buffer, sender, state);
  // Revisions 0 and 1 return true, 2 and above false.
  return _acceptedRevision < static_cast<int32_t>(kShortWaitBelowRevision);
}

// Must be called after BuildRendezVousCommand: created earlier, the callback would hold the
// previous signature and could fire at once.
std::unique_ptr<AbortCallback> ServerProcessor::CreateReadAbortCallback() {
  KivMutexLock lock(_acceptStateMutex);
  return std::make_unique<AbortOnShutdownOrDatabaseChangeCallback>(this, _fileServer.get(), _acceptedSignature,
                                                                   _acceptedRevision);
}

// The stored address is already in network byte order, as ResetConnectionServerAddress keeps
// s_addr unchanged; only the ports need htons. The outputs stay untouched when false is returned.
bool ServerProcessor::GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort, uint16_t* udpPort) {
  if (!ThePeerConfig) return false;
  const ConnectionServerConfig& server = ThePeerConfig->GetXmlDefaults().CommonConfig.ConnectionServer;
  *address = static_cast<uint32_t>(ThePeerConfig->GetServerAddress());
  *tcpPort = htons(server.TcpPort);
  *udpPort = htons(server.UdpPort);
  return true;
}

// Resolves the server's name again and keeps the new address only once a trial TCP connection to
// it succeeds, so a failed attempt leaves the old address in place.
bool ServerProcessor::ResetConnectionServerAddress() {
  if (ThePeerConfig) {
    const ConnectionServerConfig& server = ThePeerConfig->GetXmlDefaults().CommonConfig.ConnectionServer;
    sockaddr_in address{};
    if (SocketUtilities::GetHostResolution(server.Name.c_str(), server.TcpPort, address, KivSystemGetAddrInfo,
                                           KivSystemFreeAddrInfo)) {
      const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      // The base class's callback is named on purpose: the override here also fires on a changed
      // catalogue signature, which has no bearing on this connection attempt.
      std::unique_ptr<AbortCallback> abort = PeerProcessor::CreateReadAbortCallback();
      const bool reached =
          fd >= 0 && SocketUtilities::ConnectWithTimeout(fd, &address, abort.get(), kResetConnectTimeoutMs,
                                                         KivSystemConnect) == 0;
      // The socket served only to test the address, so it is closed whether or not the connection
      // was made.
      if (fd >= 0) SocketUtilities::CloseSocket(fd);
      if (reached) {
        ThePeerConfig->SetServerAddress(static_cast<int32_t>(address.sin_addr.s_addr));
        return true;
      }
    }
  }
  KIV_ERROR("Failed to reser Connection Server address");
  return false;
}
