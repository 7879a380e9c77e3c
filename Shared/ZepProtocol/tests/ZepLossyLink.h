// A deterministic lossy link for the UDP protocol core: two ZepUdpProtocol cores joined by
// one link each way under a simulated clock. Each direction plays a script of rules (drop,
// delay, duplicate) matched by datagram index, type, stream, packet number or retransmit
// counter, for a span of time or a number of times, plus random loss from a fixed seed.
// Every datagram handed to a link is logged, so tests assert on what went over the wire.
//
//   ZepLinkSim sim(config);
//   sim.BtoA().AddRule({.match = {.type = ZepUdpPacket::ACK_PACKET}, .action = LinkAction::DROP});
//   sim.RunUntil([&] { return done; }, 60000);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "Shared/KivOpt/AllocationPool.h"
#include "Shared/ZepProtocol/ZepConfig.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

namespace zeptest {

// Which datagrams a rule applies to; -1 (or the full span) matches anything. For an ACK,
// streamId and packetNumber match when one of its records names them.
struct LinkMatch {
  int64_t index = -1;  // the n-th datagram of this direction, from 0
  int type = -1;
  int streamId = -1;
  int packetNumber = -1;
  int retransmitCounter = -1;
  uint32_t fromMs = 0;  // elapsed simulated time
  uint32_t untilMs = UINT32_MAX;
};

enum class LinkAction { DROP, DELAY, DUPLICATE };

struct LinkRule {
  LinkMatch match;
  LinkAction action = LinkAction::DROP;
  uint32_t delayMs = 0;  // DELAY: added to the link's delay (reorders); DUPLICATE: of the copy
  int times = -1;        // how often it applies; -1: always
};

// One datagram as it entered the link.
struct LinkRecord {
  uint32_t elapsedMs;
  int type;
  int streamId;
  int packetNumber;
  int retransmitCounter;
  uint8_t flags;
  bool dropped;
};

class ZepLossyLink {
 public:
  ZepLossyLink(uint32_t delayMs, double lossRate, uint32_t seed);

  void AddRule(const LinkRule& rule) { _rules.push_back(rule); }
  void ClearRules() { _rules.clear(); }
  void Send(const ZepUdpPacket& packet, uint32_t elapsedMs);
  // The datagrams due at elapsedMs, in order of arrival.
  void TakeDue(uint32_t elapsedMs, std::vector<std::vector<uint8_t>>* out);
  // Elapsed time of the next arrival, UINT32_MAX when nothing is in flight.
  uint32_t NextArrival() const;

  const std::vector<LinkRecord>& GetLog() const { return _log; }
  uint64_t GetDropped() const { return _dropped; }
  // Log entries of one type (and stream/number/counter when given).
  std::vector<LinkRecord> Find(int type, int streamId = -1, int packetNumber = -1, int counter = -1) const;

 private:
  bool Matches(const LinkMatch& match, const ZepUdpPacket& packet, uint32_t elapsedMs) const;
  void Enqueue(const ZepUdpPacket& packet, uint32_t arrivalMs);

  const uint32_t _delayMs;
  const double _lossRate;
  std::mt19937 _random;
  std::vector<LinkRule> _rules;
  int64_t _index = 0;
  uint64_t _sequence = 0;
  uint64_t _dropped = 0;
  std::map<std::pair<uint32_t, uint64_t>, std::vector<uint8_t>> _inFlight;
  std::vector<LinkRecord> _log;
};

// Two cores, A and B, and a link each way; the clock starts at startMs (it may wrap).
class ZepLinkSim {
 public:
  struct Options {
    uint32_t startMs = 1000;
    uint32_t oneWayDelayMs = 10;
    double lossRate = 0;
    uint32_t seed = 1;
    // A's send packets from this pool (shared with another connection) instead of its own.
    AllocationPool<UdpPacketOut>* outPoolA = nullptr;
  };

  explicit ZepLinkSim(const ZepConfig& config) : ZepLinkSim(config, Options()) {}
  ZepLinkSim(const ZepConfig& config, const Options& options);
  ~ZepLinkSim();

  ZepUdpProtocol& A() { return *_a.core; }
  ZepUdpProtocol& B() { return *_b.core; }
  ZepLossyLink& AtoB() { return *_a.link; }
  ZepLossyLink& BtoA() { return *_b.link; }
  uint32_t Now() const { return _startMs + _elapsedMs; }
  uint32_t Elapsed() const { return _elapsedMs; }

  // Called each simulated ms after arrivals, before the cores send: the applications.
  void SetApplication(std::function<void()> application) { _application = std::move(application); }
  // One ms.
  void Step();
  // Steps until done() or until elapsed reaches limitMs; without an application, idle
  // stretches are skipped to the next deadline or arrival. True when done() held.
  bool RunUntil(const std::function<bool()>& done, uint32_t limitMs);
  void RunFor(uint32_t ms) { RunUntil(nullptr, _elapsedMs + ms); }

 private:
  struct Side {
    std::unique_ptr<AllocationPool<UdpPacketIn>> inPool;
    std::unique_ptr<AllocationPool<UdpPacketOut>> outPool;
    std::unique_ptr<ZepUdpProtocol> core;
    std::unique_ptr<ZepLossyLink> link;  // what this side sends
  };
  void Deliver(Side& to, ZepLossyLink& from);
  void Transmit(Side& side);

  const uint32_t _startMs;
  uint32_t _elapsedMs = 0;
  Side _a;
  Side _b;
  std::function<void()> _application;
  std::vector<ZepUdpPacket> _out;
  std::vector<std::vector<uint8_t>> _arrivals;
};

// Sends a list of messages on a stream without blocking, then the end of stream, then closes
// the stream once the peer acknowledged everything.
class StreamPump {
 public:
  // endAfterData: the end of stream waits until the data is acknowledged.
  StreamPump(ZepUdpProtocol* core, int streamId, const uint8_t* data, std::vector<uint32_t> messageSizes,
             bool endAfterData = false);
  void Pump();
  bool IsDone() const { return _done; }
  int32_t GetResult() const { return _result; }

 private:
  ZepUdpProtocol* const _core;
  const int _streamId;
  const uint8_t* const _data;
  const std::vector<uint32_t> _messageSizes;
  const bool _endAfterData;
  std::size_t _message = 0;
  uint32_t _messageOffset = 0;
  uint64_t _offset = 0;
  bool _eosQueued = false;
  bool _done = false;
  int32_t _result = Zep::E_OK;
};

// Reads a stream without blocking until its end: the bytes, and each Recv's (result, size).
class StreamDrain {
 public:
  StreamDrain(ZepUdpProtocol* core, int streamId) : _core(core), _streamId(streamId) {}
  // False once the stream has ended or failed. nowElapsed notes when new bytes came.
  void Drain(uint32_t elapsedMs, uint32_t bufferSize = 65536);
  bool IsEnded() const { return _ended; }
  const std::vector<uint8_t>& GetData() const { return _data; }
  const std::vector<std::pair<int32_t, int32_t>>& GetCalls() const { return _calls; }
  // The longest stretch without new bytes, up to elapsedMs of the last Drain.
  uint32_t GetLongestGapMs() const { return _longestGapMs; }
  int32_t GetLastResult() const { return _lastResult; }

 private:
  ZepUdpProtocol* const _core;
  const int _streamId;
  std::vector<uint8_t> _data;
  std::vector<std::pair<int32_t, int32_t>> _calls;
  std::vector<uint8_t> _buffer;
  bool _ended = false;
  int32_t _lastResult = Zep::E_OK;
  uint32_t _lastBytesMs = 0;
  uint32_t _longestGapMs = 0;
  bool _started = false;
};

// A opens streamCount streams and pumps the same messages on each; B takes each stream the
// moment it is announced and drains it. Installs itself as the simulation's application.
class StreamFlows {
 public:
  StreamFlows(ZepLinkSim& sim, int streamCount, const std::vector<uint8_t>& data, std::vector<uint32_t> messageSizes,
              bool endAfterData = false);
  bool Done() const;
  const std::vector<std::unique_ptr<StreamPump>>& GetPumps() const { return _pumps; }
  const std::vector<std::unique_ptr<StreamDrain>>& GetDrains() const { return _drains; }

 private:
  void Tick();

  ZepLinkSim& _sim;
  std::vector<std::unique_ptr<StreamPump>> _pumps;
  std::vector<std::unique_ptr<StreamDrain>> _drains;
};

// Deterministic test bytes.
std::vector<uint8_t> MakePattern(std::size_t size, uint32_t seed);

}  // namespace zeptest
