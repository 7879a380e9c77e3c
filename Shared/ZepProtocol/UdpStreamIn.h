// The receive half of a UDP stream: holds packets arriving out of order in a window reaching
// _maxPendingPacketsIn numbers past the next one to deliver, tells the connection which to
// acknowledge, and delivers the bytes in order, one message (one Send of the peer) at most
// per call, with segment and stream ends as results of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

class ZepUdpProtocol;
class ZepReadWriteStreamListener;

class UdpStreamIn {
 public:
  static constexpr int kPacketSlots = ZEP_MAX_PACKET_INDEX + 1;
  // Numbers up to half the space ahead of the next packet to deliver are new; the rest are
  // copies of packets already delivered.
  static constexpr int kNewHalf = 512;

  // What became of a received packet; the first three are acknowledged.
  enum class Verdict { HELD, DUPLICATE, OLD, BEYOND_WINDOW, HELD_LIMIT, CLOSED };
  static bool IsAcknowledged(Verdict verdict) {
    return verdict == Verdict::HELD || verdict == Verdict::DUPLICATE || verdict == Verdict::OLD;
  }

  UdpStreamIn(ZepUdpProtocol* protocol, int streamId, const std::atomic<bool>& isOpened);
  ~UdpStreamIn();
  UdpStreamIn(const UdpStreamIn&) = delete;
  UdpStreamIn& operator=(const UdpStreamIn&) = delete;

  // Takes the packet (held or back to the pool); packet is nullptr afterwards.
  Verdict ReceivePacket(UdpPacketIn*& packet);
  // timeoutMs -1: no limit; 0: only what is at hand.
  int32_t Recv(uint8_t* buffer, uint32_t size, int32_t* bytesRead, int32_t timeoutMs);
  void Abort();

  void RegisterListener(ZepReadWriteStreamListener* listener);
  void UnregisterListener(ZepReadWriteStreamListener* listener);

  bool IsEosReached() const { return _eosReached.load(); }
  // The number of the peer's end-of-stream packet once it was taken (held or delivered), else -1.
  int GetEndNumber() const { return _endNumber.load(); }
  int GetNextPacketNumber();
  int GetHeldCount();
  // Flags, size and checksum of the stream's opening packet's payload (0 when none came).
  uint64_t GetOpenerSignature();
  static uint64_t SignatureOf(const ZepUdpPacket& packet);

 private:
  void ReleaseAllPackets() KIV_REQUIRES(_receiveMutex);
  int32_t ClosedResult() const;

  ZepUdpProtocol* const _protocol;
  const int _streamId;
  const std::atomic<bool>& _isOpened;

  KivMutex _receiveMutex;
  KivCondition _receiveCondition;
  UdpPacketIn* _packetInArray[kPacketSlots] KIV_GUARDED_BY(_receiveMutex) = {};
  int32_t _packetInCount KIV_GUARDED_BY(_receiveMutex) = 0;
  int32_t _nextPacketInToBeDelivered KIV_GUARDED_BY(_receiveMutex) = 10;
  int32_t _offsetInNextPacketInToBeDelivered KIV_GUARDED_BY(_receiveMutex) = 0;
  std::atomic<bool> _eosReached{false};
  std::atomic<int> _endNumber{-1};
  uint64_t _openerSignature KIV_GUARDED_BY(_receiveMutex) = 0;
  ZepReadWriteStreamListener* _readListener KIV_GUARDED_BY(_receiveMutex) = nullptr;
};
