/*
 * Runs a Zep connection over one TCP socket, with the protocol itself kept in _core. RdVWithPeer
 * takes the socket, for version 2 and up trades PING and ACK frames on the calling thread, and
 * then starts two threads. From there the reader feeds received bytes to the core, while the
 * writer sends what the core has queued and sleeps until woken or until the core's next deadline.
 * Stream calls go to the core and note activity. CloseConnection flushes the writer, closes the
 * streams, stops the reader and only then may close the socket.
 */
#include "Shared/ZepProtocol/ZepTcpConnection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

namespace {

// Pause after an unusable message or failed read, so that the rendezvous loop does not spin or
// flood the peer.
constexpr uint32_t kRdvRetryPauseMs = 100;
// The socket stays blocking for its owner (a connection closed without its socket gives it
// back as it came); every call of the threads asks not to wait instead.
constexpr int kNoWait = MSG_NOSIGNAL | MSG_DONTWAIT;

// Adds one to an eventfd, which makes a poll on it return. EAGAIN means that the counter is full,
// so the descriptor is readable already and the wake is not lost.
void Signal(int fd) {
  const uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN) {
    KIV_WARNING("ZepTcpConnection: waking a thread failed with errno %d", errno);
  }
}

// Reading an eventfd sets its counter back to zero, however many signals it had collected. EAGAIN
// only means that there was none.
void Clear(int fd) {
  uint64_t count = 0;
  if (fd >= 0 && read(fd, &count, sizeof count) < 0 && errno != EAGAIN) {
    KIV_WARNING("ZepTcpConnection: clearing a wake failed with errno %d", errno);
  }
}

}  // namespace

ZepTcpConnection::ZepTcpConnection(int version, int maxPeerStreams)
    : _version(static_cast<uint8_t>(version)), _core(version, maxPeerStreams, this, this) {
  KIV_ASSERT(version == 1 || version == 2);
  _readerWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _writerWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_readerWakeFd < 0 || _writerWakeFd < 0) KIV_ERROR("ZepTcpConnection: eventfd failed with errno %d", errno);
}

ZepTcpConnection::~ZepTcpConnection() {
  // Joins the threads before the members they use go away. On a connection that is already closed,
  // or was never started, this returns early and leaves the socket alone.
  CloseConnection(true);
  KIV_ASSERT(GetState() != Zep::CONNECTED);
  _core.CloseAllStreamsAndWait();
  // The wake descriptors go last, since stopping the threads still writes to them.
  if (_readerWakeFd >= 0) close(_readerWakeFd);
  if (_writerWakeFd >= 0) close(_writerWakeFd);
}

ZepTcpSocketCounters ZepTcpConnection::GetSocketCounters() const {
  // Each counter is read by itself, so the three values need not belong to the same instant.
  ZepTcpSocketCounters counters;
  counters.bytesRead = _bytesRead.load();
  counters.bytesWritten = _bytesWritten.load();
  counters.writesBlocked = _writesBlocked.load();
  return counters;
}

std::string ZepTcpConnection::PeerText() const {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &_peerAddress.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(_peerAddress.sin_port));
}

// ---- frames on the socket

int32_t ZepTcpConnection::WriteOutboundBuffer(const uint8_t* buffer, uint32_t length) {
  // Sends until the whole buffer is out, as one call may take only a part: if 600 of 1000 bytes
  // go, the next call starts at offset 600 with 400 left.
  uint32_t done = 0;
  while (done < length) {
    const ssize_t sent = KivSockets().Send(_socket, buffer + done, length - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      KIV_ERROR("WriteOutboundBuffer(): socket failure while reading message: %d", sent < 0 ? errno : 0);
      return Zep::E_ERROR;
    }
    done += static_cast<uint32_t>(sent);
  }
  return Zep::E_OK;
}

// Has two ways out: before the connection starts, the frame is written to the socket on the
// calling thread; afterwards it is queued in the core for the writer thread.
int32_t ZepTcpConnection::sendFrame(const KivFrameHeader& header, const uint8_t* payload,
                                    uint32_t payloadSize) {
  if (payload == nullptr) payloadSize = 0;
  KIV_ASSERT(payloadSize <= static_cast<uint32_t>(FRAME_MAX_PAYLOAD));
  payloadSize = std::min<uint32_t>(payloadSize, FRAME_MAX_PAYLOAD);
  // Once the writer runs, it alone may write to the socket. A direct write here could land in the
  // middle of a frame it has sent only in part.
  if (_core.GetState() != Zep::NOT_CONNECTED) {
    _core.QueueFrame(header, payload, payloadSize);
    return Zep::E_OK;
  }
  // One write per frame: the same bytes as header then payload, half the system calls.
  uint8_t frame[FRAME_MAX_SIZE];
  header.Write(frame);
  if (payloadSize > 0) std::memcpy(frame + FRAME_HEADER_SIZE, payload, payloadSize);
  // Held for the whole frame, so that two callers cannot mix their bytes.
  KivMutexLock lock(_sendMutex);
  return WriteOutboundBuffer(frame, FRAME_HEADER_SIZE + payloadSize);
}

// Returns the next whole frame, waiting up to waitMs for it. The core's parser keeps incomplete
// input between calls, so a frame cut off by a timeout is completed by a later call.
int32_t ZepTcpConnection::readFrame(KivFrameHeader* header, uint8_t* payload, uint32_t waitMs) {
  // One receive can bring several frames, so those already buffered are handed out before the
  // socket is waited on; it might have nothing more to report.
  int32_t result = _core.NextFrame(header, payload);
  if (result != Zep::E_TIMEOUT) return result;
  const uint32_t start = kiv_get_time_ms();
  for (;;) {
    // Unsigned 32-bit subtraction stays right when the clock wraps: from 4294967290 to 10 it gives
    // 16.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    bool readable = false;
    bool exception = false;
    // Waits only for the time left: with waitMs 500 and 120 ms gone, 380 ms. Once the time is used
    // up it passes 0, which just looks.
    const int count = SocketUtilities::WaitForReadable(_socket, readable, exception,
                                                       elapsed < waitMs ? waitMs - elapsed : 0);
    if (count == 0) return Zep::E_TIMEOUT;
    if (count < 0) {
      KIV_ERROR("ZepTcpConnection::readFrame: Error at select(): %d", errno);
      return Zep::E_ERROR;
    }
    if (exception) {
      KIV_ERROR("ZepTcpConnection::readFrame: Exception reported in select(): %d", errno);
      return Zep::E_ERROR;
    }
    if (!readable) {
      KIV_ERROR("ZepTcpConnection::readFrame: Weird case in select()");
      return Zep::E_ERROR;
    }
    uint32_t room = 0;
    // The bytes go straight into the core's buffer; OnReceived then says how many of them are
    // valid.
    uint8_t* space = _core.GetReceiveSpace(&room);
    const ssize_t got = KivSockets().Recv(_socket, space, room, MSG_NOSIGNAL);
    if (got < 0 && errno == EINTR) continue;
    // Before the threads run the core only logs these (it is not CONNECTED).
    if (got < 0) return _core.OnReadFailed(errno);
    if (got == 0) return _core.OnPeerClosed();
    _core.OnReceived(static_cast<uint32_t>(got), kiv_get_time_ms());
    result = _core.NextFrame(header, payload);
    // E_TIMEOUT from the core means that the frame is still incomplete, so the loop goes back for
    // more bytes.
    if (result != Zep::E_TIMEOUT) return result;
  }
}

// ---- rendezvous

int32_t ZepTcpConnection::RdVWithPeer(int socket, sockaddr_in* peerAddress, int traversalBehavior,
                                      const std::string& location, const std::string& peerName,
                                      uint32_t connectionId, int32_t timeoutMs) {
  // Refused before anything is stored: the running connection keeps its socket.
  if (GetState() != Zep::NOT_CONNECTED) {
    KIV_ERROR("RdVWithPeer(sock=%d): connection already started", _socket.load());
    return Zep::E_ALREADY_CONNECTED;
  }
  KIV_ASSERT(CONNECT_TO_TURNSERVER == traversalBehavior);
  // Stored before the exchange and the threads, which both read these members.
  _socket = socket;
  _core.SetLogSocket(socket);
  if (peerAddress) _peerAddress = *peerAddress;
  _location = location;
  _name = peerName;
  _connectionId = connectionId;
  // Version 1 has no PING and ACK exchange and goes straight to starting the threads.
  if (_version >= 2) {
    const int32_t result = ExchangePingAck(timeoutMs);
    if (result != Zep::E_OK) return result;
  }
  return threadStart();
}

// Both sides send PING until they hear from the other, then ACK. Usual course: we send PING, read
// the peer's PING, send ACK, read the peer's ACK and are done. If the peer's ACK comes before we
// have sent ours, one ACK is sent and the exchange ends at once, so success requires both an ACK
// received and an ACK sent.
int32_t ZepTcpConnection::ExchangePingAck(int32_t timeoutMs) {
  // A trial encoding: an empty result means that the texts do not fit, which no later round could
  // change.
  if (KivFrames::EncodePingAck(_version, ZepUdpPacket::PACKET_TYPE_RDV_PING, _connectionId, _location, _name)
          .empty()) {
    KIV_ERROR("RdVWithPeer(sock=%d): location and name do not fit one rendezvous packet", _socket.load());
    return Zep::E_INVALID_ARGUMENT;
  }
  const std::string peer = PeerText();
  const uint32_t start = kiv_get_time_ms();
  bool ackSent = false;
  bool lastWasPing = false;
  bool lastWasAck = false;
  std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
  // A negative timeout counts as 0, so it sends nothing and fails rather than waiting for ever.
  // The time is checked only between rounds, so the last wait may run past it.
  while (kiv_get_time_ms() - start < static_cast<uint32_t>(std::max<int32_t>(timeoutMs, 0))) {
    // The flags keep the last valid message across timeouts and bad messages, so a lost ACK is
    // sent again in the next round instead of falling back to PING.
    const bool sendAck = lastWasPing || lastWasAck;
    const int type = sendAck ? ZepUdpPacket::PACKET_TYPE_RDV_ACK : ZepUdpPacket::PACKET_TYPE_RDV_PING;
    const std::vector<uint8_t> packet = KivFrames::EncodePingAck(_version, type, _connectionId, _location, _name);
    const KivFrameHeader out = KivFrameHeader::Make(_version, FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0,
                                                    static_cast<int>(packet.size()));
    if (sendFrame(out, packet.data(), static_cast<uint32_t>(packet.size())) != Zep::E_OK) break;
    KIV_INFO("RdVWithPeer(sock=%d): Sent to peer %s command %s", _socket.load(), peer.c_str(), sendAck ? "ACK" : "PING");
    if (sendAck) {
      ackSent = true;
      // The peer's ACK had arrived already, so ours was the last step.
      if (lastWasAck) return Zep::E_OK;
    }
    const uint32_t elapsed = kiv_get_time_ms() - start;
    KivFrameHeader in;
    // The wait grows with the time spent: 100 ms at the start, 250 ms after 250 ms, and never more
    // than 500 ms. Early rounds therefore repeat quickly and later ones load the peer less.
    const int32_t read = readFrame(&in, payload.data(), std::clamp<uint32_t>(elapsed, 100, 500));
    if (read == Zep::E_TIMEOUT) {
      KIV_INFO("RdVWithPeer(sock=%d): readFrame() timeout waiting message from peer %s", _socket.load(), peer.c_str());
      continue;
    }
    if (read == Zep::E_REMOTE_RESET) {
      KIV_WARNING("RdVWithPeer(sock=%d):  readFrame() from peer %s failed - remote socket reset", _socket.load(),
                  peer.c_str());
      // A reset ends the attempt at once, as this socket can carry no further frames.
      return Zep::E_REMOTE_RESET;
    }
    if (read != Zep::E_OK) {
      KIV_WARNING("RdVWithPeer(sock=%d):  readFrame() from peer %s failed with error %d", _socket.load(), peer.c_str(),
                  read);
      // After a bad frame the byte stream is out of step for good: no frame can follow.
      if (read == Zep::E_PROTOCOL) break;
      KivSleepMs(kRdvRetryPauseMs);
      continue;
    }
    int packetType = -1;
    ZepRdvPayload rdv;
    const KivFrames::PingAckCheck check =
        KivFrames::ParsePingAck(payload.data(), in.GetPayloadSize(), &packetType, &rdv);
    const char* problem = nullptr;
    if (check != KivFrames::PingAckCheck::UNEXPECTED) KIV_ASSERT(in._frameType == FRAME_TYPE_PING_ACK);
    if (check == KivFrames::PingAckCheck::UNEXPECTED) {
      KIV_WARNING("RdVWithPeer(sock=%d): readPacket() returned unexpected packet type %d", _socket.load(), packetType);
      problem = "type";
    } else if (check == KivFrames::PingAckCheck::INVALID) {
      KIV_WARNING("RdVWithPeer(sock=%d): readPacket() returned invalid Rdv packet (type: %d)", _socket.load(), packetType);
      problem = "invalid";
    } else if (rdv.GetLocation() != _location) {
      KIV_WARNING("RdVWithPeer(sock=%d): unexpected Ping or Ack cmd with location mismatch: %s", _socket.load(),
                  KivEscapedForLog(rdv.GetLocation()).c_str());
      problem = "location";
    } else if (rdv.GetPeerName() != _name) {
      KIV_WARNING("RdVWithPeer(sock=%d): unexpected Ping or Ack cmd with Rdv.peerName mismatch myName: %s != %s ",
                  _socket.load(), KivEscapedForLog(rdv.GetPeerName()).c_str(), KivEscapedForLog(_name).c_str());
      problem = "name";
    }
    // A refused message leaves both flags as they were, so it cannot move the exchange forward.
    if (problem) {
      KivSleepMs(kRdvRetryPauseMs);
      continue;
    }
    lastWasPing = packetType == ZepUdpPacket::PACKET_TYPE_RDV_PING;
    lastWasAck = packetType == ZepUdpPacket::PACKET_TYPE_RDV_ACK;
    // Our ACK is out and the peer's has come, so no further frame is needed.
    if (lastWasAck && ackSent) return Zep::E_OK;
  }
  // A failed send and a broken byte stream also end up here, so E_TIMEOUT does not always mean
  // that the time ran out.
  KIV_WARNING("RdVWithPeer(sock=%d): rendezVous FAILED ( peer %s )", _socket.load(), peer.c_str());
  return Zep::E_TIMEOUT;
}

// Creates both threads before the connection becomes CONNECTED. They block in WaitForStart until
// _released is set, and _run then tells them whether to work or to end, so a failure halfway can
// be undone without either having touched the socket.
int32_t ZepTcpConnection::threadStart() {
  KivMutexLock lock(_threadMutex);
  if (GetState() != Zep::NOT_CONNECTED) {
    KIV_ASSERT(false);
    return Zep::E_ALREADY_CONNECTED;
  }
  KivThreadSystem& threads = KivGetThreadSystem();
  if (threads.Create(&_readerThread, &ZepTcpConnection::ReaderThreadBody, this) != 0) {
    KIV_ERROR("ZepTcpConnection(sock=%d): cannot start the reader thread", _socket.load());
    return Zep::E_THREAD_START;
  }
  _readerStarted = true;
  if (threads.Create(&_writerThread, &ZepTcpConnection::WriterThreadBody, this) != 0) {
    KIV_ERROR("ZepTcpConnection(sock=%d): cannot start the writer thread", _socket.load());
    {
      // The reader is already waiting for its release: let it through with _run false, so that it
      // ends and can be joined.
      KivMutexLock wake(_wakeMutex);
      _released = true;
      _run = false;
      _wakeCondition.Broadcast();
    }
    if (threads.Join(_readerThread, nullptr) != 0) KIV_ASSERT(false);
    _readerStarted = false;
    KivMutexLock wake(_wakeMutex);
    // Reset only after the join. Earlier, the reader could miss its release and the join would
    // hang; without the reset, threads of a later attempt would not wait.
    _released = false;
    return Zep::E_THREAD_START;
  }
  _writerStarted = true;
  // CONNECTED (the state record is shared with the core); frames that came with the end of
  // the rendezvous are taken now, before the reader reads.
  _core.Start(kiv_get_time_ms());
  // Released only after the core has started: a reader let through earlier could find the state
  // not yet CONNECTED and end at once.
  KivMutexLock wake(_wakeMutex);
  _released = true;
  _run = true;
  _wakeCondition.Broadcast();
  return Zep::E_OK;
}

// Stops the writer first, so that queued frames still go out, then closes the streams, then stops
// the reader. It joins both threads and so must not run on either of them.
void ZepTcpConnection::threadStop() {
  KivMutexLock lock(_threadMutex);
  const int state = GetState();
  if (state != Zep::CLOSED && state != Zep::NOT_CONNECTED) KIV_ASSERT((state == Zep::CONNECTED) || (state == Zep::DEAD));
  KivThreadSystem& threads = KivGetThreadSystem();
  // The writer first sends what is queued (a stream's end written just before the close).
  if (_writerStarted) {
    // Set before the wake, so that the writer finds the request when it looks.
    _flushAndStop = true;
    WakeWriter(true);
    if (threads.Join(_writerThread, nullptr) != 0) KIV_ASSERT(false);
    _writerStarted = false;
  }
  _core.SetClosed();  // closes the streams
  SetState(Zep::CLOSED);  // wakes the new-stream waiters
  if (_readerStarted) {
    // Flag first, then signal: the reader checks the flag as soon as its poll returns.
    _stopReader = true;
    Signal(_readerWakeFd);
    if (threads.Join(_readerThread, nullptr) != 0) KIV_ASSERT(false);
    _readerStarted = false;
  }
}

// The writer sleeps in one of two places. The condition reaches it when it is idle; with inPoll
// the eventfd also reaches it while it waits for a full socket. The flag is set under the mutex,
// so a wake that comes while the writer is busy is remembered until it next wants to sleep.
void ZepTcpConnection::WakeWriter(bool inPoll) {
  if (inPoll) Signal(_writerWakeFd);
  KivMutexLock lock(_wakeMutex);
  _writerWake = true;
  _wakeCondition.Broadcast();
}

void ZepTcpConnection::OnDead() {
  SetState(Zep::DEAD);  // the core moved the shared state; this wakes the new-stream waiters
}

// ---- the threads

void* ZepTcpConnection::ReaderThreadBody(void* self) {
  static_cast<ZepTcpConnection*>(self)->performReaderProcessing();
  return nullptr;
}

void* ZepTcpConnection::WriterThreadBody(void* self) {
  static_cast<ZepTcpConnection*>(self)->performWriterProcessing();
  return nullptr;
}

// Holds a new thread back until threadStart has decided; false means that it should end without
// doing anything.
bool ZepTcpConnection::WaitForStart() {
  KivMutexLock lock(_wakeMutex);
  while (!_released) _wakeCondition.Wait(_wakeMutex);
  return _run;
}

void ZepTcpConnection::performReaderProcessing() {
  if (!WaitForStart()) return;
  const int fd = _socket.load();
  while (!_stopReader.load() && _core.GetState() == Zep::CONNECTED) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {_readerWakeFd, POLLIN, 0}};
    // Waits without a limit, so a stop needs the wake descriptor to end it. Its entry is second,
    // so that it can be left out by passing a count of 1.
    const int ready = KivSockets().Poll(fds, _readerWakeFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      KIV_ERROR("ZepTcpConnection::readFrame: Error at select(): %d", errno);
      _core.SetDead();
      return;
    }
    if (_stopReader.load()) return;
    // Any event counts, not just POLLIN: on a hang-up or an error the receive call finds out which
    // and reports it to the core.
    if (fds[0].revents != 0 && !readAvailable()) return;
  }
}

// Reads what the socket holds without blocking. True sends the reader back to poll; false ends it,
// after a close, a failure or input the core refused.
bool ZepTcpConnection::readAvailable() {
  const int fd = _socket.load();
  for (;;) {
    uint32_t room = 0;
    uint8_t* space = _core.GetReceiveSpace(&room);
    if (room == 0) return false;  // a failed parser: the core is DEAD already
    const ssize_t got = KivSockets().Recv(fd, space, room, kNoWait);
    if (got > 0) {
      _bytesRead += static_cast<uint64_t>(got);
      if (_core.OnReceived(static_cast<uint32_t>(got), kiv_get_time_ms()) != Zep::E_OK) return false;
      // Fewer bytes than asked for, say 300 with room for 4096, suggest an empty socket, and going
      // back to poll saves a call. Should more have come, poll returns at once.
      if (static_cast<uint32_t>(got) < room) return true;  // drained, most likely
      continue;
    }
    if (got == 0) {
      _core.OnPeerClosed();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    _core.OnReadFailed(errno);
    return false;
  }
}

// Waits until sending is worth another try. True may also mean that only the wake descriptor
// fired; the caller then sends again and comes back if the socket is still full.
bool ZepTcpConnection::waitWritable(bool closing) {
  _writesBlocked++;
  for (;;) {
    pollfd fds[2] = {{_socket.load(), POLLOUT, 0}, {_writerWakeFd, POLLIN, 0}};
    // Without a close there is no time limit. During one, the limit applies to each wait and not
    // to the whole flush, so a peer that keeps taking bytes still gets everything.
    const int ready = KivSockets().Poll(fds, _writerWakeFd >= 0 ? 2 : 1, closing ? CLOSE_LINGER_MS : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      KIV_ERROR("ZepTcpConnection(sock=%d): poll for writing failed: %d", _socket.load(), errno);
      return false;
    }
    // Only a wait with the linger can time out, so this is reached only while closing.
    if (ready == 0) {
      KIV_WARNING("ZepTcpConnection(sock=%d): the relay took nothing for %d ms at close; queued frames dropped",
                  _socket.load(), CLOSE_LINGER_MS);
      return false;
    }
    if (fds[1].revents != 0) {
      // Left uncleared, the eventfd would stay readable and every later poll would return at once.
      Clear(_writerWakeFd);
      // The close asks for a flush: keep waiting, now with the linger.
      if (!closing && _flushAndStop.load()) {
        closing = true;
        continue;
      }
    }
    return true;
  }
}

// Each round takes a batch from the core, sends it and sleeps when nothing is left. After a socket
// failure the thread goes on discarding output until the close asks it to end.
void ZepTcpConnection::performWriterProcessing() {
  if (!WaitForStart()) return;
  const int fd = _socket.load();
  std::vector<uint8_t> pending;
  std::size_t offset = 0;
  bool failed = false;
  for (;;) {
    // Read before the output is taken. If the close comes later in the round, another full round
    // follows, so frames queued before the close are not left behind.
    const bool closing = _flushAndStop.load();
    _core.CollectDue(kiv_get_time_ms());
    // A new batch is taken only when the last one is out completely, which keeps the bytes in
    // order.
    if (offset == pending.size()) {
      pending.clear();
      offset = 0;
      _core.TakeOutput(&pending);
      if (failed) pending.clear();  // the socket is gone: nothing more reaches the peer
    }
    if (offset < pending.size()) {
      const ssize_t sent = KivSockets().Send(fd, pending.data() + offset, pending.size() - offset, kNoWait);
      if (sent > 0) {
        // After a partial send the rest stays in pending: 600 of 1000 bytes sent leaves offset 600
        // and 400 to go.
        offset += static_cast<std::size_t>(sent);
        _bytesWritten += static_cast<uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The next round reads the close flag again, so a close that arrived during the wait is
        // seen.
        if (waitWritable(closing)) continue;
      } else {
        KIV_ERROR("WriteOutboundBuffer(): socket failure while reading message: %d", sent < 0 ? errno : 0);
      }
      failed = true;
      pending.clear();
      offset = 0;
      // Marks the connection dead, then returns to the top, where whatever the core still hands
      // out is dropped.
      _core.SetDead();
      continue;
    }
    // Reached only with nothing left to send, so the flush is complete or has failed.
    if (closing) return;
    KivMutexLock lock(_wakeMutex);
    // Checked under the mutex that WakeWriter takes, so a wake cannot slip in between this test
    // and the wait.
    if (!_writerWake && !_flushAndStop.load()) {
      // Sleeps no longer than until the core's next due work. A result of 0 means that it is due
      // now, so the loop goes round without sleeping.
      const uint32_t waitMs = _core.GetNextDeadline(kiv_get_time_ms());
      if (waitMs == ZepTcpProtocol::NO_DEADLINE) {
        _wakeCondition.Wait(_wakeMutex);
      } else if (waitMs > 0) {
        _wakeCondition.TimedWait(_wakeMutex, waitMs);
      }
    }
    // Cleared after the sleep; the next round then picks up whatever the wake was for. A wake
    // without a cause costs just one empty round.
    _writerWake = false;
  }
}

// ---- stream operations

int32_t ZepTcpConnection::OpenStream(int* streamId) {
  KIV_INFO("ZepTcpConnection::OpenStream(sock=%d) invoked", _socket.load());
  SetLastActivityTime();
  const int32_t result = _core.OpenStream(streamId);
  if (result == Zep::E_OK) {
    KIV_INFO("ZepTcpConnection::OpenStream(sock=%d) returns streamid %d", _socket.load(), *streamId);
  }
  return result;
}

int32_t ZepTcpConnection::Send(int streamId, const uint8_t* buffer, uint32_t size) {
  SetLastActivityTime();
  const int32_t result = _core.Send(streamId, buffer, size);
  SetLastActivityTime();
  return result;
}

int32_t ZepTcpConnection::Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
                               int32_t timeoutMs) {
  SetLastActivityTime();
  const int32_t result = _core.Recv(streamId, buffer, bufferSize, receivedSize, timeoutMs);
  // Noted again on return, because the call may have waited up to timeoutMs and the time set on
  // entry would be old.
  SetLastActivityTime();
  return result;
}

int32_t ZepTcpConnection::CloseStream(int streamId, bool abort) {
  SetLastActivityTime();
  return _core.CloseStream(streamId, abort);
}

int32_t ZepTcpConnection::CloseSegment(int streamId) {
  SetLastActivityTime();
  return _core.CloseSegment(streamId);
}

ZepStream* ZepTcpConnection::FindStream(int streamId) { return _core.FindStream(streamId); }

void ZepTcpConnection::ReleaseStreams(ZepStream** stream, int count) {
  if (stream == nullptr || *stream == nullptr) return;
  // The core works on the derived type, so a typed copy is passed and whatever the release leaves
  // in it is written back to the caller. The stream must therefore be one of this connection's
  // own.
  ZepTcpStream* tcpStream = static_cast<ZepTcpStream*>(*stream);
  _core.ReleaseStream(tcpStream, count);
  *stream = tcpStream;
}

int32_t ZepTcpConnection::CloseConnection(bool closeSocket) {
  // Held to the end, so a second caller waits for the first and then finds the state CLOSED, which
  // counts as success.
  KivMutexLock lock(_closeMutex);
  const int state = GetState();
  if (state == Zep::CLOSED) {
    KIV_WARNING("ZepTcpConnection::CloseConnection(sock=%d): already closed", _socket.load());
    return Zep::E_OK;
  }
  if (state == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepTcpConnection::CloseConnection(sock=%d): not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  KIV_INFO("ZepTcpConnection::CloseConnection(sock=%d)", _socket.load());
  // Must come before the socket is closed: the threads keep a copy of the descriptor number, which
  // the system could give to another file once it is free.
  threadStop();
  KIV_ASSERT(GetState() == Zep::CLOSED);
  NotifyNewStream(Zep::INVALID_STREAM_ID);
  // Without closeSocket the descriptor stays open, and closing it is left to its owner.
  if (closeSocket && _socket != -1) {
    SocketUtilities::CloseSocket(_socket.load());
    _socket = -1;
  }
  return Zep::E_OK;
}
