// One stream of a Zep UDP connection: a send half and a receive half, and the closing of both.
#pragma once

#include <atomic>
#include <cstdint>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/UdpStreamIn.h"
#include "Shared/ZepProtocol/UdpStreamOut.h"
#include "Shared/ZepProtocol/ZepStream.h"

class ZepUdpProtocol;

class ZepUdpStream : public ZepStream {
 public:
  ZepUdpStream(ZepConnection* connection, ZepUdpProtocol* protocol, int streamId,
               bool createByApiClient);
  ~ZepUdpStream() override;

  // Without abort: the end of stream goes out and is waited for first.
  int32_t Close(bool abort) override;
  // The same; *closedHere when this call closed the stream (its closer drops the table's
  // reference), whatever the result.
  int32_t Close(bool abort, bool* closedHere);
  int32_t CloseSegment() override { return _udpStreamOut.CloseSegment(); }
  void RegisterListener(ZepReadWriteStreamListener* listener, bool forReading) override;
  void UnregisterListener(ZepReadWriteStreamListener* listener) override;

  int32_t Send(const uint8_t* buffer, uint32_t size) { return _udpStreamOut.Send(buffer, size); }
  int32_t Recv(uint8_t* buffer, uint32_t size, int32_t* bytesRead, int32_t timeoutMs) {
    return _udpStreamIn.Recv(buffer, size, bytesRead, timeoutMs);
  }

  UdpStreamOut& Out() { return _udpStreamOut; }
  UdpStreamIn& In() { return _udpStreamIn; }
  bool IsCreatedByApiClient() const { return _createByApiClient; }
  // The reader got a packet of the peer's on this stream at nowMs.
  void NoteHeard(uint32_t nowMs) {
    _lastHeardMs.store(nowMs, std::memory_order_relaxed);
    _heard.store(true, std::memory_order_release);
  }
  // False when the peer never sent on it.
  bool GetLastHeard(uint32_t* ms) const {
    if (!_heard.load(std::memory_order_acquire)) return false;
    *ms = _lastHeardMs.load(std::memory_order_relaxed);
    return true;
  }

 private:
  int32_t ClosedResult() const;

  ZepUdpProtocol* const _protocol;
  const bool _createByApiClient;
  UdpStreamIn _udpStreamIn;
  UdpStreamOut _udpStreamOut;
  KivMutex _closeMutex;
  std::atomic<bool> _heard{false};
  std::atomic<uint32_t> _lastHeardMs{0};
};
