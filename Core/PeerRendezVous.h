// One rendezvous between two peers, as the connection server arranged it: who plays which
// role, where each peer is reached, the transport and traversal to use, the connection id
// and the session key. CreateZepConnection opens the Zep connection it describes.
//
// The object owns its socket (UDP for transport 1, the relayed TCP connection for
// transport 2) until a connection takes it over: CreateZepConnection moves it into a
// connection that met its peer, so the socket is never closed twice.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Xml/Peer.h"

class ZepConnection;

class PeerRendezVous {
 public:
  // NAT category of a peer reached without any NAT (the local-network shortcut).
  static constexpr int kNoNatCategory = 0x1011;
  // How long CreateZepConnection waits for the remote peer, unless set otherwise (tests
  // that expect a failed meeting shorten it).
  static constexpr int32_t kRendezVousTimeoutMs = 15000;

  // Addresses in network byte order. The socket (-1 for none) becomes this object's.
  PeerRendezVous(bool isMyRoleServer, const Peer& serverPeer, const Peer& clientPeer,
                 const sockaddr_in& serverAddress, int serverNatCategory, int socket,
                 const sockaddr_in& clientAddress, int clientNatCategory,
                 uint32_t connectionId, int transportType, int traversalBehavior,
                 const std::string& sessionKey, uint32_t protocolVersion);
  ~PeerRendezVous();
  PeerRendezVous(const PeerRendezVous&) = delete;
  PeerRendezVous& operator=(const PeerRendezVous&) = delete;

  void SetRendezVousTimeoutMs(int32_t timeoutMs) { _rendezVousTimeoutMs = timeoutMs; }
  // Creates the connection of the transport into connection (also on failure when one was
  // made; null when none could be) and meets the remote peer within the rendezvous time-out.
  // The transport's result code: 0 connected (the socket now belongs to the connection),
  // 21 time-out, 33 reset by the remote, Zep::E_TRAVERSAL for a transport other than 1 or 2.
  int32_t CreateZepConnection(std::unique_ptr<ZepConnection>& connection);
  // The socket's local address; then shuts the socket down both ways.
  bool GetLocalSockAddr(sockaddr_in* localSockAddr);

  bool IsMyRoleServer() const { return _isMyRoleServer; }
  const Peer& GetServerPeer() const { return _serverPeer; }
  const Peer& GetClientPeer() const { return _clientPeer; }
  // The other end: the client peer in the server role, the server peer in the client role.
  const Peer& GetRemotePeer() const { return _isMyRoleServer ? _clientPeer : _serverPeer; }
  const sockaddr_in& GetServerAddress() const { return _serverAddress; }
  const sockaddr_in& GetClientAddress() const { return _clientAddress; }
  const sockaddr_in& GetRemoteAddress() const {
    return _isMyRoleServer ? _clientAddress : _serverAddress;
  }
  int GetServerNatCategory() const { return _serverNatCategory; }
  int GetClientNatCategory() const { return _clientNatCategory; }
  uint32_t GetConnectionId() const { return _connectionId; }
  int GetTransportType() const { return _transportType; }
  int GetTraversalBehavior() const { return _traversalBehavior; }
  // The key as hex text, as the connection server sent it.
  const std::string& GetSessionKey() const { return _sessionKey; }
  uint32_t GetProtocolVersion() const { return _protocolVersion; }
  int GetSocket() const { return _socket; }
  // Replaces the socket handle without closing the previous one (-1: the caller took it).
  void SetSocket(int socket) { _socket = socket; }

  // "DIRECT", "MULTIPLE" or "TURNSERVER".
  static const char* TraversalText(int traversalBehavior);

 private:
  bool _isMyRoleServer;
  Peer _serverPeer;
  Peer _clientPeer;
  sockaddr_in _serverAddress;
  int _serverNatCategory;
  int _socket;
  sockaddr_in _clientAddress;
  int _clientNatCategory;
  uint32_t _connectionId;
  int _transportType;
  int _traversalBehavior;
  std::string _sessionKey;
  uint32_t _protocolVersion;
  int32_t _rendezVousTimeoutMs = kRendezVousTimeoutMs;
};

// The owning pointer every holder uses: reset or destruction deletes the rendezvous.
using PeerRendezVousPtr = std::unique_ptr<PeerRendezVous>;
