// The server role of the peer: keeps the library registered with the connection server
// (the rendezvous loop of PeerProcessor with an ACCEPT command carrying the catalogue's
// state), and serves every rendezvous a buddy asks for on a transient thread of its own.
// Owns the FileServer that keeps the catalogue current (and holds the photo cache).
#pragma once

#include <cstdint>
#include <memory>

#include "Core/PeerProcessor.h"
#include "Shared/KivBase/KivMutex.h"

class FileServer;

class ServerProcessor : public PeerProcessor {
 public:
  // A connection's transient thread looks at its connection this often.
  static constexpr int32_t kConnectionCheckSeconds = 2;
  // A registration waits this long for a rendezvous, then is sent again: only then does the
  // connection server hear of a new revision (a new signature ends the wait at once).
  static constexpr int32_t kRendezVousTimeoutSeconds = 60;
  // Below this revision the catalogue is still being built: the answer wait is short.
  static constexpr uint32_t kShortWaitBelowRevision = 2;

  // Rendezvous threads: the configured ServerRegistrationCount, at least 1.
  explicit ServerProcessor(const Peer& ownPeer);
  ~ServerProcessor() override;

  // Creates and starts the FileServer; false when it cannot start.
  bool Initialize() override;

  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override;
  // The ACCEPT command; true while the recorded revision is below 2. Nothing is encoded
  // (false) when no media kind is shared.
  bool BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort, uint16_t localUdpPort,
                              uint32_t timeout) override;
  // Fires on shutdown, and when the catalogue's signature is no longer the one registered.
  std::unique_ptr<AbortCallback> CreateReadAbortCallback() override;
  bool GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort, uint16_t* udpPort) override;
  bool ResetConnectionServerAddress() override;
  int32_t GetRendezVousTimeout() override { return GetRegistrationWait(); }
  // The wait of every server's registrations from their next one on (at least 1 s;
  // kRendezVousTimeoutSeconds unless a host shortens it in tests).
  static void SetRegistrationWait(int32_t seconds);
  static int32_t GetRegistrationWait();

  FileServer* GetFileServer() { return _fileServer.get(); }

 protected:
  bool ProcessTransientThread(std::unique_ptr<ThreadArg> arg) override;

 private:
  std::unique_ptr<FileServer> _fileServer;
  KivMutex _acceptStateMutex;
  uint32_t _acceptedSignature KIV_GUARDED_BY(_acceptStateMutex) = 0;
  int32_t _acceptedRevision KIV_GUARDED_BY(_acceptStateMutex) = 0;
};
