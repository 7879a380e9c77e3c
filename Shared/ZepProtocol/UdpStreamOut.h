// The send half of a UDP stream: cuts buffers into DATA packets, numbers them as they enter
// a window of at most _maxUnackedPacketsOut unacknowledged packets (never numbered as far as
// _maxPendingPacketsIn past the oldest of them: the receiver's window), hands them to the writer
// for their first transmission and for retransmissions, and applies the acknowledgements the
// reader queued. Every acknowledgement names one packet and the copy of it that arrived, so
// each yields an exact round-trip sample.
//
// A send that finds the packet pool at its limit waits, as for a full window, until one of
// its own packets is acknowledged: a stream with an empty window always gets a packet.
//
// Packets stay in the window, owned by the stream, until acknowledged; the writer gets a
// stamped copy of the datagram, so no packet is ever in the writer's hands when the
// stream aborts or dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/ReceivedAckRecord.h"
#include "Shared/ZepProtocol/RtoEstimator.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

class ZepUdpProtocol;
class ZepReadWriteStreamListener;

class UdpStreamOut {
 public:
  static constexpr int kPacketSlots = ZEP_MAX_PACKET_INDEX + 1;
  static constexpr int kFirstPacketNumber = 10;

  // What the writer got from a stream.
  enum class Pick { NONE, PACKET, EXHAUSTED };

  UdpStreamOut(ZepUdpProtocol* protocol, int streamId, const std::atomic<bool>& isOpened,
               bool createByApiClient);
  ~UdpStreamOut();
  UdpStreamOut(const UdpStreamOut&) = delete;
  UdpStreamOut& operator=(const UdpStreamOut&) = delete;

  // Blocks until every byte is in the window.
  int32_t Send(const uint8_t* buffer, uint32_t size);
  // Without waiting: as many packets of the buffer as the window has room for; *accepted
  // bytes entered (flag 0x01 only on the packet holding the buffer's last byte).
  int32_t TrySend(const uint8_t* buffer, uint32_t size, uint32_t* accepted);
  // Block until the peer acknowledged the end-of-segment (end-of-stream) packet and all before.
  // A stream has one end of stream: one already queued is only waited for. Zep::E_TIMEOUT
  // when the writer gave up on the end (GiveUp).
  int32_t CloseSegment();
  int32_t SendEndOfStream();
  // Without waiting: the empty end packet enters the window (Zep::E_TIMEOUT when full); an
  // end of stream only once.
  int32_t TryCloseSegment() { return TryAddEndPacket(ZepUdpPacket::FLAG_END_OF_SEGMENT); }
  int32_t TrySendEndOfStream() {
    return TryAddEndPacket(ZepUdpPacket::FLAG_END_OF_BUFFER | ZepUdpPacket::FLAG_END_OF_STREAM);
  }
  bool IsDrained();
  // The end of stream entered the window: the stream is closing.
  bool IsEnding();

  void Abort();
  // Writer: a closing stream's packet went unacknowledged 64 times while the peer is heard
  // otherwise: the window is dropped and the close waiting for it ends with Zep::E_TIMEOUT.
  void GiveUp();
  // Reader: queues the acknowledgement for the writer; the window is not touched.
  void ReceiveAckRecord(uint32_t packetNumber, int32_t retransmitCounter, uint32_t receiveTimeMs);

  // Writer: a stamped copy of the oldest never-sent packet, when the stream counted one.
  Pick GetNextPacketToSend(uint32_t nowMs, ZepUdpPacket* out);
  // Writer: applies the queued acknowledgements, then a stamped copy of the oldest packet
  // never sent or overdue (backing the RTO off); EXHAUSTED for one sent 64 times.
  Pick GetPacketToRetransmit(uint32_t nowMs, ZepUdpPacket* out);
  // Writer: the copy with that number and counter was not sent.
  void UndoSend(int packetNumber, int retransmitCounter);

  void RegisterListener(ZepReadWriteStreamListener* listener);
  void UnregisterListener(ZepReadWriteStreamListener* listener);

  int GetWindowCount();
  int32_t GetRtoMs();
  int GetNextPacketNumber();

 private:
  int32_t AddDataLocked(const uint8_t* buffer, uint32_t size, uint32_t* accepted)
      KIV_REQUIRES(_windowMutex);
  int32_t AddEndPacketLocked(uint8_t flags) KIV_REQUIRES(_windowMutex);
  // A pool packet with the bytes and flags (and the opening flag on the stream's first)
  // enters the window; Zep::E_NO_PACKET when the pool has none (the window then counts as
  // full until one of its packets is acknowledged).
  int32_t EnterNewPacket(const uint8_t* data, uint32_t size, uint8_t flags) KIV_REQUIRES(_windowMutex);
  int32_t TryAddEndPacket(uint8_t flags);
  // Queues the end packet (waiting for room) and waits for the window to drain.
  int32_t SendEndPacket(uint8_t flags);
  void EnterWindow(UdpPacketOut* packet) KIV_REQUIRES(_windowMutex);
  bool IsFull() const KIV_REQUIRES(_windowMutex);
  bool IsEndQueued(uint8_t flags) const KIV_REQUIRES(_windowMutex) {
    return (flags & ZepUdpPacket::FLAG_END_OF_STREAM) != 0 && _endQueued;
  }
  Pick Transmit(UdpPacketOut* packet, uint32_t nowMs, ZepUdpPacket* out) KIV_REQUIRES(_windowMutex);
  // True when a packet left the window.
  bool ProcessAckRecords() KIV_REQUIRES(_windowMutex);
  void ReleaseAllPackets() KIV_REQUIRES(_windowMutex);
  // Every packet back to the pool, waiters woken, the write listener told.
  void DropWindow(bool gaveUp);
  void SignalListener(ZepReadWriteStreamListener* listener, int status);
  int32_t ClosedResult() const;

  ZepUdpProtocol* const _protocol;
  const int _streamId;
  const std::atomic<bool>& _isOpened;

  KivMutex _windowMutex;
  KivCondition _windowCondition;
  RtoEstimator _rtoEstimator KIV_GUARDED_BY(_windowMutex);
  UdpPacketOut* _packetOutArray[kPacketSlots] KIV_GUARDED_BY(_windowMutex) = {};
  int _nextPacketOut KIV_GUARDED_BY(_windowMutex) = kFirstPacketNumber;
  std::deque<UdpPacketOut*> _packetOutList KIV_GUARDED_BY(_windowMutex);
  bool _sendOpenFlag KIV_GUARDED_BY(_windowMutex);
  int _unsentPackets KIV_GUARDED_BY(_windowMutex) = 0;
  bool _endQueued KIV_GUARDED_BY(_windowMutex) = false;
  bool _gaveUp KIV_GUARDED_BY(_windowMutex) = false;
  // The pool had no packet for the window: full until one of ours leaves it.
  bool _shortOfPackets KIV_GUARDED_BY(_windowMutex) = false;
  ZepReadWriteStreamListener* _writeListener KIV_GUARDED_BY(_windowMutex) = nullptr;

  KivMutex _ackRecordsMutex;
  std::vector<ReceivedAckRecord> _ackRecordsIn KIV_GUARDED_BY(_ackRecordsMutex);
  // Swapped with _ackRecordsIn by the writer, so the reader never waits for the window.
  std::vector<ReceivedAckRecord> _ackRecordsWork KIV_GUARDED_BY(_windowMutex);
};
