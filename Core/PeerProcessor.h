// The common base of the server and client sides: the rendezvous loop with the connection
// server. Each pass connects (TLS when configured), sends the command the subclass builds,
// waits for the answer, answers a UDP request with datagrams from a fresh UDP socket (so
// the server learns the peer's public mapping), and turns the final answer into a
// PeerRendezVous that the subclass takes over. Everything role-specific is a virtual
// operation.
//
// A connection kept after an answer of the wrong type stays one object, TLS included, so
// the next command never leaves in the clear. A pass that cannot even start (a stale local
// address, an unreadable answer) pauses and tries again instead of ending the loop.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Core/PeerRendezVous.h"
#include "Shared/KivThread/ProcessorWithTransientThreads.h"
#include "Xml/Peer.h"
#include "Xml/XmlCommandBuilders.h"
#include "Xml/XmlMessageBuffer.h"

class AbortCallback;
class ClientConnection;

class PeerProcessor : public ProcessorWithTransientThreads {
 public:
  // Waits of the loop, in seconds: the pause after a failure, the answer wait of a short
  // registration and after a UDP request.
  static constexpr int32_t kRetryPauseSeconds = 5;
  static constexpr int32_t kShortAnswerSeconds = 30;
  // The time-out value every rendezvous command carries.
  static constexpr uint32_t kCommandTimeoutValue = 90;
  static constexpr uint32_t kConnectTimeoutMs = 75000;
  static constexpr uint32_t kWriteTimeoutMs = 30000;
  // Receive and send time-outs of a new connection-server socket.
  static constexpr int kSocketTimeoutSeconds = 60;

  PeerProcessor(const char* name, bool isMyRoleServer, const Peer& peerServer,
                int32_t threadsCount);
  ~PeerProcessor() override;

  // The rendezvous loop; true when it ended for a shutdown.
  bool Process(int32_t threadIndex) override;

  // Takes over a complete rendezvous; called on the loop's thread, never during shutdown.
  // May block as long as it likes: the loop goes on when it returns.
  virtual void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) = 0;
  // Fills the empty buffer (compression asked for) with the ACCEPT or CONNECT command; the
  // ports are those of the loop's sockets in network byte order. True when the answer is
  // to be awaited only kShortAnswerSeconds.
  virtual bool BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort,
                                      uint16_t localUdpPort, uint32_t timeout) = 0;
  // The abort test of the answer waits; by default it fires on this processor's shutdown.
  virtual std::unique_ptr<AbortCallback> CreateReadAbortCallback();
  // Where to connect and where the UDP datagrams go, all in network byte order; false ends
  // the loop.
  virtual bool GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort,
                                          uint16_t* udpPort) = 0;
  // Called after a failed connect, before the pause; the result is not used.
  virtual bool ResetConnectionServerAddress() = 0;
  // Seconds to wait for the answer to the rendezvous command.
  virtual int32_t GetRendezVousTimeout() = 0;

  // The client's connection id, drawn at construction.
  uint32_t GetRendezVousId() const;
  bool IsMyRoleServer() const { return _isMyRoleServer; }
  const Peer& GetPeerServer() const { return _peerServer; }
  // While set, the next answer skips the local-network shortcut. Written by the sides
  // (the server side from its transient threads), read by the loop.
  bool GetRendezVousFailure() const { return _rendezVousFailure.load(); }
  void SetRendezVousFailure(bool failure) { _rendezVousFailure.store(failure); }

  // What processResponseFromRendezVousServer did with the connection-server connection.
  enum class TcpOutcome {
    kClose,     // the loop closes it
    kReleased,  // closed here or handed to the rendezvous
    kKeep,      // kept open, TLS included, for the next command
  };
  // Turns an answer into a rendezvous and hands it to ProcessRendezVousResponse. Always
  // disposes of the UDP socket (closed, or given to the rendezvous) and sets it to -1.
  // connection may be null (no TCP socket to hand over).
  TcpOutcome processResponseFromRendezVousServer(const std::string& answer,
                                                 std::unique_ptr<ClientConnection>& connection,
                                                 int& udpSocket);

 protected:
  // The sender's part of an ACCEPT or CONNECT that the configuration and the Zep manager
  // give (each skipped while absent): address, ports (network byte order), discovery, MAC,
  // NAT category, build and transport versions. Account, password and buddies are the caller's.
  static XmlPeerRegistration LocalRegistration(uint16_t localTcpPort, uint16_t localUdpPort, uint32_t timeout);

  // Ends a subclass's task with the usual complaint; deletes the argument.
  bool ProcessTransientThread(std::unique_ptr<ThreadArg> arg) override;

  // Waits for one answer on the connection: empty when none came (time-out, error, close,
  // abort or shutdown).
  void WaitRendezVousResponse(ClientConnection& connection, int32_t seconds, std::string& answer);
  // Answers a UDP request, or passes an RDV through, into finalAnswer (empty when none).
  // False on an unusable or unexpected answer.
  bool processRequestUdp(const std::string& command, ClientConnection& connection,
                         int& udpSocket, uint16_t localUdpPort, std::string& finalAnswer);

  const bool _isMyRoleServer;
  const Peer _peerServer;

 private:
  // One pass of the loop: false when the loop must end with false. pause asks for the
  // retry pause before the next pass.
  bool RunPass(std::unique_ptr<ClientConnection>& connection, SSL_SESSION*& savedSession,
               bool& pause);

  uint32_t _rendezVousId;
  std::atomic<bool> _rendezVousFailure{false};
};
