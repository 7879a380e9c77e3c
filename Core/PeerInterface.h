// The peer interface: how a host (or the program's own main) starts, runs, steers and stops
// the peer, and the process-wide objects these functions own.
//
// Start-up: the program's entry installs the server side, the client-side hooks and the
// local servers, then PeerInitialize (configuration, TLS context, the session random
// source: a failure stops the start) and PeerRun (the initial scan on the AppProcessor,
// outside its mutex, then the processor tree).
#pragma once

#include <memory>

#include "Shared/KivThread/Signal1.h"
#include "Xml/PeerClientMusicEvent.h"

class ClientCache;
class SimpleSmtpClient;

// Emitted by the local web server once it answers a music file request with 200.
using PeerClientMusicEventSignal = Signal1<PeerClientMusicEvent>;
using PeerClientMusicEventSlot = Slot1<PeerClientMusicEvent>;

namespace PeerSignals {
// Codes: 0 the connection server ordered a shutdown, 1 authentication error, 2 unsupported
// client version.
struct CriticalError {
  int code = 0;
};
}  // namespace PeerSignals

// Host notification, in this order, for each processor tree.
class PeerCallbackInterface {
 public:
  virtual ~PeerCallbackInterface() = default;
  virtual void OnAppProcessorStarted() = 0;
  virtual void OnAppProcessorStopped() = 0;
};

using NetworkChangesCallbackFunction = void (*)(bool networkChanges);

bool PeerInitialize(int argc, char** argv);
void PeerTerminate();
// Builds, starts and runs the processor tree until it is shut down, then deletes it. True
// after an orderly run, also when a tree was already running or when a shutdown came
// during the initial network scan; false when the run did not start (the tree it made is
// gone again, so PeerShutdown returns). The host callbacks run on its thread without any
// interface lock: they may call the interface.
bool PeerRun();
// PeerRun on a new thread, which PeerShutdown joins: 0, or the error number of the thread
// creation.
int PeerStart();
void PeerRequestShutdown();
// Asks for the shutdown and waits until PeerRun has deleted the tree and every thread
// PeerStart made has ended, so no host callback runs after it returns; a run PeerStart
// began that has not yet built its tree does not start. From a host callback on PeerRun's
// thread it only asks.
void PeerShutdown();
bool PeerScanAndRefreshNetwork();
// Replacing a callback waits until no thread is inside one, so the host may then free the
// one it replaced; from within a callback it replaces without waiting.
bool PeerSetCallback(PeerCallbackInterface* callback);
bool PeerSetNetworkChangesCallback(NetworkChangesCallbackFunction callback);
void DummyNetworkChangesCallback(bool networkChanges);
// A client that mails problem reports through config.xml ProblemReportMail as user "report",
// owned by the caller; null, with one error line, when its server or password is not set.
std::unique_ptr<SimpleSmtpClient> CreateProblemReportSmtpClient();
// Deletes the peer's logs and databases in the database folder: true when each is gone.
bool DeleteLocalDataFiles();

// The process-wide signals; the system connects no handler of its own.
Signal1<PeerSignals::CriticalError>& PeerCriticalErrorSignal();
PeerClientMusicEventSignal& ThePeerClientMusicEventSignal();

// Internal to the peer process: the callbacks, called by the processor tree.
void PeerNotifyAppProcessorStarted();
void PeerNotifyAppProcessorStopped();
void PeerNotifyNetworkChanges(bool networkChanges);
void PeerPublishClientCache(ClientCache* cache);

// Keeps the client cache from being withdrawn while a host uses it.
class ClientCacheAccessor {
 public:
  ClientCacheAccessor();
  ~ClientCacheAccessor();
  ClientCacheAccessor(const ClientCacheAccessor&) = delete;
  ClientCacheAccessor& operator=(const ClientCacheAccessor&) = delete;
  ClientCache* Get() const { return _cache; }

 private:
  ClientCache* _cache;
};
