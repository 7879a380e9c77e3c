/*
 * Runs the client side of one buddy connection on several threads. Thread 0 goes through the
 * base's rendezvous, whose answer arrives in ProcessRendezVousResponse: there the session key is
 * stored, a Zep connection is made and published in the session, and the primary loop runs until
 * that connection is finished. The other threads poll the session's connection holder and join
 * whatever live connection they find there. The session's key and connection holder are therefore
 * the state the threads share, and the key has to be in place before the connection becomes
 * visible. Shutdown sets the flag, closes the connection and then ends the queue waits.
 */
#include "Core/Client/ClientProcessor.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Xml/BuddyList.h"
#include "Xml/XmlCommandBuilders.h"

namespace {

// Without a configuration the count falls back to 2, which is also the minimum that ThreadCount
// enforces.
int32_t configuredStreamCount() {
  return ThePeerConfig != nullptr ? ThePeerConfig->GetXmlDefaults().InternalConfig.ClientStreamCount : 2;
}

// The sizes are in the unit of Key::GetSize; a session key text that decodes to another length, 0
// or 24 for example, is refused before it can replace the current key.
bool isSessionKeySize(int32_t size) { return size == 8 || size == 16 || size == 32; }

}  // namespace

ClientProcessor::ClientProcessor(ClientProcessorManagerInterface* manager, const Peer& peerServer)
    : PeerProcessor("ClientProcessor", false, peerServer, ClientPeerSession::ThreadCount(configuredStreamCount())),
      _manager(manager),
      _session(manager, *this, peerServer) {
  KIV_INFO("Client-Peer processor created for peer-server  <%s>", _session.PeerLabel());
}

ClientProcessor::~ClientProcessor() {
  KIV_INFO("Client-Peer processor deleted for peer-server <%s>", _session.PeerLabel());
}

bool ClientProcessor::Initialize() {
  KIV_INFO("ClientProcessor::Initialize() starts for peer-server  <%s>", _session.PeerLabel());
  return PeerProcessor::Initialize();
}

// The flag is set first, so that a loop thrown out by the closing connection or the ending queue
// wait finds it and leaves instead of looking for new work. The inner block gives its connection
// reference back before the session is closed.
void ClientProcessor::Shutdown() {
  PeerProcessor::Shutdown();
  {
    ReferenceCountedPointer<ZepConnection>::Reference connection = _session.GetConnectionHolder().GetReference();
    if (connection) connection->CloseConnection(true);
  }
  _session.Close();
}

// Thread 0 belongs to the base's rendezvous loop. A secondary thread returns only on shutdown:
// when its connection dies it goes back to polling until thread 0 has published another.
bool ClientProcessor::Process(int32_t threadIndex) {
  KIV_ASSERT(IsInitialized());
  if (threadIndex == 0) return PeerProcessor::Process(threadIndex);
  while (!GetMustShutdownFlag()) {
    bool alive = false;
    {
      // The reference lives only for this test. Held across the wait or the processing loop below,
      // it would keep a replaced connection from being deleted.
      ReferenceCountedPointer<ZepConnection>::Reference connection = _session.GetConnectionHolder().GetReference();
      alive = connection && !connection->IsDeadOrClosed();
    }
    if (!alive) {
      TimedWaitShutdownRequestMs(kConnectionPollMs);
      continue;
    }
    _session.connectionProcessingLoop(threadIndex);
    KIV_INFO("ClientProcessor::Process(peer-server <%s>): secondary thread processing loop exited", _session.PeerLabel());
  }
  return true;
}

// Two time-outs in a row take the flag from false to true and back to false; an error of another
// kind leaves it as it was.
void ClientProcessor::noteZepConnectionFailure(int32_t result) {
  if (result == Zep::E_TIMEOUT || result == Zep::E_REMOTE_RESET) SetRendezVousFailure(!GetRendezVousFailure());
}

void ClientProcessor::ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) {
  if (!rendezVous) return;
  KIV_ASSERT(!rendezVous->IsMyRoleServer());
  // An answer to an earlier or foreign rendezvous carries another id; its key and connection must
  // not replace the current ones.
  if (rendezVous->GetConnectionId() != GetRendezVousId()) {
    KIV_ERROR("ClientProcessor::ProcessRendezVousResponse(): Unexpected RdV message with connectionId mismatch");
    return;
  }
  const KivCrypto::Key key(rendezVous->GetSessionKey().c_str());
  if (!isSessionKeySize(key.GetSize())) {
    KIV_ERROR("ClientProcessor::ProcessRendezVousResponse(): FAILED TO DECODE SESSION KEY (len=%d)", key.GetSize());
    return;
  }
  // Stored before the connection is published below: a secondary thread may start on the new
  // connection at once and copies the key from the session.
  _session.SetSessionKey(key);

  std::unique_ptr<ZepConnection> made;
  const int32_t result = rendezVous->CreateZepConnection(made);
  if (result != Zep::E_OK) {
    noteZepConnectionFailure(result);
    KIV_ERROR("ClientProcessor::ProcessRendezVousResponse(): rdv failed with error %d", result);
    return;  // the socket stays the rendezvous's, which closes it
  }
  SetRendezVousFailure(false);
  KIV_INFO("ClientProcessor::ProcessRendezVousResponse(): (peer-server <%s>): ******** RdV established ***************",
           _session.PeerLabel());
  // A connection still used by other threads is deleted by the last of them.
  _session.GetConnectionHolder().SetCurrentObject(made.release());
  // Thread 0 stays in this call for the life of the connection, so the base starts no new
  // rendezvous meanwhile.
  _session.connectionProcessingLoop(0);
  KIV_INFO("ClientProcessor::Process(peer-server <%s>): primary thread processing loop exited", _session.PeerLabel());
  if (GetMustShutdownFlag()) {
    KIV_INFO("ClientProcessor::ProcessRendezVousResponse(peer-server <%s>): returns for shutdown", _session.PeerLabel());
    return;
  }
  {
    // The primary loop can end while the connection is still open, for instance when its stream
    // cannot be renewed. Closing it here gets the secondary threads off it too before the next
    // rendezvous.
    ReferenceCountedPointer<ZepConnection>::Reference connection = _session.GetConnectionHolder().GetReference();
    if (connection) connection->CloseConnection(true);
    KIV_INFO("ClientProcessor::Process(peer-server <%s>): primary thread processing loop closed", _session.PeerLabel());
  }
  KIV_ERROR("ClientProcessor:: ProcessRendezVousResponse(peer-server <%s>): returned for connection renewal",
            _session.PeerLabel());
}

bool ClientProcessor::BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort, uint16_t localUdpPort,
                                             uint32_t timeout) {
  XmlPeerRegistration sender = LocalRegistration(localTcpPort, localUdpPort, timeout);
  // The acquired pointer keeps the configuration alive while it is read. Without one, the command
  // goes out with just what LocalRegistration filled in.
  if (const std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire()) {
    KivUtf8String password;
    config->GetAccountSettings(password);
    sender.me = config->GetLocalPeer();
    sender.password = password.ToStdString();
    BuddyList buddies;
    config->GetBuddyList(buddies);
    buddies.GetBuddyNames(sender.buddyNames);
  }
  EncodeXmlCommandConnect(buffer, sender, _peerServer, GetRendezVousId());
  return false;
}

bool ClientProcessor::GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort, uint16_t* udpPort) {
  uint32_t ip = 0, tcp = 0, udp = 0;
  ClientCache* cache = _manager != nullptr ? _manager->GetClientCache() : nullptr;
  // The cached address counts only as a whole: a zero in the address or either port selects the
  // configured server for all three, so values of two servers are not mixed.
  if (cache != nullptr && cache->GetConnectionServerAddress(_peerServer, ip, tcp, udp) && ip != 0 && tcp != 0 &&
      udp != 0) {
    *address = ip;
    *tcpPort = static_cast<uint16_t>(tcp);
    *udpPort = static_cast<uint16_t>(udp);
    return true;
  }
  *address = ThePeerConfig != nullptr ? static_cast<uint32_t>(ThePeerConfig->GetServerAddress()) : 0;
  // Configured ports are in host order and are converted on output, whereas cached ones are passed
  // on unchanged. The defaults 443 and 9100 apply only without a configuration.
  const uint16_t configuredTcp =
      ThePeerConfig != nullptr ? ThePeerConfig->GetXmlDefaults().CommonConfig.ConnectionServer.TcpPort : 443;
  const uint16_t configuredUdp =
      ThePeerConfig != nullptr ? ThePeerConfig->GetXmlDefaults().CommonConfig.ConnectionServer.UdpPort : 9100;
  *tcpPort = htons(configuredTcp);
  *udpPort = htons(configuredUdp);
  return true;
}
