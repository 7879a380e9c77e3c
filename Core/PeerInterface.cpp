#include "Core/PeerInterface.h"

#include <openssl/err.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/AppProcessor.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerHooks.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivRunningCalls.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/OpenSslThreads.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "Shared/SmtpClient/SimpleSmtpClient.h"

namespace {

KivMutex appProcessorMutex;
AppProcessor* TheAppProcessor KIV_GUARDED_BY(appProcessorMutex) = nullptr;

KivMutex clientCacheMutex;
ClientCache* TheClientCache KIV_GUARDED_BY(clientCacheMutex) = nullptr;

// The host's callbacks are called without this mutex, so that they may call the interface;
// replacing one waits until no other thread is inside a callback.
KivMutex callbackMutex;
KivCondition callbackIdle;
PeerCallbackInterface* PeerCallback KIV_GUARDED_BY(callbackMutex) = nullptr;
NetworkChangesCallbackFunction NetworkChangesCallback KIV_GUARDED_BY(callbackMutex) = nullptr;
KivRunningCalls callbackCalls KIV_GUARDED_BY(callbackMutex);

KivMutex completionMutex;
KivCondition completionCondition;
bool PeerRunCompleted KIV_GUARDED_BY(completionMutex) = true;

// Set on the thread inside PeerRun: a callback there asking for the shutdown cannot wait for
// a run that only ends once it returns.
thread_local bool insidePeerRun = false;

// The threads PeerStart made, joined by PeerShutdown so that none outlives it. A thread
// whose PeerRun has not yet built its tree is pending; a shutdown then cancels that run.
KivMutex runThreadsMutex;
std::vector<pthread_t> runThreads KIV_GUARDED_BY(runThreadsMutex);
int pendingStarts KIV_GUARDED_BY(appProcessorMutex) = 0;
int cancelledStarts KIV_GUARDED_BY(appProcessorMutex) = 0;
thread_local bool startedByPeerStart = false;

KivMutex hooksMutex;
PeerSideHooks installedHooks KIV_GUARDED_BY(hooksMutex);

Signal1<PeerSignals::CriticalError> criticalErrorSignal;
PeerClientMusicEventSignal clientMusicEventSignal;

void SetRunCompleted(bool completed) {
  KivMutexLock lock(completionMutex);
  PeerRunCompleted = completed;
  if (completed) completionCondition.Broadcast();
}

bool IsRunCompleted() {
  KivMutexLock lock(completionMutex);
  return PeerRunCompleted;
}

// Takes the tree out of the interface, withdrawing the client cache first; the caller then
// stops and deletes it without the mutex.
AppProcessor* TakeAppProcessor() KIV_REQUIRES(appProcessorMutex) {
  {
    KivMutexLock lock(clientCacheMutex);
    TheClientCache = nullptr;
  }
  AppProcessor* processor = TheAppProcessor;
  TheAppProcessor = nullptr;
  return processor;
}

// Joins (when it ran) and deletes a tree taken out, then lets PeerShutdown return. Without
// any interface mutex: the tree's stop notice calls the host.
void FinishRun(AppProcessor* processor, bool started) {
  if (started) {
    KIV_INFO("Wait App processor shutdown...");
    processor->WaitShutdownCompletion();
  }
  KIV_INFO("Deleting App processor");
  delete processor;
  SetRunCompleted(true);
}

// Calls the callback in *slot, read under the mutex, after releasing it.
template <typename Callback, typename Call>
void NotifyHost(Callback* slot, const char* name, Call call) {
  Callback callback;
  {
    KivMutexLock lock(callbackMutex);
    callback = *slot;
    if (callback != nullptr) callbackCalls.Enter();
  }
  if (callback == nullptr) {
    KIV_DEBUG("%s is NULL", name);
    return;
  }
  call(callback);
  KivMutexLock lock(callbackMutex);
  callbackCalls.Leave();
  callbackIdle.Broadcast();
}

// The host may free the callback it replaces as soon as this returns.
template <typename Callback>
void ReplaceCallback(Callback* slot, Callback callback) {
  KivMutexLock lock(callbackMutex);
  *slot = callback;
  while (callbackCalls.MustWait()) callbackIdle.Wait(callbackMutex);
}

void* PeerRunThread(void*) {
  startedByPeerStart = true;
  PeerRun();
  return nullptr;
}

// Joins the threads PeerStart made, except the caller's own.
void JoinRunThreads() {
  std::vector<pthread_t> threads;
  {
    KivMutexLock lock(runThreadsMutex);
    for (auto it = runThreads.begin(); it != runThreads.end();) {
      if (pthread_equal(*it, pthread_self())) {
        ++it;
      } else {
        threads.push_back(*it);
        it = runThreads.erase(it);
      }
    }
  }
  for (pthread_t thread : threads) {
    const int rc = KivGetThreadSystem().Join(thread, nullptr);
    if (rc != 0) KIV_ERROR("PeerShutdown: joining the run thread failed (error %d)", rc);
  }
}

}  // namespace

void KivSetPeerSideHooks(const PeerSideHooks& hooks) {
  KivMutexLock lock(hooksMutex);
  installedHooks = hooks;
}

PeerSideHooks KivGetPeerSideHooks() {
  KivMutexLock lock(hooksMutex);
  return installedHooks;
}

Signal1<PeerSignals::CriticalError>& PeerCriticalErrorSignal() { return criticalErrorSignal; }
PeerClientMusicEventSignal& ThePeerClientMusicEventSignal() { return clientMusicEventSignal; }

void DummyNetworkChangesCallback(bool networkChanges) {
  KIV_DEBUG("DummyNetworkChangesCallback() networkChanges=%d", networkChanges ? 1 : 0);
}

bool PeerInitialize(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  srandom(kiv_get_time_ms());
  PeerConfigManager* config = new PeerConfigManager();
  ThePeerConfig = config;
  bool result = config->Initialize(argc, argv, true, nullptr, true);
  // After the log set-up, so that its line has somewhere to go.
  OpenSslThreadSetup();
  result = result && config->InitSslContext();
  // Every session key comes from this source: better not to start than to run without one.
  if (result && !KivCrypto::SeedRandom()) {
    KIV_ERROR("The random device cannot be read: the peer cannot make session keys and does not start");
    return false;
  }
  const PeerSideHooks hooks = KivGetPeerSideHooks();
  if (hooks.initPhotoParser && !hooks.initPhotoParser()) {
    KIV_ERROR("Could not initialize the photo parser!");
    return false;
  }
  PeerSetNetworkChangesCallback(&DummyNetworkChangesCallback);
  return result;
}

void PeerTerminate() {
  const PeerSideHooks hooks = KivGetPeerSideHooks();
  if (hooks.terminatePhotoParser) hooks.terminatePhotoParser();
  // Its destructor withdraws it, waiting for readers on other threads.
  delete ThePeerConfig.Get();
  OpenSslThreadCleanup();
  // OpenSSL 3 releases its global state at exit and each thread's when it ends.
  ERR_clear_error();
}

bool PeerRun() {
  KIV_INFO("PeerRun() started.");
  insidePeerRun = true;
  struct LeaveRun {
    ~LeaveRun() { insidePeerRun = false; }
  } leaveRun;
  AppProcessor* processor = nullptr;
  bool initialized = false;
  {
    KivMutexLock lock(appProcessorMutex);
    if (startedByPeerStart) {
      --pendingStarts;
      if (cancelledStarts > 0) {
        --cancelledStarts;
        KIV_INFO("PeerRun(): a shutdown came before the run began; not started");
        return true;
      }
    }
    if (TheAppProcessor != nullptr) {
      KIV_WARNING("The App processor is already running.");
      return true;
    }
    if (!IsRunCompleted()) {
      KIV_ERROR("The App processor is still shutting down: PeerRun() not started.");
      return false;
    }
    ConfigManager* config = ThePeerConfig;
    KivUtf8String name;
    KivUtf8String location;
    if (config != nullptr) {
      config->GetAccountName(name);
      config->GetPeerLocation(location);
    }
    if (config == nullptr || name.IsEmpty() || location.IsEmpty()) {
      KIV_ERROR("Screen Name and Location are required settings for the Peer to start");
      return false;
    }
    KIV_INFO("Screen Name: %s   -  Location: %s", name.GetString(), location.GetString());
    if (PeerConfigManager* peer = ThePeerConfigManager()) peer->NormalizeSharingPreferences();
    SetRunCompleted(false);
    TheAppProcessor = new AppProcessor();
    processor = TheAppProcessor;
    initialized = processor->Initialize();
    if (!initialized) {
      KIV_ERROR(">>>>>>> App processor FAILED TO INITIALIZE <<<<<<");
      TakeAppProcessor();
    }
  }
  if (!initialized) {
    FinishRun(processor, false);
    return false;
  }
  // The scan runs without the app-processor mutex and under the new processor, so that a
  // shutdown request ends it at once instead of waiting for the connection server.
  PeerConfigManager* peerConfig = ThePeerConfigManager();
  if (peerConfig != nullptr) peerConfig->InitialScanNetwork(processor);
  bool stopped = false;
  bool started = false;
  {
    KivMutexLock lock(appProcessorMutex);
    stopped = processor->GetMustShutdownFlag();
    started = !stopped && processor->Start();
    if (!stopped && !started) KIV_ERROR(">>>>>>> App processor FAILED TO START UP <<<<<<");
    if (!started) TakeAppProcessor();
  }
  if (!started) {
    FinishRun(processor, false);
    if (stopped) KIV_INFO(">>>>>>> App processor shutdown complete <<<<<<");
    return stopped;
  }
  KIV_INFO(">>>>>>> App processor started up <<<<<<");
  PeerNotifyAppProcessorStarted();
  processor->WaitShutdownRequest();
  {
    KivMutexLock lock(appProcessorMutex);
    TakeAppProcessor();
  }
  FinishRun(processor, true);
  KIV_INFO(">>>>>>> App processor shutdown complete <<<<<<");
  return true;
}

int PeerStart() {
  KIV_INFO("PeerStart() executing.");
  KivMutexLock threadsLock(runThreadsMutex);
  {
    KivMutexLock lock(appProcessorMutex);
    ++pendingStarts;
  }
  pthread_t thread;
  const int result = KivGetThreadSystem().Create(&thread, &PeerRunThread, nullptr);
  if (result != 0) {
    KIV_ERROR("PeerStart(): the run thread could not be created (error %d)", result);
    KivMutexLock lock(appProcessorMutex);
    --pendingStarts;
    if (cancelledStarts > pendingStarts) cancelledStarts = pendingStarts;
    return result;
  }
  runThreads.push_back(thread);
  return 0;
}

void PeerRequestShutdown() {
  KIV_INFO("Requesting App processor shutdown...");
  KivMutexLock lock(appProcessorMutex);
  if (TheAppProcessor == nullptr) {
    KIV_WARNING("The App processor is not created but shutdown was called.");
    return;
  }
  TheAppProcessor->Shutdown();
}

void PeerShutdown() {
  KIV_INFO("PeerShutdown()");
  bool idle = false;
  {
    KivMutexLock lock(appProcessorMutex);
    // A run PeerStart began that has not built its tree must not begin after this returns.
    const bool cancelled = pendingStarts > cancelledStarts;
    if (cancelled) {
      cancelledStarts = pendingStarts;
      KIV_INFO("PeerShutdown(): cancelling a run that has not begun");
    }
    if (TheAppProcessor != nullptr) {
      TheAppProcessor->Shutdown();
      KIV_INFO("Starting App processor shutdown...");
    } else if (!cancelled && IsRunCompleted()) {
      KIV_WARNING("The App processor is not created but shutdown was called.");
      idle = true;
    }
  }
  if (idle) {
    JoinRunThreads();  // a finished run's thread may still be on its way out
    return;
  }
  if (insidePeerRun) {
    KIV_INFO("Shutdown requested from within the run: not waiting for it");
    return;
  }
  KIV_INFO("Waiting for App processor shutdown completion...");
  {
    KivMutexLock lock(completionMutex);
    while (!PeerRunCompleted) completionCondition.Wait(completionMutex);
  }
  // The run's own thread still logs after the tree is gone: no thread of ours may outlive
  // this call.
  JoinRunThreads();
  KIV_INFO("App processor shutdown completed");
}

bool PeerScanAndRefreshNetwork() {
  KIV_INFO("PeerScanAndRefreshNetwork()");
  KivMutexLock lock(appProcessorMutex);
  if (TheAppProcessor == nullptr) {
    KIV_WARNING("The app processor is not created but PeerScanAndRefreshNetwork() was called.");
    return false;
  }
  TheAppProcessor->RequestScanAndRefresh();
  return true;
}

bool PeerSetCallback(PeerCallbackInterface* callback) {
  KIV_DEBUG("PeerSetCallback()");
  ReplaceCallback(&PeerCallback, callback);
  return true;
}

bool PeerSetNetworkChangesCallback(NetworkChangesCallbackFunction callback) {
  KIV_DEBUG("PeerSetNetworkChangesCallback()");
  ReplaceCallback(&NetworkChangesCallback, callback);
  return true;
}

void PeerNotifyAppProcessorStarted() {
  NotifyHost(&PeerCallback, "PeerCallback",
             [](PeerCallbackInterface* callback) { callback->OnAppProcessorStarted(); });
}

void PeerNotifyAppProcessorStopped() {
  NotifyHost(&PeerCallback, "PeerCallback",
             [](PeerCallbackInterface* callback) { callback->OnAppProcessorStopped(); });
}

void PeerNotifyNetworkChanges(bool networkChanges) {
  NotifyHost(&NetworkChangesCallback, "NetworkChangesCallback",
             [networkChanges](NetworkChangesCallbackFunction callback) { callback(networkChanges); });
}

void PeerPublishClientCache(ClientCache* cache) {
  KivMutexLock lock(clientCacheMutex);
  TheClientCache = cache;
}

ClientCacheAccessor::ClientCacheAccessor() {
  clientCacheMutex.Lock();
  _cache = TheClientCache;
  if (_cache == nullptr) clientCacheMutex.Unlock();
}

ClientCacheAccessor::~ClientCacheAccessor() {
  if (_cache != nullptr) clientCacheMutex.Unlock();
}

bool DeleteLocalDataFiles() {
  static const char* const kFiles[] = {
      "LumivastPeer.log",  "ClientContent.db",  "ClientContent.db-journal",
      "ClientDatabase.db", "ClientDatabase.db-journal", "ServerDatabase.db",
      "ServerDatabase.db-journal"};
  if (ThePeerConfig == nullptr) return false;
  bool result = true;
  for (const char* name : kFiles) {
    const std::string path = ThePeerConfig->GetDatabaseFolder().ToStdString() + "/" + name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      KIV_ERROR("Cannot delete %s: %s", path.c_str(), strerror(errno));
      result = false;
    }
  }
  return result;
}

std::unique_ptr<SimpleSmtpClient> CreateProblemReportSmtpClient() {
  auto config = ThePeerConfig.Acquire();
  if (config == nullptr) {
    KIV_ERROR("Problem reports cannot be mailed: no configuration");
    return nullptr;
  }
  const ProblemReportMailConfig& mail = config->GetXmlDefaults().CommonConfig.ProblemReportMail;
  if (mail.Server.empty() || mail.Password.empty()) {
    KIV_ERROR("Problem reports cannot be mailed: config.xml ProblemReportMail lacks %s",
              mail.Server.empty() ? "Server" : "Password");
    return nullptr;
  }
  auto client = std::make_unique<SimpleSmtpClient>(mail.Server, mail.Port, "report", mail.Password);
  client->SetTrustedCaFile(config->GetTrustedCAsFilePath().ToStdString());
  return client;
}
