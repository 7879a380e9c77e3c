/*
 * Turns one arranged meeting into a live connection. The constructor stores the arrangement and
 * logs it; CreateZepConnection then picks the remote side by role, has the ZepManager make a
 * connection for the transport and lets it meet the peer over the held socket. The handle in
 * _socket also records ownership: -1 means there is nothing left to close here. GetLocalSockAddr
 * ends the socket's use for traffic, so it does not belong before CreateZepConnection on the same
 * socket.
 */
#include "Core/PeerRendezVous.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "Core/ReceivedMessageLog.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepManager.h"

PeerRendezVous::PeerRendezVous(bool isMyRoleServer, const Peer& serverPeer, const Peer& clientPeer,
                               const sockaddr_in& serverAddress, int serverNatCategory, int socket,
                               const sockaddr_in& clientAddress, int clientNatCategory,
                               uint32_t connectionId, int transportType, int traversalBehavior,
                               const std::string& sessionKey, uint32_t protocolVersion)
    : _isMyRoleServer(isMyRoleServer),
      _serverPeer(serverPeer),
      _clientPeer(clientPeer),
      _serverAddress(serverAddress),
      _serverNatCategory(serverNatCategory),
      _socket(socket),
      _clientAddress(clientAddress),
      _clientNatCategory(clientNatCategory),
      _connectionId(connectionId),
      _transportType(transportType),
      _traversalBehavior(traversalBehavior),
      _sessionKey(sessionKey),
      _protocolVersion(protocolVersion) {
  // The session key is left out of this line, and names and locations go through Escape because
  // they can hold any text.
  KIV_INFO("PeerRendezVous(): created. Peer <%s,%s> RdV with Peer <%s,%s> - Role: %s - "
           "Transport: %s - Traversal: %s - Protocol Version: %d",
           ReceivedMessageLog::Escape(_serverPeer.screenName).c_str(), ReceivedMessageLog::Escape(_serverPeer.location).c_str(),
           ReceivedMessageLog::Escape(_clientPeer.screenName).c_str(), ReceivedMessageLog::Escape(_clientPeer.location).c_str(),
           _isMyRoleServer ? "Server" : "Client", _transportType == 1 ? "UDP" : "TCP",
           TraversalText(_traversalBehavior), static_cast<int>(_protocolVersion));
}

PeerRendezVous::~PeerRendezVous() {
  if (_socket != -1) SocketUtilities::CloseSocket(_socket);
}

// For log text only, not a check: a value such as 9 also reads "TURNSERVER", while
// CreateZepConnection passes the raw number on.
const char* PeerRendezVous::TraversalText(int traversalBehavior) {
  switch (traversalBehavior) {
    case 1:
      return "DIRECT";
    case 2:
      return "MULTIPLE";
    default:
      return "TURNSERVER";
  }
}

int32_t PeerRendezVous::CreateZepConnection(std::unique_ptr<ZepConnection>& connection) {
  // Drops any earlier connection first, so the early failure returns below leave the caller with
  // null and not a stale object.
  connection.reset();
  sockaddr_in remote = GetRemoteAddress();
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &remote.sin_addr, address, sizeof address);
  KIV_INFO("Attempting to connect as peer-%s to peer %s:%d using transport %s method %x",
           _isMyRoleServer ? "server" : "client", address, ntohs(remote.sin_port),
           _transportType == Zep::TCP_TRANSPORT ? "TCP" : "UDP", _traversalBehavior);
  if (_transportType != Zep::UDP_TRANSPORT && _transportType != Zep::TCP_TRANSPORT) {
    KIV_ERROR("PeerRendezVous::CreateZepConnection(): no Zep transport %d", _transportType);
    return Zep::E_TRAVERSAL;
  }
  ZepManager* manager = ZepManager::GetInstance();
  // A missing manager leaves the pointer null and ends in the same error branch as a connection
  // that could not be made.
  if (manager != nullptr) connection = manager->CreateConnection(_transportType, static_cast<int>(_protocolVersion));
  if (connection == nullptr) {
    KIV_ERROR("PeerRendezVous::CreateZepConnection(): no connection for transport %d version %d",
              _transportType, static_cast<int>(_protocolVersion));
    return Zep::E_TRAVERSAL;
  }
  // The address is the remote side's, but location and screen name are the server peer's in both
  // roles. On failure the caller keeps the connection object while the socket stays here for the
  // destructor to close.
  const int32_t result = connection->RdVWithPeer(_socket, &remote, _traversalBehavior,
                                                 _serverPeer.location, _serverPeer.screenName,
                                                 _connectionId, _rendezVousTimeoutMs);
  // A connection that met its peer owns the socket from now on.
  if (result == Zep::E_OK) _socket = -1;
  return result;
}

bool PeerRendezVous::GetLocalSockAddr(sockaddr_in* localSockAddr) {
  if (localSockAddr == nullptr) return false;
  socklen_t length = sizeof *localSockAddr;
  if (KivSockets().GetSockName(_socket, reinterpret_cast<sockaddr*>(localSockAddr), &length) != 0) {
    KIV_ERROR("GetLocalSockAddr(): Failed to retrieve my socket address - error %d", errno);
    return false;
  }
  KIV_ASSERT(localSockAddr->sin_addr.s_addr);
  // Shutdown stops traffic but does not release the descriptor, so the destructor still has to
  // close it. If it fails, the result is false although the address is already filled in.
  if (KivSockets().Shutdown(_socket, SHUT_RDWR) != 0) {
    KIV_ERROR("GetLocalSockAddr(): FAILED to shutdown the socket %d", errno);
    return false;
  }
  return true;
}
