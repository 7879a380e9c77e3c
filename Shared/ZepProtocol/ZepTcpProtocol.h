// The protocol core of one Zep connection through a TCP relay, without I/O: the frame
// parser, the stream table, window accounting, segment and stream ends as byte positions,
// aborts, the bound on streams the peer opens, and the queue of bytes to send. It opens no
// socket, starts no thread and reads no clock: received bytes and the time are passed in,
// bytes to send are taken out. The connection's threads do the I/O around it:
//
//   reader:  uint8_t* space = core.GetReceiveSpace(&room);  n = recv(space, room);
//            core.OnReceived(n, now);                 // end of file: core.OnPeerClosed()
//   writer:  core.CollectDue(now);                    // the window update, when due
//            core.TakeOutput(&bytes);  send them;
//            sleep at most core.GetNextDeadline(now) ms, or until Events::OnOutput.
//
// The API calls (OpenStream, Send, Recv, CloseSegment, CloseStream) queue frames and never
// write; Send waits only for its stream's window, Recv for data, both on conditions.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepTcpFrame.h"
#include "Shared/ZepProtocol/ZepTcpStream.h"

struct ZepTcpCounters {
  uint64_t bytesIn = 0;           // handed to OnReceived / OnBytes
  uint64_t framesIn = 0;
  uint64_t dataBytesIn = 0;       // stream payload stored in rings
  uint64_t creditIn = 0;          // window granted by the peer
  uint64_t abortsIn = 0;
  uint64_t pingAcksIgnored = 0;
  uint64_t dropUnknownStream = 0; // data frames for no stream of ours
  uint64_t dropPeerStreamLimit = 0;
  uint64_t overrunAborts = 0;     // streams aborted for data beyond their window
  uint64_t framesOut = 0;         // queued
  uint64_t dataBytesOut = 0;
  uint64_t windowUpdatesOut = 0;
  uint64_t creditOut = 0;
  uint64_t abortsOut = 0;
  uint64_t bytesTaken = 0;        // taken out by TakeOutput
};

class ZepTcpProtocol {
 public:
  static constexpr int DEFAULT_MAX_PEER_STREAMS = 64;
  // Credit taken by the application goes back at most this often.
  static constexpr uint32_t WINDOW_UPDATE_INTERVAL_MS = 200;
  static constexpr uint32_t NO_DEADLINE = UINT32_MAX;

  // What the core tells its connection, with no lock of the core held except where noted.
  class Events {
   public:
    virtual ~Events() = default;
    // The peer opened a stream (its first frame was taken).
    virtual void OnNewStream(int /*streamId*/) {}
    // Bytes were queued, or credit is waiting to go back: the writer has work or a deadline.
    // Called under a stream's receive mutex, so it may only wake the writer.
    virtual void OnOutput() {}
    // CONNECTED → DEAD.
    virtual void OnDead() {}
  };

  // connection: its state record is the core's state, and the streams name it to their
  // listeners; nullptr in tests (the core keeps its own state).
  ZepTcpProtocol(int version, int maxPeerStreams = DEFAULT_MAX_PEER_STREAMS, ZepConnection* connection = nullptr,
                 Events* events = nullptr);
  ~ZepTcpProtocol();
  ZepTcpProtocol(const ZepTcpProtocol&) = delete;
  ZepTcpProtocol& operator=(const ZepTcpProtocol&) = delete;

  // NOT_CONNECTED → CONNECTED; frames already received (after the rendezvous) are taken now.
  // Credit goes back WINDOW_UPDATE_INTERVAL_MS after nowMs at the earliest.
  int32_t Start(uint32_t nowMs);
  int GetState() const { return _state.Get(); }
  bool IsDeadOrClosed() const { return _state.Get() >= Zep::DEAD; }
  // CONNECTED → DEAD: waiters wake; what was received stays readable.
  void SetDead();
  // Any state → CLOSED (final): every stream closed.
  void SetClosed();
  // A tag for log lines (the connection's socket).
  void SetLogSocket(int socket) { _logSocket = socket; }
  int GetVersion() const { return _version; }

  // ---- bytes in
  // Where received bytes go and how many fit (never 0 unless the parser failed).
  uint8_t* GetReceiveSpace(uint32_t* room);
  // count bytes were written at GetReceiveSpace: frames are taken once CONNECTED. 0, or the
  // failure that made the connection DEAD (70 bad frame or type).
  int32_t OnReceived(uint32_t count, uint32_t nowMs);
  // The same for bytes from elsewhere (tests, fuzzers).
  int32_t OnBytes(const uint8_t* data, uint32_t size, uint32_t nowMs);
  // The peer closed its side: 33 between frames, 10 inside one; DEAD when CONNECTED.
  int32_t OnPeerClosed();
  // Reading the socket failed with errno: 10; DEAD when CONNECTED.
  int32_t OnReadFailed(int error);
  // Before Start (the rendezvous): the next whole frame, as KivFrameParser::Next.
  int32_t NextFrame(KivFrameHeader* header, uint8_t* payload);
  bool IsInsidePayload();

  // ---- bytes out
  // Queues the window update when credit is due at nowMs.
  void CollectDue(uint32_t nowMs);
  // Ms from nowMs until CollectDue has work (0: now), NO_DEADLINE when nothing is timed.
  uint32_t GetNextDeadline(uint32_t nowMs);
  // Appends the queued bytes to out (moved when out is empty); false when none.
  bool TakeOutput(std::vector<uint8_t>* out);
  std::size_t GetQueuedBytes();
  // One frame onto the queue.
  void QueueFrame(const KivFrameHeader& header, const uint8_t* payload, uint32_t payloadSize);

  // ---- API
  int32_t OpenStream(int* streamId);
  int32_t Send(int streamId, const uint8_t* buffer, uint32_t size);
  // timeoutMs -1: no deadline; 0: no wait.
  int32_t Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize, int32_t timeoutMs);
  int32_t CloseSegment(int streamId);
  int32_t CloseStream(int streamId, bool abort);
  ZepTcpStream* FindStream(int streamId) { return _streams.FindStream(streamId); }
  void ReleaseStream(ZepTcpStream*& stream, int count) { _streams.ReleaseStream(stream, count); }
  // Without an Events listener: the next stream the peer opened, false when none.
  bool PopNewStream(int* streamId);
  // Closes every stream, then gives other threads up to a second to let go of theirs.
  void CloseAllStreamsAndWait() { _streams.CloseAllStreamsAndWait(); }
  std::size_t GetStreamCount() { return _streams.GetStreamCount(); }
  ZepTcpCounters GetCounters();

  // From the streams: credit appeared where there was none.
  void OnCredit();

 private:
  int32_t TakeFrames(uint32_t nowMs);
  int32_t ProcessFrame(const KivFrameHeader& header, const uint8_t* payload);
  int32_t ProcessDataFrame(const KivFrameHeader& header, const uint8_t* payload);
  void ProcessAbortStreamFrame(const KivFrameHeader& header);
  void ProcessWindowUpdateFrame(const KivFrameHeader& header, const uint8_t* payload);
  void QueueControlFrame(int frameType, int flags, int streamId);
  int32_t Fail(int32_t result);
  // The stream with one more reference when it exists and is open, else nullptr.
  ZepTcpStream* FindOpenStream(int streamId);
  // The same for CloseStream and CloseSegment (named by operation in the messages), with
  // *result set when there is none.
  ZepTcpStream* FindToClose(const char* operation, int streamId, int32_t* result);
  // Closes a stream locally and drops the caller's and (when the close took) the table's
  // references.
  int32_t CloseAndRelease(ZepTcpStream*& stream);
  int CountPeerStreams();
  void WakeStreams();
  void Count(uint64_t ZepTcpCounters::*counter, uint64_t amount = 1);

  const uint8_t _version;
  const int _maxPeerStreams;
  Events* const _events;
  ZepConnectionState _ownState;
  ZepConnectionState& _state;
  std::atomic<bool> _streamsClosed{false};
  int _logSocket = -1;

  // Reader side: touched only by the one thread that reads (the rendezvous, then the reader).
  KivFrameParser _parser;
  std::vector<uint8_t> _payload;
  bool _peerStreamLimitLogged = false;

  KivMutex _counterMutex;
  ZepTcpCounters _counters KIV_GUARDED_BY(_counterMutex);
  std::vector<int> _newStreams KIV_GUARDED_BY(_counterMutex);  // without Events

  KivMutex _outMutex;
  std::vector<uint8_t> _out KIV_GUARDED_BY(_outMutex);
  uint32_t _lastUpdateMs KIV_GUARDED_BY(_outMutex) = 0;
  std::atomic<bool> _creditPending{false};

  TcpStreamList _streams;
};
