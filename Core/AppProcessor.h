// The root of a running peer's processor tree: creates the transport manager, the server
// side, the client side and the usage reporter, starts them as its sub-processors, and its
// one thread rescans the network at the configured interval or on request.
#pragma once

#include <memory>

#include "Core/MetricsProcessor.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Processor.h"
#include "Shared/ZepProtocol/ZepManager.h"

class ClientCache;

class AppProcessor : public Processor {
 public:
  AppProcessor();
  ~AppProcessor() override;

  bool Initialize() override;
  void Shutdown() override;
  bool Process(int32_t threadIndex) override;

  // Wakes the scan loop for a scan followed by a refresh of the buddy connections.
  void RequestScanAndRefresh();

  // The children, for hosts and tests; null when absent.
  ZepManager* GetZepManager() { return _zepManager.get(); }
  Processor* GetServerProcessor() { return _serverProcessor.get(); }
  Processor* GetClientProcessorManager() { return _clientProcessorManager.get(); }
  MetricsProcessor* GetMetricsProcessor() { return _metricsProcessor.get(); }
  Processor* GetAccountProcessor() { return _accountProcessor.get(); }

 private:
  // False when the child did not start; else it became a sub-processor.
  bool StartChild(Processor* child, const char* startedLine);

  std::unique_ptr<ZepManager> _zepManager;
  std::unique_ptr<Processor> _serverProcessor;
  std::unique_ptr<Processor> _clientProcessorManager;
  std::unique_ptr<MetricsProcessor> _metricsProcessor;
  // Uses the client side's cache: made after it and deleted before it.
  std::unique_ptr<Processor> _accountProcessor;
  KivMutex _requestMutex;
  KivCondition _requestCondition;
  bool _requestFlag KIV_GUARDED_BY(_requestMutex) = false;
};
