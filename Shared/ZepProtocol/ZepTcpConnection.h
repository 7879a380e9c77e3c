// The Zep transport over one TCP connection through a relay that forwards every byte to
// the peer. RdVWithPeer proves the path (version 2: ping/ack frames) and starts the one
// reader thread, which moves socket bytes into a KivFrameParser and hands each frame to its
// stream; application threads send frames directly under the send mutex.
//
// Lock order: close mutex -> stream table and stream mutexes -> thread mutex -> state
// mutex. The send mutex is taken alone.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepTcpFrame.h"
#include "Shared/ZepProtocol/ZepTcpStream.h"

class ZepTcpConnection : public ZepConnection {
 public:
  // Streams the peer may have open at once (as over UDP); the opening frame of one more is
  // refused with an abort frame.
  static constexpr int DEFAULT_MAX_PEER_STREAMS = 64;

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

  // One frame, header and payload written together under the send mutex.
  int32_t sendFrame(const KivFrameHeader& header, const uint8_t* payload, uint32_t payloadSize);
  // Up to waitMs for one whole frame (payload: FRAME_MAX_PAYLOAD bytes). 0, 21 (bytes of a
  // partial frame stay for the next call), 10, 33 (closed between frames or in a header),
  // 70 (bad version or size: the stream is out of step).
  int32_t readFrame(KivFrameHeader* header, uint8_t* payload, uint32_t waitMs);
  int32_t WriteOutboundBuffer(const uint8_t* buffer, uint32_t length);

  int GetVersion() const { return _version; }
  int GetSocket() const { return _socket.load(); }

  // The traversal behaviour of a relayed connection.
  static constexpr int CONNECT_TO_TURNSERVER = 3;

 private:
  static void* ReaderThreadBody(void* self);
  void performReaderProcessing();
  int32_t processDataFrame(const KivFrameHeader& header, const uint8_t* payload);
  int32_t processAbortStreamFrame(const KivFrameHeader& header);
  int32_t processWindowUpdateFrame(const KivFrameHeader& header, const uint8_t* payload);
  int32_t sendWindowUpdates();
  int32_t SendControlFrame(int frameType, int flags, int streamId);
  // Closes a stream locally and drops the caller's and (when the close took) the table's
  // references.
  int32_t CloseAndRelease(ZepTcpStream*& stream);
  // The stream with one more reference when it exists and is open, else nullptr.
  ZepTcpStream* FindOpenStream(int streamId);
  int CountPeerStreams();
  int32_t threadStart();
  void threadStop();
  int32_t ExchangePingAck(int32_t timeoutMs);
  std::string PeerText() const;

  std::atomic<int> _socket{-1};
  sockaddr_in _peerAddress{};
  std::string _location;
  std::string _name;
  const uint8_t _version;
  const int _maxPeerStreams;
  uint32_t _connectionId = 0;
  KivMutex _closeMutex;
  KivMutex _sendMutex;
  KivMutex _threadMutex;
  pthread_t _readerThread{};
  bool _readerStarted KIV_GUARDED_BY(_threadMutex) = false;
  // Read only by the thread that reads the socket (the rendezvous, then the reader).
  KivFrameParser _parser;
  bool _peerStreamLimitLogged = false;
  TcpStreamList _streams;
};
