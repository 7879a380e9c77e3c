#include "Core/PeerInterface.h"

#include <openssl/err.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
  PeerRun();
  return nullptr;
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
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const int result = pthread_create(&thread, &attributes, &PeerRunThread, nullptr);
  pthread_attr_destroy(&attributes);
  return result;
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
  {
    KivMutexLock lock(appProcessorMutex);
    if (TheAppProcessor != nullptr) {
      TheAppProcessor->Shutdown();
      KIV_INFO("Starting App processor shutdown...");
    } else if (IsRunCompleted()) {
      KIV_WARNING("The App processor is not created but shutdown was called.");
      return;
    }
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
  return std::make_unique<SimpleSmtpClient>(mail.Server, mail.Port, "report", mail.Password);
}
