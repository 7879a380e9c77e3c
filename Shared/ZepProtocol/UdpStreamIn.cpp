/*
 * Puts a stream's packets back in order and hands their bytes to readers. ReceivePacket files each
 * accepted packet in the slot of its number, and Recv empties slots from
 * _nextPacketInToBeDelivered on, waiting on _receiveCondition while that slot is empty. Both sides
 * share the slots, the count and the read position under _receiveMutex. A held packet is also
 * reserved with the protocol, and Recv or ReleaseAllPackets gives the reservation back. The owner
 * has to clear the shared _isOpened flag before calling Abort, because woken readers look at that
 * flag to decide whether to leave.
 */
#include "Shared/ZepProtocol/UdpStreamIn.h"

#include <cstring>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepCrc16.h"
#include "Shared/ZepProtocol/ZepDeadline.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

// isOpened is kept as a reference, so the flag, like the protocol, must outlive this object.
UdpStreamIn::UdpStreamIn(ZepUdpProtocol* protocol, int streamId, const std::atomic<bool>& isOpened)
    : _protocol(protocol), _streamId(streamId), _isOpened(isOpened) {}

UdpStreamIn::~UdpStreamIn() {
  KivMutexLock lock(_receiveMutex);
  ReleaseAllPackets();
}

int32_t UdpStreamIn::ClosedResult() const {
  return _protocol->IsDeadOrClosed() ? Zep::E_NOT_CONNECTED : Zep::E_INVALID_STREAM;
}

// Bit 48 is the marker, the flags start at bit 32, the size at bit 16, and the checksum fills the
// low 16 bits: flags 1 and size 100 give 0x000100010064 followed by the four checksum digits.
uint64_t UdpStreamIn::SignatureOf(const ZepUdpPacket& packet) {
  const int size = packet.GetPayloadSize();
  const uint16_t crc = ZepCrc16Table(packet.GetPayload(), static_cast<std::size_t>(size));
  // Never 0, so that "no opener" is told apart.
  return (1ull << 48) | (static_cast<uint64_t>(packet.GetFlags()) << 32) |
         (static_cast<uint64_t>(size) << 16) | crc;
}

UdpStreamIn::Verdict UdpStreamIn::ReceivePacket(UdpPacketIn*& packet) {
  KIV_ASSERT(packet->GetStreamId() == _streamId);
  Verdict verdict = Verdict::HELD;
  ZepReadWriteStreamListener* listener = nullptr;
  {
    KivMutexLock lock(_receiveMutex);
    const int number = packet->GetPacketNumber();
    // Distance ahead on a circle of 1024 numbers: with 1020 next, number 3 is 7 ahead and so new,
    // while 1015 comes out at 1019, past the half, and counts as old.
    const int distance = (number - _nextPacketInToBeDelivered + kPacketSlots) % kPacketSlots;
    if (!_isOpened) {
      verdict = Verdict::CLOSED;
    } else if (distance > kNewHalf) {
      verdict = Verdict::OLD;
    } else if (distance >= _protocol->GetConfig()._maxPendingPacketsIn) {
      // Left unacknowledged, so the sender keeps the packet in its window and sends it again.
      verdict = Verdict::BEYOND_WINDOW;
    } else if (_packetInArray[number] != nullptr) {
      verdict = Verdict::DUPLICATE;
    } else if (!_protocol->ReserveHeldPacket(distance == 0)) {
      // The next packet to deliver is always taken, so a full connection still drains.
      verdict = Verdict::HELD_LIMIT;
    } else {
      if (packet->GetFlags() & ZepUdpPacket::FLAG_STREAM_OPENED) _openerSignature = SignatureOf(*packet);
      if (packet->GetFlags() & ZepUdpPacket::FLAG_END_OF_STREAM) _endNumber = number;
      _packetInArray[number] = packet;
      packet = nullptr;
      ++_packetInCount;
      // Only the packet at the read position makes bytes readable; later ones wait silently until
      // the gap before them closes.
      if (distance == 0) {
        _receiveCondition.Broadcast();
        listener = _readListener;
      }
    }
    // Every verdict but HELD leaves the packet here, to go back to the pool.
    if (packet != nullptr) _protocol->GetPacketInPool().Release(packet);
  }
  // Called after the lock is dropped, so the listener's code does not run under _receiveMutex.
  if (listener != nullptr) listener->SignalReadyStream(_protocol->GetConnection(), _streamId, Zep::READY_TO_READ);
  return verdict;
}

int32_t UdpStreamIn::Recv(uint8_t* buffer, uint32_t size, int32_t* bytesRead, int32_t timeoutMs) {
  *bytesRead = 0;
  if (buffer == nullptr) {
    KIV_ASSERT(false);
    return Zep::E_INVALID_ARGUMENT;
  }
  if (size == 0) return Zep::E_OK;
  // Set by the call that consumed the end packet; later calls end here without waiting.
  if (_eosReached) return Zep::E_END_OF_STREAM;

  struct Copy {
    UdpPacketIn* packet;
    int offset;
    int length;
    uint8_t* target;
  };
  // Kept by the thread, so that a call allocates nothing once warm.
  thread_local std::vector<Copy> copies;
  copies.clear();
  bool endOfSegment = false;
  bool closed = false;
  int32_t result = Zep::E_OK;
  uint32_t delivered = 0;
  {
    ZepDeadline deadline(timeoutMs);
    KivMutexLock lock(_receiveMutex);
    if (!_isOpened) {
      KIV_WARNING_LIMITED("UdpStreamIn::Recv(): stream %d is closed", _streamId);
      return ClosedResult();
    }
    for (;;) {
      UdpPacketIn* packet = _packetInCount > 0 ? _packetInArray[_nextPacketInToBeDelivered] : nullptr;
      if (packet == nullptr) {
        // Without a limit the call waits for more even when it already has bytes, until the
        // message ends or the buffer is full. With a limit it returns what it has as soon as the
        // next packet is missing.
        if (timeoutMs < 0) {
          while (_isOpened && _packetInArray[_nextPacketInToBeDelivered] == nullptr) {
            deadline.Wait(_receiveCondition, _receiveMutex);
          }
          if (!_isOpened) {
            closed = true;
            break;
          }
          continue;
        }
        if (delivered > 0) break;
        const bool inTime = deadline.Wait(_receiveCondition, _receiveMutex);
        if (!_isOpened) {
          closed = true;
          break;
        }
        // The slot is looked at before the time-out, so a packet that came just at the deadline is
        // still delivered.
        if (_packetInArray[_nextPacketInToBeDelivered] != nullptr) continue;
        if (!inTime) {
          result = Zep::E_TIMEOUT;
          break;
        }
        continue;
      }
      if (!_isOpened) {
        closed = true;
        break;
      }
      const uint32_t space = size - delivered;
      const int rest = packet->GetPayloadSize() - _offsetInNextPacketInToBeDelivered;
      // The packet outlasts the buffer and stays in its slot with the offset moved on: a 1000-byte
      // payload read into 600 bytes leaves offset 600, and the next call takes the other 400. The
      // copy is made under the lock because the stream still owns the packet.
      if (static_cast<uint32_t>(rest) > space) {
        KIV_ASSERT(!(packet->GetFlags() & ZepUdpPacket::FLAG_END_OF_STREAM));
        std::memcpy(buffer + delivered, packet->GetPayload() + _offsetInNextPacketInToBeDelivered, space);
        _offsetInNextPacketInToBeDelivered += static_cast<int>(space);
        delivered += space;
        break;
      }
      const uint8_t flags = packet->GetFlags();
      if (flags & ZepUdpPacket::FLAG_END_OF_STREAM) _eosReached = true;
      // Empty end packets are listed too, since they also have to return to the pool and leave the
      // held count.
      if (rest > 0) copies.push_back({packet, _offsetInNextPacketInToBeDelivered, rest, buffer + delivered});
      else copies.push_back({packet, 0, 0, nullptr});
      delivered += static_cast<uint32_t>(rest);
      _packetInArray[_nextPacketInToBeDelivered] = nullptr;
      --_packetInCount;
      _offsetInNextPacketInToBeDelivered = 0;
      _nextPacketInToBeDelivered = (_nextPacketInToBeDelivered + 1) % kPacketSlots;
      if (flags & ZepUdpPacket::FLAG_END_OF_SEGMENT) endOfSegment = true;
      if (endOfSegment || (flags & ZepUdpPacket::FLAG_END_OF_BUFFER) || _eosReached || delivered == size) break;
    }
  }
  // Whole packets are copied outside the lock: they left the window and belong to this call.
  for (Copy& copy : copies) {
    if (copy.length > 0) std::memcpy(copy.target, copy.packet->GetPayload() + copy.offset, static_cast<std::size_t>(copy.length));
    _protocol->GetPacketInPool().Release(copy.packet);
  }
  if (!copies.empty()) _protocol->ReleaseHeldPackets(static_cast<int>(copies.size()));
  if (closed) {
    KIV_WARNING_LIMITED("UdpStreamIn::Recv(): stream %d is closed", _streamId);
    *bytesRead = 0;
    return ClosedResult();
  }
  if (result != Zep::E_OK) return result;
  *bytesRead = static_cast<int32_t>(delivered);
  // Bytes go before the stream's end: when both came in this call, the end is reported by the next
  // one. A segment end is reported together with its bytes.
  if (delivered > 0) return endOfSegment ? Zep::E_END_OF_SEGMENT : Zep::E_OK;
  if (_eosReached) return Zep::E_END_OF_STREAM;
  return endOfSegment ? Zep::E_END_OF_SEGMENT : Zep::E_OK;
}

// The read position stays where it was; only slots, count and offset are cleared.
void UdpStreamIn::ReleaseAllPackets() {
  int released = 0;
  for (UdpPacketIn*& slot : _packetInArray) {
    if (slot == nullptr) continue;
    _protocol->GetPacketInPool().Release(slot);
    ++released;
  }
  _packetInCount -= released;
  KIV_ASSERT(0 == _packetInCount);
  _packetInCount = 0;
  _offsetInNextPacketInToBeDelivered = 0;
  if (released > 0) _protocol->ReleaseHeldPackets(released);
}

// Dropped bytes are lost to readers: a Recv woken here returns ClosedResult with a count of zero.
void UdpStreamIn::Abort() {
  ZepReadWriteStreamListener* listener = nullptr;
  {
    KivMutexLock lock(_receiveMutex);
    ReleaseAllPackets();
    _receiveCondition.Broadcast();
    listener = _readListener;
  }
  if (listener != nullptr) listener->SignalReadyStream(_protocol->GetConnection(), _streamId, Zep::READY_ERROR);
}

void UdpStreamIn::RegisterListener(ZepReadWriteStreamListener* listener) {
  KIV_ASSERT(listener);
  if (listener == nullptr) return;
  if (!_isOpened) {
    listener->SignalReadyStream(_protocol->GetConnection(), _streamId, Zep::READY_ERROR);
    return;
  }
  bool readable = false;
  {
    KivMutexLock lock(_receiveMutex);
    _readListener = listener;
    // A packet that arrived before the registration raised no signal for this listener, so it is
    // reported here.
    readable = _packetInArray[_nextPacketInToBeDelivered] != nullptr;
  }
  if (readable) listener->SignalReadyStream(_protocol->GetConnection(), _streamId, Zep::READY_TO_READ);
}

void UdpStreamIn::UnregisterListener(ZepReadWriteStreamListener* listener) {
  KivMutexLock lock(_receiveMutex);
  // A listener registered later in its place is left alone.
  if (_readListener == listener) _readListener = nullptr;
}

int UdpStreamIn::GetNextPacketNumber() {
  KivMutexLock lock(_receiveMutex);
  return _nextPacketInToBeDelivered;
}

int UdpStreamIn::GetHeldCount() {
  KivMutexLock lock(_receiveMutex);
  return _packetInCount;
}

uint64_t UdpStreamIn::GetOpenerSignature() {
  KivMutexLock lock(_receiveMutex);
  return _openerSignature;
}
