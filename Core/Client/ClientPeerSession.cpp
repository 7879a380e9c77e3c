/*
 * Carries requests to one peer over its current connection and hands the replies to the catalogue
 * or the file receiver. Callers queue requests under a mutex; each thread in
 * connectionProcessingLoop opens its own stream, takes one request at a time, sends it encrypted
 * with the session key and reads the whole reply before the next. The result codes steer recovery:
 * go on with the stream, open a new one, or leave the loop for a new connection. The session key
 * has to be set before a stream is opened, because the loop copies it once per stream.
 */
#include "Core/Client/ClientPeerSession.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientFileResponseReceiver.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Core/PeerCounters.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivThread/Processor.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/KivXmlGzip.h"
#include "Xml/KivXmlReader.h"
#include "Xml/XFileSetDelta.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

// The constructor builds this label once and keeps it, so the log calls need not fetch and escape
// the peer's key each time.
std::string escapedPeerLabel(const Peer& peer) {
  std::string key;
  peer.GetKey(key);
  char escaped[512];
  KivEscapeForLog(key.data(), key.size(), escaped, sizeof escaped);
  return escaped;
}

int32_t receiveTimeoutMs() {
  const uint32_t configured =
      ThePeerConfig != nullptr ? ThePeerConfig->GetXmlDefaults().ClientConfig.ZepReceiveTimeout : 15000;
  // The configured value is unsigned: 3000000000 would turn negative in the cast, so it is first
  // cut to 2147483647.
  return static_cast<int32_t>(std::min<uint32_t>(configured, INT32_MAX));
}

// The root element of a decrypted reply, for the check against the request and for the
// log: at most 64 bytes, escaped; "" when the bytes hold no element.
std::string rootElementName(const std::string& text) {
  KivXmlReader reader(text.data(), text.size());
  KivXmlTag tag;
  if (!reader.BeginRoot(tag)) return "";
  const std::string_view name = tag.local.substr(0, 64);
  char escaped[300];
  KivEscapeForLog(name.data(), name.size(), escaped, sizeof escaped);
  return escaped;
}

// The request kinds a session sends, with the reply each one calls for.
struct RequestKind {
  const char* name;
  const char* replyName;
  bool fileRequest;
};
// A message whose element name matches no row is not sent. A new kind needs more than a row here:
// fileRequest also picks the cast in sendRequestAndProcessResponse and the expected reply in
// processReply.
constexpr RequestKind kRequestKinds[] = {
    {XRequestDatabase::kXmlElementName, XFileSetDelta::kXmlElementName, false},
    {XRequestFileWithProfile::kXmlElementName, XResponseFile::kXmlElementName, true},
};

}  // namespace

// The activity time starts ahead of the clock by the first-activity delay. With a delay of 60 at
// second 1000 it reads 1060, until the first touchActivity puts the real time in its place. A null
// manager is accepted; clientCache then returns null.
ClientPeerSession::ClientPeerSession(ClientProcessorManagerInterface* manager, Processor& owner,
                                     const Peer& peerServer)
    : _manager(manager),
      _owner(owner),
      _peerServer(peerServer),
      _peerLabel(escapedPeerLabel(peerServer)),
      _lastActivityTime(nowSeconds() + kFirstActivityDelaySeconds) {}

// Requests still queued are dropped unsent, and nobody is told about them here.
ClientPeerSession::~ClientPeerSession() {
  KivMutexLock lock(_queueMutex);
  _requestQueue.clear();
  _pendingDatabaseRequest.reset();
}

// At least two, because thread 0 alone takes database requests: while it is busy with a long
// delta, another thread can still serve files. A configured 1 gives 2, and 5 stays 5.
int32_t ClientPeerSession::ThreadCount(int32_t clientStreamCount) { return std::max(clientStreamCount, 2); }

int64_t ClientPeerSession::nowSeconds() { return kiv_get_time_ms64() / 1000; }

bool ClientPeerSession::mustShutdown() { return _owner.GetMustShutdownFlag(); }

ClientCache* ClientPeerSession::clientCache() { return _manager != nullptr ? _manager->GetClientCache() : nullptr; }

// Polls the owner, and gives up on shutdown or after kInitializationWaitMs. Both request methods
// call it first, so their callers can block for that long.
bool ClientPeerSession::waitUntilInitialized() {
  const uint32_t start = kiv_get_time_ms();
  for (;;) {
    if (_owner.IsInitialized()) return true;
    if (_owner.TimedWaitShutdownRequestMs(kPollMs) || mustShutdown()) return false;
    if (kiv_get_time_ms() - start >= kInitializationWaitMs) {
      KIV_ERROR("ClientProcessor::waitUntilInitialized() give up waiting on initialization after %d seconds",
                static_cast<int>(kInitializationWaitMs / 1000));
      return false;
    }
  }
}

// True means queued, not sent or answered. There is one slot for database requests, so two calls
// in a row before a thread is free send just the second. The media types must not be 0; they are
// kept beside the request and reach the catalogue together with the delta.
bool ClientPeerSession::RequestFileDatabaseUpdate(uint32_t fromRevision, uint32_t revisionAtFirstDelta,
                                                  uint32_t mediaTypes) {
  KIV_ASSERT(mediaTypes != 0);
  if (!waitUntilInitialized()) return false;
  KIV_INFO("ClientProcessor::RequestFileDatabaseUpdate() queuing from revision %u (revisionAtFirstDelta=%u) for "
           "peer-server  <%s>",
           fromRevision, revisionAtFirstDelta, PeerLabel());
  touchActivity();
  // Built before the lock is taken, so that the queue mutex is held just for the hand-over.
  auto request = std::make_unique<XRequestDatabase>(fromRevision, revisionAtFirstDelta, mediaTypes);
  KivMutexLock lock(_queueMutex);
  _pendingDatabaseRequest = std::move(request);  // an unsent older one is dropped
  _queueCondition.Signal();
  return true;
}

bool ClientPeerSession::RequestFileWithProfile(const XRequestFileWithProfile& request) {
  if (!waitUntilInitialized()) return false;
  KIV_INFO("ClientProcessor::RequestFileWithProfile() queuing request id %u for fileid %u [at offset %us / %uB] "
           "for peer-server <%s>",
           request.requestId, request.fileId, request.offsetInSeconds, request.offsetInBytes, PeerLabel());
  touchActivity();
  // The queue owns a copy, so the caller's request may go as soon as this returns.
  auto copy = std::make_unique<XRequestFileWithProfile>(request);
  KivMutexLock lock(_queueMutex);
  // Taken from the front as well, so the newest file request goes out first: 1, 2 and 3 queued
  // while the threads are busy leave as 3, 2, 1.
  _requestQueue.push_front(std::move(copy));
  _queueCondition.Signal();
  return true;
}

// File requests go before the database request, and a secondary thread takes file requests only.
// Null means that the session is closed or that no work came in time; the caller checks its stream
// and connection again and calls once more.
std::unique_ptr<KivXml> ClientPeerSession::dequeueRequest(bool secondary) {
  KivMutexLock lock(_queueMutex);
  const auto take = [&]() -> std::unique_ptr<KivXml> {
    _queueMutex.AssertHeld();
    if (!_requestQueue.empty()) {
      std::unique_ptr<KivXml> front = std::move(_requestQueue.front());
      _requestQueue.pop_front();
      return front;
    }
    // The move empties the slot, so the request is sent once even though the member stays in
    // place.
    if (!secondary && _pendingDatabaseRequest) return std::move(_pendingDatabaseRequest);
    return nullptr;
  };
  if (_closed) return nullptr;
  std::unique_ptr<KivXml> request = take();
  if (!request) {
    const uint32_t start = kiv_get_time_ms();
    // Woken by every producer (and spuriously): wait out the 0.5 s unless work came.
    while (!_closed && kiv_get_time_ms() - start < kQueueWaitMs) {
      _queueCondition.TimedWait(_queueMutex, kQueueWaitMs - (kiv_get_time_ms() - start));
      if (_closed || !_requestQueue.empty() || (!secondary && _pendingDatabaseRequest)) break;
    }
    // After Close nothing more is handed out, even if requests are still queued.
    if (_closed) return nullptr;
    request = take();
  }
  return request;
}

// Broadcast rather than Signal, since every thread waiting in dequeueRequest has to wake and see
// the flag. Requests left in the queue stay there until the destructor clears them.
void ClientPeerSession::Close() {
  KivMutexLock lock(_queueMutex);
  _closed = true;
  _queueCondition.Broadcast();
}

// Streams already open go on with the key they copied; the new one counts from the next stream
// that is opened.
void ClientPeerSession::SetSessionKey(const KivCrypto::Key& key) {
  KivMutexLock lock(_keyMutex);
  _sessionKey = key;
}

KivCrypto::Key ClientPeerSession::GetSessionKey() {
  KivMutexLock lock(_keyMutex);
  return _sessionKey;
}

// Runs one thread's share of the session. Returning is how it asks for a new connection; a mere
// stream failure is handled inside by opening another stream. It also returns on shutdown, so a
// return alone does not tell the reason.
void ClientPeerSession::connectionProcessingLoop(int32_t threadIndex) {
  KIV_INFO("PeerClient::connectionProcessingLoop(peer-server <%s>): starting for thread %d", PeerLabel(), threadIndex);
  for (;;) {
    // No request is taken before the catalogue is ready, as a delta that arrived earlier would
    // have nowhere to go.
    ClientCache* cache = clientCache();
    if (cache != nullptr && cache->IsInitialized()) break;
    if (_owner.TimedWaitShutdownRequestMs(kPollMs) || mustShutdown()) return;
  }
  // The counted reference is held for the whole call, so this thread stays with the connection it
  // began with, even if _currentConnection is given another one meanwhile.
  ReferenceCountedPointer<ZepConnection>::Reference connection = _currentConnection.GetReference();
  if (!connection || connection->IsDeadOrClosed()) {
    KIV_ERROR("PeerClient::connectionProcessingLoop(peer-server <%s>): returning for connection renewal - "
              "connection stale",
              PeerLabel());
    return;
  }
  while (!mustShutdown() && !connection->IsDeadOrClosed()) {
    int streamId = Zep::INVALID_STREAM_ID;
    if (connection->OpenStream(&streamId) != Zep::E_OK) return;
    KIV_INFO("PeerClient::connectionProcessingLoop(peer-server <%s>): opened new stream %d", PeerLabel(), streamId);
    // The server gave the key at the rendezvous; nothing is sent for it.
    KIV_DEBUG("ClientProcessor::generateAndSendSessionKey: Using server provided key");
    // One copy serves for the life of the stream, so requests and replies on it use the same key
    // even if SetSessionKey is called in between.
    const KivCrypto::Key key = GetSessionKey();
    while (!mustShutdown() && !connection->IsDeadOrClosed() && connection->IsStreamOpened(streamId)) {
      // An empty result comes back after a short wait at most, which lets the loop condition
      // notice a shutdown or a closed stream while there is no work.
      std::unique_ptr<KivXml> request = dequeueRequest(threadIndex > 0);
      if (!request) continue;
      KIV_DEBUG("PeerClient::connectionProcessingLoop(peer-server <%s>): dequeued request", PeerLabel());
      const int32_t result = sendRequestAndProcessResponse(std::move(request), connection.Get(), streamId, key);
      const bool alive = !connection->IsDeadOrClosed();
      // Both conditions count: a request that was done on a connection which has since died falls
      // through to the close and return below.
      if (result == kDone && alive) continue;
      if (result == kRenewStream && alive) {
        KIV_WARNING("PeerClient::connectionProcessingLoop(peer-server <%s>): Processing Stream Error=%d", PeerLabel(),
                    result);
        // Leaves the inner loop only; the stream is closed below and the outer loop opens the next
        // one on the same connection.
        break;
      }
      KIV_WARNING("PeerClient::connectionProcessingLoop(peer-server <%s>): returning because of bad connection",
                  PeerLabel());
      connection->CloseStream(streamId, true);
      return;
    }
    KIV_ERROR("PeerClient::connectionProcessingLoop(peer-server <%s>): closing stream %d before stream or connection "
              "renewal",
              PeerLabel(), streamId);
    connection->CloseStream(streamId, true);
    KIV_WARNING("PeerClient::connectionProcessingLoop(peer-server <%s>): renewing stream", PeerLabel());
  }
}

// Takes one request from its element name to the handled reply. kDone keeps the stream,
// kRenewStream replaces it, and kRenewConnection ends the thread's loop.
int32_t ClientPeerSession::sendRequestAndProcessResponse(std::unique_ptr<KivXml> request, ZepConnection* connection,
                                                         int streamId, const KivCrypto::Key& key) {
  if (!request) {
    KIV_ERROR("ClientPeerSession: no request to send to <%s>", PeerLabel());
    return kRenewConnection;
  }
  const RequestKind* kind = nullptr;
  for (const RequestKind& candidate : kRequestKinds) {
    if (request->XmlMessageName() == candidate.name) kind = &candidate;
  }
  XmlMessageBuffer buffer(true);
  bool serialized = false;
  uint32_t requestedMediaTypes = 0;
  // A file request whose answer never comes: its player is told at once (see below).
  XResponseFile unanswered;
  // The error doubles as a flag: it stays UNKNOWN until a file answer is handed on, and
  // sendAndProcess then sets it to OK.
  unanswered.error = XRESPONSE_FILE_ERROR_UNKNOWN;
  if (kind == nullptr) {
    char escaped[200];
    KivEscapeForLog(request->GetXmlMessageName(), std::min<size_t>(request->XmlMessageName().size(), 64), escaped,
                    sizeof escaped);
    KIV_ERROR("ClientProcessor::sendRequestAndProcessResponse: cannot send a message <%s>", escaped);
    return kRenewConnection;
  }
  if (kind->fileRequest) {
    // The element name chose this branch; the cast checks that the object really has that type. A
    // mismatch gives null, leaves serialized false and ends in the failure below.
    auto* fileRequest = dynamic_cast<XRequestFileWithProfile*>(request.get());
    serialized = fileRequest != nullptr && SerializeAndEncryptXmlMessage(*fileRequest, key, buffer);
    if (fileRequest != nullptr) {
      KIV_INFO("ClientProcessor::sendRequestAndProcessResponse: sending XRequestFileWithProfile for fileId %u",
               fileRequest->fileId);
      // Copied now because the request is freed before the reply is awaited, and an error answer
      // needs these ids to find its waiting reader.
      unanswered.requestId = fileRequest->requestId;
      unanswered.fileId = fileRequest->fileId;
    }
  } else {
    auto* databaseRequest = dynamic_cast<XRequestDatabase*>(request.get());
    serialized = databaseRequest != nullptr && SerializeAndEncryptXmlMessage(*databaseRequest, key, buffer);
    if (databaseRequest != nullptr) requestedMediaTypes = databaseRequest->mediaTypes;
  }
  request.reset();
  if (!serialized || buffer.data == nullptr || buffer.length == 0) {
    KIV_ERROR("ClientProcessor::sendRequestAndProcessResponse: %s serialization failed", kind->name);
    return kRenewConnection;
  }

  const int32_t result =
      sendAndProcess(buffer, kind->fileRequest, requestedMediaTypes, connection, streamId, key, unanswered);
  // After a time-out the error is still UNKNOWN, so the reader is told here. When the data of an
  // accepted answer breaks off, the error is already OK and no second answer is sent for the same
  // request.
  if (unanswered.error != XRESPONSE_FILE_ERROR_OK && result != kDone && kind->fileRequest) {
    // The request waits for an answer that will not come on this stream (it was aborted, cut
    // or unreadable): its player's reply ends now, and asked again it goes out on a new stream.
    KIV_WARNING("ClientProcessor::sendRequestAndProcessResponse: request %u (fileId %u) of <%s> got no answer",
                unanswered.requestId, unanswered.fileId, PeerLabel());
    ClientCache* cache = clientCache();
    if (cache != nullptr) {
      KivSeam<ClientFileResponseReceiver>::Get().ReceiveErrorResponse(*cache, _peerServer, knownPeerId(*cache),
                                                                      unanswered);
    }
  }
  return result;
}

// One round trip: write the request, wait for the sized reply, pass it to processReply. unanswered
// is changed only once a file answer has been handed on, so each earlier return leaves it marked
// as unanswered.
int32_t ClientPeerSession::sendAndProcess(const XmlMessageBuffer& buffer, bool fileRequest,
                                          uint32_t requestedMediaTypes, ZepConnection* connection, int streamId,
                                          const KivCrypto::Key& key, XResponseFile& unanswered) {
  touchActivity();
  if (ZepUtils::WriteSizedBuffer(connection, streamId, reinterpret_cast<const uint8_t*>(buffer.data),
                                 buffer.length) != Zep::E_OK) {
    KIV_ERROR("ClientProcessor::sendRequestAndProcessResponse: failed to send request message");
    return kRenewConnection;
  }

  touchActivity();
  KIV_DEBUG("ClientProcessor::sendRequestAndProcessResponse: waiting on received sized buffer...");
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  const int32_t readResult = ZepUtils::AllocAndReadSizedBuffer(connection, streamId, &bytes, &size, receiveTimeoutMs());
  // Ownership is taken before the result is looked at, so the buffer is freed on each way out,
  // failed reads included.
  std::unique_ptr<uint8_t[]> reply(bytes);
  if (readResult != Zep::E_OK || size == 0 || !reply) {
    KIV_WARNING("ClientProcessor::sendRequestAndProcessResponse: FAILED TO READ MORE DATA. Will rewew socket");
    // Only this stream ended (an abort, which the wire cannot authenticate) or stayed silent
    // past the receive time-out: a new stream serves the next request (the silent one is
    // aborted, so that a late answer is never read as the next request's); the connection is
    // kept.
    if (!connection->IsDeadOrClosed() && !mustShutdown() &&
        (!connection->IsStreamOpened(streamId) || readResult == Zep::E_TIMEOUT)) {
      return kRenewStream;
    }
    // Reached, for example, by an empty reply on a stream that is still open: the read itself
    // succeeded, so neither case for a new stream applies.
    return kRenewConnection;
  }
  touchActivity();
  reply[size] = 0;
  KIV_DEBUG("ClientProcessor::sendRequestAndProcessResponse: ... received of size=%u", size);
  // The wait may have been long; a reply that arrives during shutdown or on a dead connection is
  // not processed any more.
  if (mustShutdown() || connection->IsDeadOrClosed()) return kRenewConnection;
  bool handedOn = false;
  const int32_t result =
      processReply(reply.get(), size, fileRequest, requestedMediaTypes, connection, streamId, key, handedOn);
  // A file answer (even a failed one) reached the receiver itself.
  if (handedOn) unanswered.error = XRESPONSE_FILE_ERROR_OK;
  return result;
}

// Decrypts, inflates if needed, compares the root element with the one the request calls for, and
// only then parses. handedOn is set just for a file answer whose header was parsed.
int32_t ClientPeerSession::processReply(const uint8_t* bytes, uint32_t size, bool fileRequest,
                                        uint32_t requestedMediaTypes, ZepConnection* connection, int streamId,
                                        const KivCrypto::Key& key, bool& handedOn) {
  const char* const expected = fileRequest ? XResponseFile::kXmlElementName : XFileSetDelta::kXmlElementName;
  // Decrypted once; the bytes as they arrived are never logged (they are ciphertext).
  std::vector<unsigned char> plain;
  std::string text;
  std::string found;
  std::string refusal;
  if (key.Decrypt({bytes, size}, plain) && !plain.empty()) {
    // 0x1F is the first byte of a gzip stream and cannot begin an XML text, so one byte tells the
    // two forms apart.
    if (plain[0] == 0x1F) {
      std::string error;
      // The size limit bounds the memory that a small compressed reply can grow into.
      if (!KivXmlGunzip(reinterpret_cast<const char*>(plain.data()), plain.size(), KIV_XML_MAX_MESSAGE_INFLATED_SIZE,
                        text, error)) {
        text.clear();
        refusal = "it does not inflate within " + std::to_string(KIV_XML_MAX_MESSAGE_INFLATED_SIZE) +
                  " bytes: " + KivEscapedForLog(error, 200);
      }
    } else {
      text.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    }
    // A failed inflate leaves text empty, so found is "" and cannot match the expected name. A
    // failed decryption ends the same way, but with no refusal text.
    found = rootElementName(text);
  }
  if (found == expected) {
    if (fileRequest) {
      std::unique_ptr<XResponseFile> response;
      if (ParseXmlMessage(text.data(), text.size(), &response)) {
        KIV_INFO("ClientProcessor::sendRequestAndProcessResponse: receiving XResponseFile for fileId %u from "
                 "peer-server <%s>",
                 response->fileId, PeerLabel());
        // Set before the data is read: from here on the receiver deals with the request, and a
        // later failure must not be reported to it again.
        handedOn = true;
        // The data may have stopped halfway, so the rest of this stream cannot be read as a new
        // reply. The connection itself may still be good, hence a new stream only.
        if (!processXResponseFile(connection, streamId, key, *response)) return kRenewStream;
        touchActivity();
        return kDone;
      }
    } else {
      std::unique_ptr<XFileSetDelta> delta;
      if (ParseXmlMessage(text.data(), text.size(), &delta)) {
        KIV_INFO("ClientProcessor::sendRequestAndProcessResponse: receiving XFileSetDelta from peer-server  <%s>",
                 PeerLabel());
        ClientCache* cache = clientCache();
        // The delta has been read whole, so the stream is in order and goes on even though the
        // delta is dropped.
        if (cache == nullptr) {
          KIV_ERROR("ClientPeerSession: no catalogue for the delta of <%s>", PeerLabel());
        } else {
          cache->ReceiveXFileSetDelta(_peerServer, std::move(delta), requestedMediaTypes);
        }
        touchActivity();
        return kDone;
      }
    }
  }
  // File requests are left out because data can follow a file answer on the stream; with the
  // header unread its length is unknown, and the next reply could not be found.
  if (!refusal.empty() && !fileRequest) {
    // A delta read whole but refused: the stream goes on. The same answer comes again when the
    // request is repeated unchanged (at the catalogue's own pace), so it is told once.
    bool told = false;
    {
      KivMutexLock lock(_refusalMutex);
      // Size and reason together identify a refusal. Only the latest is kept, so a different one
      // in between makes the first be logged as an error again.
      const std::string seen = std::to_string(size) + " " + refusal;
      told = _lastRefusal == seen;
      _lastRefusal = seen;
    }
    if (!told) {
      KIV_ERROR(
          "ClientProcessor::sendRequestAndProcessResponse: a reply of %u bytes (expected %s) from peer <%s> is "
          "refused: %s",
          size, expected, PeerLabel(), refusal.c_str());
    } else {
      KIV_DEBUG("ClientProcessor::sendRequestAndProcessResponse: the reply of %u bytes from peer <%s> is refused again",
                size, PeerLabel());
    }
    return kDone;
  }
  // Also reached when the root element is the expected one but the body does not parse; the log
  // then shows the same name as found and as expected.
  KIV_ERROR("ClientProcessor::sendRequestAndProcessResponse: UNEXPECTED MESSAGE <%s> of %u bytes (expected %s) from "
            "peer <%s>",
            found.empty() ? "no element" : found.c_str(), size, expected, PeerLabel());
  return kRenewConnection;
}

// Returns the peer's catalogue id, or 0 when it is unknown. A 0 is stored too but does not count
// as found, so the next response looks it up again. The member is atomic because several threads
// may get here at once.
int32_t ClientPeerSession::knownPeerId(ClientCache& cache) {
  int32_t id = _peerId.load();
  if (id != 0) return id;
  // Looked up once per session, not per response: the row's id never changes.
  id = cache.GetPeerServerIdByName(_peerServer);
  if (id == 0) {
    KIV_ERROR("ClientProcessor::processXResponseFile: file response from unknown peer server <%s>", PeerLabel());
  }
  _peerId.store(id);
  return id;
}

// True means the stream can carry the next request, which includes an error answer, as no data
// follows it. False makes processReply ask for a new stream.
bool ClientPeerSession::processXResponseFile(ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                                             const XResponseFile& response) {
  ClientCache* cache = clientCache();
  if (cache == nullptr || cache->GetClientContentCache() == nullptr) {
    KIV_ERROR("ClientPeerSession: no %s for the file answer of <%s>", cache == nullptr ? "catalogue" : "content cache",
              PeerLabel());
    // Without a catalogue there is nothing to pass to the receiver. A missing content cache is
    // only logged: the default receiver then reads the data off.
    if (cache == nullptr) return false;
  }
  ClientFileResponseReceiver& receiver = KivSeam<ClientFileResponseReceiver>::Get();
  const char transcoded = response.transcoded ? 'Y' : 'N';
  if (response.error != XRESPONSE_FILE_ERROR_OK) {
    KIV_ERROR("ClientProcessor::processXResponseFile: receiving XResponseFile with ERROR %d (requestId=%u, fileId=%u, "
              "xcoded=%c, offset=%us/%uB, length=%u, eof=%d)",
              static_cast<int>(response.error), response.requestId, response.fileId, transcoded,
              response.offsetInSeconds, response.offsetInBytes, response.length, response.isEof ? 1 : 0);
    receiver.ReceiveErrorResponse(*cache, _peerServer, knownPeerId(*cache), response);
    return true;
  }
  KIV_INFO("ClientProcessor::processXResponseFile: receiving OK XResponseFile (requestId=%u, fileId=%u, xcoded=%c, "
           "offset=%us/%uB, length=%u, eof=%d)",
           response.requestId, response.fileId, transcoded, response.offsetInSeconds, response.offsetInBytes,
           response.length, response.isEof ? 1 : 0);
  const uint32_t start = kiv_get_time_ms();
  // While the count is above 0, GetLastActivityTime reports the current time, so a long transfer
  // does not look idle. Each increment needs its decrement, on failure as well.
  incrementReceivingFileCount();
  PeerCounters::Instance().Add(PeerCounters::kFilesReceived, 1);
  ZepInputStream input(connection, streamId, &key, receiveTimeoutMs());
  // A raw answer ends at its announced length and the stream stays open for the next.
  input.SetRawMode(!response.transcoded);
  const bool received = receiver.ReceiveXResponse(*cache, _peerServer, knownPeerId(*cache), response, input);
  // The receiver's true is not enough: the stream must also have ended well, either at the
  // announced length or at the end of the stream.
  const int32_t last = input.GetLastResult();
  decrementReceivingFileCount();
  PeerCounters::Instance().Add(PeerCounters::kFilesReceived, -1);
  if (received && (last == Zep::E_OK || last == Zep::E_END_OF_STREAM)) {
    touchActivity();
    // 2097152 bytes in 4000 ms give 4.0 seconds and 2048 / 4 = 512 KByte/sec. A transfer under one
    // millisecond logs 0 instead of dividing by zero.
    const double seconds = (kiv_get_time_ms() - start) / 1000.0;
    KIV_INFO("ClientProcessor::processXResponseFile:  received file of %u bytes in %f seconds - Speed = %f KByte/sec",
             response.length, seconds, seconds > 0 ? response.length / 1024.0 / seconds : 0.0);
    return true;
  }
  KIV_ERROR("ClientProcessor::processXResponseFile: XResponseFile processing FAILED (last error %d). Will renew socket "
            "or stream",
            last);
  return false;
}

// Overwrites rather than takes the later time, so the first call also ends the head start given by
// the constructor.
void ClientPeerSession::touchActivity() {
  const int64_t now = nowSeconds();
  KivMutexLock lock(_activityMutex);
  _lastActivityTime = now;
}

void ClientPeerSession::incrementReceivingFileCount() {
  KivMutexLock lock(_activityMutex);
  KIV_ASSERT(_activityReceivingFileCount >= 0);
  ++_activityReceivingFileCount;
}

// Pairs with incrementReceivingFileCount; the assertion catches a decrement without its increment.
void ClientPeerSession::decrementReceivingFileCount() {
  KivMutexLock lock(_activityMutex);
  KIV_ASSERT(_activityReceivingFileCount > 0);
  --_activityReceivingFileCount;
}

int32_t ClientPeerSession::GetReceivingFileCount() {
  KivMutexLock lock(_activityMutex);
  return _activityReceivingFileCount;
}

// The latest of the connection's time, the session's own time and, during a file transfer, now.
// With 100 for the connection and 140 for the session it returns 140; with a file coming in at
// second 200 it returns 200.
int64_t ClientPeerSession::GetLastActivityTime() {
  int64_t time = 0;
  {
    // The inner scope drops the connection reference before the activity lock is taken.
    ReferenceCountedPointer<ZepConnection>::Reference connection = _currentConnection.GetReference();
    if (connection) time = connection->GetLastActivityTime();
  }
  const int64_t now = nowSeconds();
  KivMutexLock lock(_activityMutex);
  if (_activityReceivingFileCount > 0) time = now;
  return std::max(time, _lastActivityTime);
}

// During shutdown the answer is false even if the connection still works.
bool ClientPeerSession::HasAliveConnection() {
  if (mustShutdown()) return false;
  ReferenceCountedPointer<ZepConnection>::Reference connection = _currentConnection.GetReference();
  return connection && !connection->IsDeadOrClosed();
}
