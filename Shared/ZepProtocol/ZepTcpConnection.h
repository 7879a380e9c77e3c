// The Zep transport over one TCP connection through a relay that forwards every byte to
// the peer. RdVWithPeer proves the path (version 2: ping/ack frames) on the caller's thread;
// then a reader and a writer thread move bytes between the socket and the protocol core
// (ZepTcpProtocol), which owns the frames, the streams and the windows. Every socket call
// after the rendezvous is non-blocking: the reader sleeps in poll until bytes come, the
// writer drains the core's queue of frames, in poll while the socket is full, and otherwise
// sleeps until the core's next deadline or new output. So a relay that stops reading never
// stops the reader, and credit for the peer never waits behind our own data.
//
// Lock order: close mutex -> stream table and stream mutexes -> thread mutex -> state
// mutex; the wake mutex is taken last (under a stream's receive mutex, by OnOutput).
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepTcpFrame.h"
#include "Shared/ZepProtocol/ZepTcpProtocol.h"
#include "Shared/ZepProtocol/ZepTcpStream.h"

// What the connection's threads did on the socket.
struct ZepTcpSocketCounters {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t writesBlocked = 0;  // sends that found the socket full
};

class ZepTcpConnection : public ZepConnection, private ZepTcpProtocol::Events {
 public:
  // Streams the peer may have open at once (as over UDP); the opening frame of one more is
  // refused with an abort frame.
  static constexpr int DEFAULT_MAX_PEER_STREAMS = ZepTcpProtocol::DEFAULT_MAX_PEER_STREAMS;
  // At close, queued frames (a stream's end among them) still go out while the socket takes
  // bytes; a socket that takes none for this long (real time) gives up.
  static constexpr int CLOSE_LINGER_MS = 2000;

  explicit ZepTcpConnection(int version, int maxPeerStreams = DEFAULT_MAX_PEER_STREAMS);
  ~ZepTcpConnection() override;

  int32_t RdVWithPeer(int socket, sockaddr_in* peerAddress, int traversalBehavior,
                      const std::string& location, const std::string& peerName,
                      uint32_t connectionId, int32_t timeoutMs) override;
  int32_t CloseConnection(bool closeSocket) override;
  int32_t Send(int streamId, const uint8_t* buffer, uint32_t size) override;
  int32_t Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
               int32_t timeoutMs) override;
  int32_t OpenStream(int* streamId) override;
  int32_t CloseStream(int streamId, bool abort) override;
  int32_t CloseSegment(int streamId) override;
  ZepStream* FindStream(int streamId) override;
  void ReleaseStreams(ZepStream** stream, int count) override;

  // One frame: written whole under the send mutex during the rendezvous, queued for the
  // writer once the threads run.
  int32_t sendFrame(const KivFrameHeader& header, const uint8_t* payload, uint32_t payloadSize);
  // Up to waitMs for one whole frame (payload: FRAME_MAX_PAYLOAD bytes). 0, 21 (bytes of a
  // partial frame stay for the next call), 10, 33 (closed between frames or in a header),
  // 70 (bad version or size: the stream is out of step).
  int32_t readFrame(KivFrameHeader* header, uint8_t* payload, uint32_t waitMs);
  int32_t WriteOutboundBuffer(const uint8_t* buffer, uint32_t length);

  int GetVersion() const { return _version; }
  int GetSocket() const { return _socket.load(); }
  ZepTcpCounters GetCounters() { return _core.GetCounters(); }
  ZepTcpSocketCounters GetSocketCounters() const;
  std::size_t GetQueuedBytes() { return _core.GetQueuedBytes(); }
  // Credit taken by the application waits for its time to go back to the peer.
  bool IsCreditPending() { return _core.GetNextDeadline(kiv_get_time_ms()) != ZepTcpProtocol::NO_DEADLINE; }

  // The traversal behaviour of a relayed connection.
  static constexpr int CONNECT_TO_TURNSERVER = 3;

 private:
  static void* ReaderThreadBody(void* self);
  static void* WriterThreadBody(void* self);
  // Both threads first wait for threadStart to let them go (false: stop at once).
  bool WaitForStart();
  void performReaderProcessing();
  // Reads what the socket holds into the core; false when the reading is over.
  bool readAvailable();
  void performWriterProcessing();
  // Waits in poll until the socket takes bytes: false when told to stop, or at close when
  // it took none for CLOSE_LINGER_MS.
  bool waitWritable(bool closing);
  void WakeWriter(bool inPoll);
  int32_t threadStart();
  void threadStop();
  int32_t ExchangePingAck(int32_t timeoutMs);
  std::string PeerText() const;

  // Events of the core.
  void OnNewStream(int streamId) override { NotifyNewStream(streamId); }
  void OnOutput() override { WakeWriter(false); }
  void OnDead() override;

  std::atomic<int> _socket{-1};
  sockaddr_in _peerAddress{};
  std::string _location;
  std::string _name;
  const uint8_t _version;
  uint32_t _connectionId = 0;
  KivMutex _closeMutex;
  KivMutex _sendMutex;
  KivMutex _threadMutex;
  pthread_t _readerThread{};
  pthread_t _writerThread{};
  bool _readerStarted KIV_GUARDED_BY(_threadMutex) = false;
  bool _writerStarted KIV_GUARDED_BY(_threadMutex) = false;
  // eventfds: readable once the reader (or the writer in poll) must look at its flags.
  int _readerWakeFd = -1;
  int _writerWakeFd = -1;

  KivMutex _wakeMutex;
  KivCondition _wakeCondition;
  bool _released KIV_GUARDED_BY(_wakeMutex) = false;  // threadStart let the threads go
  bool _run KIV_GUARDED_BY(_wakeMutex) = false;       // ... to run (else to end)
  bool _writerWake KIV_GUARDED_BY(_wakeMutex) = false;
  std::atomic<bool> _stopReader{false};
  std::atomic<bool> _flushAndStop{false};  // the writer sends what is queued, then ends

  std::atomic<uint64_t> _bytesRead{0};
  std::atomic<uint64_t> _bytesWritten{0};
  std::atomic<uint64_t> _writesBlocked{0};

  ZepTcpProtocol _core;
};
