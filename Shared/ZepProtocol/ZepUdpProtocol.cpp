/*
 * Runs the streams of one UDP connection without touching a socket: received datagrams are passed
 * in, and those to send are appended to a vector for the caller to transmit. The reader side
 * routes DATA, acknowledgements and aborts to their streams and gathers the answers; the writer
 * side collects DATA, aborts and keep-alives. Start must come first, since nothing is received or
 * collected outside the CONNECTED state. An ended stream leaves a record and a hold on its id, so
 * that late packets are not taken for a new stream's. Reader state, writer state and counters each
 * have their own mutex.
 */
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepDeadline.h"

namespace {

// Packet numbers run from 0 to 1023, and distances between them are taken modulo 1024.
constexpr int kPacketSlots = ZEP_MAX_PACKET_INDEX + 1;
constexpr uint32_t kAbortRepeatMs = 1000;

// Ms from now until due (0 when due or past), on the wrapping clock.
uint32_t Until(uint32_t dueMs, uint32_t nowMs) {
  // The signed difference stays right when the 32-bit clock wraps: due at 5 with now at 4294967290
  // leaves 11 ms. This holds for distances below 2^31 ms.
  const int32_t left = static_cast<int32_t>(dueMs - nowMs);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

ZepUdpProtocol::StreamTable::~StreamTable() = default;

ZepUdpStream* ZepUdpProtocol::StreamTable::CreateStreamObject(ZepConnection* connection, int streamId,
                                                              bool createByApiClient) {
  // Counted towards the limit that OnDataPacket checks; OnStreamDeleted takes it back.
  if (!createByApiClient) ++_protocol->_peerStreams;
  return new ZepUdpStream(connection, _protocol, streamId, createByApiClient);
}

// Without a connection the state lives in _ownState, and without events new streams wait for
// PopNewStream. _ackQueued has one bit for each packet number of each stream id, which makes 1024
// bits or 16 words per id.
ZepUdpProtocol::ZepUdpProtocol(const ZepConfig& zepConfig, AllocationPool<UdpPacketIn>& packetInPool,
                               AllocationPool<UdpPacketOut>& packetOutPool, int protocolVersion,
                               ZepConnection* connection, Events* events)
    : _zepConfig(zepConfig),
      _packetInPool(packetInPool),
      _packetOutPool(packetOutPool),
      _protocolVersion(protocolVersion),
      _connection(connection),
      _events(events),
      _state(connection != nullptr ? connection->GetStateRecord() : _ownState),
      _ackQueued((ZEP_MAX_STREAM_ID + 1) * kPacketSlots / 64, 0),
      _streams(connection, this) {}

// The state changes first, so that the datagram and collecting methods already turn back while the
// streams are being closed.
ZepUdpProtocol::~ZepUdpProtocol() {
  _state.Set(Zep::CLOSED);
  _streams.CloseAllStreams();
}

// Sets the timers before the state becomes CONNECTED. With a timer left at 0, the first collection
// could find the connection silent for too long and declare it dead.
void ZepUdpProtocol::Start(uint32_t nowMs) {
  NoteNow(nowMs);
  {
    KivMutexLock lock(_readerMutex);
    _lastAckSendMs = nowMs;
    _lastValidDatagramMs = nowMs;
  }
  {
    KivMutexLock lock(_writerMutex);
    _lastScanMs = nowMs;
    _lastTransmissionMs = nowMs;
    _lastAbortRepeatMs = nowMs;
  }
  _state.Change(Zep::NOT_CONNECTED, Zep::CONNECTED);
  NoteChange();
}

// Reader and writer may both find a failure; only the call that makes the change from CONNECTED to
// DEAD goes on, so the change is reported once. The collecting methods call this after letting go
// of their own lock, so that the handler and the closing streams run outside it.
void ZepUdpProtocol::SetDead() {
  if (!_state.Change(Zep::CONNECTED, Zep::DEAD)) return;
  if (_events != nullptr) _events->OnDead();
  _streams.CloseAllStreams();
  NoteChange();
}

// Also wakes WaitUntil, even when the amount is 0. It is called with the reader's or the writer's
// mutex held, so _counterMutex is the inner lock: neither of those may be taken while holding it.
void ZepUdpProtocol::Count(uint64_t ZepUdpCounters::*counter, uint64_t amount) {
  KivMutexLock lock(_counterMutex);
  _counters.*counter += amount;
  ++_changes;
  _changed.Broadcast();
}

void ZepUdpProtocol::NoteChange() {
  KivMutexLock lock(_counterMutex);
  ++_changes;
  _changed.Broadcast();
}

bool ZepUdpProtocol::WaitUntil(const std::function<bool()>& done, int32_t timeoutMs) {
  ZepDeadline deadline(timeoutMs);
  for (;;) {
    // The change number is read before done() is asked. A change that falls between the test and
    // the wait then makes _changes differ from seen, and the loop tests again instead of sleeping
    // through it.
    uint64_t seen = 0;
    {
      KivMutexLock lock(_counterMutex);
      seen = _changes;
    }
    // Runs without _counterMutex, so done() may call GetCounters, which takes it.
    if (done()) return true;
    KivMutexLock lock(_counterMutex);
    while (_changes == seen) {
      if (!deadline.Wait(_changed, _counterMutex)) return false;
    }
  }
}

ZepUdpCounters ZepUdpProtocol::GetCounters() {
  KivMutexLock lock(_counterMutex);
  return _counters;
}

// A count above zero makes GetWriterDeadline return 0 and lets the writer visit the streams before
// the next scan is due.
void ZepUdpProtocol::NotifyPacketsToSend(int count) {
  _packetsToSend += count;
  if (_events != nullptr) _events->OnPacketsToSend();
}

void ZepUdpProtocol::TakePacketToSend() { --_packetsToSend; }

// Adds first and takes back on refusal, so two threads cannot both get the last place. With a
// limit of 100 and 99 held, fetch_add returns 99 and the packet is accepted; the next call gets
// 100 and is refused. A forced packet is counted too, even above the limit.
bool ZepUdpProtocol::ReserveHeldPacket(bool force) {
  if (_heldPacketsIn.fetch_add(1) < _zepConfig._maxHeldPacketsIn || force) return true;
  --_heldPacketsIn;
  // The exchange lets the warning through once per connection, however many packets are refused.
  if (!_heldLimitWarned.exchange(true)) {
    KIV_WARNING("ZepUdpProtocol: the peer fills %d held packets; further ones are dropped",
                _zepConfig._maxHeldPacketsIn);
  }
  return false;
}

void ZepUdpProtocol::ReleaseHeldPackets(int count) { _heldPacketsIn -= count; }

void ZepUdpProtocol::OnStreamDeleted(bool openedByPeer) {
  if (openedByPeer) --_peerStreams;
}

// Asks the pool with force while this connection is below its own bound, or when the stream's
// window is empty: such a stream has no packet of its own whose acknowledgement could free one. On
// null nothing is counted as taken; any other result has to come back through ReleasePacketOut.
UdpPacketOut* ZepUdpProtocol::AcquirePacketOut(bool streamWindowEmpty) {
  const bool force = streamWindowEmpty || _packetsOut.load() < _zepConfig._maxUnackedPacketsOut;
  UdpPacketOut* packet = _packetOutPool.Acquire(force);
  if (packet == nullptr) {
    Count(&ZepUdpCounters::sendsShortOfPackets);
    return nullptr;
  }
  ++_packetsOut;
  return packet;
}

void ZepUdpProtocol::ReleasePacketOut(UdpPacketOut*& packet) {
  if (packet == nullptr) return;
  _packetOutPool.Release(packet);
  --_packetsOut;
}

// The configured time-out is in seconds. With 2.0 an id is held for 6000 ms, longer than the 4000
// ms of silence after which IsExpired gives up an ended stream.
uint32_t ZepUdpProtocol::GetIdHoldMs() const {
  return static_cast<uint32_t>(3.0 * _zepConfig._maxRetransmitTimeout * 1000.0);
}

// An id is held by a remembered stream that has not expired, by an abort still unanswered, or for
// GetIdHoldMs after the latest HoldId. The time is the last one noted by the protocol, not a fresh
// clock reading. A hold that has run out is cleared on the way.
bool ZepUdpProtocol::IsIdHeld(int streamId) {
  if (streamId < 0 || streamId > ZEP_MAX_STREAM_ID) return false;
  const uint32_t nowMs = _nowMs.load(std::memory_order_relaxed);
  KivMutexLock lock(_readerMutex);
  if (_endedStreams[streamId].remembered && !IsExpired(_endedStreams[streamId], nowMs)) return true;
  IdHold& hold = _idHolds[streamId];
  if (!hold.held) return false;
  if (hold.abortPending || static_cast<int32_t>(nowMs - hold.sinceMs) <= static_cast<int32_t>(GetIdHoldMs())) {
    return true;
  }
  hold.held = false;
  return false;
}

// The caller holds _readerMutex. Each call starts the hold period anew.
void ZepUdpProtocol::HoldId(int streamId, uint32_t nowMs) {
  if (streamId < 0 || streamId > ZEP_MAX_STREAM_ID) return;
  _idHolds[streamId].held = true;
  _idHolds[streamId].sinceMs = nowMs;
}

// While pending is set the hold does not run out by time. Clearing it starts a full hold period
// from nowMs, since HoldId runs in both cases.
void ZepUdpProtocol::SetAbortPending(int streamId, bool pending, uint32_t nowMs) {
  if (streamId < 0 || streamId > ZEP_MAX_STREAM_ID) return;
  KivMutexLock lock(_readerMutex);
  HoldId(streamId, nowMs);
  _idHolds[streamId].abortPending = pending;
}

// Reader ----------------------------------------------------------------------------------

void ZepUdpProtocol::OnDatagram(const uint8_t* data, std::size_t size, uint32_t nowMs) {
  if (GetState() != Zep::CONNECTED) return;
  UdpPacketIn* packet = _packetInPool.Acquire();
  if (packet == nullptr) {
    Count(&ZepUdpCounters::dropNoPacket);
    return;
  }
  if (!packet->CopyDatagram(data, size) ||
      packet->CheckReceivedSize(size) != ZepUdpPacket::ReceivedSize::OK) {
    KIV_WARNING_LIMITED("ZepUdpProtocol: datagram of %zu bytes does not match its header", size);
    Count(&ZepUdpCounters::dropInvalid);
  } else if (!packet->Validate(_protocolVersion)) {
    Count(&ZepUdpCounters::dropInvalid);
  } else {
    OnPacket(packet, nowMs);
  }
  // OnPacket gets the pointer by reference, so that a stream keeping the packet can clear it. Only
  // a packet still here goes back to the pool.
  if (packet != nullptr) _packetInPool.Release(packet);
}

void ZepUdpProtocol::OnPacket(UdpPacketIn*& packet, uint32_t nowMs) {
  if (GetState() != Zep::CONNECTED) return;
  NoteNow(nowMs);
  {
    KivMutexLock lock(_readerMutex);
    // Any valid datagram counts as a sign of life, even one of unknown type.
    _lastValidDatagramMs = nowMs;
  }
  const int streamId = packet->GetStreamId();
  switch (packet->GetPacketType()) {
    case ZepUdpPacket::DATA:
      Count(&ZepUdpCounters::dataIn);
      OnDataPacket(packet, nowMs);
      break;
    case ZepUdpPacket::ACK_PACKET:
      Count(&ZepUdpCounters::ackIn);
      OnAckPacket(*packet, nowMs);
      break;
    case ZepUdpPacket::KEEPALIVE:
      Count(&ZepUdpCounters::keepAliveIn);
      break;
    case ZepUdpPacket::PACKET_TYPE_RDV_PING:
    case ZepUdpPacket::PACKET_TYPE_RDV_ACK:
      Count(&ZepUdpCounters::rdvIn);
      break;
    case ZepUdpPacket::PACKET_TYPE_ABORT_STREAM:
      Count(&ZepUdpCounters::abortIn);
      OnAbortStreamPacket(streamId, nowMs);
      break;
    case ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK: {
      {
        // Stops the writer's repetitions. This lock ends before SetAbortPending takes the
        // reader's, so the two are not nested.
        KivMutexLock lock(_writerMutex);
        _pendingAborts.erase(std::remove(_pendingAborts.begin(), _pendingAborts.end(), streamId),
                             _pendingAborts.end());
      }
      // Answered: what the peer sent on the stream before it could still be on its way.
      SetAbortPending(streamId, false, nowMs);
      // Counted once the abort is no longer pending, for WaitUntil.
      Count(&ZepUdpCounters::abortAckIn);
      break;
    }
    default:
      Count(&ZepUdpCounters::unknownTypeIn);
      KIV_ERROR_LIMITED("ZepUdpConnection::OnPacketReceived(), unknown packet type %d", packet->GetPacketType());
      break;
  }
}

bool ZepUdpProtocol::IsExpired(const EndedStream& ended, uint32_t nowMs) const {
  // The peer resends a packet at most 64 times, the RTO at most the highest apart: no copy
  // comes after two of those without one, nor after 64 of them since the end.
  const int32_t silenceMs = static_cast<int32_t>(2.0 * _zepConfig._maxRetransmitTimeout * 1000.0);
  const int32_t lifeMs =
      static_cast<int32_t>(ZEP_RETRANSMIT_COUNTER_COUNT * _zepConfig._maxRetransmitTimeout * 1000.0);
  // With a highest time-out of 2 s the limits are 4000 ms since the last copy and 128000 ms since
  // the end. The differences are signed, so a time slightly ahead of nowMs counts as recent
  // instead of hugely old.
  return static_cast<int32_t>(nowMs - ended.lastSeenMs) > silenceMs ||
         static_cast<int32_t>(nowMs - ended.endedMs) > lifeMs;
}

bool ZepUdpProtocol::IsLateCopy(const EndedStream& ended, const UdpPacketIn& packet) const {
  const int number = packet.GetPacketNumber();
  // Adding 1024 keeps the left side of % from going negative. With next number 5, packet 3 gives
  // 1022 and lies behind, while packet 7 gives 2 and lies ahead. The same scheme is used below
  // against a known end: with end number 9, packet 9 gives 1023 and belongs to the old stream,
  // packet 10 gives 0 and does not.
  const int ahead = (number - ended.nextNumber + kPacketSlots) % kPacketSlots;
  // Only what the old stream sent: up to its end, or while that is unknown, what came and
  // what the peer could number within our receive window.
  const bool sent = ended.endNumber >= 0
                        ? (number - (ended.endNumber + 1) + kPacketSlots) % kPacketSlots > UdpStreamIn::kNewHalf
                        : ahead > UdpStreamIn::kNewHalf || ahead < _zepConfig._maxPendingPacketsIn;
  return sent;
}

// Tells whether a DATA packet belongs to the stream that ended on its id. It also changes the
// record: an expired one is forgotten, and so is one met by a different opening packet, which
// leaves OnDataPacket free to create the new stream.
bool ZepUdpProtocol::IsForEndedStream(const UdpPacketIn& packet, uint32_t nowMs) {
  KivMutexLock lock(_readerMutex);
  EndedStream& ended = _endedStreams[packet.GetStreamId()];
  if (!ended.remembered) return false;
  if (IsExpired(ended, nowMs)) {
    ForgetEndedStream(ended);
    return false;
  }
  bool ours = false;
  if (packet.GetFlags() & ZepUdpPacket::FLAG_STREAM_OPENED) {
    // A late copy of the old opening packet repeats it exactly (and a stream opened here had
    // none from the peer); any other opens the peer's next stream on the id.
    ours = !ended.openedHere && packet.GetPacketNumber() == UdpStreamOut::kFirstPacketNumber &&
           UdpStreamIn::SignatureOf(packet) == ended.openerSignature;
    if (!ours) {
      ForgetEndedStream(ended);
      return false;
    }
  } else {
    ours = IsLateCopy(ended, packet);
    // The flag reveals the last number the peer used, so later packets are tested against the
    // exact end instead of the receive window.
    if (ours && ended.endNumber < 0 && (packet.GetFlags() & ZepUdpPacket::FLAG_END_OF_STREAM)) {
      ended.endNumber = packet.GetPacketNumber();
    }
  }
  if (ours) {
    // Only the silence limit is renewed. endedMs stays, so a steady flow of copies cannot keep the
    // record beyond its life limit.
    ended.lastSeenMs = nowMs;
    HoldId(packet.GetStreamId(), nowMs);
  }
  return ours;
}

// The caller holds _readerMutex and has checked that the record is remembered; otherwise
// _endedCount would fall for a record it does not include. The hold on the id is kept apart in
// _idHolds and stays.
void ZepUdpProtocol::ForgetEndedStream(EndedStream& ended) {
  ended.remembered = false;
  --_endedCount;
}

// Drops the memory of the stream and its queued acknowledgements, so that nothing more is answered
// for it.
void ZepUdpProtocol::ForgetAbortedStream(int streamId) {
  if (streamId < 0 || streamId > ZEP_MAX_STREAM_ID) return;
  KivMutexLock lock(_readerMutex);
  EndedStream& ended = _endedStreams[streamId];
  if (ended.remembered) ForgetEndedStream(ended);
  // Compacts the list in place. kept never runs ahead of the record being read, so no unread
  // record is overwritten: removing stream 7 from records of streams 5, 7, 5 leaves 5, 5.
  std::size_t kept = 0;
  for (const UdpAckRecord& record : _ackRecords) {
    if (record.GetStreamId() != streamId) {
      _ackRecords[kept++] = record;
      continue;
    }
    const std::size_t bit = static_cast<std::size_t>(streamId) * kPacketSlots +
                            static_cast<std::size_t>(record.GetPacketNumber());
    // The bit has to go with its record. Left set, it would make AddAckRecord ignore that packet
    // number for the next stream on the id.
    _ackQueued[bit / 64] &= ~(1ull << (bit % 64));
  }
  _ackRecords.resize(kept);
}

// The caller holds _readerMutex. IsForEndedStream and IsIdHeld test the expiry themselves, so the
// sweep's period does not prolong a record's effect; it only delays when unused records leave the
// count.
void ZepUdpProtocol::SweepEndedStreams(uint32_t nowMs) {
  constexpr uint32_t kSweepPeriodMs = 5000;
  if (nowMs - _lastEndedSweepMs < kSweepPeriodMs) return;
  _lastEndedSweepMs = nowMs;
  for (EndedStream& ended : _endedStreams) {
    if (ended.remembered && IsExpired(ended, nowMs)) ForgetEndedStream(ended);
  }
  for (IdHold& hold : _idHolds) {
    if (hold.held && !hold.abortPending &&
        static_cast<int32_t>(nowMs - hold.sinceMs) > static_cast<int32_t>(GetIdHoldMs())) {
      hold.held = false;
    }
  }
}

// Stores what is needed to recognise late packets of a stream closed normally. An aborted stream
// leaves only a hold on its id, and so does one whose peer was neither heard nor acknowledged the
// end.
void ZepUdpProtocol::RememberEndedStream(ZepUdpStream& stream, Ending ending, bool endAcknowledged) {
  const int streamId = stream.GetStreamId();
  const uint32_t nowMs = _nowMs.load(std::memory_order_relaxed);
  if (ending != Ending::CLOSED) {
    // Nothing the peer still sends on it waits for an answer.
    ForgetAbortedStream(streamId);
    KivMutexLock lock(_readerMutex);
    HoldId(streamId, nowMs);
    return;
  }
  // Read before the reader's lock: the stream's own lock is never taken inside it.
  const int endNumber = stream.In().GetEndNumber();
  const int nextNumber = stream.In().GetNextPacketNumber();
  const uint64_t openerSignature = stream.In().GetOpenerSignature();
  uint32_t seenMs = 0;
  const bool heard = stream.GetLastHeard(&seenMs);
  // An acknowledged end is itself word from the peer, so the silence is counted from now unless
  // the peer was heard at a later time.
  if (endAcknowledged && (!heard || static_cast<int32_t>(nowMs - seenMs) > 0)) seenMs = nowMs;
  KivMutexLock lock(_readerMutex);
  HoldId(streamId, nowMs);
  EndedStream& ended = _endedStreams[streamId];
  if (_zepConfig._maxEndedStreams <= 0 || (!heard && !endAcknowledged)) {
    // Nothing bounds when the peer last sent on it: what comes is not taken as its.
    if (ended.remembered) ForgetEndedStream(ended);
    return;
  }
  if (!ended.remembered) {
    // A full memory gives up the record stored longest ago, the one with the lowest order. An id
    // that is already remembered is overwritten in place and needs no room.
    if (_endedCount >= _zepConfig._maxEndedStreams) {
      EndedStream* oldest = nullptr;
      for (EndedStream& other : _endedStreams) {
        if (other.remembered && (oldest == nullptr || other.order < oldest->order)) oldest = &other;
      }
      if (oldest != nullptr) ForgetEndedStream(*oldest);
    }
    ++_endedCount;
  }
  ended.remembered = true;
  ended.openedHere = stream.IsCreatedByApiClient();
  ended.endNumber = endNumber;
  ended.nextNumber = nextNumber;
  ended.openerSignature = openerSignature;
  ended.endedMs = nowMs;
  ended.lastSeenMs = seenMs;
  ended.order = ++_endedOrder;
}

// With a time-out of 30000 ms the peer counts as heard up to 20000 ms after its last valid
// datagram.
bool ZepUdpProtocol::IsPeerHeard(uint32_t nowMs) {
  KivMutexLock lock(_readerMutex);
  // An idle peer sends a keep-alive every third of the time-out. Signed: the reader's clock
  // reading may be a little ahead of the writer's.
  return static_cast<int32_t>(nowMs - _lastValidDatagramMs) <= _zepConfig._connectionTimeoutMs / 3 * 2;
}

void ZepUdpProtocol::OnDataPacket(UdpPacketIn*& packet, uint32_t nowMs) {
  // Read before ReceivePacket, which may take the packet over; the acknowledgement below still
  // needs these values.
  const int streamId = packet->GetStreamId();
  const int number = packet->GetPacketNumber();
  const int counter = packet->GetRetransmitCounter();
  const bool opener = (packet->GetFlags() & ZepUdpPacket::FLAG_STREAM_OPENED) != 0;
  bool created = false;
  // FindStream and CreateStream hand out a reference, which each path below gives back with
  // ReleaseStream.
  ZepUdpStream* stream = _streams.FindStream(streamId);
  // A closed stream may stay in the table a moment, while another thread lets it go.
  if ((stream == nullptr || !stream->IsOpened()) && IsForEndedStream(*packet, nowMs)) {
    // The peer has not yet learnt that the stream ended here, or missed our acknowledgement.
    if (stream != nullptr) _streams.ReleaseStream(stream, 1);
    Count(&ZepUdpCounters::lateCopiesIn);
    // Without a new acknowledgement the peer would go on resending the packet.
    AddAckRecord(streamId, number, counter);
    return;
  }
  if (stream == nullptr) {
    // Only an opening packet may create a stream. One that overtakes the opening packet is dropped
    // unacknowledged and left to the peer's retransmission.
    if (!opener) {
      Count(&ZepUdpCounters::dropUnknownStream);
      // The peer still sends on a stream it has not learnt is gone here.
      KivMutexLock lock(_readerMutex);
      HoldId(streamId, nowMs);
      return;
    }
    if (_peerStreams.load() >= _zepConfig._maxPeerStreams) {
      Count(&ZepUdpCounters::dropStreamLimit);
      KivMutexLock lock(_readerMutex);
      if (!_streamLimitWarned) {
        _streamLimitWarned = true;
        KIV_WARNING("ZepUdpProtocol: the peer holds %d open streams; further ones are dropped",
                    _zepConfig._maxPeerStreams);
      }
      return;
    }
    stream = _streams.CreateStream(false, streamId);
    if (stream == nullptr) {
      Count(&ZepUdpCounters::dropUnknownStream);
      return;
    }
    created = true;
  } else if (opener && stream->IsCreatedByApiClient()) {
    // Both sides opened this id at once: the peer's stream cannot be ours.
    Count(&ZepUdpCounters::dropIdInUse);
    _streams.ReleaseStream(stream, 1);
    return;
  }
  stream->NoteHeard(nowMs);
  // A copy of the opening packet of a stream we hold is a copy like any other.
  const UdpStreamIn::Verdict verdict = stream->In().ReceivePacket(packet);
  switch (verdict) {
    case UdpStreamIn::Verdict::HELD: break;
    case UdpStreamIn::Verdict::DUPLICATE:
    case UdpStreamIn::Verdict::OLD: Count(&ZepUdpCounters::duplicatesIn); break;
    case UdpStreamIn::Verdict::BEYOND_WINDOW: Count(&ZepUdpCounters::dropBeyondWindow); break;
    case UdpStreamIn::Verdict::HELD_LIMIT: Count(&ZepUdpCounters::dropHeldLimit); break;
    case UdpStreamIn::Verdict::CLOSED: Count(&ZepUdpCounters::dropClosedStream); break;
  }
  // A packet dropped for the window, the held limit or a closing stream must not be acknowledged,
  // or the peer would take it as received and not send it again.
  if (UdpStreamIn::IsAcknowledged(verdict)) {
    AddAckRecord(streamId, number, counter);
    if (created) {
      // A handler is called with no lock held here; without one, the id waits in _newStreams.
      if (_events != nullptr) {
        _events->OnNewStream(streamId);
      } else {
        KivMutexLock lock(_readerMutex);
        _newStreams.push_back(streamId);
      }
    }
  }
  _streams.ReleaseStream(stream, 1);
}

void ZepUdpProtocol::OnAckPacket(const UdpPacketIn& packet, uint32_t nowMs) {
  const int payloadSize = packet.GetPayloadSize();
  if (payloadSize == 0) {
    KIV_WARNING_LIMITED("ZepUdpConnection::OnReceivedAckPacket(): datasize is zero");
    return;
  }
  // Each record stands alone: a bad one is counted and skipped, and the rest are still applied.
  // Leftover bytes too few for a whole record are ignored.
  for (int offset = 0; offset + UdpAckRecord::WIRE_SIZE <= payloadSize; offset += UdpAckRecord::WIRE_SIZE) {
    UdpAckRecord record;
    // A counter of 64..255 names no transmission: it would index past the send times.
    if (!record.Read(packet.GetPayload() + offset, static_cast<std::size_t>(payloadSize - offset))) {
      Count(&ZepUdpCounters::dropAckRecord);
      continue;
    }
    ZepUdpStream* stream = _streams.FindStream(record.GetStreamId());
    if (stream == nullptr) {
      KIV_WARNING_LIMITED("ZepUdpConnection::OnReceivedAckPacket(): invalid stream %d", record.GetStreamId());
      Count(&ZepUdpCounters::dropAckUnknownStream);
      continue;
    }
    Count(&ZepUdpCounters::ackRecordsIn);
    stream->Out().ReceiveAckRecord(static_cast<uint32_t>(record.GetPacketNumber()),
                                   record.GetRetransmitCounter(), nowMs);
    _streams.ReleaseStream(stream, 1);
  }
}

void ZepUdpProtocol::OnAbortStreamPacket(int streamId, uint32_t nowMs) {
  ZepUdpStream* stream = _streams.FindStream(streamId);
  if (stream != nullptr) {
    CloseAndRemove(stream, true, Ending::ABORTED_BY_PEER);
  } else {
    // For a stream still in the table, CloseAndRemove gets to the same cleaning through
    // RememberEndedStream, when this call is the one that closes it.
    ForgetAbortedStream(streamId);
  }
  // Answered also for an unknown stream, so that the peer stops repeating. It repeats while
  // our answers are lost: the id stays held, so that a repetition finds no stream of ours.
  KivMutexLock lock(_readerMutex);
  HoldId(streamId, nowMs);
  _abortAnswers.push_back(streamId);
}

void ZepUdpProtocol::AddAckRecord(int streamId, int packetNumber, int retransmitCounter) {
  KivMutexLock lock(_readerMutex);
  // Stream 2, packet 5 is bit 2 * 1024 + 5 = 2053, which is bit 5 of word 32.
  const std::size_t bit = static_cast<std::size_t>(streamId) * kPacketSlots + static_cast<std::size_t>(packetNumber);
  uint64_t& word = _ackQueued[bit / 64];
  const uint64_t mask = 1ull << (bit % 64);
  if (word & mask) return;  // the first copy's counter stays
  // Tested before the bit is set, so a packet whose record finds no room can be queued when the
  // peer sends its next copy.
  if (_ackRecords.size() >= static_cast<std::size_t>(UdpAckRecord::MAX_RECORDS)) {
    Count(&ZepUdpCounters::dropAckQueueFull);
    return;
  }
  word |= mask;
  _ackRecords.emplace_back(streamId, retransmitCounter, packetNumber);
}

// Builds a packet without payload. The checksum comes last because it covers the stream id.
void ZepUdpProtocol::AppendControl(std::vector<ZepUdpPacket>* out, int type, int streamId) {
  out->emplace_back(_protocolVersion, type, nullptr, 0);
  out->back().SetStreamId(streamId);
  out->back().SetChecksum();
}

void ZepUdpProtocol::CollectReaderDatagrams(uint32_t nowMs, std::vector<ZepUdpPacket>* out) {
  if (GetState() != Zep::CONNECTED) return;
  NoteNow(nowMs);
  bool silent = false;
  {
    KivMutexLock lock(_readerMutex);
    // Answers to aborts go out at the next collection and do not wait for the acknowledgement
    // interval.
    for (int streamId : _abortAnswers) AppendControl(out, ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK, streamId);
    Count(&ZepUdpCounters::abortAckOut, _abortAnswers.size());
    _abortAnswers.clear();
    if (nowMs - _lastAckSendMs >= static_cast<uint32_t>(_zepConfig._ackIntervalMs)) {
      // Moves on even when nothing is queued, so a record that arrives just afterwards waits for
      // up to a whole interval.
      _lastAckSendMs = nowMs;
      if (!_ackRecords.empty()) {
        // The whole queue goes into one payload, so MAX_RECORDS * WIRE_SIZE must not exceed
        // ZEP_MAX_PAYLOAD_SIZE.
        uint8_t payload[ZEP_MAX_PAYLOAD_SIZE];
        int size = 0;
        for (const UdpAckRecord& record : _ackRecords) {
          record.Write(payload + size);
          size += UdpAckRecord::WIRE_SIZE;
          const std::size_t bit = static_cast<std::size_t>(record.GetStreamId()) * kPacketSlots +
                                  static_cast<std::size_t>(record.GetPacketNumber());
          // Cleared as the record leaves, so that a later copy is acknowledged again. This is what
          // makes up for a lost ACK packet.
          _ackQueued[bit / 64] &= ~(1ull << (bit % 64));
        }
        out->emplace_back(_protocolVersion, ZepUdpPacket::ACK_PACKET, payload, size);
        out->back().SetChecksum();
        Count(&ZepUdpCounters::ackOut);
        Count(&ZepUdpCounters::ackRecordsOut, _ackRecords.size());
        _ackRecords.clear();
      }
    }
    silent = nowMs - _lastValidDatagramMs > static_cast<uint32_t>(_zepConfig._connectionTimeoutMs);
    SweepEndedStreams(nowMs);
  }
  if (silent) {
    KIV_WARNING("ZepUdpProtocol: nothing received for more than %d ms", _zepConfig._connectionTimeoutMs);
    SetDead();
  }
}

// Writer ----------------------------------------------------------------------------------

void ZepUdpProtocol::CollectWriterDatagrams(uint32_t nowMs, std::vector<ZepUdpPacket>* out) {
  if (GetState() != Zep::CONNECTED) return;
  NoteNow(nowMs);
  // The vector may already hold other datagrams; only growth past this mark counts as a
  // transmission of this call.
  const std::size_t first = out->size();
  bool scan = false;
  {
    KivMutexLock lock(_writerMutex);
    for (int streamId : _newAborts) AppendControl(out, ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, streamId);
    Count(&ZepUdpCounters::abortOut, _newAborts.size());
    _newAborts.clear();
    if (nowMs - _lastScanMs > static_cast<uint32_t>(_zepConfig._writerPeriodMs)) {
      scan = true;
      _lastScanMs = nowMs;
    }
  }
  bool exhausted = false;
  // A scan asks each stream for a packet to retransmit; between scans the streams are asked only
  // while packets wait to be sent. One call takes at most one DATA packet from a stream, so that
  // the streams share the line. GetWriterDeadline stays at 0 while more are waiting, which brings
  // the caller back.
  if (scan || _packetsToSend.load() > 0) {
    std::vector<ZepUdpStream*> streams = _streams.SnapshotStreams();
    for (ZepUdpStream* stream : streams) {
      if (exhausted || GetState() != Zep::CONNECTED) break;
      // The entry is made first for the stream to fill in place, and is removed again when the
      // stream has nothing to send.
      out->emplace_back(_protocolVersion, ZepUdpPacket::DATA, nullptr, 0);
      const UdpStreamOut::Pick pick = scan ? stream->Out().GetPacketToRetransmit(nowMs, &out->back())
                                           : stream->Out().GetNextPacketToSend(nowMs, &out->back());
      if (pick != UdpStreamOut::Pick::PACKET) {
        out->pop_back();
        if (pick != UdpStreamOut::Pick::EXHAUSTED) continue;
        // A closing stream the peer ignores while it answers otherwise (it may have
        // forgotten the stream) costs that stream, not the connection and its others.
        if (stream->Out().IsEnding() && IsPeerHeard(nowMs)) {
          KIV_WARNING("ZepUdpProtocol: the end of stream %d was never acknowledged; the stream is given up",
                      stream->GetStreamId());
          stream->Out().GiveUp();
          // QueueAbort takes the reader's and then the writer's lock, so this loop has to run with
          // neither held.
          QueueAbort(stream->GetStreamId());
          Count(&ZepUdpCounters::endsGivenUp);
        } else {
          exhausted = true;
        }
        continue;
      }
      // Set only after the stream has filled the copy, since the checksum covers the number, flags
      // and counter.
      out->back().SetChecksum();
      Count(&ZepUdpCounters::dataOut);
      // Counter 0 only on a first transmission: the 64th copy (counter 63) is the last.
      Count(out->back().GetRetransmitCounter() == 0 ? &ZepUdpCounters::firstSends
                                                    : &ZepUdpCounters::retransmissions);
    }
    // The snapshot holds a reference to each stream; all are given back, also when the loop ended
    // early.
    for (ZepUdpStream* stream : streams) _streams.ReleaseStream(stream, 1);
  }
  if (exhausted) {
    SetDead();
    return;
  }
  KivMutexLock lock(_writerMutex);
  // Repeated also while data goes out: the peer holds the id until the repetitions stop.
  if (!_pendingAborts.empty() && nowMs - _lastAbortRepeatMs > kAbortRepeatMs) {
    _lastAbortRepeatMs = nowMs;
    for (int streamId : _pendingAborts) AppendControl(out, ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, streamId);
    Count(&ZepUdpCounters::abortOut, _pendingAborts.size());
  }
  // New and repeated aborts count as well as DATA, so a keep-alive is added only when this call
  // produced nothing else.
  if (out->size() > first) {
    _lastTransmissionMs = nowMs;
    return;
  }
  // With a time-out of 30000 ms a keep-alive follows after more than 10000 ms without a
  // transmission.
  if (nowMs - _lastTransmissionMs > static_cast<uint32_t>(_zepConfig._connectionTimeoutMs / 3)) {
    AppendControl(out, ZepUdpPacket::KEEPALIVE, 0);
    Count(&ZepUdpCounters::keepAliveOut);
    _lastTransmissionMs = nowMs;
  }
}

// To be called for a collected datagram that could not be sent. Only DATA has to be undone: an
// abort is repeated from _pendingAborts, and acknowledgements and abort answers are made again
// when the peer repeats itself.
void ZepUdpProtocol::OnSendFailed(const ZepUdpPacket& packet, int32_t result) {
  Count(&ZepUdpCounters::sendsUndone);
  if (packet.GetPacketType() == ZepUdpPacket::DATA) {
    ZepUdpStream* stream = _streams.FindStream(packet.GetStreamId());
    if (stream != nullptr) {
      // The counter is passed with the number, because it tells which transmission of the packet
      // failed.
      stream->Out().UndoSend(packet.GetPacketNumber(), packet.GetRetransmitCounter());
      _streams.ReleaseStream(stream, 1);
    }
  }
  // Other failures leave the connection alive, and the packet can be tried again.
  if (result == Zep::E_ERROR) {
    KIV_ERROR("ZepUdpConnection::PerformWriterProcessing(): sendPacket() returned error %d", result);
    SetDead();
  }
}

// The result is a waiting time from nowMs, not a point in time: 0 means at once, and UINT32_MAX
// that nothing is due because the connection is not CONNECTED.
uint32_t ZepUdpProtocol::GetNextDeadline(uint32_t nowMs) {
  return std::min(GetReaderDeadline(nowMs), GetWriterDeadline(nowMs));
}

uint32_t ZepUdpProtocol::GetReaderDeadline(uint32_t nowMs) {
  if (GetState() != Zep::CONNECTED) return UINT32_MAX;
  KivMutexLock lock(_readerMutex);
  if (!_abortAnswers.empty()) return 0;
  // The extra millisecond matches the strict comparison in CollectReaderDatagrams: a time-out of
  // 30000 ms takes effect at 30001. Without it the caller would wake once too early and find
  // nothing to do. Acknowledgements are due as soon as the interval is reached and need no extra
  // one.
  uint32_t next = Until(_lastValidDatagramMs + _zepConfig._connectionTimeoutMs + 1, nowMs);
  if (!_ackRecords.empty()) next = std::min(next, Until(_lastAckSendMs + _zepConfig._ackIntervalMs, nowMs));
  return next;
}

uint32_t ZepUdpProtocol::GetWriterDeadline(uint32_t nowMs) {
  if (GetState() != Zep::CONNECTED) return UINT32_MAX;
  if (_packetsToSend.load() > 0) return 0;
  uint32_t next = UINT32_MAX;
  KivMutexLock lock(_writerMutex);
  if (!_newAborts.empty()) return 0;
  // Without streams there is nothing to scan, so an idle connection wakes only for keep-alives and
  // aborts.
  if (_streams.GetStreamCount() > 0) next = std::min(next, Until(_lastScanMs + _zepConfig._writerPeriodMs + 1, nowMs));
  next = std::min(next, Until(_lastTransmissionMs + _zepConfig._connectionTimeoutMs / 3 + 1, nowMs));
  if (!_pendingAborts.empty()) next = std::min(next, Until(_lastAbortRepeatMs + kAbortRepeatMs + 1, nowMs));
  return next;
}

// API -------------------------------------------------------------------------------------

int32_t ZepUdpProtocol::OpenStream(int* streamId) {
  *streamId = Zep::INVALID_STREAM_ID;
  if (GetState() != Zep::CONNECTED) return Zep::E_NOT_CONNECTED;
  // No id is asked for here; the table provides one, and null is reported as having none free. The
  // peer learns of the stream from its first DATA packet.
  ZepUdpStream* stream = _streams.CreateStream(true, -1);
  if (stream == nullptr) return Zep::E_NO_FREE_STREAM_ID;
  *streamId = stream->GetStreamId();
  // Gives back this call's reference only. The table keeps its own until the stream is closed.
  _streams.ReleaseStream(stream, 1);
  return Zep::E_OK;
}

// Returns the ids in the order in which the peer's streams were accepted, each once, and false
// when none is waiting.
bool ZepUdpProtocol::PopNewStream(int* streamId) {
  KivMutexLock lock(_readerMutex);
  if (_newStreams.empty()) return false;
  *streamId = _newStreams.front();
  _newStreams.erase(_newStreams.begin());
  return true;
}

// The reference is held throughout the call, so the stream object stays alive even when another
// thread closes it meanwhile.
int32_t ZepUdpProtocol::Send(int streamId, const uint8_t* buffer, uint32_t size) {
  ZepUdpStream* stream = _streams.FindStream(streamId);
  if (stream == nullptr) return ClosedResult();
  if (!stream->IsOpened()) {
    // Closed, still held by another thread.
    _streams.ReleaseStream(stream, 1);
    return Zep::E_INVALID_STREAM;
  }
  const int32_t result = stream->Send(buffer, size);
  _streams.ReleaseStream(stream, 1);
  return result;
}

int32_t ZepUdpProtocol::Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
                             int32_t timeoutMs) {
  *receivedSize = 0;
  ZepUdpStream* stream = _streams.FindStream(streamId);
  if (stream == nullptr) return ClosedResult();
  if (!stream->IsOpened()) {
    _streams.ReleaseStream(stream, 1);
    return Zep::E_INVALID_STREAM;
  }
  const int32_t result = stream->Recv(buffer, bufferSize, receivedSize, timeoutMs);
  // Closes with the abort argument set but remembers the stream as CLOSED: no abort is queued for
  // the peer, and its late copies are still acknowledged.
  if (result == Zep::E_END_OF_STREAM) {
    // Read to its end: closed here without a word to the peer.
    CloseAndRemove(stream, true, Ending::CLOSED);
  } else {
    _streams.ReleaseStream(stream, 1);
  }
  return result;
}

int32_t ZepUdpProtocol::CloseSegment(int streamId) {
  ZepUdpStream* stream = _streams.FindStream(streamId);
  if (stream == nullptr) return ClosedResult();
  const int32_t result = stream->CloseSegment();
  _streams.ReleaseStream(stream, 1);
  return result;
}

int32_t ZepUdpProtocol::CloseStream(int streamId, bool abort) {
  ZepUdpStream* stream = _streams.FindStream(streamId);
  if (stream == nullptr) return ClosedResult();
  const int32_t result = CloseAndRemove(stream, abort, abort ? Ending::ABORTED_HERE : Ending::CLOSED);
  // The peer is told only when the close succeeded. The id is used here because CloseAndRemove has
  // already given the stream back.
  if (abort && result == Zep::E_OK) QueueAbort(streamId);
  return result;
}

// Enters the id in two lists: _newAborts is sent once at the next writer collection, while
// _pendingAborts is repeated until the peer answers.
void ZepUdpProtocol::QueueAbort(int streamId) {
  const uint32_t nowMs = _nowMs.load(std::memory_order_relaxed);
  // Held before the abort can be answered.
  SetAbortPending(streamId, true, nowMs);
  KivMutexLock lock(_writerMutex);
  // The first repetition a period after this first sending.
  if (_pendingAborts.empty()) _lastAbortRepeatMs = nowMs;
  // Entered once only, or each repetition would send the same abort several times.
  if (std::find(_pendingAborts.begin(), _pendingAborts.end(), streamId) == _pendingAborts.end()) {
    _pendingAborts.push_back(streamId);
  }
  _newAborts.push_back(streamId);
}

// Uses up the caller's reference. Several threads may close the same stream, but closedHere is set
// only for the call that did it; that call also releases the table's reference, which therefore
// goes exactly once.
int32_t ZepUdpProtocol::CloseAndRemove(ZepUdpStream*& stream, bool abort, Ending ending) {
  bool closedHere = false;
  const int32_t result = stream->Close(abort, &closedHere);
  // Remembered before the release, so that DATA arriving while the stream leaves the table already
  // finds the record and is not taken for an unknown stream's.
  if (closedHere) RememberEndedStream(*stream, ending, !abort && result == Zep::E_OK);
  _streams.ReleaseStream(stream, closedHere ? 2 : 1);
  return result;
}

// Falls when the peer's answer arrives. That answer is also counted as a change, so a WaitUntil
// condition can test this number.
int ZepUdpProtocol::GetPendingAbortCount() {
  KivMutexLock lock(_writerMutex);
  return static_cast<int>(_pendingAborts.size());
}
