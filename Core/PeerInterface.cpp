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
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/OpenSslThreads.h"
#include "Shared/KivEncoding/KivFilePath.h"

namespace {

KivMutex appProcessorMutex;
AppProcessor* TheAppProcessor KIV_GUARDED_BY(appProcessorMutex) = nullptr;

KivMutex clientCacheMutex;
ClientCache* TheClientCache KIV_GUARDED_BY(clientCacheMutex) = nullptr;

KivMutex peerCallbackMutex;
PeerCallbackInterface* PeerCallback KIV_GUARDED_BY(peerCallbackMutex) = nullptr;

KivMutex networkCallbackMutex;
NetworkChangesCallbackFunction NetworkChangesCallback KIV_GUARDED_BY(networkCallbackMutex) =
    nullptr;

KivMutex completionMutex;
KivCondition completionCondition;
bool PeerRunCompleted KIV_GUARDED_BY(completionMutex) = true;

KivMutex hooksMutex;
PeerSideHooks installedHooks KIV_GUARDED_BY(hooksMutex);

Signal1<PeerSignals::CriticalError> criticalErrorSignal;
PeerClientMusicEventSignal clientMusicEventSignal;

void SetRunCompleted(bool completed) {
  KivMutexLock lock(completionMutex);
  PeerRunCompleted = completed;
  if (completed) completionCondition.Broadcast();
}

// Deletes a tree under the app-processor mutex, withdrawing the client cache first.
void DeleteAppProcessor() KIV_REQUIRES(appProcessorMutex) {
  {
    KivMutexLock lock(clientCacheMutex);
    TheClientCache = nullptr;
  }
  delete TheAppProcessor;
  TheAppProcessor = nullptr;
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
  delete ThePeerConfig;
  ThePeerConfig = nullptr;
  OpenSslThreadCleanup();
  // OpenSSL 3 releases its global state at exit and each thread's when it ends.
  ERR_clear_error();
}

bool PeerRun() {
  KIV_INFO("PeerRun() started.");
  AppProcessor* processor = nullptr;
  {
    KivMutexLock lock(appProcessorMutex);
    if (TheAppProcessor != nullptr) {
      KIV_WARNING("The App processor is already running.");
      return true;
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
    if (!processor->Initialize()) {
      KIV_ERROR(">>>>>>> App processor FAILED TO INITIALIZE <<<<<<");
      return false;
    }
  }
  // The scan runs without the app-processor mutex and under the new processor, so that a
  // shutdown request ends it at once instead of waiting for the connection server.
  PeerConfigManager* peerConfig = ThePeerConfigManager();
  if (peerConfig != nullptr) peerConfig->InitialScanNetwork(processor);
  {
    KivMutexLock lock(appProcessorMutex);
    if (processor->GetMustShutdownFlag()) {
      KIV_INFO("Deleting App processor");
      DeleteAppProcessor();
      KIV_INFO(">>>>>>> App processor shutdown complete <<<<<<");
      SetRunCompleted(true);
      return true;
    }
    if (!processor->Start()) {
      KIV_ERROR(">>>>>>> App processor FAILED TO START UP <<<<<<");
      return false;
    }
    KIV_INFO(">>>>>>> App processor started up <<<<<<");
    PeerNotifyAppProcessorStarted();
  }
  processor->WaitShutdownRequest();
  KivMutexLock lock(appProcessorMutex);
  KIV_INFO("Wait App processor shutdown...");
  processor->WaitShutdownCompletion();
  KIV_INFO("Deleting App processor");
  DeleteAppProcessor();
  KIV_INFO(">>>>>>> App processor shutdown complete <<<<<<");
  SetRunCompleted(true);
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
    if (TheAppProcessor == nullptr) {
      KIV_WARNING("The App processor is not created but shutdown was called.");
      return;
    }
    TheAppProcessor->Shutdown();
    KIV_INFO("Starting App processor shutdown...");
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
  KivMutexLock lock(peerCallbackMutex);
  PeerCallback = callback;
  return true;
}

bool PeerSetNetworkChangesCallback(NetworkChangesCallbackFunction callback) {
  KIV_DEBUG("PeerSetNetworkChangesCallback()");
  KivMutexLock lock(networkCallbackMutex);
  NetworkChangesCallback = callback;
  return true;
}

void PeerNotifyAppProcessorStarted() {
  KivMutexLock lock(peerCallbackMutex);
  if (PeerCallback != nullptr) {
    PeerCallback->OnAppProcessorStarted();
  } else {
    KIV_DEBUG("PeerCallback is NULL");
  }
}

void PeerNotifyAppProcessorStopped() {
  KivMutexLock lock(peerCallbackMutex);
  if (PeerCallback != nullptr) {
    PeerCallback->OnAppProcessorStopped();
  } else {
    KIV_DEBUG("PeerCallback is NULL");
  }
}

void PeerNotifyNetworkChanges(bool networkChanges) {
  KivMutexLock lock(networkCallbackMutex);
  if (NetworkChangesCallback != nullptr) {
    NetworkChangesCallback(networkChanges);
  } else {
    KIV_DEBUG("NetworkChangesCallback is NULL");
  }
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
