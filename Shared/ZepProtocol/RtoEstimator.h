// The retransmission time-out of one stream's send side: a smoothed round-trip time that
// rising samples pull twice as hard as falling ones, times a factor, clamped to the
// settings' bounds; each retransmission backs it off by a tenth. No lock of its own: the
// send side uses it under its window mutex.
#pragma once

#include <cstdint>

#include "Shared/ZepProtocol/ZepConfig.h"

class RtoEstimator {
 public:
  explicit RtoEstimator(const ZepConfig& zepConfig);

  void Init();
  // One round-trip sample in ms.
  void Update(uint32_t sampleMs);
  void BackOff();
  // The time-out in whole ms (truncated): 500..5000 with the default settings.
  int32_t GetRtoMs() const { return static_cast<int32_t>(_rto * 1000.0); }
  double GetSrtt() const { return _srtt; }
  double GetRto() const { return _rto; }
  double GetLastSample() const { return _lastSample; }

 private:
  void Clamp();

  const ZepConfig& _zepConfig;
  double _lastSample = 0;  // s
  double _srtt = 0;        // s
  double _rto = 0;         // s
};
