// One stream of a Zep connection through a TCP relay: a 64 KiB receive ring that the
// connection's reader fills and Recv drains, and a send window of 64 KiB that the peer's
// window updates refill. A sender that keeps to its window never overfills the peer's ring,
// so the reader never waits for a stream: data beyond the ring means a peer that ignores
// its window, and AddFrameIn refuses it.
//
// Segment ends are positions in the received bytes: a Recv stops at one and reports
// Zep::E_END_OF_SEGMENT there, whatever bytes of the next segment have arrived.
//
// What was received before the connection died is still delivered: a dead connection fails
// a Recv only once nothing more is held for it.
//
// Locks: the receive mutex or the window mutex, then the listener mutex; the core's wake of
// its writer is taken inside all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/CircularBuffer.h"
#include "Shared/ZepProtocol/ZepStream.h"
#include "Shared/ZepProtocol/ZepStreamList.h"

class ZepTcpProtocol;

class ZepTcpStream : public ZepStream {
 public:
  static constexpr uint32_t RECEIVE_BUFFER_SIZE = 65536;
  static constexpr uint32_t INITIAL_SEND_WINDOW = RECEIVE_BUFFER_SIZE;

  // core: the protocol core that owns the stream (its state, and the credit to return).
  ZepTcpStream(ZepConnection* connection, ZepTcpProtocol* core, int streamId, bool createByApiClient);
  ~ZepTcpStream() override = default;

  // Closes the stream (the abort flag changes nothing here: the connection sends the abort
  // frame) and wakes every thread waiting on it. 30 when already closed (20 once the
  // connection is DEAD or CLOSED).
  int32_t Close(bool abort) override;
  int32_t CloseSegment() override { return Zep::E_OK; }
  void RegisterListener(ZepReadWriteStreamListener* listener, bool forReading) override;
  void UnregisterListener(ZepReadWriteStreamListener* listener) override;

  bool IsCreatedByPeer() const { return !_createdByApiClient; }
  // True once, for the stream's first data frame when this side opened it.
  bool TakeSenderOpened() { return _senderOpened.exchange(false); }

  // Takes size bytes of send window, waiting while it is smaller; 20 or 30 when the
  // connection dies or the stream closes meanwhile (both wake the wait).
  int32_t DecrementWindow(uint32_t size);
  void AddWindow(uint32_t increment);
  uint32_t GetSendWindow();

  // From the reader: the payload of one data frame and its end flags. Never waits.
  // Zep::E_ERROR when the payload does not fit the ring (the peer ignored its window);
  // 30 (20 when the connection is DEAD or CLOSED) when data comes for a closed stream.
  int32_t AddFrameIn(const uint8_t* data, uint32_t size, bool endOfStream, bool endOfSegment);

  // Fills the buffer; returns at the end of a segment (51), at the end of the stream (50,
  // only with no byte), when the buffer is full (0), or at the deadline: 0 with what was
  // copied, 21 with nothing. timeoutMs -1: no deadline. 30 on a closed stream; 20 on a dead
  // connection once the bytes and ends received before it died are delivered.
  int32_t Recv(uint8_t* buffer, uint32_t size, int32_t* receivedSize, int32_t timeoutMs);

  // Bytes Recv took out since the last call, for the next window update.
  uint32_t TakeConsumed();
  // Wakes the threads waiting on this stream, so that they look at the connection again.
  void Wake();

 private:
  int32_t ClosedResult();
  bool HasSomethingToDeliver() const KIV_REQUIRES(_receiveMutex) {
    return _receiveBuffer.GetDataSize() > 0 || SegmentEndHere() || _endOfStream;
  }
  bool SegmentEndHere() const KIV_REQUIRES(_receiveMutex) {
    return !_segmentEnds.empty() && _segmentEnds.front() == _bytesOut;
  }
  void SignalListener(bool reading, int status);

  ZepTcpProtocol* const _core;
  const bool _createdByApiClient;
  std::atomic<bool> _senderOpened;

  KivMutex _listenerMutex;
  ZepReadWriteStreamListener* _writeListener KIV_GUARDED_BY(_listenerMutex) = nullptr;
  ZepReadWriteStreamListener* _readListener KIV_GUARDED_BY(_listenerMutex) = nullptr;

  KivMutex _windowMutex;
  KivCondition _windowCondition;
  uint32_t _sendWindow KIV_GUARDED_BY(_windowMutex) = INITIAL_SEND_WINDOW;

  KivMutex _receiveMutex;
  KivCondition _dataCondition;
  CircularBuffer _receiveBuffer KIV_GUARDED_BY(_receiveMutex);
  bool _endOfStream KIV_GUARDED_BY(_receiveMutex) = false;
  // Counts of bytes ever received and ever taken out; segment ends as values of the first,
  // one entry per position, so at most one per byte held plus one.
  uint64_t _bytesIn KIV_GUARDED_BY(_receiveMutex) = 0;
  uint64_t _bytesOut KIV_GUARDED_BY(_receiveMutex) = 0;
  std::deque<uint64_t> _segmentEnds KIV_GUARDED_BY(_receiveMutex);
  uint32_t _consumed KIV_GUARDED_BY(_receiveMutex) = 0;
};

// The stream table of a TCP connection (kept by its core).
class TcpStreamList : public ZepStreamList<ZepTcpStream> {
 public:
  TcpStreamList(ZepConnection* connection, ZepTcpProtocol* core)
      : ZepStreamList<ZepTcpStream>(connection), _core(core) {}
  ~TcpStreamList() override = default;
  ZepTcpStream* CreateStreamObject(ZepConnection* connection, int streamId,
                                   bool createByApiClient) override {
    return new ZepTcpStream(connection, _core, streamId, createByApiClient);
  }

 private:
  ZepTcpProtocol* const _core;
};
