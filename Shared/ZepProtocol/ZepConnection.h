// The abstract Zep connection: up to 256 reliable, ordered byte streams between two peers,
// over UDP (ZepUdpConnection) or through a TCP relay (ZepTcpConnection). The base keeps the
// state, the last activity time and the queue of streams the peer opened, which
// WaitForNewStream hands out, each id to exactly one waiter.
//
// Lock order: the new-stream mutex before a listener's mutex; the activity mutex is held
// only around single reads and writes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/Zep.h"

class ZepStream;
class ZepNewStreamListener;

// The state of one connection, read without a lock by the API threads, the transport's
// threads and its protocol core, which all share this one record. CLOSED is final.
class ZepConnectionState {
 public:
  int Get() const { return _state.load(); }
  // from → to; false (and nothing changes) when the state is not from.
  bool Change(int from, int to) { return _state.compare_exchange_strong(from, to); }
  // Any state but CLOSED → to.
  void Set(int to) {
    int state = _state.load();
    while (state != Zep::CLOSED && !_state.compare_exchange_weak(state, to)) {
    }
  }

 private:
  std::atomic<int> _state{Zep::NOT_CONNECTED};
};
class ZepReadWriteStreamListener;

class ZepConnection {
 public:
  ZepConnection();
  virtual ~ZepConnection();
  ZepConnection(const ZepConnection&) = delete;
  ZepConnection& operator=(const ZepConnection&) = delete;

  // Meets the peer on the caller's socket and starts the connection's threads; CONNECTED
  // on success, Zep::E_ALREADY_CONNECTED when the state is not NOT_CONNECTED. peerAddress
  // (network order) may come back with the port learned from the peer. The socket stays
  // the caller's unless the result is 0.
  virtual int32_t RdVWithPeer(int socket, sockaddr_in* peerAddress, int traversalBehavior,
                              const std::string& location, const std::string& peerName,
                              uint32_t connectionId, int32_t timeoutMs) = 0;
  // Releases the streams, stops the threads, leaves the connection CLOSED; the socket is
  // closed only with the flag.
  virtual int32_t CloseConnection(bool closeSocket) = 0;
  virtual int32_t Send(int streamId, const uint8_t* buffer, uint32_t size) = 0;
  // timeoutMs -1 waits for ever.
  virtual int32_t Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
                       int32_t timeoutMs) = 0;
  virtual int32_t OpenStream(int* streamId) = 0;
  virtual int32_t CloseStream(int streamId, bool abort) = 0;
  virtual int32_t CloseSegment(int streamId) = 0;
  // The stream with one more reference, or nullptr; give it back with ReleaseStreams.
  virtual ZepStream* FindStream(int streamId) = 0;
  // Drops count references of *stream; *stream becomes nullptr when it was deleted.
  virtual void ReleaseStreams(ZepStream** stream, int count) = 0;

  int GetState() const { return _state.Get(); }
  // The record itself, for a protocol core that moves the state on its own.
  ZepConnectionState& GetStateRecord() { return _state; }
  // Every transition; CLOSED is final. DEAD and CLOSED wake the new-stream waiters.
  void SetState(int state);
  bool IsStreamOpened(int streamId);
  bool IsDeadOrClosed();
  // Seconds since the epoch of the last send, receive, open or close.
  uint32_t GetLastActivityTime();

  // The id of a stream the peer opened: 0, or Zep::E_TIMEOUT, or Zep::E_NOT_CONNECTED when
  // the connection is not (or stops being) CONNECTED. timeoutMs -1 waits for ever.
  int32_t WaitForNewStream(int* streamId, int32_t timeoutMs);
  // From the transport's reader: the peer opened streamId, or -1 on DEAD or CLOSED.
  void NotifyNewStream(int streamId);
  void RegisterNewStreamListener(ZepNewStreamListener* listener);
  void UnregisterNewStreamListener(ZepNewStreamListener* listener);
  // Moves pending ids into the parallel outputs, up to wantedCount pairs in all (negative:
  // no limit); when not CONNECTED, one pair (this, -1) instead, and the queue is dropped.
  void PopNewStreams(std::vector<ZepConnection*>* connections, std::vector<int>* streamIds,
                     int wantedCount);
  void RegisterStreamListener(ZepReadWriteStreamListener* listener, int streamId, bool forReading);
  void UnregisterStreamListener(ZepReadWriteStreamListener* listener, int streamId);

 protected:
  void SetLastActivityTime();

 private:
  ZepConnectionState _state;
  KivMutex _activityMutex;
  uint32_t _lastActivityTime KIV_GUARDED_BY(_activityMutex);
  KivMutex _newStreamMutex;
  std::deque<int> _pendingNewStreams KIV_GUARDED_BY(_newStreamMutex);
  std::vector<ZepNewStreamListener*> _newStreamListeners KIV_GUARDED_BY(_newStreamMutex);
};
