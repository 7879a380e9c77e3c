// The client end of the connection to one buddy's peer server. Thread 0 meets the buddy
// through the connection server (the base's rendezvous loop) and then runs the primary
// connection loop on the new connection; threads 1 and up run secondary loops whenever a
// live connection is current. The queue, key, connection and loops are the session's.
#pragma once

#include <cstdint>
#include <memory>

#include "Core/Client/ClientPeerSession.h"
#include "Core/PeerProcessor.h"

class ClientProcessorManagerInterface;
class XRequestFileWithProfile;

class ClientProcessor : public PeerProcessor {
 public:
  // Seconds the base waits for the answer to a CONNECT command.
  static constexpr int32_t kRendezVousTimeoutSeconds = 180;
  // How long a secondary thread waits before looking for a live connection again.
  static constexpr uint32_t kConnectionPollMs = 500;

  // Threads: max("ClientStreamCount", 2).
  ClientProcessor(ClientProcessorManagerInterface* manager, const Peer& peerServer);
  ~ClientProcessor() override;

  bool Initialize() override;
  // Ends the loops: the shutdown flag, the current connection closed, every queue wait ended.
  void Shutdown() override;
  bool Process(int32_t threadIndex) override;

  bool RequestFileDatabaseUpdate(uint32_t fromRevision, uint32_t revisionAtFirstDelta, uint32_t mediaTypes) {
    return _session.RequestFileDatabaseUpdate(fromRevision, revisionAtFirstDelta, mediaTypes);
  }
  bool RequestFileWithProfile(const XRequestFileWithProfile& request) { return _session.RequestFileWithProfile(request); }
  int64_t GetLastActivityTime() { return _session.GetLastActivityTime(); }
  bool HasAliveConnection() { return _session.HasAliveConnection(); }
  int32_t GetThreadCount() const { return _threadsCount; }
  ClientPeerSession& GetSession() { return _session; }

  // The rendezvous hooks of the base, on thread 0.
  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override;
  bool BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort, uint16_t localUdpPort,
                              uint32_t timeout) override;
  // The connection server the buddy registered with, else the configured one.
  bool GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort, uint16_t* udpPort) override;
  bool ResetConnectionServerAddress() override { return true; }
  int32_t GetRendezVousTimeout() override { return kRendezVousTimeoutSeconds; }

  // After a failed Zep connection: a time-out or a reset flips the flag, so consecutive
  // failures alternate between trying and skipping the local-network shortcut.
  void noteZepConnectionFailure(int32_t result);

 private:
  ClientProcessorManagerInterface* _manager;
  ClientPeerSession _session;
};
