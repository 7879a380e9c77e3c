/*
 * Serves the file requests of one remote peer over one Zep connection, shared by several workers.
 * Initialize() must succeed first: it turns the session key text into a key and obtains the
 * connection, either handed in or made by the rendezvous. Each worker then waits for a new stream,
 * reads that stream's own key with the help of the session key, and answers requests on it until
 * one fails or the stream ends. A closed connection or a shutdown request ends the workers' loops;
 * the connection object itself lives until the destructor.
 */
#include "ServerCore/ServerConnectionProcessor.h"

#include <algorithm>

#include "Config/ConfigManager.h"
#include "ServerCore/StreamProcessing.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Xml/XResponseFile.h"

namespace {

// The configured count can only raise the number: without a configuration, or with a value below
// kMinimumWorkers, the minimum holds.
int32_t WorkerCount() {
  const int32_t configured = ThePeerConfig ? ThePeerConfig->GetXmlDefaults().InternalConfig.ClientStreamCount : 0;
  return std::max(configured, ServerConnectionProcessor::kMinimumWorkers);
}

bool IsUsableKeySize(int32_t size) { return size == 8 || size == 16 || size == 32; }

}  // namespace

// The later initialisers read the member and not the parameter, which is empty after the move.
// Members are initialised in the order of their declaration, so _peerRendezVous has to stay
// declared ahead of _sessionKeyText and _requesterName.
ServerConnectionProcessor::ServerConnectionProcessor(PeerRendezVousPtr rendezVous, FileServer* fileServer)
    : Processor("ServerConnectionProcessor", WorkerCount()),
      _fileServer(fileServer),
      _peerRendezVous(std::move(rendezVous)),
      _sessionKeyText(_peerRendezVous ? _peerRendezVous->GetSessionKey() : std::string()),
      _requesterName(_peerRendezVous ? _peerRendezVous->GetRemotePeer().screenName : std::string()) {
  KivCrypto::SeedRandom();
}

// Takes a connection that already exists. The rendezvous stays null, so Initialize() skips the
// role check and makes no connection.
ServerConnectionProcessor::ServerConnectionProcessor(std::unique_ptr<ZepConnection> connection,
                                                     const std::string& sessionKeyText,
                                                     const std::string& requesterName, FileServer* fileServer)
    : Processor("ServerConnectionProcessor", WorkerCount()),
      _fileServer(fileServer),
      _zepConnection(std::move(connection)),
      _sessionKeyText(sessionKeyText),
      _requesterName(requesterName) {
  KivCrypto::SeedRandom();
}

ServerConnectionProcessor::~ServerConnectionProcessor() {
  // The connection goes before the rendezvous, whose socket it may have taken.
  _zepConnection.reset();
  _peerRendezVous.reset();
}

// Calling it again after success does nothing and returns true. After a failure it can be called
// again, and a connection already held is kept.
bool ServerConnectionProcessor::Initialize() {
  if (IsInitialized()) return true;
  // A wrong role is only logged; initialisation goes on.
  if (_peerRendezVous && !_peerRendezVous->IsMyRoleServer())
    KIV_ERROR("ServerConnectionProcessor::Initialize(): the rendezvous does not make this peer the server");
  // The key is checked before a connection is made, so a bad key text costs no connection.
  // _sessionKey is set only once the size has passed.
  KivCrypto::Key key(_sessionKeyText.c_str());
  if (!IsUsableKeySize(key.GetSize())) {
    KIV_ERROR("ServerConnectionProcessor::Initialize(): FAILED TO DECODE SESSION KEY");
    return false;
  }
  _sessionKey = key;
  if (!_zepConnection && _peerRendezVous) {
    const int32_t result = _peerRendezVous->CreateZepConnection(_zepConnection);
    if (result != Zep::E_OK) {
      KIV_ERROR("ServerConnectionProcessor::Initialize(): rdv failed with error %d", result);
      return false;
    }
  }
  if (!_zepConnection) {
    KIV_ERROR("ServerConnectionProcessor::Initialize(): rdv failed with error %d", Zep::E_NOT_CONNECTED);
    return false;
  }
  // Comes last because Process() runs its loop only when IsInitialized() holds, and that loop
  // relies on both the key and the connection.
  return Processor::Initialize();
}

void ServerConnectionProcessor::Shutdown() {
  Processor::Shutdown();
  // Closes the connection but keeps the object, so IsConnectionClosed() can still ask it.
  if (_zepConnection) _zepConnection->CloseConnection(true);
}

bool ServerConnectionProcessor::IsConnectionClosed() { return !_zepConnection || _zepConnection->IsDeadOrClosed(); }

// One call lasts as long as the worker can use the connection. It returns true on both paths, so
// the value does not tell whether requests were served.
bool ServerConnectionProcessor::Process(int32_t threadIndex) {
  if (!IsInitialized()) {
    KIV_ERROR("ServerConnectionProcessor::Process(): not initialised");
    return true;
  }
  connectionProcessingLoop();
  KIV_ERROR("ServerConnectionProcessor::Process(): returning for thread index %d", threadIndex);
  return true;
}

void ServerConnectionProcessor::connectionProcessingLoop() {
  KIV_INFO("ServerConnectionProcessor::connectionProcessingLoop(): Got a good connection");
  for (;;) {
    if (GetMustShutdownFlag() || IsConnectionClosed()) {
      KIV_ERROR("ServerConnectionProcessor::connectionProcessingLoop: returning for connection renewal");
      return;
    }
    int streamId = Zep::INVALID_STREAM_ID;
    // The wait is limited so that a worker without a stream gets back to the top of the loop and
    // notices a shutdown or a lost connection.
    if (_zepConnection->WaitForNewStream(&streamId, kNewStreamWaitMs) != Zep::E_OK) continue;
    KIV_INFO_LIMITED("ServerConnectionProcessor::connectionProcessingLoop(sid=%d): Got new stream %d", streamId,
                     streamId);
    KivCrypto::Key streamKey(0);
    // Without the stream's key no request can be read, and this ends the worker's whole loop, not
    // just the one stream.
    if (!StreamProcessing::readSessionKey(_zepConnection.get(), streamId, _sessionKey, &streamKey)) return;
    KIV_DEBUG("ServerConnectionProcessor::connectionProcessingLoop(sid=%d): read session key - starting stream loop",
              streamId);
    const int32_t result = streamLoop(streamId, streamKey);
    KIV_INFO_LIMITED(
        "ServerConnectionProcessor::connectionProcessingLoop(sid=%d): rc=%d. Closing stream before stream or "
        "connection renewal",
        streamId, result);
    _zepConnection->CloseStream(streamId, true);
    // Failing to open one file says nothing against the connection, so the worker goes on to wait
    // for another stream. Other errors, XRESPONSE_FILE_ERROR_INVALID_FILE_ID among them, end its
    // loop.
    if (IsConnectionClosed() || (result != Zep::E_OK && result != XRESPONSE_FILE_ERROR_CANNOT_OPEN)) {
      KIV_ERROR("ServerConnectionProcessor::connectionProcessingLoop: returning for connection renewal");
      return;
    }
    KIV_WARNING("ServerConnectionProcessor::connectionProcessingLoop: renewing stream");
  }
}

// Answers one request after another on the same stream. The state is checked between requests
// only, so a shutdown takes effect here once the current request returns.
int32_t ServerConnectionProcessor::streamLoop(int streamId, const KivCrypto::Key& key) {
  int32_t result = Zep::E_OK;
  while (result == Zep::E_OK && !GetMustShutdownFlag() && !IsConnectionClosed() &&
         _zepConnection->IsStreamOpened(streamId)) {
    // A false return ends the stream, and result keeps what the call left in it. The caller may
    // thus see E_OK and carry on with a new stream.
    if (!StreamProcessing::ReadWriteRequest(_fileServer, _zepConnection.get(), streamId, key, _requesterName,
                                            &result)) {
      break;
    }
    if (result != Zep::E_OK)
      KIV_ERROR_LIMITED("ServerConnectionProcessor: a request on stream %d ended with result %d", streamId, result);
  }
  return result;
}
