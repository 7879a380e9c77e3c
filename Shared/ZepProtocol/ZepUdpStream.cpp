/*
 * Joins the send and receive halves of one stream behind a single open flag. Closing optionally
 * sends the end of stream, then clears the flag and aborts both halves, while listeners go to the
 * half they wait on.
 */
#include "Shared/ZepProtocol/ZepUdpStream.h"

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

ZepUdpStream::ZepUdpStream(ZepConnection* connection, ZepUdpProtocol* protocol, int streamId,
                           bool createByApiClient)
    : ZepStream(connection, streamId),
      _protocol(protocol),
      _createByApiClient(createByApiClient),
      _udpStreamIn(protocol, streamId, _isOpened),
      _udpStreamOut(protocol, streamId, _isOpened, createByApiClient) {}

ZepUdpStream::~ZepUdpStream() { _protocol->OnStreamDeleted(!_createByApiClient); }

// A dead or closed connection takes precedence over the stream's own state.
int32_t ZepUdpStream::ClosedResult() const {
  return _protocol->IsDeadOrClosed() ? Zep::E_NOT_CONNECTED : Zep::E_INVALID_STREAM;
}

int32_t ZepUdpStream::Close(bool abort) {
  bool closedHere = false;
  return Close(abort, &closedHere);
}

int32_t ZepUdpStream::Close(bool abort, bool* closedHere) {
  *closedHere = false;
  // The peer's streams are opened and aborted by datagrams anyone can forge.
  KIV_INFO_LIMITED_IF(!_createByApiClient, "Stream::Close(sid=%d, abort=%d): start ", _streamId, abort ? 1 : 0);
  if (!_isOpened) {
    KIV_DEBUG("Stream::Close(sid=%d, abort=%d): stream is invalid", _streamId, abort ? 1 : 0);
    return ClosedResult();
  }
  // Runs before _closeMutex is taken, so an aborting Close from another thread isn't held up by
  // this wait.
  const int32_t result = abort ? Zep::E_OK : _udpStreamOut.SendEndOfStream();
  // Two callers can both pass the check above; the exchange yields true to just one, so the
  // table's reference is dropped once.
  KivMutexLock lock(_closeMutex);
  *closedHere = _isOpened.exchange(false);
  _udpStreamOut.Abort();
  _udpStreamIn.Abort();
  return result;
}

void ZepUdpStream::RegisterListener(ZepReadWriteStreamListener* listener, bool forReading) {
  KIV_ASSERT(listener);
  if (listener == nullptr) return;
  // A closed stream answers at once with READY_ERROR instead of registering the listener.
  if (!_isOpened) {
    listener->SignalReadyStream(_connection, _streamId, Zep::READY_ERROR);
    return;
  }
  if (forReading) {
    _udpStreamIn.RegisterListener(listener);
  } else {
    _udpStreamOut.RegisterListener(listener);
  }
}

void ZepUdpStream::UnregisterListener(ZepReadWriteStreamListener* listener) {
  _udpStreamIn.UnregisterListener(listener);
  _udpStreamOut.UnregisterListener(listener);
}
