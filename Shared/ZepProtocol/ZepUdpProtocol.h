// The protocol core of one Zep UDP connection, without I/O: the stream table, the
// acknowledgements to send, the pending aborts, and the reader's and writer's timers. It
// opens no socket, starts no thread and reads no clock; every entry point is given the time
// (ms, 32-bit, wrapping). The connection's threads do the I/O around it:
//
//   reader:  for each datagram: core.OnDatagram(bytes, size, now);
//            core.CollectReaderDatagrams(now, &out);       // ACK batch, abort answers
//   writer:  core.CollectWriterDatagrams(now, &out);       // one cycle: sends and resends,
//            sends each; on failure core.OnSendFailed(packet, result);
//   both:    sleep at most core.GetNextDeadline(now) ms, or until Events::OnPacketsToSend.
//
// The API calls (OpenStream, Send, Recv, CloseSegment, CloseStream) block on conditions the
// streams signal; the tests drive the non-blocking forms of the streams instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/AllocationPool.h"
#include "Shared/ZepProtocol/UdpAckRecord.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConfig.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepStreamList.h"
#include "Shared/ZepProtocol/ZepUdpCounters.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"
#include "Shared/ZepProtocol/ZepUdpStream.h"

class ZepUdpProtocol {
 public:
  // What the core tells its connection: OnNewStream and OnDead with no core lock held;
  // OnPacketsToSend under a stream's window lock, so it may only wake the writer.
  class Events {
   public:
    virtual ~Events() = default;
    // The peer opened a stream (its first packet was taken).
    virtual void OnNewStream(int /*streamId*/) {}
    // Packets entered a send window: the writer has work.
    virtual void OnPacketsToSend() {}
    // CONNECTED → DEAD.
    virtual void OnDead() {}
  };

  ZepUdpProtocol(const ZepConfig& zepConfig, AllocationPool<UdpPacketIn>& packetInPool,
                 AllocationPool<UdpPacketOut>& packetOutPool, int protocolVersion,
                 ZepConnection* connection = nullptr, Events* events = nullptr);
  ~ZepUdpProtocol();
  ZepUdpProtocol(const ZepUdpProtocol&) = delete;
  ZepUdpProtocol& operator=(const ZepUdpProtocol&) = delete;

  // NOT_CONNECTED → CONNECTED; the timers start at nowMs.
  void Start(uint32_t nowMs);
  // The connection's state record (the core's own without a connection).
  int GetState() const { return _state.Get(); }
  bool IsDeadOrClosed() const { return _state.Get() >= Zep::DEAD; }
  // CONNECTED → DEAD; every stream is closed with abort.
  void SetDead();

  // Reader: a datagram received into a packet of the in-pool, whose size the socket's count
  // matched (CheckReceivedSize) and which passed Validate. The core takes the packet when it
  // keeps it (packet becomes nullptr); otherwise it stays the caller's, to read into again.
  void OnPacket(UdpPacketIn*& packet, uint32_t nowMs);
  // The same for a datagram of size bytes received elsewhere (a test, a fuzzer): copied into
  // a pool packet, checked and validated first.
  void OnDatagram(const uint8_t* data, std::size_t size, uint32_t nowMs);
  // Reader: the answers to aborts, and the ACK batch when _ackIntervalMs has passed since the
  // last; DEAD after _connectionTimeoutMs of silence. Appends to out.
  void CollectReaderDatagrams(uint32_t nowMs, std::vector<ZepUdpPacket>* out);
  // Writer: one cycle, appended to out: new aborts, then either a retransmission scan (one
  // packet per stream, every _writerPeriodMs), or a new-packet pass (one per stream), or
  // when idle a keep-alive or the repetition of pending aborts. DATA copies are stamped
  // with nowMs. DEAD instead of a 65th transmission.
  void CollectWriterDatagrams(uint32_t nowMs, std::vector<ZepUdpPacket>* out);
  // Writer: a datagram of the cycle could not be sent: its stamp is undone; Zep::E_ERROR
  // makes the connection DEAD, anything else (would block) leaves the packet due.
  void OnSendFailed(const ZepUdpPacket& packet, int32_t result);
  // Ms from nowMs until a reader or writer timer is next due (0: due now).
  uint32_t GetNextDeadline(uint32_t nowMs);
  // The same for the reader's timers (acknowledgements, silence) and the writer's alone.
  uint32_t GetReaderDeadline(uint32_t nowMs);
  uint32_t GetWriterDeadline(uint32_t nowMs);

  // API, blocking like the connection's calls.
  int32_t OpenStream(int* streamId);
  int32_t Send(int streamId, const uint8_t* buffer, uint32_t size);
  int32_t Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
               int32_t timeoutMs);
  int32_t CloseSegment(int streamId);
  // With abort an ABORT_STREAM goes to the peer (repeated until answered).
  int32_t CloseStream(int streamId, bool abort);
  // The stream with one more reference, or nullptr; give it back with ReleaseStream.
  ZepUdpStream* FindStream(int streamId) { return _streams.FindStream(streamId); }
  void ReleaseStream(ZepUdpStream*& stream, int count) { _streams.ReleaseStream(stream, count); }
  // Without an Events listener: the next stream the peer opened, false when none.
  bool PopNewStream(int* streamId);

  ZepUdpCounters GetCounters();
  int GetPendingAbortCount();
  // Blocks until done() holds: tried at once and after every change of a counter or of the
  // state (done may read them). False when timeoutMs (-1: none) passed first.
  bool WaitUntil(const std::function<bool()>& done, int32_t timeoutMs);
  int32_t GetHeldPacketsIn() const { return _heldPacketsIn.load(); }
  std::size_t GetStreamCount() { return _streams.GetStreamCount(); }

  // For the streams.
  const ZepConfig& GetConfig() const { return _zepConfig; }
  AllocationPool<UdpPacketIn>& GetPacketInPool() { return _packetInPool; }
  AllocationPool<UdpPacketOut>& GetPacketOutPool() { return _packetOutPool; }
  // A packet for a stream's send window, or nullptr when the pool is at its limit. The
  // connection always gets one window's worth, and a stream with an empty window always
  // gets one, so that every stream moves on however busy the other connections are.
  UdpPacketOut* AcquirePacketOut(bool streamWindowEmpty);
  void ReleasePacketOut(UdpPacketOut*& packet);
  int32_t GetPacketsOutHeld() const { return _packetsOut.load(); }
  // The id may not be opened here: the peer may still send on, or abort, its ended stream.
  bool IsIdHeld(int streamId);
  // How long an id stays held after the last sign of its old stream: the peer's memory of
  // the stream (2 x the highest RTO after the last packet it took) and a datagram's longest
  // flight (the highest RTO).
  uint32_t GetIdHoldMs() const;
  int GetProtocolVersion() const { return _protocolVersion; }
  ZepConnection* GetConnection() const { return _connection; }
  void NotifyPacketsToSend(int count);
  // A packet counted by NotifyPacketsToSend was taken by the first-send path.
  void TakePacketToSend();
  // A packet to hold: false at the connection's bound, unless forced (the next packet to
  // deliver is always taken, so that a full connection still drains).
  bool ReserveHeldPacket(bool force);
  void ReleaseHeldPackets(int count);
  void OnStreamDeleted(bool openedByPeer);
  void Count(uint64_t ZepUdpCounters::*counter, uint64_t amount = 1);

 private:
  class StreamTable : public ZepStreamList<ZepUdpStream> {
   public:
    StreamTable(ZepConnection* connection, ZepUdpProtocol* protocol)
        : ZepStreamList<ZepUdpStream>(connection), _protocol(protocol) {}
    ~StreamTable() override;
    ZepUdpStream* CreateStreamObject(ZepConnection* connection, int streamId,
                                     bool createByApiClient) override;
    bool IsIdHeld(int streamId) override { return _protocol->IsIdHeld(streamId); }

   private:
    ZepUdpProtocol* const _protocol;
  };

  // How a stream left the table.
  enum class Ending { CLOSED, ABORTED_HERE, ABORTED_BY_PEER };

  // A stream that left the table without an abort, remembered so that what the peer still
  // sends on it (late copies whose acknowledgement was lost, or packets sent before it learnt
  // of the close) is acknowledged instead of retransmitted until the peer gives up. An
  // aborted stream is not: the peer drops what it had to send when the abort reaches it.
  // The peer holds the id (IsIdHeld) for longer than this memory lasts after the last packet
  // it sent on the old stream, so while remembered every packet on the id is the old
  // stream's; one the old stream never sent (IsLateCopy) is left unacknowledged. A stream
  // of which nothing tells when the peer last sent on it is not remembered.
  struct EndedStream {
    bool remembered = false;
    // Opened here: no opening packet of the peer's belongs to it.
    bool openedHere = false;
    // The peer's end-of-stream packet, -1 until it came: the last number the peer sent.
    int endNumber = -1;
    // The next number the stream would have delivered: every number behind it came.
    int nextNumber = 0;
    uint64_t openerSignature = 0;  // 0 for a stream opened here
    uint32_t endedMs = 0;
    // The last packet taken from the peer on it, or the acknowledgement of our end: the peer
    // sent on the stream no later than this.
    uint32_t lastSeenMs = 0;
    uint64_t order = 0;  // when it ended: the oldest is forgotten first
  };

  // A counter or the state changed: wakes WaitUntil.
  void NoteChange();
  void OnDataPacket(UdpPacketIn*& packet, uint32_t nowMs);
  void OnAckPacket(const UdpPacketIn& packet, uint32_t nowMs);
  void OnAbortStreamPacket(int streamId, uint32_t nowMs);
  // True when the packet is a late copy of a remembered ended stream (to acknowledge and
  // ignore). An opening packet that starts a new stream on the id makes the id forgotten.
  bool IsForEndedStream(const UdpPacketIn& packet, uint32_t nowMs);
  bool IsLateCopy(const EndedStream& ended, const UdpPacketIn& packet) const;
  bool IsExpired(const EndedStream& ended, uint32_t nowMs) const;
  // endAcknowledged: the peer acknowledged our end of stream, so it had the stream then.
  void RememberEndedStream(ZepUdpStream& stream, Ending ending, bool endAcknowledged);
  // Marks the id held from nowMs on (refreshes it); a held id with its abort unanswered
  // stays held until the answer.
  void HoldId(int streamId, uint32_t nowMs) KIV_REQUIRES(_readerMutex);
  void SetAbortPending(int streamId, bool pending, uint32_t nowMs);
  // The latest time an entry point was given (the API calls take none).
  void NoteNow(uint32_t nowMs) { _nowMs.store(nowMs, std::memory_order_relaxed); }
  void ForgetEndedStream(EndedStream& ended) KIV_REQUIRES(_readerMutex);
  // An abort, sent or received: the id's entry is forgotten, and so are the acknowledgements
  // queued for it, which could reach the peer after its next stream took the id.
  void ForgetAbortedStream(int streamId);
  // Drops the expired entries, at most every few seconds, so that none outlives the
  // 32-bit clock's wrap.
  void SweepEndedStreams(uint32_t nowMs) KIV_REQUIRES(_readerMutex);
  // The peer was heard within two keep-alive periods.
  bool IsPeerHeard(uint32_t nowMs);
  // ABORT_STREAM now and repeated until answered.
  void QueueAbort(int streamId);
  void AddAckRecord(int streamId, int packetNumber, int retransmitCounter);
  void AppendControl(std::vector<ZepUdpPacket>* out, int type, int streamId);
  // Closes the stream and, when this call closed it, remembers how it ended and drops the
  // table's reference too.
  int32_t CloseAndRemove(ZepUdpStream*& stream, bool abort, Ending ending);
  int32_t ClosedResult() const { return IsDeadOrClosed() ? Zep::E_NOT_CONNECTED : Zep::E_INVALID_STREAM; }

  const ZepConfig& _zepConfig;
  AllocationPool<UdpPacketIn>& _packetInPool;
  AllocationPool<UdpPacketOut>& _packetOutPool;
  const int _protocolVersion;
  ZepConnection* const _connection;
  Events* const _events;
  ZepConnectionState _ownState;
  ZepConnectionState& _state;
  std::atomic<int32_t> _packetsToSend{0};
  std::atomic<int32_t> _heldPacketsIn{0};
  std::atomic<int32_t> _peerStreams{0};
  std::atomic<int32_t> _packetsOut{0};
  std::atomic<uint32_t> _nowMs{0};

  KivMutex _counterMutex;
  KivCondition _changed;
  ZepUdpCounters _counters KIV_GUARDED_BY(_counterMutex);
  uint64_t _changes KIV_GUARDED_BY(_counterMutex) = 0;

  // Reader state.
  KivMutex _readerMutex;
  std::vector<UdpAckRecord> _ackRecords KIV_GUARDED_BY(_readerMutex);
  // One bit per (stream, packet number) queued in _ackRecords.
  std::vector<uint64_t> _ackQueued KIV_GUARDED_BY(_readerMutex);
  std::vector<int> _abortAnswers KIV_GUARDED_BY(_readerMutex);
  EndedStream _endedStreams[ZEP_MAX_STREAM_ID + 1] KIV_GUARDED_BY(_readerMutex);
  // Ids a local open passes over: an ended stream the peer may still send on, or an abort.
  struct IdHold {
    bool held = false;
    bool abortPending = false;  // ours, not answered yet
    uint32_t sinceMs = 0;       // the last sign of the old stream
  };
  IdHold _idHolds[ZEP_MAX_STREAM_ID + 1] KIV_GUARDED_BY(_readerMutex);
  int _endedCount KIV_GUARDED_BY(_readerMutex) = 0;
  uint64_t _endedOrder KIV_GUARDED_BY(_readerMutex) = 0;
  uint32_t _lastEndedSweepMs KIV_GUARDED_BY(_readerMutex) = 0;
  std::vector<int> _newStreams KIV_GUARDED_BY(_readerMutex);
  uint32_t _lastAckSendMs KIV_GUARDED_BY(_readerMutex) = 0;
  uint32_t _lastValidDatagramMs KIV_GUARDED_BY(_readerMutex) = 0;
  bool _streamLimitWarned KIV_GUARDED_BY(_readerMutex) = false;
  std::atomic<bool> _heldLimitWarned{false};

  // Writer state.
  KivMutex _writerMutex;
  std::vector<int> _pendingAborts KIV_GUARDED_BY(_writerMutex);
  std::vector<int> _newAborts KIV_GUARDED_BY(_writerMutex);
  uint32_t _lastScanMs KIV_GUARDED_BY(_writerMutex) = 0;
  uint32_t _lastTransmissionMs KIV_GUARDED_BY(_writerMutex) = 0;
  uint32_t _lastAbortRepeatMs KIV_GUARDED_BY(_writerMutex) = 0;

  StreamTable _streams;
};
