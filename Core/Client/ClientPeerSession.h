// The request side of the connection to one buddy's peer server: the queue of catalogue
// and file requests, the session key, the current Zep connection, and the loop that each
// thread runs on its own stream of that connection (send one encrypted request, read its
// reply, hand the reply on). The rendezvous that yields the key and the connection is the
// owner's (ClientProcessor); the owner's shutdown flag ends every loop and wait here.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivOpt/ReferenceCountedPointer.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Xml/KivXml.h"
#include "Xml/Peer.h"

class ClientCache;
class ClientProcessorManagerInterface;
class Processor;
class XRequestDatabase;
class XRequestFileWithProfile;
class XResponseFile;
struct XmlMessageBuffer;

class ClientPeerSession {
 public:
  // Results of one request: done, renew the stream, renew the connection.
  static constexpr int32_t kDone = 0;
  static constexpr int32_t kRenewStream = 10;
  static constexpr int32_t kRenewConnection = 20;
  // How long an idle thread waits for a request, and the steps of the other waits.
  static constexpr uint32_t kQueueWaitMs = 500;
  static constexpr uint32_t kPollMs = 100;
  static constexpr uint32_t kInitializationWaitMs = 10000;
  // A new session counts as active this far ahead, so it is not dropped before its first use.
  static constexpr int64_t kFirstActivityDelaySeconds = 20;

  // owner: the processor whose initialised and shutdown flags this session follows.
  ClientPeerSession(ClientProcessorManagerInterface* manager, Processor& owner, const Peer& peerServer);
  // Queued requests are dropped unsent; the connection goes with its last reference.
  ~ClientPeerSession();
  ClientPeerSession(const ClientPeerSession&) = delete;
  ClientPeerSession& operator=(const ClientPeerSession&) = delete;

  // The threads a processor runs: max(configured stream count, 2).
  static int32_t ThreadCount(int32_t clientStreamCount);

  // Queues a catalogue request, replacing an unsent one; false when the owner did not
  // become initialised.
  bool RequestFileDatabaseUpdate(uint32_t fromRevision, uint32_t revisionAtFirstDelta, uint32_t mediaTypes);
  // Queues a copy of a file request in front of the others (newest first).
  bool RequestFileWithProfile(const XRequestFileWithProfile& request);
  // Up to 10 s in 100 ms steps; false at once on shutdown.
  bool waitUntilInitialized();
  // The newest file request; else, for the primary thread only, the catalogue request;
  // else waits up to 0.5 s for one. None after Close.
  std::unique_ptr<KivXml> dequeueRequest(bool secondary);
  // Ends every queue wait at once and for good (the owner's shutdown).
  void Close();

  // The key of the latest rendezvous: written and copied under its own mutex, since the
  // loops of other threads copy it while a new rendezvous replaces it.
  void SetSessionKey(const KivCrypto::Key& key);
  KivCrypto::Key GetSessionKey();
  ReferenceCountedPointer<ZepConnection>& GetConnectionHolder() { return _currentConnection; }

  // One thread's work on the current connection until it dies, the stream cannot be
  // renewed, or the owner shuts down. Thread 0 alone sends catalogue requests.
  void connectionProcessingLoop(int32_t threadIndex);
  // Sends one request (taken over) on the stream and handles its reply: kDone,
  // kRenewStream or kRenewConnection.
  int32_t sendRequestAndProcessResponse(std::unique_ptr<KivXml> request, ZepConnection* connection,
                                        int streamId, const KivCrypto::Key& key);
  // Hands a file response and its data to the receiver; true when handled completely.
  bool processXResponseFile(ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                            const XResponseFile& response);

  // Seconds since 1970: the later of the last request activity and the connection's last
  // stream operation, or now while a file is being received.
  int64_t GetLastActivityTime();
  bool HasAliveConnection();
  void touchActivity();
  void incrementReceivingFileCount();
  void decrementReceivingFileCount();
  int32_t GetReceivingFileCount();

  const Peer& GetPeerServer() const { return _peerServer; }
  // "name - location" made safe for a log line.
  const char* PeerLabel() const { return _peerLabel.c_str(); }

 private:
  static int64_t nowSeconds();
  bool mustShutdown();
  ClientCache* clientCache();
  // The buddy's catalogue id, looked up at its first file response.
  int32_t knownPeerId(ClientCache& cache);
  // Decrypts the reply once and reads the one message type the request calls for; a
  // catalogue request's media set goes with its answer to the cache.
  // Sends the serialised request and handles its reply; unanswered.error becomes OK once a
  // file reply was handed on.
  int32_t sendAndProcess(const XmlMessageBuffer& buffer, bool fileRequest, uint32_t requestedMediaTypes,
                         ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                         XResponseFile& unanswered);
  // handedOn: a file answer went to the receiver.
  int32_t processReply(const uint8_t* bytes, uint32_t size, bool fileRequest, uint32_t requestedMediaTypes,
                       ZepConnection* connection, int streamId, const KivCrypto::Key& key, bool& handedOn);

  ClientProcessorManagerInterface* _manager;
  Processor& _owner;
  const Peer _peerServer;
  const std::string _peerLabel;
  std::atomic<int32_t> _peerId{0};

  KivMutex _queueMutex;
  KivCondition _queueCondition;
  std::list<std::unique_ptr<KivXml>> _requestQueue KIV_GUARDED_BY(_queueMutex);
  std::unique_ptr<XRequestDatabase> _pendingDatabaseRequest KIV_GUARDED_BY(_queueMutex);
  bool _closed KIV_GUARDED_BY(_queueMutex) = false;

  KivMutex _activityMutex;
  int64_t _lastActivityTime KIV_GUARDED_BY(_activityMutex);
  int32_t _activityReceivingFileCount KIV_GUARDED_BY(_activityMutex) = 0;

  KivMutex _keyMutex;
  KivCrypto::Key _sessionKey KIV_GUARDED_BY(_keyMutex){0};

  // Why the last reply this session could not read was refused, and its size: the same
  // refusal again is not logged again.
  KivMutex _refusalMutex;
  std::string _lastRefusal KIV_GUARDED_BY(_refusalMutex);

  ReferenceCountedPointer<ZepConnection> _currentConnection;
};
