// A connection double for the code that answers on peer streams: it keeps every send,
// records every stream close with its abort flag, lets a test set the state, fail sends
// and feed bytes that Recv returns. Starts CONNECTED. Thread-safe; FindStream answers
// null (there are no stream objects).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"

namespace kivtest {

class RecordingZepConnection : public ZepConnection {
 public:
  struct SentBuffer {
    int streamId;
    std::vector<uint8_t> bytes;
  };
  struct StreamClose {
    int streamId;
    bool abort;
  };

  // keepSends false only counts sent bytes (benchmarks).
  explicit RecordingZepConnection(bool keepSends = true);
  ~RecordingZepConnection() override;

  int32_t RdVWithPeer(int socket, sockaddr_in* peerAddress, int traversalBehavior,
                      const std::string& location, const std::string& peerName, uint32_t connectionId,
                      int32_t timeoutMs) override;
  int32_t CloseConnection(bool closeSocket) override;
  // E_NOT_CONNECTED unless CONNECTED, E_INVALID_STREAM on a stream closed here, else the
  // scripted result (E_OK by default); only successful sends are kept.
  int32_t Send(int streamId, const uint8_t* buffer, uint32_t size) override;
  // Bytes fed with Feed, waiting up to timeoutMs (-1: for ever) through the process clock;
  // E_END_OF_STREAM once fed bytes are taken and EndFeed was called, E_TIMEOUT otherwise.
  int32_t Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
               int32_t timeoutMs) override;
  // Ids from 1 up.
  int32_t OpenStream(int* streamId) override;
  // Recorded always; E_INVALID_STREAM for a stream closed before.
  int32_t CloseStream(int streamId, bool abort) override;
  int32_t CloseSegment(int streamId) override;
  ZepStream* FindStream(int streamId) override;
  void ReleaseStreams(ZepStream** stream, int count) override;

  // Scripting. Sends from the index-th (0-based, counting every call) answer result.
  void FailSendsFrom(size_t index, int32_t result);
  // After the count-th successful send, the connection goes to state.
  void SetStateAfterSends(size_t count, int state);
  // SetState that also wakes a waiting Recv (the base's SetState does not).
  void SetStateAndWake(int state);
  void Feed(int streamId, const std::string& bytes);
  void EndFeed(int streamId);

  // What happened.
  std::vector<SentBuffer> Sends() const;
  std::vector<size_t> SendSizes() const;
  // Every byte sent on the stream, in order.
  std::vector<uint8_t> SentBytes(int streamId) const;
  uint64_t SentByteCount() const;
  size_t SendCallCount() const;
  std::vector<StreamClose> Closes() const;
  int SegmentCloses(int streamId) const;

 private:
  struct Inbox {
    std::string bytes;
    bool ended = false;
  };

  const bool _keepSends;
  mutable KivMutex _mutex;
  KivCondition _fed;
  std::vector<SentBuffer> _sends KIV_GUARDED_BY(_mutex);
  uint64_t _sentBytes KIV_GUARDED_BY(_mutex) = 0;
  size_t _sendCalls KIV_GUARDED_BY(_mutex) = 0;
  size_t _successfulSends KIV_GUARDED_BY(_mutex) = 0;
  size_t _failFrom KIV_GUARDED_BY(_mutex) = SIZE_MAX;
  int32_t _failResult KIV_GUARDED_BY(_mutex) = Zep::E_OK;
  size_t _stateAfter KIV_GUARDED_BY(_mutex) = SIZE_MAX;
  int _stateToSet KIV_GUARDED_BY(_mutex) = Zep::CONNECTED;
  std::vector<StreamClose> _closes KIV_GUARDED_BY(_mutex);
  std::vector<int> _closedStreams KIV_GUARDED_BY(_mutex);
  std::map<int, int> _segmentCloses KIV_GUARDED_BY(_mutex);
  std::map<int, Inbox> _inboxes KIV_GUARDED_BY(_mutex);
  int _nextStreamId KIV_GUARDED_BY(_mutex) = 1;
};

}  // namespace kivtest
