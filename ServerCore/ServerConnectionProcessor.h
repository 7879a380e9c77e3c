// Serves one buddy's connection: every worker thread waits for a stream the buddy opens,
// answers the requests that come on it one after the other, and closes it; up to the
// worker count of streams are served at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Core/PeerRendezVous.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivThread/Processor.h"

class FileServer;
class ZepConnection;

class ServerConnectionProcessor : public Processor {
 public:
  // Worker threads: the configured ClientStreamCount, at least this many.
  static constexpr int32_t kMinimumWorkers = 2;
  // How long a worker waits for a new stream before it looks at the shutdown flag again.
  static constexpr int32_t kNewStreamWaitMs = 500;

  // The rendezvous (owned from here) gives the requester, the key and the connection.
  ServerConnectionProcessor(PeerRendezVousPtr rendezVous, FileServer* fileServer);
  // A connection already met: the session key as hex text and the requester's screen name.
  ServerConnectionProcessor(std::unique_ptr<ZepConnection> connection, const std::string& sessionKeyText,
                            const std::string& requesterName, FileServer* fileServer);
  ~ServerConnectionProcessor() override;

  // Decodes the session key (8, 16 or 32 bytes, else false), then meets the requester
  // through the rendezvous when there is one.
  bool Initialize() override;
  // Also closes the connection, which wakes every worker.
  void Shutdown() override;
  bool Process(int32_t threadIndex) override;

  // True when the connection is DEAD or CLOSED.
  bool IsConnectionClosed();

 private:
  void connectionProcessingLoop();
  // Requests on one stream until one fails or the stream, the connection or the
  // processor ends; the last result code.
  int32_t streamLoop(int streamId, const KivCrypto::Key& key);

  FileServer* const _fileServer;  // not owned
  PeerRendezVousPtr _peerRendezVous;
  std::unique_ptr<ZepConnection> _zepConnection;
  const std::string _sessionKeyText;
  const std::string _requesterName;
  KivCrypto::Key _sessionKey{0};
};
