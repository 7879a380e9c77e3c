/*
 * Builds the peer's child processors from the configuration and the installed hooks, then runs
 * them and a network scan loop. The constructor decides which of the main children exist,
 * Initialize() readies them and adds the account processor, and Process() starts them in a fixed
 * order before it loops. The loop shares _requestFlag with RequestScanAndRefresh() and Shutdown(),
 * which set it under _requestMutex and wake the wait. Each pass takes the flag, checks for
 * shutdown, scans, and refreshes the client's connections if the network changed or a request came
 * in.
 */
#include "Core/AppProcessor.h"

#include "Core/PeerConfigManager.h"
#include "Core/PeerHooks.h"
#include "Core/PeerInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

constexpr int32_t kNotShared = 4;

}  // namespace

AppProcessor::AppProcessor() : Processor("AppProcessor", 1) {
  ConfigManager* config = ThePeerConfig;
  KIV_ASSERT(config != nullptr);
  const PeerSideHooks hooks = KivGetPeerSideHooks();
  const bool useDiscovery = config ? config->GetXmlDefaults().ClientConfig.UseUdpDiscovery : false;
  const int32_t discoveryTimeout =
      config ? static_cast<int32_t>(config->GetXmlDefaults().ClientConfig.UdpDiscoveryTimeout) : 5;
  _zepManager = std::make_unique<ZepManager>(useDiscovery, discoveryTimeout);
  KIV_DEBUG("ZepManager initialized with useDiscovery=%d", useDiscovery ? 1 : 0);
  // The server side is left out when all three sharing settings are kNotShared: 4, 4, 4 creates
  // none, while 4, 4, 1 can.
  if (config != nullptr && config->GetXmlDefaults().CommonConfig.RunServer &&
      (config->GetFilesSharing() != kNotShared || config->GetPhotoFilesSharing() != kNotShared ||
       config->GetVideoFilesSharing() != kNotShared) &&
      hooks.createServerProcessor) {
    KivUtf8String name;
    KivUtf8String location;
    config->GetAccountName(name);
    config->GetPeerLocation(location);
    _serverProcessor = hooks.createServerProcessor(name.GetString(), location.GetString());
  }
  if (config != nullptr && config->GetXmlDefaults().CommonConfig.RunClient &&
      hooks.createClientProcessorManager) {
    _clientProcessorManager = hooks.createClientProcessorManager();
  }
  _metricsProcessor = std::make_unique<MetricsProcessor>();
}

// The stop notice goes out while the children still exist. The explicit resets delete them before
// the request mutex and condition, which are declared later and would otherwise be destroyed
// first.
AppProcessor::~AppProcessor() {
  PeerNotifyAppProcessorStopped();
  _accountProcessor.reset();
  _metricsProcessor.reset();
  _clientProcessorManager.reset();
  _serverProcessor.reset();
  _zepManager.reset();
}

bool AppProcessor::Initialize() {
  if (IsInitialized()) return true;
  if (!_zepManager->Initialize()) return false;
  if (_serverProcessor && !_serverProcessor->Initialize()) return false;
  const PeerSideHooks hooks = KivGetPeerSideHooks();
  // Stays null without a client side or without the hook; the account processor is then created
  // with null.
  ClientCache* cache = nullptr;
  if (_clientProcessorManager) {
    if (!_clientProcessorManager->Initialize()) return false;
    KIV_INFO("Making ClientCache available");
    cache = hooks.clientCacheOf ? hooks.clientCacheOf(*_clientProcessorManager) : nullptr;
    PeerPublishClientCache(cache);
  }
  if (hooks.createAccountProcessor && !_accountProcessor) {
    _accountProcessor = hooks.createAccountProcessor(cache);
    if (_accountProcessor && !_accountProcessor->Initialize()) return false;
  }
  if (!_metricsProcessor->Initialize()) return false;
  _initialized = true;
  return true;
}

// The base call comes before the wake-up: in the reverse order the loop could take the flag, find
// no shutdown asked for and wait for another interval.
void AppProcessor::Shutdown() {
  Processor::Shutdown();
  KivMutexLock lock(_requestMutex);
  _requestFlag = true;
  _requestCondition.Broadcast();
}

void AppProcessor::RequestScanAndRefresh() {
  KivMutexLock lock(_requestMutex);
  // A request made during a scan stays in the flag and gives one more pass; several made before
  // the loop looks give one pass together.
  _requestFlag = true;
  _requestCondition.Broadcast();
}

bool AppProcessor::StartChild(Processor* child, const char* startedLine) {
  if (child != nullptr) {
    if (!child->Start()) return false;
    AddSubProcessor(child);
  }
  KIV_DEBUG("%s", startedLine);
  return true;
}

bool AppProcessor::Process(int32_t threadIndex) {
  KIV_ASSERT(0 == threadIndex);
  if (!StartChild(_zepManager.get(), "ZepManager started") ||
      !StartChild(_serverProcessor.get(), "ServerProcessor started") ||
      !StartChild(_clientProcessorManager.get(), "ClientProcessorManager started") ||
      !StartChild(_metricsProcessor.get(), "MetricsProcessor started") ||
      !StartChild(_accountProcessor.get(), "Account processor started")) {
    return false;
  }
  if (_accountProcessor) KIV_INFO("Account processor started");
  PeerConfigManager* config = ThePeerConfigManager();
  const uint32_t intervalSeconds =
      config ? config->GetXmlDefaults().CommonConfig.NetworkScanInterval : 3600;
  for (;;) {
    KIV_DEBUG("Check for the request flag.");
    bool requested = false;
    {
      KivMutexLock lock(_requestMutex);
      if (_requestFlag) {
        requested = true;
      } else {
        KIV_DEBUG("Block on the wait");
        // A 32-bit millisecond wait: intervals beyond 49 days are cut there.
        const uint64_t ms = static_cast<uint64_t>(intervalSeconds) * 1000u;
        const uint32_t timeoutMs = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
        // Unsigned subtraction keeps the elapsed time right when the 32-bit clock wraps: a start
        // of 4294967000 and a reading of 704 give 1000 ms. The loop below waits again for the
        // remainder after an early wake-up.
        const uint32_t start = kiv_get_time_ms();
        while (!_requestFlag) {
          const uint32_t elapsed = kiv_get_time_ms() - start;
          if (elapsed >= timeoutMs) break;
          _requestCondition.TimedWait(_requestMutex, timeoutMs - elapsed);
        }
        requested = _requestFlag;
        KIV_DEBUG("Done with the wait");
      }
      _requestFlag = false;
    }
    KIV_DEBUG("There is work for processBackgroundTasks");
    if (GetMustShutdownFlag()) break;
    KIV_DEBUG("Perform ScanNetwork");
    const bool changed = config ? config->ScanNetwork(this) : false;
    PeerNotifyNetworkChanges(changed);
    // A wait that timed out with no change in the network ends here without a refresh.
    if (!GetMustShutdownFlag() && (changed || requested) && _clientProcessorManager) {
      const PeerSideHooks hooks = KivGetPeerSideHooks();
      if (hooks.refreshConnections) hooks.refreshConnections(*_clientProcessorManager);
    }
    KIV_DEBUG("Loop again the processBackgroundTasks");
  }
  KIV_DEBUG("Exiting processBackgroundTasks");
  WaitShutdownRequest();
  return true;
}
