/*
 * Keeps a time-out and a smoothed round-trip time tied by the configured factor: Init, Update and
 * BackOff each end in Clamp, which bounds the time-out and then derives the smoothed time back
 * from it.
 */
#include "Shared/ZepProtocol/RtoEstimator.h"

RtoEstimator::RtoEstimator(const ZepConfig& zepConfig) : _zepConfig(zepConfig) { Init(); }

void RtoEstimator::Init() {
  _lastSample = _zepConfig._minRetransmitTimeout;
  _srtt = _zepConfig._minRetransmitTimeout;
  _rto = _zepConfig._minRetransmitTimeout;
  Clamp();
}

void RtoEstimator::Update(uint32_t sampleMs) {
  const double sample = static_cast<double>(sampleMs) / 1000.0;
  _lastSample = sample;
  const double delta = sample - _srtt;
  // From 1.0 s, a sample of 2.0 s gives 1.2 s and one of 0.5 s gives 0.95 s.
  _srtt += delta > 0 ? 0.2 * delta : 0.1 * delta;
  _rto = _zepConfig._retransmitTimeoutFactor * _srtt;
  Clamp();
}

void RtoEstimator::BackOff() {
  _rto *= 1.1;
  Clamp();
}

void RtoEstimator::Clamp() {
  if (_rto < _zepConfig._minRetransmitTimeout) _rto = _zepConfig._minRetransmitTimeout;
  if (_rto > _zepConfig._maxRetransmitTimeout) _rto = _zepConfig._maxRetransmitTimeout;
  // The smoothed time follows every clamp and back-off.
  _srtt = _rto / _zepConfig._retransmitTimeoutFactor;
}
