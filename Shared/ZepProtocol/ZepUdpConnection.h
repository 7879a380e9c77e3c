// A Zep connection over one UDP socket: the rendezvous that punches the path through both
// NATs on the caller's socket, then a reader and a writer thread that move datagrams between
// the socket and the protocol core (ZepUdpProtocol), which owns the streams and the timers.
//
// The threads sleep until the core's next deadline or new work (the writer on a condition,
// the reader in poll on the socket and a wake descriptor), so an idle connection wakes only
// for its keep-alive. Datagrams from any address but the peer's are dropped and are not
// traffic; rendezvous packets are taken only from the peer's IP address.
//
// A connected side answers the peer's RDV_PING and RDV_ACK with an RDV_ACK (at most one per
// 100 ms) until it receives any other packet, and sends one KEEPALIVE as soon as it is
// CONNECTED: so the side whose last RDV_ACK was lost still completes its rendezvous.
//
// Lock order: the close mutex, then the thread mutex; the wake mutex is taken last (under a
// stream's window lock, by OnPacketsToSend).
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/ZepConfig.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepStreamList.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

// The stream table of a UDP connection (kept by its core).
using UdpStreamList = ZepStreamList<ZepUdpStream>;

class ZepUdpConnection : public ZepConnection, private ZepUdpProtocol::Events {
 public:
  enum TraversalBehavior : int {
    CONNECT_NOT_SUPPORTED = -1,
    CONNECT_DIRECT = 1,
    CONNECT_TO_MULTIPLE_PORTS = 2,
    CONNECT_TO_TURNSERVER = 3,  // TCP relay only
  };
  static constexpr int kPortBurst = 50;
  static constexpr int kRdvAnswerIntervalMs = 100;
  // Socket buffer asked for in each direction when the connection takes its socket. The
  // writer sends a whole window of every stream at once, which on a fast path arrives faster
  // than the reader drains it: 32 packets of 8 streams hold about 590 KB of kernel memory,
  // far above Linux's default of 208 KiB, and each datagram lost there stalls its stream
  // for a retransmission time-out.
  static constexpr int kSocketBufferBytes = 4 << 20;

  // Settings and pools of the transport manager.
  explicit ZepUdpConnection(int protocolVersion);
  // Other settings (tests shorten the time-outs); they must outlive the connection.
  ZepUdpConnection(int protocolVersion, const ZepConfig& zepConfig);
  ~ZepUdpConnection() override;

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

  // One datagram into packet within timeoutMs (on the connection's socket also ended early,
  // as a time-out, when the threads are told to look at the state):
  // 0, Zep::E_TIMEOUT, Zep::E_ERROR, Zep::E_REMOTE_RESET (sixth reset) or
  // Zep::E_INVALID_PACKET. socket -1: the connection's.
  int32_t readPacket(UdpPacketIn* packet, int32_t timeoutMs, sockaddr_in* from, int socket = -1);
  // Checksums and sends packet whole: 0, Zep::E_TIMEOUT (would block) or Zep::E_ERROR.
  // to nullptr: the peer; socket -1: the connection's.
  int32_t SendKivPacket(ZepUdpPacket& packet, const sockaddr_in* to = nullptr, int socket = -1);

  int GetSocket() const { return _socket.load(); }
  sockaddr_in GetPeerAddress() const { return _peerAddress; }
  ZepUdpCounters GetCounters() { return _protocol.GetCounters(); }
  int GetPendingAbortCount() { return _protocol.GetPendingAbortCount(); }
  // Until done() holds, tried after every change of the core's counters or the state.
  bool WaitUntil(const std::function<bool()>& done, int32_t timeoutMs) { return _protocol.WaitUntil(done, timeoutMs); }
  // RDV_ACKs the connected side answered with, counted as each is handed to the socket.
  uint64_t GetRdvAnswers() const { return _rdvAnswers.load(); }

 private:
  int32_t startThreads();
  int32_t stopThreads();
  static void* ReaderBody(void* connection);
  static void* WriterBody(void* connection);
  void PerformReaderProcessing();
  void PerformWriterProcessing();
  // Reads what arrives within timeoutMs, then what has already arrived, each datagram into
  // pooled (a packet of the in-pool, taken when null) and each valid one from the peer
  // handed to the core: 0 when one came, else the last result. With the pool exhausted,
  // datagrams are read into scratch and dropped.
  int32_t readPackets(UdpPacketIn*& pooled, UdpPacketIn* scratch, int32_t timeoutMs);
  void OnPeerDatagram(UdpPacketIn*& packet, uint32_t nowMs);
  // Until startThreads has moved the state on, or given up.
  void WaitForStart();
  void SendAll(std::vector<ZepUdpPacket>& packets, bool fromWriter);
  void SendRdv(int type, const sockaddr_in& to, int socket);
  bool IsOurRdv(const UdpPacketIn& packet, std::string* mismatch);
  void Wake();
  void ResetPeer();
  // Raises the socket's buffers to kSocketBufferBytes (beyond the system's cap when the
  // process may), never lowering them.
  void SizeSocketBuffers(int socket);

  // Events of the core.
  void OnNewStream(int streamId) override { NotifyNewStream(streamId); }
  void OnPacketsToSend() override;
  void OnDead() override;

  const int _protocolVersion;
  KivMutex _closeMutex;
  // Read by callers' threads (logs, checks) while CloseConnection resets it.
  std::atomic<int> _socket{-1};
  sockaddr_in _peerAddress{};
  std::atomic<int> _socketResetBudget{5};
  // Written by the rendezvous before the threads exist.
  std::string _location;
  std::string _peerName;
  uint32_t _connectionId = 0;

  KivMutex _threadMutex;
  pthread_t _reader{};
  pthread_t _writer{};
  bool _readerStarted KIV_GUARDED_BY(_threadMutex) = false;
  bool _writerStarted KIV_GUARDED_BY(_threadMutex) = false;
  std::atomic<bool> _stopping{false};
  int _wakeFd = -1;  // eventfd: readable once the reader must look at the state

  KivMutex _wakeMutex;
  KivCondition _wakeCondition;
  bool _writerWake KIV_GUARDED_BY(_wakeMutex) = false;

  // Reader only: whether the peer sent anything but rendezvous packets since we connected.
  bool _peerBeyondRdv = false;
  uint32_t _lastRdvAnswerMs = 0;
  bool _rdvAnswered = false;
  std::atomic<uint64_t> _rdvAnswers{0};

  ZepUdpProtocol _protocol;
};
