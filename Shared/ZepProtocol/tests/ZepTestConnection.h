// A minimal transport for the tests of the connection base and the stream table: streams
// that only know whether they are open, in a real ZepStreamList.
#pragma once

#include <atomic>
#include <string>

#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/ZepStream.h"
#include "Shared/ZepProtocol/ZepStreamList.h"

namespace zeptest {

// Counts destroyed streams over the whole process, whichever connection they belonged to.
inline std::atomic<int> gStreamsDeleted{0};

// Carries no data: its state is the open flag of the base and one listener for each direction.
class TestStream : public ZepStream {
 public:
  TestStream(ZepConnection* connection, int streamId, bool createByApiClient)
      : ZepStream(connection, streamId), createByApiClient(createByApiClient) {}
  ~TestStream() override { ++gStreamsDeleted; }

  int32_t Close(bool /*abort*/) override {
    // The exchange lets one caller alone do the close, even with several threads; later ones get
    // an error that tells a dead connection from a closed stream.
    if (!_isOpened.exchange(false)) {
      return _connection->IsDeadOrClosed() ? Zep::E_NOT_CONNECTED : Zep::E_INVALID_STREAM;
    }
    ZepReadWriteStreamListener* listeners[] = {writeListener, readListener};
    for (ZepReadWriteStreamListener* listener : listeners) {
      // A listener registered for both directions is signalled twice.
      if (listener) listener->SignalReadyStream(_connection, _streamId, Zep::READY_ERROR);
    }
    return Zep::E_OK;
  }
  int32_t CloseSegment() override { return IsOpened() ? Zep::E_OK : Zep::E_INVALID_STREAM; }
  void RegisterListener(ZepReadWriteStreamListener* listener, bool forReading) override {
    (forReading ? readListener : writeListener) = listener;
    // Nothing here ever fills up, so a writer is told at once that it can write; a reader gets no
    // signal on registering.
    if (!forReading) listener->SignalReadyStream(_connection, _streamId, Zep::READY_TO_WRITE);
  }
  // Compares before clearing, so a listener that has since been replaced does not remove its
  // successor.
  void UnregisterListener(ZepReadWriteStreamListener* listener) override {
    if (readListener == listener) readListener = nullptr;
    if (writeListener == listener) writeListener = nullptr;
  }

  const bool createByApiClient;
  ZepReadWriteStreamListener* readListener = nullptr;
  ZepReadWriteStreamListener* writeListener = nullptr;
};

class TestStreamList : public ZepStreamList<TestStream> {
 public:
  using ZepStreamList<TestStream>::ZepStreamList;
  ~TestStreamList() override = default;
  TestStream* CreateStreamObject(ZepConnection* connection, int streamId, bool createByApiClient) override {
    return new TestStream(connection, streamId, createByApiClient);
  }
};

class TestConnection : public ZepConnection {
 public:
  TestConnection() : streams(this) {}
  // Runs while the connection and its overrides are still whole, as a closing stream calls back
  // into its connection.
  ~TestConnection() override { streams.CloseAllStreamsAndWait(); }

  int32_t RdVWithPeer(int, sockaddr_in*, int, const std::string&, const std::string&, uint32_t,
                      int32_t) override {
    // CLOSED is refused too, so a connection that was closed cannot be connected again.
    if (GetState() != Zep::NOT_CONNECTED) return Zep::E_ALREADY_CONNECTED;
    SetState(Zep::CONNECTED);
    return Zep::E_OK;
  }
  int32_t CloseConnection(bool) override {
    // Only a connection that never connected fails here; a second close finds CLOSED and returns
    // E_OK again.
    if (GetState() == Zep::NOT_CONNECTED) return Zep::E_NOT_CONNECTED;
    streams.CloseAllStreams();
    SetState(Zep::CLOSED);
    return Zep::E_OK;
  }
  int32_t Send(int, const uint8_t*, uint32_t) override { return Zep::E_OK; }
  // Reports a time-out at once, without waiting and without writing the received size.
  int32_t Recv(int, uint8_t*, uint32_t, int32_t*, int32_t) override { return Zep::E_TIMEOUT; }
  int32_t OpenStream(int* streamId) override {
    *streamId = Zep::INVALID_STREAM_ID;
    if (GetState() != Zep::CONNECTED) return Zep::E_NOT_CONNECTED;
    TestStream* stream = streams.CreateStream(true, Zep::INVALID_STREAM_ID);
    if (stream == nullptr) return Zep::E_NO_FREE_STREAM_ID;
    *streamId = stream->GetStreamId();
    // Gives back the reference CreateStream returned; the id is read before this, while the stream
    // is surely held.
    streams.ReleaseStream(stream, 1);
    return Zep::E_OK;
  }
  int32_t CloseStream(int streamId, bool abort) override {
    TestStream* stream = streams.FindStream(streamId);
    if (stream == nullptr) return Zep::E_INVALID_STREAM;
    const int32_t result = stream->Close(abort);
    // One reference comes from FindStream. The close that succeeds also drops the one that kept
    // the stream open, hence 2; a close that comes second gives back just its own, so the opening
    // reference goes once.
    streams.ReleaseStream(stream, result == Zep::E_OK ? 2 : 1);
    return result;
  }
  int32_t CloseSegment(int) override { return Zep::E_OK; }
  ZepStream* FindStream(int streamId) override { return streams.FindStream(streamId); }
  void ReleaseStreams(ZepStream** stream, int count) override {
    // Handles the single stream that the pointer names: count is a number of references, not of
    // streams. The local is written back so that the caller sees any change ReleaseStream made to
    // it.
    TestStream* typed = static_cast<TestStream*>(*stream);
    streams.ReleaseStream(typed, count);
    *stream = typed;
  }

  // CONNECTED, as after a rendezvous.
  void Connect() { RdVWithPeer(-1, nullptr, 1, "", "", 0, 0); }
  // A stream opened from this side: its id, or -1.
  int OpenOne() {
    int id = Zep::INVALID_STREAM_ID;
    OpenStream(&id);
    return id;
  }

  // A stream opened by the peer, announced as the reader would.
  void PeerOpens(int streamId) {
    TestStream* stream = streams.CreateStream(false, streamId);
    // The reference goes back before the notice, which passes on the id and no pointer.
    if (stream) streams.ReleaseStream(stream, 1);
    NotifyNewStream(streamId);
  }

  // Public, so a test can work on the table directly; destroyed after the destructor body has
  // waited for the streams.
  TestStreamList streams;
};

}  // namespace zeptest
