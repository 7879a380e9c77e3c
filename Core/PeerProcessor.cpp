/*
 * Keeps a peer registered with the connection server until shutdown and turns each usable
 * rendezvous answer into a PeerRendezVous for the subclass. Process repeats RunPass and carries
 * three things from pass to pass: the connection, the saved TLS session and the pause flag. Within
 * a pass an answer goes through WaitRendezVousResponse, then processRequestUdp, which may trade it
 * for a second answer, and last processResponseFromRendezVousServer, which checks it and picks the
 * direct, UDP or relayed route. Sockets change owner along the way, so an exit must either close a
 * descriptor or have handed it on, with -1 marking one that is gone.
 */
#include "Core/PeerProcessor.h"


#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/ConnectionServerWrite.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Core/ReceivedMessageLog.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/ClientConnection.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/SocketReachability.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Xml/PeerProfile.h"
#include "Xml/UdpResponse.h"
#include "Xml/XmlCommand.h"
#include "Xml/XmlCommandBuilders.h"

namespace {

std::string DottedAddress(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr address{};
  address.s_addr = networkOrder;
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// XmlSockAddr holds address and port in host order, unlike the values GetConnectionServerAddress
// gives, which go through MakeSockAddr instead. Mixing up the two helpers would swap the bytes on
// little-endian machines.
sockaddr_in ToSockAddr(const XmlSockAddr& address) {
  return SocketUtilities::MakeSockAddrHostOrder(address.ip, address.port);
}

// Takes the descriptor by reference and leaves -1 behind, so a second call does nothing and cannot
// close a number the system has since given to another socket. The send loop in processRequestUdp
// also relies on the -1 to stop.
void CloseUdp(int& udpSocket) {
  if (udpSocket != -1) SocketUtilities::CloseSocket(udpSocket);
  udpSocket = -1;
}

// A session key the peers can use: 8, 16 or 32 bytes in hex.
bool IsUsableKeyText(const std::string& text) {
  // Two hex digits make one byte, so 32 digits must decode to exactly 16 bytes, while a text of 20
  // digits is refused by its length alone. The length test comes first so that the longest
  // accepted text, 64 digits, just fills the 32-byte buffer. The comparison of the decoded count
  // refuses a text of the right length that does not decode in full.
  if (text.size() != 16 && text.size() != 32 && text.size() != 64) return false;
  unsigned char bytes[32];
  return KivCrypto::HexToBytes(text.c_str(), bytes, sizeof bytes) ==
         static_cast<int>(text.size() / 2);
}

const char* CommandWord(bool server) { return server ? "accept" : "connect"; }

}  // namespace

PeerProcessor::PeerProcessor(const char* name, bool isMyRoleServer, const Peer& peerServer,
                             int32_t threadsCount)
    : ProcessorWithTransientThreads(name, threadsCount),
      _isMyRoleServer(isMyRoleServer),
      _peerServer(peerServer),
      _rendezVousId(0) {
  // The process's session generator: seeded once, so two processors made in the same
  // millisecond still draw different ids, and nobody else's random() restarts.
  uint32_t id = 0;
  if (!KivCrypto::GetSessionRandom().Draw(&id, 1)) {
    KIV_ERROR("PeerProcessor: no random rendezvous id could be drawn");
  }
  _rendezVousId = id;
}

PeerProcessor::~PeerProcessor() = default;

// Only the client role may ask for the id, although the constructor draws one for both roles.
uint32_t PeerProcessor::GetRendezVousId() const {
  KIV_ASSERT(!_isMyRoleServer);
  return _rendezVousId;
}

// WaitRendezVousResponse asks for a new object for each wait and owns it for that one read. An
// override can add further reasons to wake up: an aborted wait yields an empty answer, so the pass
// ends and, unless a shutdown was asked for, the loop registers again.
std::unique_ptr<AbortCallback> PeerProcessor::CreateReadAbortCallback() {
  return std::make_unique<AbortOnShutdownCallback>(this);
}

XmlPeerRegistration PeerProcessor::LocalRegistration(uint16_t localTcpPort, uint16_t localUdpPort,
                                                     uint32_t timeout) {
  XmlPeerRegistration sender;
  sender.tcpPort = localTcpPort;
  sender.udpPort = localUdpPort;
  sender.timeout = timeout;
  if (ZepManager* zep = ZepManager::GetInstance()) {
    sender.udpDiscoveryPort = zep->GetUdpDiscoveryServerLocalPort();
    sender.udpDiscoveryId = zep->GetUdpDiscoveryServerId();
  }
  // Both versions come from static functions, so they are filled in even when there is no
  // ZepManager instance.
  sender.zepUdpVersion = static_cast<uint32_t>(ZepManager::GetZepUdpVersion());
  sender.zepTcpVersion = static_cast<uint32_t>(ZepManager::GetZepTcpVersion());
  // The shared pointer keeps the configuration object alive until the last of these values has
  // been read.
  if (const std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire()) {
    // Goes out in the order the configuration keeps, network order, whereas processRequestUdp
    // converts the same address to host order for its profile.
    sender.localAddress = static_cast<uint32_t>(config->GetLocalAddress());
    sender.natCategory = static_cast<uint32_t>(config->GetNatCategory());
    sender.buildNumber = static_cast<uint32_t>(config->GetBuildNumber());
    config->GetArpAddress(sender.macAddress);
  }
  return sender;
}

bool PeerProcessor::ProcessTransientThread(std::unique_ptr<ThreadArg>) {
  KIV_ASSERT(false);
  return true;
}

// The return value is false only when RunPass gives up; a shutdown leaves the loop with true. The
// shutdown flag is tested again after the pause because the request may be what ended the wait,
// and a new pass would then open sockets for nothing.
bool PeerProcessor::Process(int32_t threadIndex) {
  (void)threadIndex;
  KIV_ASSERT(IsInitialized());
  std::unique_ptr<ClientConnection> connection;
  SSL_SESSION* savedSession = nullptr;
  bool pause = false;
  bool result = true;
  for (;;) {
    if (GetMustShutdownFlag()) break;
    if (pause) {
      pause = false;
      TimedWaitShutdownRequest(kRetryPauseSeconds);
      if (GetMustShutdownFlag()) break;
    }
    if (!RunPass(connection, savedSession, pause)) {
      result = false;
      break;
    }
  }
  connection.reset();
  KIV_INFO("PeerProcessor::Process() is returning");
  // Non-null only while the loop itself owns the session. RunPass sets it to null when a
  // ClientConnection takes the session over, so it is not freed twice.
  if (savedSession != nullptr) SSL_SESSION_free(savedSession);
  return result;
}

// Returning true means the loop may go on, not that a rendezvous took place: most failures close
// their sockets and return true, some with pause set. Only a missing configuration or a missing
// server address returns false. A null connection asks for a new socket and handshake, while a
// kept one goes straight to sending the next command.
bool PeerProcessor::RunPass(std::unique_ptr<ClientConnection>& connection,
                            SSL_SESSION*& savedSession, bool& pause) {
  PeerConfigManager* config = ThePeerConfigManager();
  if (config == nullptr) {
    KIV_ERROR("PeerProcessor: no peer configuration");
    return false;
  }
  const uint32_t localAddress = static_cast<uint32_t>(config->GetLocalAddress());

  // The TCP socket: the kept connection's, or a new one bound to the local interface.
  const bool fresh = connection == nullptr;
  int tcpSocket = fresh ? -1 : connection->GetConnectionSocket();
  sockaddr_in tcpBound{};
  if (!SocketUtilities::GetSocketAndOrName(tcpSocket, IPPROTO_TCP, localAddress, tcpBound)) {
    // A stale "Local Address" heals with the next network scan: try again later.
    KIV_ERROR("FATAL ERROR - GetSocketAndOrName failed with error %d", errno);
    // A fresh descriptor has no owner until the ClientConnection is made, so it must be closed by
    // hand here. A kept one belongs to its connection and goes with the reset below.
    if (fresh && tcpSocket != -1) SocketUtilities::CloseSocket(tcpSocket);
    connection.reset();
    pause = true;
    return true;
  }
  if (fresh) {
    // Set once for each socket; a kept connection already has them from the pass that made it.
    SocketUtilities::SetReceiveTimeout(tcpSocket, kSocketTimeoutSeconds);
    SocketUtilities::SetSendTimeout(tcpSocket, kSocketTimeoutSeconds);
  }

  uint32_t serverAddress = 0;
  uint16_t serverTcpPort = 0;
  uint16_t serverUdpPort = 0;
  if (!GetConnectionServerAddress(&serverAddress, &serverTcpPort, &serverUdpPort)) {
    KIV_ERROR("FATAL ERROR - GetConnectionServerAddress failed ");
    if (fresh) SocketUtilities::CloseSocket(tcpSocket);
    connection.reset();
    return false;
  }
  const std::string dotted = DottedAddress(serverAddress);
  KIV_INFO("Peer is going to send/connect to RdV server %s:%d ", dotted.c_str(),
           ntohs(serverTcpPort));

  if (fresh) {
    const ConnectionServerConfig& cs = config->GetXmlDefaults().CommonConfig.ConnectionServer;
    const sockaddr_in destination = SocketUtilities::MakeSockAddr(serverAddress, serverTcpPort);
    // The connection takes the saved session over (and frees it with itself).
    connection = std::make_unique<ClientConnection>(tcpSocket, destination, savedSession, true,
                                                    cs.Name.c_str(), config->GetSslContext(),
                                                    true);
    savedSession = nullptr;
    AbortOnShutdownCallback abort(this);
    if (!connection->Connect(&abort, kConnectTimeoutMs)) {
      KIV_ERROR("Error in connect( %s:%d )", dotted.c_str(), ntohs(serverTcpPort));
      // This path waits here itself and leaves pause false; setting pause as well would double the
      // five seconds. The session went to the failed connection, so the next attempt starts
      // without a saved one.
      ResetConnectionServerAddress();
      TimedWaitShutdownRequest(kRetryPauseSeconds);
      connection.reset();
      return true;
    }
    // No TLS record may be read ahead: after a relayed rendezvous the raw relay bytes
    // follow the last record on the same socket.
    if (connection->GetSsl() != nullptr) SSL_set_read_ahead(connection->GetSsl(), 0);
  }

  // A new UDP socket is made in each pass that gets this far. From here on every exit has to close
  // it or pass it on, otherwise the loop would leak one descriptor per pass.
  int udpSocket = -1;
  sockaddr_in udpBound{};
  if (!SocketUtilities::GetSocketAndOrName(udpSocket, IPPROTO_UDP, localAddress, udpBound)) {
    KIV_ERROR("Cannot create UDP socket with error %d", errno);
    CloseUdp(udpSocket);
    connection.reset();
    pause = true;
    return true;
  }

  // Asked for on every pass, but used only when BuildRendezVousCommand does not want the short
  // wait.
  const int32_t timeout = GetRendezVousTimeout();
  XmlMessageBuffer buffer(true);
  // The ports come from the bound sockets and not from configuration, so both sockets must exist
  // before the command can be built.
  const bool shortWait =
      BuildRendezVousCommand(buffer, tcpBound.sin_port, udpBound.sin_port, kCommandTimeoutValue);
  // Starting from kError lets an empty command take the same way out as a failed write: pause,
  // close both sockets and try again.
  int sent = TcpStringIO::kError;
  if (buffer.data == nullptr || buffer.length == 0) {
    KIV_ERROR("PeerProcessor: no rendezvous command to send");
  } else {
    sent = connection->WriteStringBlocking(buffer.data, buffer.length, kWriteTimeoutMs, nullptr);
    LogConnectionServerWrite(sent);
  }
  if (sent != TcpStringIO::kDone) pause = true;
  if (GetMustShutdownFlag() || sent != TcpStringIO::kDone) {
    CloseUdp(udpSocket);
    connection.reset();
    return true;
  }

  KIV_INFO("Successfully sent rdv %s to RdV server ", CommandWord(_isMyRoleServer));
  std::string answer;
  // An empty answer ends the pass with pause still false, so the next registration follows at once
  // on a new connection.
  WaitRendezVousResponse(*connection, shortWait ? kShortAnswerSeconds : timeout, answer);
  if (GetMustShutdownFlag() || answer.empty()) {
    CloseUdp(udpSocket);
    connection.reset();
    return true;
  }
  // Kept once an answer came: a TLS 1.3 session exists only when its ticket, sent after the
  // handshake, has been read.
  if (connection->GetSsl() != nullptr) {
    // After an answer of the wrong type the connection is kept, and the next answer arrives while
    // the session saved from the previous one is still held. That one is released first, or each
    // such round would leak a session.
    if (savedSession != nullptr) SSL_SESSION_free(savedSession);
    savedSession = connection->GetSession();
  }
  std::string finalAnswer;
  // The result can be ignored because finalAnswer is empty whenever it is false. The test below on
  // the empty text covers those cases and a second answer that did not come.
  processRequestUdp(answer, *connection, udpSocket, udpBound.sin_port, finalAnswer);
  if (GetMustShutdownFlag() || finalAnswer.empty()) {
    CloseUdp(udpSocket);
    connection.reset();
    return true;
  }
  KIV_INFO("Successfully received response to  rdv %s command to RdV server ",
           CommandWord(_isMyRoleServer));
  std::unique_ptr<XmlCommand> parsed;
  // Parsed here only to tell an unreadable answer, which earns a pause, from the other refusals,
  // which do not. The parsed command is dropped and processResponseFromRendezVousServer parses the
  // text again.
  if (!ParseXmlMessage(finalAnswer.data(), finalAnswer.size(), &parsed)) {
    // One bad answer must not end the registrations for good.
    KIV_ERROR("Fail to parse Xml message: %s", ReceivedMessageLog::Format(finalAnswer).c_str());
    CloseUdp(udpSocket);
    connection.reset();
    pause = true;
    return true;
  }
  // Only kClose needs work here. With kReleased the pointer is already null, so the next pass
  // connects anew; with kKeep it stays set and the next pass reuses it.
  if (processResponseFromRendezVousServer(finalAnswer, connection, udpSocket) ==
      TcpOutcome::kClose) {
    connection.reset();
  }
  return true;
}

// The answer is cleared before the read and again after any result but kDone, so callers can take
// a non-empty text as a complete answer and need no status.
void PeerProcessor::WaitRendezVousResponse(ClientConnection& connection, int32_t seconds,
                                           std::string& answer) {
  answer.clear();
  if (GetMustShutdownFlag()) return;
  std::unique_ptr<AbortCallback> abortCallback = CreateReadAbortCallback();
  KIV_ASSERT(abortCallback.get());
  // The clamp must come before the cast. Thirty seconds become 30000 ms, but -1 cast directly
  // would wrap to 4294966296 ms, a wait of some 49 days; clamped, it becomes 0.
  const uint32_t timeoutMs = static_cast<uint32_t>(std::max<int32_t>(seconds, 0)) * 1000u;
  const int result = connection.ReadStringBlocking(answer, timeoutMs, abortCallback.get());
  switch (result) {
    case TcpStringIO::kDone:
      return;
    case TcpStringIO::kTimeout:
      break;
    case TcpStringIO::kError:
      KIV_INFO("Error waiting for response from RdV server ");
      break;
    case TcpStringIO::kClosed:
      KIV_INFO("Socket is closed when waiting for response from RdV server ");
      break;
    case TcpStringIO::kAborted:
      KIV_INFO("Read is aborted when waiting for response from RdV server ");
      break;
    default:
      KIV_ASSERT(false);
      break;
  }
  answer.clear();
}

// Sorts the first answer by type: an RDV is copied through unchanged, a UDP request is answered
// with datagrams and replaced by what the server sends next, and anything else yields nothing. The
// second answer is not checked for its type here; processResponseFromRendezVousServer does that.
bool PeerProcessor::processRequestUdp(const std::string& command, ClientConnection& connection,
                                      int& udpSocket, uint16_t localUdpPort,
                                      std::string& finalAnswer) {
  finalAnswer.clear();
  if (GetMustShutdownFlag()) return true;
  std::unique_ptr<XmlCommand> parsed;
  if (!ParseXmlMessage(command.data(), command.size(), &parsed)) {
    KIV_ERROR("Fail to parse Xml message: %s", ReceivedMessageLog::Format(command).c_str());
    return false;
  }
  switch (parsed->commandType) {
    // Nothing in this branch sets the shutdown flag: it emits the signal with code 0 and leaves
    // the reaction to the connected handlers. If none asks for a shutdown, the loop closes this
    // connection and registers again.
    case XML_COMMAND_ERROR:
      KIV_ERROR("PEER SHUTTING DOWN on Connection Server instruction");
      PeerCriticalErrorSignal().Emit(PeerSignals::CriticalError{0});
      return false;
    case XML_COMMAND_RDV:
      finalAnswer = command;
      return true;
    case XML_COMMAND_REQUEST_UDP:
      break;
    default:
      KIV_ERROR("Incorrect XML command (Expecting Request UDP: %s",
                ReceivedMessageLog::Format(command).c_str());
      return false;
  }

  PeerConfigManager* config = ThePeerConfigManager();
  if (config == nullptr) return false;
  const uint32_t local = ntohl(static_cast<uint32_t>(config->GetLocalAddress()));
  ZepManager* zep = ZepManager::GetInstance();
  std::string arp;
  config->GetArpAddress(arp);
  // The UDP socket's address and port are given twice, for the first two addresses of the profile.
  // Without a ZepManager the discovery port is 0, which makes the useDiscovery test false once the
  // profile comes back in an RDV.
  PeerProfile profile(XmlSockAddr(local, ntohs(localUdpPort)), XmlSockAddr(local, ntohs(localUdpPort)),
                      XmlSockAddr(local, zep ? ntohs(zep->GetUdpDiscoveryServerLocalPort()) : 0),
                      zep ? zep->GetUdpDiscoveryServerId() : 0, arp,
                      static_cast<uint32_t>(config->GetNatCategory()),
                      static_cast<uint32_t>(config->GetBuildNumber()),
                      static_cast<uint32_t>(ZepManager::GetZepUdpVersion()),
                      static_cast<uint32_t>(ZepManager::GetZepTcpVersion()));
  UdpResponse response;
  // The token is returned just as the request carried it.
  response.udpToken = parsed->udpToken;
  response.server = _isMyRoleServer;
  response.profile = profile.ToXmlString();
  std::vector<unsigned char> datagram;
  SerializeXmlMessage(response, true, datagram);

  uint32_t serverAddress = 0;
  uint16_t serverTcpPort = 0;
  uint16_t serverUdpPort = 0;
  if (!GetConnectionServerAddress(&serverAddress, &serverTcpPort, &serverUdpPort)) {
    KIV_ERROR("FATAL ERROR - GetConnectionServerAddress failed ");
    return false;
  }
  const sockaddr_in destination = SocketUtilities::MakeSockAddr(serverAddress, serverUdpPort);
  const int32_t count = config->GetXmlDefaults().InternalConfig.UdpPacketsToSend;
  KIV_ASSERT(count > 0);
  // The same datagram is sent several times because UDP may lose any one of them. A failed or
  // partial send closes the socket, and the resulting -1 ends the loop; a shutdown ends it too.
  for (int32_t i = 0; i < count && udpSocket != -1 && !GetMustShutdownFlag(); ++i) {
    const ssize_t n = KivSockets().SendTo(udpSocket, datagram.data(), datagram.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&destination),
                                          sizeof destination);
    if (n < 0) {
      KIV_ERROR("processRequestUdp: error in sendto(): %d", errno);
      CloseUdp(udpSocket);
    } else if (static_cast<size_t>(n) != datagram.size()) {
      KIV_ERROR("processRequestUdp: sent only %d bytes instead of expected %d bytes",
                static_cast<int>(n), static_cast<int>(datagram.size()));
      CloseUdp(udpSocket);
    } else {
      KIV_INFO("processRequestUdp sent successfully!");
    }
  }
  // This is ClientConnection's own Reset, not that of the smart pointer: the same connection is
  // read again on the next line.
  connection.Reset();
  WaitRendezVousResponse(connection, kShortAnswerSeconds, finalAnswer);
  return true;
}

// Refuses unusable answers first, then looks for the peer on the local network, and otherwise
// follows the transport the server named. Each refusal closes the UDP socket before returning. The
// connection is left to the caller, except where the outcome is kReleased.
PeerProcessor::TcpOutcome PeerProcessor::processResponseFromRendezVousServer(
    const std::string& answer, std::unique_ptr<ClientConnection>& connection, int& udpSocket) {
  KIV_ASSERT(udpSocket != -1);
  if (GetMustShutdownFlag()) {
    CloseUdp(udpSocket);
    return TcpOutcome::kClose;
  }
  std::unique_ptr<XmlCommand> command;
  if (!ParseXmlMessage(answer.data(), answer.size(), &command)) {
    CloseUdp(udpSocket);
    KIV_ERROR("Fail to parse Xml message: %s", ReceivedMessageLog::Format(answer).c_str());
    return TcpOutcome::kClose;
  }
  if (command->commandType != XML_COMMAND_RDV) {
    CloseUdp(udpSocket);
    KIV_ERROR("RdV message is of invalid type: %s", ReceivedMessageLog::Format(answer).c_str());
    return TcpOutcome::kKeep;
  }
  // Both roles expect the screen name given at construction. Only that name is compared, so a
  // different location passes.
  if (command->aPeer.screenName != _peerServer.screenName) {
    CloseUdp(udpSocket);
    KIV_WARNING("Unexpected RdV message with screenName mismatch: %s",
                ReceivedMessageLog::Format(answer).c_str());
    return TcpOutcome::kClose;
  }
  PeerProfile clientProfile(XmlSockAddr(0, 0), XmlSockAddr(0, 0), XmlSockAddr(0, 0), 0, "", 0, 0,
                            0, 0);
  // Both profiles start with zero addresses and ports; the discovery test below reads a zero as no
  // discovery available.
  PeerProfile serverProfile = clientProfile;
  if (!clientProfile.FromXmlString(command->peerClientProfile.c_str()) ||
      !serverProfile.FromXmlString(command->peerServerProfile.c_str())) {
    CloseUdp(udpSocket);
    KIV_ERROR("Fail to parse Client and/or Server Profiles: <%s> & <%s> ",
              ReceivedMessageLog::Format(command->peerClientProfile).c_str(),
              ReceivedMessageLog::Format(command->peerServerProfile).c_str());
    return TcpOutcome::kClose;
  }
  // Without a usable key the peers could not read each other: register again.
  if (!IsUsableKeyText(command->sessionKey)) {
    CloseUdp(udpSocket);
    KIV_ERROR("RdV message without a usable session key (%d hex digits) from peer < %s - %s >",
              static_cast<int>(command->sessionKey.size()),
              ReceivedMessageLog::Escape(command->aPeer.screenName).c_str(), ReceivedMessageLog::Escape(command->aPeer.location).c_str());
    return TcpOutcome::kClose;
  }

  // The answer names its profiles by role, not by receiver, so the role decides which one
  // describes this side. The checks on the local network need the other one's addresses.
  const PeerProfile& mine = _isMyRoleServer ? serverProfile : clientProfile;
  const PeerProfile& other = _isMyRoleServer ? clientProfile : serverProfile;
  const ConfigManager* config = ThePeerConfig;
  // Discovery needs an address and a port from both sides; if either side lacks one, the MAC
  // address check is used instead.
  const bool useDiscovery =
      config != nullptr && config->GetXmlDefaults().ClientConfig.UseUdpDiscovery &&
      clientProfile.peerLocalUdpDiscoveryAddr.ip != 0 &&
      clientProfile.peerLocalUdpDiscoveryAddr.port != 0 &&
      serverProfile.peerLocalUdpDiscoveryAddr.ip != 0 &&
      serverProfile.peerLocalUdpDiscoveryAddr.port != 0;
  const bool mayBeOnSameLAN = command->transportType == 2;
  const bool sameLAN =
      (clientProfile.peerLocalSockAddr.ip >> 16) == (serverProfile.peerLocalSockAddr.ip >> 16);
  // Read once, because another thread may change the flag; the logged value is then the one the
  // decision uses.
  const bool failure = GetRendezVousFailure();
  KIV_INFO("PeerProcessor::processResponseFromRendezVousServer(): rendezVousFailure=%d and "
           "useDiscovery=%d and mayBeOnSameLAN=%d and sameLAN=%d with peer < %s - %s >",
           failure, useDiscovery, mayBeOnSameLAN, sameLAN,
           ReceivedMessageLog::Escape(command->aPeer.screenName).c_str(), ReceivedMessageLog::Escape(command->aPeer.location).c_str());

  // If the peer is not found this stays false, which is no error: the rendezvous goes on by the
  // route the server named. The probes take network order, hence the conversions from the
  // profile's host order.
  bool direct = false;
  if (!failure && mayBeOnSameLAN && sameLAN) {
    if (useDiscovery) {
      ZepManager* zep = ZepManager::GetInstance();
      direct = zep != nullptr &&
               zep->TryUdpDiscovery(htonl(other.peerLocalUdpDiscoveryAddr.ip),
                                    htons(other.peerLocalUdpDiscoveryAddr.port),
                                    other.peerLocalUdpDiscoveryId);
    } else {
      direct = SocketUtilities::CheckPeerMacAddress(mine.peerLocalMacAddr, other.peerLocalMacAddr,
                                                    htonl(other.peerLocalSockAddr.ip));
    }
    if (!direct) {
      KIV_INFO("%s-peer not detected on the local network useDiscovery=%d",
               _isMyRoleServer ? "Client" : "Server", useDiscovery ? 1 : 0);
    }
  }

  PeerRendezVousPtr rendezVous;
  // The direct route keeps this value: it needs nothing more from the connection server, and the
  // loop closes that connection once the subclass has returned.
  TcpOutcome outcome = TcpOutcome::kClose;
  if (direct) {
    KIV_INFO("%s-peer detected on the local network, connecting directly...",
             _isMyRoleServer ? "Client" : "Server");
    // Uses the local UDP addresses from the profiles, not the addresses in the command, and no NAT
    // category for either side. The lower of the two versions is taken as the one both can speak:
    // 5 and 3 give 3.
    rendezVous = std::make_unique<PeerRendezVous>(
        _isMyRoleServer, command->aPeer, command->me, ToSockAddr(serverProfile.peerLocalUdpAddr),
        PeerRendezVous::kNoNatCategory, udpSocket, ToSockAddr(clientProfile.peerLocalUdpAddr),
        PeerRendezVous::kNoNatCategory, command->connectionId, Zep::UDP_TRANSPORT, 1,
        command->sessionKey, std::min(clientProfile.zepUdpVersion, serverProfile.zepUdpVersion));
    // The descriptor now belongs to the rendezvous; -1 keeps the caller from closing it as well.
    udpSocket = -1;
  } else {
    const XmlSockAddr& remote =
        _isMyRoleServer ? command->peerClientSockAddr : command->peerServerSockAddr;
    KIV_INFO("RdvMessage received. Connecting from NAT type 0x%x to remote peer 0x%x behind NAT "
             "type 0x%x...",
             mine.peerLocalNatCategory, remote.ip, other.peerLocalNatCategory);
    // Only the UDP transport has to reach the remote address itself. The relayed one goes on over
    // the socket to the connection server, so a zero address does not stop it.
    if (command->transportType == Zep::UDP_TRANSPORT && (remote.ip == 0 || remote.port == 0)) {
      CloseUdp(udpSocket);
      KIV_ERROR("RdV message without the address of the remote peer < %s - %s >",
                ReceivedMessageLog::Escape(command->aPeer.screenName).c_str(), ReceivedMessageLog::Escape(command->aPeer.location).c_str());
      return TcpOutcome::kClose;
    }
    int socket = -1;
    uint32_t version = 0;
    if (command->transportType == Zep::UDP_TRANSPORT) {
      socket = udpSocket;
      udpSocket = -1;
      version = std::min(clientProfile.zepUdpVersion, serverProfile.zepUdpVersion);
      // The client drops its server connection here, before the subclass takes over the rendezvous
      // and perhaps blocks for long. The server role leaves it open during that call, and the loop
      // closes it afterwards.
      outcome = _isMyRoleServer ? TcpOutcome::kClose : TcpOutcome::kReleased;
      if (!_isMyRoleServer) connection.reset();
    } else {
      // The relay needs no UDP socket. When there is no connection either, socket stays -1 and is
      // passed on like that.
      CloseUdp(udpSocket);
      version = std::min(clientProfile.zepTcpVersion, serverProfile.zepTcpVersion);
      if (connection != nullptr) {
        // The relay continues on the same socket outside TLS: the TLS state goes without a
        // closing exchange, the socket stays open and blocking for the transport's writes.
        if (connection->GetSsl() != nullptr && SSL_has_pending(connection->GetSsl()) == 1) {
          KIV_ERROR("PeerProcessor: relay bytes were read into the TLS layer");
        }
        // The socket must be taken out before the reset, which would otherwise close it together
        // with the connection.
        socket = connection->TakeSocket();
        if (socket != -1) SocketUtilities::SetBlocking(socket, true);
        connection.reset();
      }
      outcome = TcpOutcome::kReleased;
    }
    // Addresses and NAT categories go in server first, then client, whatever this side's role is;
    // the socket between them is always this side's own.
    rendezVous = std::make_unique<PeerRendezVous>(
        _isMyRoleServer, command->aPeer, command->me, ToSockAddr(command->peerServerSockAddr),
        static_cast<int>(serverProfile.peerLocalNatCategory), socket,
        ToSockAddr(command->peerClientSockAddr),
        static_cast<int>(clientProfile.peerLocalNatCategory), command->connectionId,
        static_cast<int>(command->transportType), static_cast<int>(command->traversalBehavior),
        command->sessionKey, version);
  }
  // If a shutdown was asked for meanwhile, the subclass is not called and the unique_ptr destroys
  // the rendezvous on return. The outcome stays valid, because the sockets have already changed
  // owner.
  if (!GetMustShutdownFlag()) {
    KIV_ASSERT(rendezVous.get());
    ProcessRendezVousResponse(std::move(rendezVous));
  }
  return outcome;
}
