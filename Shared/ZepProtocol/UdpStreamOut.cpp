/*
 * Turns buffers into numbered packets and keeps them until they are acknowledged. Send, TrySend
 * and the end-packet calls go through EnterNewPacket into the window, from which the writer takes
 * copies with GetNextPacketToSend and GetPacketToRetransmit. Acknowledgements come back through
 * ReceiveAckRecord, which queues them; the next GetPacketToRetransmit applies them, frees packets
 * and wakes blocked senders, so these make progress only while the writer keeps calling it.
 * _windowMutex guards the window and _ackRecordsMutex the queue. The owner must clear _isOpened
 * before Abort, since woken senders test it.
 */
#include "Shared/ZepProtocol/UdpStreamOut.h"

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

// Only the creating side marks its first packet as the stream's opener. The destructor still
// returns packets through the protocol, which must therefore outlive the stream.
UdpStreamOut::UdpStreamOut(ZepUdpProtocol* protocol, int streamId, const std::atomic<bool>& isOpened,
                           bool createByApiClient)
    : _protocol(protocol),
      _streamId(streamId),
      _isOpened(isOpened),
      _rtoEstimator(protocol->GetConfig()),
      _sendOpenFlag(createByApiClient) {}

UdpStreamOut::~UdpStreamOut() {
  KivMutexLock lock(_windowMutex);
  ReleaseAllPackets();
}

int32_t UdpStreamOut::ClosedResult() const {
  return _protocol->IsDeadOrClosed() ? Zep::E_NOT_CONNECTED : Zep::E_INVALID_STREAM;
}

bool UdpStreamOut::IsFull() const {
  const ZepConfig& config = _protocol->GetConfig();
  if (_shortOfPackets) return true;
  if (static_cast<int>(_packetOutList.size()) >= config._maxUnackedPacketsOut) return true;
  // The receiver holds packets up to _maxPendingPacketsIn past the oldest one it misses,
  // which is at best our oldest unacknowledged one. A packet numbered past that is dropped
  // there unacknowledged and only costs retransmissions, so it is not numbered yet.
  if (_packetOutList.empty()) return false;
  // The span counts numbers, not packets: with 10 still missing and 11 to 20 acknowledged, the
  // window holds one packet but the span is 11. Across the wrap, oldest 1020 and next 4 give 8.
  const int span = (_nextPacketOut - _packetOutList.front()->GetPacketNumber() + kPacketSlots) % kPacketSlots;
  return span >= config._maxPendingPacketsIn;
}

// The array finds a packet by its number for acknowledgements, the list keeps them oldest first
// for sending. Callers check IsFull beforehand, as the slot is overwritten here without a look.
void UdpStreamOut::EnterWindow(UdpPacketOut* packet) {
  packet->SetPacketNumber(_nextPacketOut);
  _packetOutArray[_nextPacketOut] = packet;
  _packetOutList.push_back(packet);
  _nextPacketOut = (_nextPacketOut + 1) % kPacketSlots;
  // Matched by one TakePacketToSend, in GetNextPacketToSend or ReleaseAllPackets, so that the
  // stream's count and the protocol's move together.
  ++_unsentPackets;
  // Each packet is posted as it enters, so a long Send does not wait for its whole list.
  _protocol->NotifyPacketsToSend(1);
}

int32_t UdpStreamOut::EnterNewPacket(const uint8_t* data, uint32_t size, uint8_t flags) {
  // With an empty window the packet always comes, so the wait below always ends.
  UdpPacketOut* packet = _protocol->AcquirePacketOut(_packetOutList.empty());
  if (packet == nullptr) {
    // Full until one of ours is acknowledged and goes back to the pool.
    _shortOfPackets = true;
    return Zep::E_NO_PACKET;
  }
  packet->Init(_protocol->GetProtocolVersion(), _streamId, 0, data, static_cast<int>(size));
  // Used up only once a packet is in hand, so a failed acquire leaves the opening flag for the
  // next try.
  if (_sendOpenFlag) {
    flags |= ZepUdpPacket::FLAG_STREAM_OPENED;
    _sendOpenFlag = false;
  }
  packet->SetFlags(flags);
  if (flags & ZepUdpPacket::FLAG_END_OF_STREAM) _endQueued = true;
  EnterWindow(packet);
  return Zep::E_OK;
}

int32_t UdpStreamOut::AddDataLocked(const uint8_t* buffer, uint32_t size, uint32_t* accepted) {
  while (*accepted < size) {
    if (!_isOpened) return ClosedResult();
    // E_OK with *accepted below size tells the caller that the window filled up.
    if (IsFull()) return Zep::E_OK;
    const uint32_t chunk = std::min<uint32_t>(size - *accepted, ZEP_MAX_PAYLOAD_SIZE);
    // Two full payloads plus 100 bytes make three packets, and just the 100-byte one gets the
    // mark. After a partial accept the caller passes the rest, so the mark still lands on the
    // buffer's last byte.
    const bool last = *accepted + chunk == size;
    const int32_t result = EnterNewPacket(buffer + *accepted, chunk, last ? ZepUdpPacket::FLAG_END_OF_BUFFER : 0);
    // Short of packets: the rest waits like a full window's.
    if (result == Zep::E_NO_PACKET) return Zep::E_OK;
    if (result != Zep::E_OK) return result;
    *accepted += chunk;
  }
  return Zep::E_OK;
}

int32_t UdpStreamOut::TrySend(const uint8_t* buffer, uint32_t size, uint32_t* accepted) {
  *accepted = 0;
  // Nothing enters the window for an empty buffer, and the result is E_OK even on a closed stream.
  if (buffer == nullptr || size == 0) {
    KIV_ASSERT((buffer && size) || (!buffer && !size));
    return Zep::E_OK;
  }
  KivMutexLock lock(_windowMutex);
  return AddDataLocked(buffer, size, accepted);
}

int32_t UdpStreamOut::Send(const uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) {
    KIV_ASSERT((buffer && size) || (!buffer && !size));
    return Zep::E_OK;
  }
  KivMutexLock lock(_windowMutex);
  uint32_t done = 0;
  // Each round enters what fits, then sleeps until the writer removes packets or the window is
  // dropped. A close is noticed by the next AddDataLocked, whose result ends the loop.
  for (;;) {
    uint32_t accepted = 0;
    const int32_t result = AddDataLocked(buffer + done, size - done, &accepted);
    done += accepted;
    if (result != Zep::E_OK || done == size) return result;
    while (_isOpened && IsFull()) _windowCondition.Wait(_windowMutex);
  }
}

int32_t UdpStreamOut::AddEndPacketLocked(uint8_t flags) {
  if (!_isOpened) return ClosedResult();
  return EnterNewPacket(nullptr, 0, flags);
}

int32_t UdpStreamOut::TryAddEndPacket(uint8_t flags) {
  KivMutexLock lock(_windowMutex);
  if (IsEndQueued(flags)) return Zep::E_OK;
  if (_isOpened && IsFull()) return Zep::E_TIMEOUT;
  const int32_t result = AddEndPacketLocked(flags);
  // To the caller a dry pool looks like a full window: try again later.
  return result == Zep::E_NO_PACKET ? Zep::E_TIMEOUT : result;
}

int32_t UdpStreamOut::SendEndPacket(uint8_t flags) {
  KivMutexLock lock(_windowMutex);
  if (!IsEndQueued(flags)) {
    int32_t result = Zep::E_NO_PACKET;
    // A failed acquire has set _shortOfPackets, so the inner wait sleeps until an acknowledgement
    // clears it, instead of spinning.
    while (result == Zep::E_NO_PACKET) {
      while (_isOpened && IsFull()) _windowCondition.Wait(_windowMutex);
      result = AddEndPacketLocked(flags);
    }
    if (result != Zep::E_OK) return result;
  }
  while (_isOpened && !_gaveUp && !_packetOutList.empty()) _windowCondition.Wait(_windowMutex);
  // Tested first, because a dropped window is empty too and would otherwise pass for a drained
  // one.
  if (_gaveUp) return Zep::E_TIMEOUT;
  return _isOpened ? Zep::E_OK : ClosedResult();
}

int32_t UdpStreamOut::CloseSegment() {
  KIV_INFO("UdpStreamOut::CloseSegment(sid=%d): start ", _streamId);
  const int32_t result = SendEndPacket(ZepUdpPacket::FLAG_END_OF_SEGMENT);
  if (result == Zep::E_OK) KIV_INFO("UdpStreamOut::CloseSegment(sid=%d): completed ", _streamId);
  return result;
}

int32_t UdpStreamOut::SendEndOfStream() {
  return SendEndPacket(ZepUdpPacket::FLAG_END_OF_BUFFER | ZepUdpPacket::FLAG_END_OF_STREAM);
}

// Also true after Abort or GiveUp emptied the window, so it does not prove delivery by itself.
bool UdpStreamOut::IsDrained() {
  KivMutexLock lock(_windowMutex);
  return _packetOutList.empty();
}

bool UdpStreamOut::IsEnding() {
  KivMutexLock lock(_windowMutex);
  return _endQueued;
}

// _sendOpenFlag and _endQueued stay as they are, so a stream whose end was queued still counts as
// ending.
void UdpStreamOut::ReleaseAllPackets() {
  for (UdpPacketOut*& slot : _packetOutArray) {
    if (slot != nullptr) _protocol->ReleasePacketOut(slot);
  }
  _packetOutList.clear();
  _shortOfPackets = false;
  _nextPacketOut = kFirstPacketNumber;
  // What was counted for the first-send path leaves with the packets.
  for (; _unsentPackets > 0; --_unsentPackets) _protocol->TakePacketToSend();
}

void UdpStreamOut::Abort() { DropWindow(false); }

void UdpStreamOut::GiveUp() { DropWindow(true); }

void UdpStreamOut::DropWindow(bool gaveUp) {
  ZepReadWriteStreamListener* listener = nullptr;
  {
    KivMutexLock lock(_windowMutex);
    // Sticks once set, so an Abort following GiveUp still lets the waiting close report the
    // time-out.
    _gaveUp = _gaveUp || gaveUp;
    ReleaseAllPackets();
    _windowCondition.Broadcast();
    listener = _writeListener;
  }
  SignalListener(listener, Zep::READY_ERROR);
}

void UdpStreamOut::ReceiveAckRecord(uint32_t packetNumber, int32_t retransmitCounter, uint32_t receiveTimeMs) {
  // Both values serve as indexes later, the number into _packetOutArray and the counter into the
  // packet's time stamps.
  if (packetNumber > static_cast<uint32_t>(ZEP_MAX_PACKET_INDEX) || retransmitCounter < 0 ||
      retransmitCounter >= ZEP_RETRANSMIT_COUNTER_COUNT) {
    KIV_WARNING_LIMITED("UdpStreamOut::ReceiveAckRecord(sid=%d): no packet %u, counter %d", _streamId,
                        packetNumber, retransmitCounter);
    return;
  }
  KivMutexLock lock(_ackRecordsMutex);
  _ackRecordsIn.push_back({static_cast<int32_t>(packetNumber), retransmitCounter, receiveTimeMs});
}

bool UdpStreamOut::ProcessAckRecords() {
  {
    KivMutexLock lock(_ackRecordsMutex);
    _ackRecordsWork.swap(_ackRecordsIn);
  }
  bool removed = false;
  for (const ReceivedAckRecord& record : _ackRecordsWork) {
    UdpPacketOut*& slot = _packetOutArray[record._packetNumber];
    if (slot == nullptr) continue;  // left the window earlier
    if (slot->IsNeverSent() || record._retransmitCounter > slot->GetRetransmitCounter()) {
      // A copy not sent yet: the record is an ended stream's on this id, come late (or the
      // peer's error). The packet waits for its own.
      _protocol->Count(&ZepUdpCounters::dropAckRecord);
      continue;
    }
    // Measured from the copy that arrived: sent at 1000 and again at 1600, an acknowledgement of
    // counter 1 received at 1650 gives 50 ms, not 650. The sample has to be taken before the
    // packet is released.
    _rtoEstimator.Update(record._receiveTimeMs - slot->GetTimeStamp(record._retransmitCounter));
    _packetOutList.erase(std::find(_packetOutList.begin(), _packetOutList.end(), slot));
    _protocol->ReleasePacketOut(slot);
    _shortOfPackets = false;
    removed = true;
  }
  _ackRecordsWork.clear();
  return removed;
}

UdpStreamOut::Pick UdpStreamOut::Transmit(UdpPacketOut* packet, uint32_t nowMs, ZepUdpPacket* out) {
  // Counter 63 belongs to the 64th copy, the last one possible. The packet stays in the window,
  // and the caller decides what follows.
  if (!packet->IsNeverSent() && packet->GetRetransmitCounter() >= ZEP_RETRANSMIT_COUNTER_COUNT - 1) {
    KIV_ERROR("UdpStreamOut(sid=%d): packet %d of %d bytes sent %d times without acknowledgement",
              _streamId, packet->GetPacketNumber(), packet->GetPayloadSize(), ZEP_RETRANSMIT_COUNTER_COUNT);
    return Pick::EXHAUSTED;
  }
  packet->StampSend(nowMs);
  out->CopyDatagram(packet->GetBuffer(), static_cast<std::size_t>(packet->GetDatagramSize()));
  return Pick::PACKET;
}

UdpStreamOut::Pick UdpStreamOut::GetNextPacketToSend(uint32_t nowMs, ZepUdpPacket* out) {
  KivMutexLock lock(_windowMutex);
  if (_unsentPackets == 0) return Pick::NONE;
  // Spent even if nothing is sent below, since the retransmit path may already have sent the
  // packet this count stood for.
  --_unsentPackets;
  _protocol->TakePacketToSend();
  if (!_isOpened) return Pick::NONE;
  for (UdpPacketOut* packet : _packetOutList) {
    if (packet->IsNeverSent()) return Transmit(packet, nowMs, out);
  }
  return Pick::NONE;
}

UdpStreamOut::Pick UdpStreamOut::GetPacketToRetransmit(uint32_t nowMs, ZepUdpPacket* out) {
  Pick pick = Pick::NONE;
  bool removed = false;
  ZepReadWriteStreamListener* listener = nullptr;
  {
    KivMutexLock lock(_windowMutex);
    // Applied before the search, so that a packet acknowledged meanwhile is not sent again.
    removed = ProcessAckRecords();
    if (removed) {
      _windowCondition.Broadcast();
      // A removal does not promise room: with the oldest packet still missing, the span can keep
      // the window full, and TrySend then accepts nothing.
      listener = _writeListener;
    }
    if (_isOpened) {
      for (UdpPacketOut* packet : _packetOutList) {
        // UndoSend gives back no count in _unsentPackets, so a packet whose first copy was undone
        // is picked up here.
        if (packet->IsNeverSent()) {
          pick = Transmit(packet, nowMs, out);
          break;
        }
        // Signed, so that a send time slightly later than nowMs gives a small negative age such as
        // -5 rather than about 4.29 billion; the difference also survives a wrap of the clock.
        const int32_t age = static_cast<int32_t>(nowMs - packet->GetLastSendTime());
        if (age > _rtoEstimator.GetRtoMs()) {
          // At most one overdue packet goes out per call, and each lengthens the time-out for the
          // whole window: 1000 ms becomes 1100 ms, within the bounds.
          _rtoEstimator.BackOff();
          pick = Transmit(packet, nowMs, out);
          break;
        }
      }
    }
  }
  SignalListener(listener, Zep::READY_TO_WRITE);
  return pick;
}

void UdpStreamOut::UndoSend(int packetNumber, int retransmitCounter) {
  if (packetNumber < 0 || packetNumber > ZEP_MAX_PACKET_INDEX) return;
  KivMutexLock lock(_windowMutex);
  UdpPacketOut* packet = _packetOutArray[packetNumber];
  // Nothing is undone if the packet was acknowledged meanwhile or has been stamped again, as its
  // counter then names a newer copy.
  if (packet == nullptr || packet->IsNeverSent() || packet->GetRetransmitCounter() != retransmitCounter) return;
  packet->UndoStamp();
}

void UdpStreamOut::SignalListener(ZepReadWriteStreamListener* listener, int status) {
  if (listener != nullptr) listener->SignalReadyStream(_protocol->GetConnection(), _streamId, status);
}

void UdpStreamOut::RegisterListener(ZepReadWriteStreamListener* listener) {
  KIV_ASSERT(listener);
  if (listener == nullptr) return;
  if (!_isOpened) {
    SignalListener(listener, Zep::READY_ERROR);
    return;
  }
  bool writable = false;
  {
    KivMutexLock lock(_windowMutex);
    _writeListener = listener;
    // READY_TO_WRITE otherwise comes only when packets leave the window, so room that exists
    // already is reported at once.
    writable = _isOpened && !IsFull();
  }
  if (writable) SignalListener(listener, Zep::READY_TO_WRITE);
}

void UdpStreamOut::UnregisterListener(ZepReadWriteStreamListener* listener) {
  KivMutexLock lock(_windowMutex);
  if (_writeListener == listener) _writeListener = nullptr;
}

int UdpStreamOut::GetWindowCount() {
  KivMutexLock lock(_windowMutex);
  return static_cast<int>(_packetOutList.size());
}

int32_t UdpStreamOut::GetRtoMs() {
  KivMutexLock lock(_windowMutex);
  return _rtoEstimator.GetRtoMs();
}

// Starts over at 10 after the window was dropped.
int UdpStreamOut::GetNextPacketNumber() {
  KivMutexLock lock(_windowMutex);
  return _nextPacketOut;
}
