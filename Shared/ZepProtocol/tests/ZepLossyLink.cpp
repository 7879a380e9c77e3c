/*
 * Runs two protocol cores against each other over a simulated network whose clock moves only when
 * the simulation is stepped. In each step both cores first receive what has arrived, then the
 * application callback runs, then both cores' outgoing datagrams enter the links. A link settles
 * the fate of a datagram on entry: it is logged, then either dropped or queued under its arrival
 * time. StreamFlows acts as the callback, with pumps writing on A and drains reading on B.
 */
#include "Shared/ZepProtocol/tests/ZepLossyLink.h"

#include <algorithm>

#include "Shared/ZepProtocol/UdpAckRecord.h"
#include "Shared/ZepProtocol/ZepUdpStream.h"

namespace zeptest {

namespace {

// Walks the payload in steps of one record and ignores a tail shorter than that. Both numbers must
// match within the same record: with records (3, 7) and (4, 9), asking for stream 3 and number 9
// finds nothing.
bool AckNames(const ZepUdpPacket& packet, int streamId, int packetNumber) {
  for (int offset = 0; offset + UdpAckRecord::WIRE_SIZE <= packet.GetPayloadSize(); offset += UdpAckRecord::WIRE_SIZE) {
    UdpAckRecord record;
    if (!record.Read(packet.GetPayload() + offset, UdpAckRecord::WIRE_SIZE)) continue;
    if ((streamId < 0 || record.GetStreamId() == streamId) &&
        (packetNumber < 0 || record.GetPacketNumber() == packetNumber)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ZepLossyLink::ZepLossyLink(uint32_t delayMs, double lossRate, uint32_t seed)
    : _delayMs(delayMs), _lossRate(lossRate), _random(seed) {}

// All conditions must hold. Send raises _index only after the rules have run, so index 0 means the
// first datagram. The time span is half open: fromMs 100 and untilMs 200 cover 100 to 199.
bool ZepLossyLink::Matches(const LinkMatch& match, const ZepUdpPacket& packet, uint32_t elapsedMs) const {
  if (match.index >= 0 && match.index != _index) return false;
  if (match.type >= 0 && match.type != packet.GetPacketType()) return false;
  if (elapsedMs < match.fromMs || elapsedMs >= match.untilMs) return false;
  if (packet.GetPacketType() == ZepUdpPacket::ACK_PACKET) {
    // Without a stream or number to look for, the records are not read, so a general ACK rule also
    // matches an ACK that has no readable record.
    if ((match.streamId >= 0 || match.packetNumber >= 0) && !AckNames(packet, match.streamId, match.packetNumber)) {
      return false;
    }
  } else {
    if (match.streamId >= 0 && match.streamId != packet.GetStreamId()) return false;
    if (match.packetNumber >= 0 && match.packetNumber != packet.GetPacketNumber()) return false;
  }
  if (match.retransmitCounter >= 0 && match.retransmitCounter != packet.GetRetransmitCounter()) return false;
  return true;
}

void ZepLossyLink::Enqueue(const ZepUdpPacket& packet, uint32_t arrivalMs) {
  const uint8_t* bytes = packet.GetBuffer();
  // The sequence number makes each key unique and keeps datagrams with equal arrival times in the
  // order they were sent.
  _inFlight.emplace(std::make_pair(arrivalMs, _sequence++),
                    std::vector<uint8_t>(bytes, bytes + packet.GetDatagramSize()));
}

// Every matching rule takes effect, not just the first: delays add up, and a drop wins over any
// delay or copy.
void ZepLossyLink::Send(const ZepUdpPacket& packet, uint32_t elapsedMs) {
  bool drop = false;
  uint32_t extraDelayMs = 0;
  int copies = 1;
  uint32_t copyDelayMs = 0;
  for (LinkRule& rule : _rules) {
    // A used-up rule stays in the list and is passed over. A negative count is never lowered, so
    // it does not run out.
    if (rule.times == 0 || !Matches(rule.match, packet, elapsedMs)) continue;
    if (rule.times > 0) --rule.times;
    switch (rule.action) {
      case LinkAction::DROP: drop = true; break;
      case LinkAction::DELAY: extraDelayMs += rule.delayMs; break;
      case LinkAction::DUPLICATE:
        ++copies;
        copyDelayMs = rule.delayMs;
        break;
    }
  }
  // The random draw is made for every datagram, so that rules do not shift the sequence.
  if (_lossRate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(_random) < _lossRate) drop = true;
  // Logged before the drop is acted on, so lost datagrams are in the log too and entry n is the
  // datagram with index n.
  _log.push_back({elapsedMs, packet.GetPacketType(), packet.GetStreamId(), packet.GetPacketNumber(),
                  packet.GetRetransmitCounter(), packet.GetFlags(), drop});
  ++_index;
  if (drop) {
    ++_dropped;
    return;
  }
  // Sent at 100 with a link delay of 10, a DELAY of 25 and a DUPLICATE of 5, the datagram arrives
  // at 135 and its copy at 140.
  Enqueue(packet, elapsedMs + _delayMs + extraDelayMs);
  if (copies > 1) Enqueue(packet, elapsedMs + _delayMs + extraDelayMs + copyDelayMs);
}

void ZepLossyLink::TakeDue(uint32_t elapsedMs, std::vector<std::vector<uint8_t>>* out) {
  while (!_inFlight.empty() && _inFlight.begin()->first.first <= elapsedMs) {
    out->push_back(std::move(_inFlight.begin()->second));
    _inFlight.erase(_inFlight.begin());
  }
}

uint32_t ZepLossyLink::NextArrival() const {
  return _inFlight.empty() ? UINT32_MAX : _inFlight.begin()->first.first;
}

// The type has no wildcard here. For ACKs the stream and number compared are those of the packet
// itself, not those in its records as in Matches.
std::vector<LinkRecord> ZepLossyLink::Find(int type, int streamId, int packetNumber, int counter) const {
  std::vector<LinkRecord> found;
  for (const LinkRecord& record : _log) {
    if (record.type == type && (streamId < 0 || record.streamId == streamId) &&
        (packetNumber < 0 || record.packetNumber == packetNumber) &&
        (counter < 0 || record.retransmitCounter == counter)) {
      found.push_back(record);
    }
  }
  return found;
}

ZepLinkSim::ZepLinkSim(const ZepConfig& config, const Options& options) : _startMs(options.startMs) {
  uint32_t seed = options.seed;
  for (Side* side : {&_a, &_b}) {
    side->inPool = std::make_unique<AllocationPool<UdpPacketIn>>("simIn", config.GetPacketInKeepLimit(),
                                                                 config.GetPacketInObjectLimit());
    side->outPool = std::make_unique<AllocationPool<UdpPacketOut>>("simOut", config.GetPacketOutKeepLimit(),
                                                                   config.GetPacketOutObjectLimit());
    AllocationPool<UdpPacketOut>& outPool =
        side == &_a && options.outPoolA != nullptr ? *options.outPoolA : *side->outPool;
    side->core = std::make_unique<ZepUdpProtocol>(config, *side->inPool, outPool, ZEP_PROTOCOL_VERSION_FULL_CRC);
    // Each link gets its own seed, so the two directions do not lose the same pattern of
    // datagrams.
    side->link = std::make_unique<ZepLossyLink>(options.oneWayDelayMs, options.lossRate, seed++);
    side->core->Start(Now());
  }
}

ZepLinkSim::~ZepLinkSim() {
  // The cores return their packets before the pools go.
  _a.core.reset();
  _b.core.reset();
}

void ZepLinkSim::Deliver(Side& to, ZepLossyLink& from) {
  _arrivals.clear();
  from.TakeDue(_elapsedMs, &_arrivals);
  for (const std::vector<uint8_t>& datagram : _arrivals) to.core->OnDatagram(datagram.data(), datagram.size(), Now());
}

void ZepLinkSim::Transmit(Side& side) {
  _out.clear();
  side.core->CollectReaderDatagrams(Now(), &_out);
  for (const ZepUdpPacket& packet : _out) side.link->Send(packet, _elapsedMs);
  // The writer cycles at once while it has packets.
  for (int cycle = 0; cycle < 10000; ++cycle) {
    _out.clear();
    side.core->CollectWriterDatagrams(Now(), &_out);
    if (_out.empty()) break;
    for (const ZepUdpPacket& packet : _out) side.link->Send(packet, _elapsedMs);
  }
}

// Both deliveries come before either send, so even with no delay a datagram is received in a later
// step than the one that sent it.
void ZepLinkSim::Step() {
  Deliver(_a, *_b.link);
  Deliver(_b, *_a.link);
  if (_application) _application();
  Transmit(_a);
  Transmit(_b);
  ++_elapsedMs;
}

bool ZepLinkSim::RunUntil(const std::function<bool()>& done, uint32_t limitMs) {
  while (_elapsedMs < limitMs) {
    if (done && done()) return true;
    Step();
    // The application may act in any millisecond, so no time can be skipped.
    if (_application) continue;
    // Nothing happens before the next deadline or arrival.
    uint64_t next = std::min(_a.link->NextArrival(), _b.link->NextArrival());
    const uint32_t now = Now();
    // Summed in 64 bits so that a distant deadline cannot wrap. At 100, with an arrival at 110 and
    // deadlines in 30 and 5, the clock jumps to 105.
    next = std::min<uint64_t>(next, static_cast<uint64_t>(_elapsedMs) + _a.core->GetNextDeadline(now));
    next = std::min<uint64_t>(next, static_cast<uint64_t>(_elapsedMs) + _b.core->GetNextDeadline(now));
    next = std::min<uint64_t>(next, limitMs);
    // An arrival may already lie behind the clock that Step advanced; time must not run backwards.
    if (next > _elapsedMs) _elapsedMs = static_cast<uint32_t>(next);
  }
  return done && done();
}

StreamPump::StreamPump(ZepUdpProtocol* core, int streamId, const uint8_t* data, std::vector<uint32_t> messageSizes,
                       bool endAfterData)
    : _core(core), _streamId(streamId), _data(data), _messageSizes(std::move(messageSizes)),
      _endAfterData(endAfterData) {}

// Picks up where the last call stopped. Every path after a successful FindStream ends in
// ReleaseStream.
void StreamPump::Pump() {
  if (_done) return;
  ZepUdpStream* stream = _core->FindStream(_streamId);
  if (stream == nullptr) {
    _done = true;
    _result = Zep::E_INVALID_STREAM;
    return;
  }
  while (_message < _messageSizes.size()) {
    uint32_t accepted = 0;
    const uint32_t rest = _messageSizes[_message] - _messageOffset;
    _result = stream->Out().TrySend(_data + _offset, rest, &accepted);
    _offset += accepted;
    _messageOffset += accepted;
    // If 600 of 1000 bytes were accepted, the next call offers the remaining 400.
    if (_result != Zep::E_OK || accepted < rest) break;
    ++_message;
    _messageOffset = 0;
  }
  if (_result == Zep::E_OK && _message == _messageSizes.size() && !_eosQueued &&
      (!_endAfterData || stream->Out().IsDrained())) {
    _eosQueued = stream->Out().TrySendEndOfStream() == Zep::E_OK;
  }
  if (_result != Zep::E_OK || !stream->IsOpened()) {
    _done = true;
    // A stream that closed without an error code must not be reported as E_OK.
    _result = _result != Zep::E_OK ? _result : Zep::E_INVALID_STREAM;
    _core->ReleaseStream(stream, 1);
    return;
  }
  if (_eosQueued && stream->Out().IsDrained()) {
    // Everything acknowledged: the close of a stream whose end went out.
    const int32_t closed = stream->Close(true);
    _core->ReleaseStream(stream, closed == Zep::E_OK ? 2 : 1);
    _done = true;
    return;
  }
  _core->ReleaseStream(stream, 1);
}

void StreamDrain::Drain(uint32_t elapsedMs, uint32_t bufferSize) {
  if (!_started) {
    _started = true;
    _lastBytesMs = elapsedMs;
  }
  if (_ended) return;
  _buffer.resize(bufferSize);
  for (;;) {
    int32_t received = 0;
    const int32_t result = _core->Recv(_streamId, _buffer.data(), bufferSize, &received, 0);
    _lastResult = result;
    if (result == Zep::E_TIMEOUT) break;
    _calls.emplace_back(result, received);
    if (received > 0) {
      _data.insert(_data.end(), _buffer.begin(), _buffer.begin() + received);
      _longestGapMs = std::max(_longestGapMs, elapsedMs - _lastBytesMs);
      _lastBytesMs = elapsedMs;
    }
    // The end of a segment is only a boundary, so reading goes on; any other result but E_OK ends
    // the drain.
    if (result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) {
      _ended = true;
      break;
    }
  }
  // Counts the silence still running. With bytes at 100 and 130 and this call at 190, the longest
  // gap is 60.
  _longestGapMs = std::max(_longestGapMs, elapsedMs - _lastBytesMs);
}

// The pumps keep a pointer into data and the callback keeps this object, so both must outlive the
// stepping. A stream that fails to open gets no pump.
StreamFlows::StreamFlows(ZepLinkSim& sim, int streamCount, const std::vector<uint8_t>& data,
                         std::vector<uint32_t> messageSizes, bool endAfterData)
    : _sim(sim) {
  for (int i = 0; i < streamCount; ++i) {
    int streamId = -1;
    if (sim.A().OpenStream(&streamId) != Zep::E_OK) continue;
    _pumps.push_back(std::make_unique<StreamPump>(&sim.A(), streamId, data.data(), messageSizes, endAfterData));
  }
  sim.SetApplication([this] { Tick(); });
}

void StreamFlows::Tick() {
  for (auto& pump : _pumps) pump->Pump();
  int streamId = -1;
  while (_sim.B().PopNewStream(&streamId)) _drains.push_back(std::make_unique<StreamDrain>(&_sim.B(), streamId));
  for (auto& drain : _drains) drain->Drain(_sim.Elapsed());
}

bool StreamFlows::Done() const {
  // Until B has seen every stream, the loop over the drains would miss the ones still to come.
  if (_drains.size() < _pumps.size()) return false;
  for (const auto& pump : _pumps) {
    if (!pump->IsDone()) return false;
  }
  for (const auto& drain : _drains) {
    if (!drain->IsEnded()) return false;
  }
  return true;
}

std::vector<uint8_t> MakePattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 random(seed);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  return data;
}

}  // namespace zeptest
