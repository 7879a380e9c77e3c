/*
 * Moves the bytes of one stream between the connection's reader, its writer and the application's
 * threads. AddFrameIn puts payload into the ring and records ends as byte positions, Recv drains
 * the ring up to the next end, and TakeConsumed hands over what Recv took as credit for the peer.
 * In the other direction DecrementWindow blocks a sender until AddWindow has brought enough
 * window. Blocked threads sleep on one condition per direction; Close and Wake broadcast both, and
 * the waiters then look at the state again.
 */
#include "Shared/ZepProtocol/ZepTcpStream.h"

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepDeadline.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/ZepTcpProtocol.h"

ZepTcpStream::ZepTcpStream(ZepConnection* connection, ZepTcpProtocol* core, int streamId,
                           bool createByApiClient)
    : ZepStream(connection, streamId),
      _core(core),
      _createdByApiClient(createByApiClient),
      _senderOpened(createByApiClient),
      _receiveBuffer(RECEIVE_BUFFER_SIZE) {}

int32_t ZepTcpStream::ClosedResult() {
  return _core->IsDeadOrClosed() ? Zep::E_NOT_CONNECTED : Zep::E_INVALID_STREAM;
}

void ZepTcpStream::SignalListener(bool reading, int status) {
  KivMutexLock lock(_listenerMutex);
  ZepReadWriteStreamListener* listener = reading ? _readListener : _writeListener;
  if (listener) listener->SignalReadyStream(_connection, _streamId, status);
}

int32_t ZepTcpStream::Close(bool /*abort*/) {
  {
    KivMutexLock lock(_listenerMutex);
    if (!_isOpened.exchange(false)) return ClosedResult();
    if (_writeListener) _writeListener->SignalReadyStream(_connection, _streamId, Zep::READY_ERROR);
    if (_readListener) _readListener->SignalReadyStream(_connection, _streamId, Zep::READY_ERROR);
  }
  // A blocked Send or Recv learns of the close now rather than after its wait step.
  Wake();
  return Zep::E_OK;
}

void ZepTcpStream::Wake() {
  {
    KivMutexLock lock(_receiveMutex);
    _dataCondition.Broadcast();
  }
  // The two mutexes are taken one after the other, never together. A broadcast under the mutex
  // cannot fall between a waiter's check of the state and its sleep, provided the state was
  // changed before Wake was called.
  KivMutexLock lock(_windowMutex);
  _windowCondition.Broadcast();
}

void ZepTcpStream::RegisterListener(ZepReadWriteStreamListener* listener, bool forReading) {
  KIV_ASSERT(listener);
  if (listener == nullptr) return;
  if (!IsOpened()) {
    listener->SignalReadyStream(_connection, _streamId, Zep::READY_ERROR);
    return;
  }
  if (forReading) {
    // The check and the registration share the mutex under which AddFrameIn stores data. A frame
    // comes either before, and is signalled here, or after, and finds the listener registered;
    // without the mutex it could slip in between and go unsignalled.
    KivMutexLock receive(_receiveMutex);
    KivMutexLock lock(_listenerMutex);
    if (_receiveBuffer.GetDataSize() > 0) listener->SignalReadyStream(_connection, _streamId, Zep::READY_TO_READ);
    _readListener = listener;
  } else {
    KivMutexLock window(_windowMutex);
    KivMutexLock lock(_listenerMutex);
    if (_sendWindow > 0) listener->SignalReadyStream(_connection, _streamId, Zep::READY_TO_WRITE);
    _writeListener = listener;
  }
}

void ZepTcpStream::UnregisterListener(ZepReadWriteStreamListener* listener) {
  KivMutexLock lock(_listenerMutex);
  if (_readListener == listener) {
    _readListener = nullptr;
  } else if (_writeListener == listener) {
    _writeListener = nullptr;
  }
}

int32_t ZepTcpStream::DecrementWindow(uint32_t size) {
  KivMutexLock lock(_windowMutex);
  for (;;) {
    // Close and death broadcast under this mutex, so the wait misses neither.
    if (!IsOpened() || _core->IsDeadOrClosed()) {
      KIV_ERROR("ZepTcpStream::DecrementWindow(): closed or not connected");
      return ClosedResult();
    }
    // The size is taken whole or not at all: with a window of 1000, a request for 1400 sleeps
    // until AddWindow has raised it to at least 1400. No time limit ends the wait.
    if (_sendWindow >= size) break;
    _windowCondition.Wait(_windowMutex);
  }
  _sendWindow -= size;
  return Zep::E_OK;
}

uint32_t ZepTcpStream::GetSendWindow() {
  KivMutexLock lock(_windowMutex);
  return _sendWindow;
}

void ZepTcpStream::AddWindow(uint32_t increment) {
  {
    KivMutexLock lock(_windowMutex);
    // A peer crediting more than it could hold must not wrap the window to a small value.
    _sendWindow = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(_sendWindow) + increment, UINT32_MAX));
    _windowCondition.Broadcast();
  }
  SignalListener(false, Zep::READY_TO_WRITE);
}

int32_t ZepTcpStream::AddFrameIn(const uint8_t* data, uint32_t size, bool endOfStream,
                                 bool endOfSegment) {
  // A refused payload returns before anything changes, its end flags included. A frame without
  // payload skips these checks, so a bare end is recorded even on a closed stream.
  KivMutexLock lock(_receiveMutex);
  if (size > 0) {
    if (!IsOpened()) {
      KIV_ERROR("ZepTcpStream::AddFrameIn(): stream not opened");
      return ClosedResult();
    }
    if (_core->IsDeadOrClosed()) {
      KIV_ERROR("ZepTcpStream::AddFrameIn(): stream not opened");
      return Zep::E_NOT_CONNECTED;
    }
    if (size > _receiveBuffer.GetFreeSize()) {
      KIV_ERROR("ZepTcpStream::AddFrameIn(): stream %d: %u bytes beyond the window (%u free)",
                _streamId, size, _receiveBuffer.GetFreeSize());
      return Zep::E_ERROR;
    }
    _receiveBuffer.Write(data, size);
    _bytesIn += size;
  }
  if (endOfStream) _endOfStream = true;
  // Repeated ends at one position are one end, which bounds the list by the bytes held.
  if (endOfSegment && (_segmentEnds.empty() || _segmentEnds.back() != _bytesIn)) {
    // The payload is already counted, so the end lies behind it: 100 first bytes with the flag
    // store position 100. An empty frame with the flag right after adds nothing while that entry
    // is still queued.
    _segmentEnds.push_back(_bytesIn);
  }
  if (size > 0 || endOfStream || endOfSegment) {
    _dataCondition.Broadcast();
    SignalListener(true, Zep::READY_TO_READ);
  }
  return Zep::E_OK;
}

int32_t ZepTcpStream::Recv(uint8_t* buffer, uint32_t size, int32_t* receivedSize,
                           int32_t timeoutMs) {
  *receivedSize = 0;
  KivMutexLock lock(_receiveMutex);
  // With no room in the buffer the call only asks for an end at the current position and never
  // waits. It consumes a segment end, and the end of the stream wins when both are here.
  if (size == 0) {
    const bool segmentEnd = SegmentEndHere();
    if (segmentEnd) _segmentEnds.pop_front();
    if (_endOfStream && _receiveBuffer.GetDataSize() == 0) return Zep::E_END_OF_STREAM;
    return segmentEnd ? Zep::E_END_OF_SEGMENT : Zep::E_OK;
  }
  if (!IsOpened()) {
    KIV_ERROR("ZepTcpStream::Recv(): not opened or not connected");
    return ClosedResult();
  }
  ZepDeadline deadline(timeoutMs);
  uint32_t count = 0;
  for (;;) {
    while (!HasSomethingToDeliver()) {
      // What came before the connection died has been delivered: only now is it an error.
      if (_core->IsDeadOrClosed()) {
        *receivedSize = static_cast<int32_t>(count);
        if (count > 0) return Zep::E_OK;
        KIV_ERROR("ZepTcpStream::Recv(): not opened or not connected");
        return Zep::E_NOT_CONNECTED;
      }
      if (deadline.Expired()) {
        // What was copied has left the ring: it is the caller's now.
        *receivedSize = static_cast<int32_t>(count);
        return count > 0 ? Zep::E_OK : Zep::E_TIMEOUT;
      }
      deadline.Wait(_dataCondition, _receiveMutex);
      if (!IsOpened()) {
        KIV_ERROR("ZepTcpStream::Recv(): not opened or not connected");
        return ClosedResult();
      }
    }
    uint32_t limit = size - count;
    // Reading stops at the next end: with 1000 bytes asked, _bytesOut at 300 and an end at 500,
    // the limit is 200. No read passes the front entry, so the subtraction cannot go below zero.
    if (!_segmentEnds.empty()) limit = static_cast<uint32_t>(std::min<uint64_t>(limit, _segmentEnds.front() - _bytesOut));
    const uint32_t copied = _receiveBuffer.Read(buffer + count, limit);
    count += copied;
    _bytesOut += copied;
    // OnCredit runs on the step from no credit to some; further reads only add to _consumed until
    // TakeConsumed sets it back to 0.
    const bool firstCredit = _consumed == 0 && copied > 0;
    _consumed += copied;
    if (firstCredit) _core->OnCredit();
    *receivedSize = static_cast<int32_t>(count);
    if (SegmentEndHere()) {
      _segmentEnds.pop_front();
      // When both ends meet with no byte copied, one call reports them as the end of the stream.
      // After copied bytes the segment end is returned, and the next Recv reports the end of the
      // stream.
      const bool streamEnd = count == 0 && _endOfStream && _receiveBuffer.GetDataSize() == 0;
      return streamEnd ? Zep::E_END_OF_STREAM : Zep::E_END_OF_SEGMENT;
    }
    if (_receiveBuffer.GetDataSize() == 0 && _endOfStream) {
      return count == 0 ? Zep::E_END_OF_STREAM : Zep::E_OK;
    }
    if (count == size) return Zep::E_OK;
    if (!IsOpened()) {
      KIV_ERROR("ZepTcpStream::Recv(): not opened or not connected");
      return ClosedResult();
    }
  }
}

uint32_t ZepTcpStream::TakeConsumed() {
  KivMutexLock lock(_receiveMutex);
  const uint32_t consumed = _consumed;
  _consumed = 0;
  return consumed;
}
