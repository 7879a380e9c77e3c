/*
 * Runs one Zep connection over a UDP socket: it makes contact with the peer, then two threads
 * carry datagrams between the socket and the protocol core. RdVWithPeer exchanges PING and ACK
 * packets until each side has heard the other, takes over the caller's socket and starts the
 * threads. The reader feeds datagrams to the core and sends what the core collects for it; the
 * writer sends the rest and sleeps until the core's next deadline or a wake. Stream operations
 * check the state and pass on to the core. CloseConnection marks the connection dead, joins both
 * threads and then closes the socket.
 */
#include "Shared/ZepProtocol/ZepUdpConnection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "Shared/ZepProtocol/ZepManager.h"

namespace {

// Longest single wait of a thread: the core's deadlines are shorter whenever it has work.
constexpr uint32_t kMaxWaitMs = 60000;
// After a refill, five ECONNRESET errors are returned as E_ERROR and the sixth as E_REMOTE_RESET,
// which refills the budget again. A successful read does not refill it.
constexpr int kResetBudget = 5;
constexpr int kRdvPauseMs = 100;

// "a.b.c.d" of a network-order address, for the log.
std::string PeerAddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

ZepUdpConnection::ZepUdpConnection(int protocolVersion)
    : ZepUdpConnection(protocolVersion, ZepManager::GetInstance()->GetZepConfig()) {}

ZepUdpConnection::ZepUdpConnection(int protocolVersion, const ZepConfig& zepConfig)
    : _protocolVersion(protocolVersion),
      _protocol(zepConfig, ZepManager::GetInstance()->GetPacketInPool(),
                ZepManager::GetInstance()->GetPacketOutPool(), protocolVersion, this, this) {
  KIV_ASSERT((ZEP_PROTOCOL_VERSION_HEADER_CRC == protocolVersion) ||
             (ZEP_PROTOCOL_VERSION_FULL_CRC == protocolVersion));
  // Non-blocking, so that clearing a wake that is not there returns EAGAIN instead of hanging.
  // Without the eventfd the connection still works, but the reader notices a change of state only
  // when its wait ends, at the latest after kMaxWaitMs.
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wakeFd < 0) KIV_ERROR("ZepUdpConnection: eventfd failed with errno %d", errno);
}

ZepUdpConnection::~ZepUdpConnection() {
  const int state = GetState();
  // Closing joins both threads, so _wakeFd is closed below only when no reader polls it. A
  // connection still in NOT_CONNECTED holds no socket: the one given to RdVWithPeer stays with the
  // caller.
  if (state == Zep::CONNECTED || state == Zep::DEAD) CloseConnection(true);
  KIV_ASSERT(GetState() != Zep::CONNECTED);
  if (_wakeFd >= 0) close(_wakeFd);
}

// Datagram primitives ---------------------------------------------------------------------

int32_t ZepUdpConnection::readPacket(UdpPacketIn* packet, int32_t timeoutMs, sockaddr_in* from, int socket) {
  // Only the connection's own reader is woken; the rendezvous waits out its reads.
  const bool wakeable = socket < 0 && _wakeFd >= 0;
  // A negative socket stands for the connection's own. wakeable has to be computed before this
  // line, which overwrites the sign it depends on.
  if (socket < 0) socket = _socket;
  // Without a wait the non-blocking receive alone answers: a burst is drained with one
  // system call per datagram.
  if (timeoutMs > 0) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
    const nfds_t count = wakeable ? 2 : 1;
    const int ready = KivSockets().Poll(fds, count, timeoutMs);
    if (wakeable && (fds[1].revents & POLLIN)) {
      // Taken, so that the next wait sleeps again: the reader looks at the state now.
      uint64_t wakes = 0;
      if (read(_wakeFd, &wakes, sizeof wakes) < 0 && errno != EAGAIN) {
        KIV_WARNING("ZepUdpConnection: clearing the reader's wake failed with errno %d", errno);
      }
    }
    // A wake without a datagram ends here as well: the caller sees a timeout and looks at the
    // state again. With both ready, the wake is cleared and the datagram is read.
    if (ready == 0 || (ready > 0 && fds[0].revents == 0)) return Zep::E_TIMEOUT;
    if (ready < 0 || (fds[0].revents & POLLNVAL)) {
      if (ready < 0 && errno == EINTR) return Zep::E_TIMEOUT;
      KIV_ERROR("ZepUdpConnection::readPacket(sock=%d): select() FAILED", socket);
      return Zep::E_ERROR;
    }
  }
  sockaddr_in source{};
  socklen_t sourceLength = sizeof source;
  // MSG_TRUNC: the real length of a longer datagram, which CheckReceivedSize refuses.
  const ssize_t received = KivSockets().RecvFrom(socket, packet->GetBuffer(), ZEP_MAX_DATAGRAM_SIZE,
                                                 MSG_TRUNC | MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (received < 0) {
    const int error = errno;
    // Readiness does not guarantee a datagram, since Linux may discard one with a bad UDP checksum
    // after reporting it. MSG_DONTWAIT then yields EAGAIN, which counts as a timeout.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return Zep::E_TIMEOUT;
    KIV_WARNING_LIMITED("ZepUdpConnection::readPacket(sock=%d): got socket/WSA error %d", socket, error);
    if (error != ECONNRESET) return Zep::E_ERROR;
    if (_socketResetBudget.load() > 0) {
      --_socketResetBudget;
      return Zep::E_ERROR;
    }
    _socketResetBudget = kResetBudget;
    return Zep::E_REMOTE_RESET;
  }
  // The size is checked before Validate, so that Validate sees only packets whose stated payload
  // size matches what arrived.
  switch (packet->CheckReceivedSize(static_cast<std::size_t>(received))) {
    case ZepUdpPacket::ReceivedSize::OK:
      break;
    case ZepUdpPacket::ReceivedSize::TOO_SMALL:
      KIV_WARNING_LIMITED("ZepUdpConnection::readPacket(sock=%d): packet size is too small.", socket);
      return Zep::E_INVALID_PACKET;
    default:
      KIV_WARNING_LIMITED("ZepUdpConnection::readPacket(sock=%d): payload size of %d is not matching read size of %d",
                          socket, packet->GetPayloadSize(), static_cast<int>(received));
      return Zep::E_INVALID_PACKET;
  }
  if (!packet->Validate(_protocolVersion)) {
    KIV_WARNING_LIMITED("ZepUdpConnection::readPacket(sock=%d): INVALID PACKET", socket);
    return Zep::E_INVALID_PACKET;
  }
  if (from != nullptr) *from = source;
  return Zep::E_OK;
}

// Sends one packet without blocking; a negative socket and a null address mean the connection's
// own socket and peer. E_TIMEOUT reports a full send buffer, E_ERROR another failure, and nothing
// is retried here.
int32_t ZepUdpConnection::SendKivPacket(ZepUdpPacket& packet, const sockaddr_in* to, int socket) {
  KIV_ASSERT(packet.GetSignature() == ZEP_PROTOCOL_SIGNATURE);
  KIV_ASSERT(packet.GetVersion() == _protocolVersion);
  if (socket < 0) socket = _socket;
  if (to == nullptr) to = &_peerAddress;
  packet.SetChecksum();
  const ssize_t sent = KivSockets().SendTo(socket, packet.GetBuffer(), static_cast<size_t>(packet.GetDatagramSize()),
                                           MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  if (sent > 0) {
    KIV_ASSERT(sent == packet.GetDatagramSize());
    return Zep::E_OK;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    KIV_ERROR("ZepUdpConnection::SendKivPacket(), sendto() failed with EWOULDBLOCK ");
    return Zep::E_TIMEOUT;
  }
  KIV_WARNING("ZepUdpConnection::SendKivPacket(), sendto() failed, with socket/WSA error %d", error);
  return Zep::E_ERROR;
}

void ZepUdpConnection::SendAll(std::vector<ZepUdpPacket>& packets, bool fromWriter) {
  for (ZepUdpPacket& packet : packets) {
    if (GetState() != Zep::CONNECTED) return;
    const int32_t result = SendKivPacket(packet);
    if (result == Zep::E_OK) continue;
    // Only a DATA packet from the writer is reported back to the core; for the others a failed
    // send is just logged, and the loop goes on with the next packet.
    if (fromWriter && packet.GetPacketType() == ZepUdpPacket::DATA) {
      KIV_ERROR("ZepUdpConnection::PerformWriterProcessing(sock=%d): sendPacket() returned error %d", _socket.load(), result);
      _protocol.OnSendFailed(packet, result);
    } else {
      KIV_WARNING("ZepUdpConnection: %s to the peer (sock=%d) got error %d",
                  ZepUdpPacket::GetPacketTypeName(packet.GetPacketType()), _socket.load(), result);
    }
  }
}

// Rendezvous ------------------------------------------------------------------------------

void ZepUdpConnection::SendRdv(int type, const sockaddr_in& to, int socket) {
  ZepRdvPayload payload;
  payload.Build(_connectionId, _location, _peerName);
  ZepUdpPacket packet(_protocolVersion, type, payload.GetBuffer(), payload.GetSize());
  ++_rdvAnswers;
  SendKivPacket(packet, &to, socket);
}

// The texts of a received RDV packet against ours; *mismatch names what differs.
bool ZepUdpConnection::IsOurRdv(const UdpPacketIn& packet, std::string* mismatch) {
  ZepRdvPayload payload;
  if (!payload.Parse(packet.GetPayload(), static_cast<std::size_t>(packet.GetPayloadSize()))) {
    *mismatch = "payload";
    return false;
  }
  if (payload.GetLocation() != _location) {
    *mismatch = "location " + KivEscapedForLog(payload.GetLocation(), 256);
    return false;
  }
  if (payload.GetPeerName() != _peerName) {
    *mismatch = "name " + KivEscapedForLog(payload.GetPeerName(), 256);
    return false;
  }
  return true;
}

// Sends PING until a rendezvous packet of the peer arrives, then ACK, and ends once an ACK has
// gone out and one has come in. Example: A pings and B answers with an ACK; A receives it, sends
// its own ACK and is done; B, which has already sent one, is done when A's ACK arrives. On success
// the connection holds the socket and both threads run; after a failure the socket stays with the
// caller.
int32_t ZepUdpConnection::RdVWithPeer(int socket, sockaddr_in* peerAddress, int traversalBehavior,
                                      const std::string& location, const std::string& peerName,
                                      uint32_t connectionId, int32_t timeoutMs) {
  if (GetState() != Zep::NOT_CONNECTED) return Zep::E_ALREADY_CONNECTED;
  const auto peerText = [&] { return PeerAddressText(*peerAddress); };
  if (traversalBehavior == CONNECT_NOT_SUPPORTED) {
    KIV_ERROR("RdVWithPeer(sock=%d): Cannot connect! This NAT combination to this peer is not supported ( peer %s:%d )",
              socket, peerText().c_str(), ntohs(peerAddress->sin_port));
    return Zep::E_TRAVERSAL;
  }
  _location = location;
  _peerName = peerName;
  _connectionId = connectionId;
  const uint32_t startMs = kiv_get_time_ms();
  bool pingReceived = false;
  bool ackReceived = false;
  bool ackSent = false;
  uint32_t failedSendPauseMs = kRdvPauseMs;
  UdpPacketIn packet;
  for (;;) {
    // Unsigned subtraction survives the wrap of the millisecond counter: from 4294967290 to 10
    // gives 16. A timeout of 0 or less fails on the first pass, before anything is sent.
    const uint32_t elapsedMs = kiv_get_time_ms() - startMs;
    if (elapsedMs >= static_cast<uint32_t>(std::max(timeoutMs, 0))) {
      KIV_WARNING("RdVWithPeer(sock=%d): rendezVous FAILED ( peer %s:%d )", socket, peerText().c_str(),
                  ntohs(peerAddress->sin_port));
      return Zep::E_TIMEOUT;
    }
    const int type = (pingReceived || ackReceived) ? ZepUdpPacket::PACKET_TYPE_RDV_ACK : ZepUdpPacket::PACKET_TYPE_RDV_PING;
    ZepRdvPayload payload;
    payload.Build(connectionId, location, peerName);
    ZepUdpPacket rdv(_protocolVersion, type, payload.GetBuffer(), payload.GetSize());
    bool sendFailed = false;
    if (traversalBehavior == CONNECT_DIRECT) {
      const int32_t result = SendKivPacket(rdv, peerAddress, socket);
      if (result != Zep::E_OK) {
        KIV_WARNING("RdVWithPeer(sock=%d): sendKivPacket(%s:%d) got error %d", socket, peerText().c_str(),
                    ntohs(peerAddress->sin_port), result);
        sendFailed = true;
      }
    } else if (traversalBehavior == CONNECT_TO_MULTIPLE_PORTS) {
      int failures = 0;
      // The packet goes to kPortBurst consecutive ports, such as 5000, 5001, 5002 and so on, since
      // a NAT may have given the peer a port near the expected one. Once a packet of the peer has
      // matched, sin_port is the port it came from, and a later burst starts there.
      const uint16_t basePort = ntohs(peerAddress->sin_port);
      for (int i = 0; i < kPortBurst; ++i) {
        sockaddr_in to = *peerAddress;
        to.sin_port = htons(static_cast<uint16_t>(basePort + i));
        const int32_t result = SendKivPacket(rdv, &to, socket);
        if (result != Zep::E_OK) {
          KIV_WARNING("RdVWithPeer(sock=%d): sendKivPacket(%s:%d) got error %d", socket, peerText().c_str(),
                      ntohs(to.sin_port), result);
          ++failures;
        }
      }
      // Up to five failed sends still count as a sent round, as the other ports may have been
      // reached; from six on the round is repeated after a pause.
      sendFailed = failures > 5;
    } else {
      KIV_ERROR("RdVWithPeer(sock=%d): Cannot connect! Unknown traversal method =%d ( peer %s:%d )", socket,
                traversalBehavior, peerText().c_str(), ntohs(peerAddress->sin_port));
      return Zep::E_TRAVERSAL;
    }
    if (sendFailed) {
      KivSleepMs(failedSendPauseMs);
      continue;
    }
    const bool isAck = type == ZepUdpPacket::PACKET_TYPE_RDV_ACK;
    KIV_INFO("RdVWithPeer(sock=%d): Sent to peer %s:%d command %s", socket, peerText().c_str(),
             ntohs(peerAddress->sin_port), isAck ? "ACK" : "PING");
    if (isAck) ackSent = true;
    if (ackSent && ackReceived) break;

    // The read waits the elapsed time, 100 to 500 ms. Every datagram that is not of our
    // rendezvous is dropped and the read goes on for the rest of the wait, draining what is
    // queued: a pause per refused datagram let 50 junk datagrams a second starve it.
    const int32_t waitMs = static_cast<int32_t>(std::clamp<uint32_t>(kiv_get_time_ms() - startMs, 100, 500));
    // The wait grows with the time spent: 30 ms after the start it is 100 ms, after 320 ms it is
    // 320, and after 2 s it is 500. A lost packet is thus repeated quickly at first and less often
    // later.
    const uint32_t readStartMs = kiv_get_time_ms();
    bool matched = false;
    bool pause = false;
    for (;;) {
      const int32_t leftMs = waitMs - static_cast<int32_t>(kiv_get_time_ms() - readStartMs);
      sockaddr_in source{};
      // A used-up wait must not go into readPacket, where a timeout of 0 means one more
      // non-blocking receive: a steady queue of foreign datagrams could then keep this loop from
      // sending again.
      const int32_t result = leftMs > 0 ? readPacket(&packet, leftMs, &source, socket) : Zep::E_TIMEOUT;
      if (result == Zep::E_TIMEOUT) {
        KIV_INFO("RdVWithPeer(sock=%d): readPacket() timeout waiting message from peer %s:%d", socket,
                 peerText().c_str(), ntohs(peerAddress->sin_port));
        failedSendPauseMs = kRdvPauseMs;
        break;
      }
      if (result == Zep::E_REMOTE_RESET) {
        KIV_WARNING("RdVWithPeer(sock=%d):  readPacket() from peer %s:%d failed - remote socket reset", socket,
                    peerText().c_str(), ntohs(peerAddress->sin_port));
        return Zep::E_REMOTE_RESET;
      }
      if (result == Zep::E_INVALID_PACKET) continue;  // readPacket said why
      if (result != Zep::E_OK) {
        KIV_WARNING("RdVWithPeer(sock=%d):  readPacket() from peer %s:%d failed with error %d", socket,
                    peerText().c_str(), ntohs(peerAddress->sin_port), result);
        pause = true;
        break;
      }
      // Only the address is compared, since a NAT may send from another port than the expected
      // one. The port is learned further down, after both texts have matched.
      if (source.sin_addr.s_addr != peerAddress->sin_addr.s_addr) {
        // Only the peer's host may move the learned port.
        KIV_WARNING_LIMITED("RdVWithPeer(sock=%d): packet from %s:%d is not from the peer, dropped", socket,
                            PeerAddressText(source).c_str(), ntohs(source.sin_port));
        continue;
      }
      // A peer that is already connected may send other packet types. They do not complete the
      // rendezvous, but its reader answers our repeated RDV packets with an ACK in OnPeerDatagram,
      // and that one does.
      if (packet.GetPacketType() != ZepUdpPacket::PACKET_TYPE_RDV_PING &&
          packet.GetPacketType() != ZepUdpPacket::PACKET_TYPE_RDV_ACK) {
        KIV_WARNING_LIMITED("RdVWithPeer(sock=%d): readPacket() returned unexpected packet type %d", socket,
                            packet.GetPacketType());
        continue;
      }
      ZepRdvPayload received;
      if (!received.Parse(packet.GetPayload(), static_cast<std::size_t>(packet.GetPayloadSize()))) {
        KIV_WARNING_LIMITED("RdVWithPeer(sock=%d): readPacket() returned invalid Rdv packet (type: %d)", socket,
                            packet.GetPacketType());
        continue;
      }
      if (received.GetLocation() != location) {
        KIV_WARNING_LIMITED("RdVWithPeer(sock=%d): unexpected Ping or Ack cmd with location mismatch: %s", socket,
                            KivEscapedForLog(received.GetLocation(), 256).c_str());
        continue;
      }
      if (received.GetPeerName() != peerName) {
        KIV_WARNING_LIMITED("RdVWithPeer(sock=%d): unexpected Ping or Ack cmd with Rdv.peerName mismatch myName: %s != %s ",
                            socket, KivEscapedForLog(received.GetPeerName(), 256).c_str(),
                            KivEscapedForLog(peerName, 256).c_str());
        continue;
      }
      peerAddress->sin_port = source.sin_port;
      const bool gotAck = packet.GetPacketType() == ZepUdpPacket::PACKET_TYPE_RDV_ACK;
      // Exactly one of the two flags is set after a match, so each later round sends ACK and never
      // PING again.
      pingReceived = !gotAck;
      ackReceived = gotAck;
      failedSendPauseMs = kRdvPauseMs;
      matched = true;
      break;
    }
    if (matched && ackReceived && ackSent) break;
    if (pause) {
      // Only a failing socket pauses, so that an error repeated at once does not spin.
      KivSleepMs(kRdvPauseMs);
      failedSendPauseMs = 110;
    }
  }

  // The socket and the peer address have to be in place before startThreads, because the reader
  // and the writer use both from their first datagram on.
  KIV_ASSERT(-1 == _socket.load());
  SizeSocketBuffers(socket);
  _socket = socket;
  _peerAddress = *peerAddress;
  const int32_t result = startThreads();
  if (result != Zep::E_OK) {
    KIV_ERROR("RdVWithPeer(sock=%d): rendezVous succeed but threadStart() failed with %d", socket, result);
    // Lets go of the socket without closing it. The state is still NOT_CONNECTED, so the caller
    // may try again.
    ResetPeer();
    return result;
  }
  return Zep::E_OK;
}

// Raises each buffer that is smaller than wanted and leaves a larger one alone: the ordinary
// option first, then the forced one if the size is still too small. A failure costs only capacity
// and does not stop the connection from starting.
void ZepUdpConnection::SizeSocketBuffers(int socket) {
  struct BufferOption {
    const char* name;
    int option;
    int forced;  // ignores net.core.[rw]mem_max; needs CAP_NET_ADMIN
  };
  static constexpr BufferOption kOptions[] = {{"receive", SO_RCVBUF, SO_RCVBUFFORCE},
                                              {"send", SO_SNDBUF, SO_SNDBUFFORCE}};
  KivSocketSystem& sockets = KivSockets();
  int sizes[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const BufferOption& option = kOptions[i];
    const auto current = [&] {
      // A size that cannot be read becomes -1, which counts as too small and leads to both
      // attempts.
      int size = 0;
      socklen_t length = sizeof size;
      return sockets.GetSockOpt(socket, SOL_SOCKET, option.option, &size, &length) == 0 ? size : -1;
    };
    // The kernel reports twice the size asked, the rest being its bookkeeping.
    const int wanted = 2 * kSocketBufferBytes;
    if (current() < wanted) {
      if (sockets.SetSockOpt(socket, SOL_SOCKET, option.option, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0) {
        KIV_WARNING("ZepUdpConnection(sock=%d): setting the %s buffer failed with errno %d", socket, option.name, errno);
      }
      // Refused without the capability; the capped size above stays.
      if (current() < wanted) {
        sockets.SetSockOpt(socket, SOL_SOCKET, option.forced, &kSocketBufferBytes, sizeof kSocketBufferBytes);
      }
    }
    sizes[i] = current();
  }
  KIV_INFO("ZepUdpConnection(sock=%d): socket buffers of %d bytes to receive, %d to send", socket, sizes[0], sizes[1]);
  if (sizes[0] < 2 * kSocketBufferBytes) {
    KIV_WARNING("ZepUdpConnection(sock=%d): the socket receive buffer holds %d bytes, not the %d asked: the windows "
                "of several streams arriving at once may overflow it (raise net.core.rmem_max)",
                socket, sizes[0], 2 * kSocketBufferBytes);
  }
}

void ZepUdpConnection::ResetPeer() {
  _socket = -1;
  _peerAddress = sockaddr_in{};
}

// Threads ---------------------------------------------------------------------------------

int32_t ZepUdpConnection::startThreads() {
  // _threadMutex keeps a start and a stop apart. Both new threads sit in WaitForStart until the
  // state changes, so neither touches the socket before both exist.
  KivMutexLock lock(_threadMutex);
  if (GetState() != Zep::NOT_CONNECTED) {
    KIV_ASSERT(false);
    return Zep::E_ALREADY_CONNECTED;
  }
  KivThreadSystem& threads = KivGetThreadSystem();
  if (threads.Create(&_reader, &ReaderBody, this) != 0) {
    KIV_ERROR("ZepUdpConnection::startThreads(sock=%d): the reader thread cannot start", _socket.load());
    return Zep::E_THREAD_START;
  }
  _readerStarted = true;
  if (threads.Create(&_writer, &WriterBody, this) != 0) {
    KIV_ERROR("ZepUdpConnection::startThreads(sock=%d): the writer thread cannot start", _socket.load());
    // The reader waits for a start that will not come, and _stopping is its way out of
    // WaitForStart while the state stays NOT_CONNECTED. After the join both flags go back to
    // false, so that a second attempt finds them as the first did.
    _stopping = true;
    Wake();
    if (threads.Join(_reader, nullptr) != 0) KIV_ASSERT(false);
    _readerStarted = false;
    _stopping = false;
    // Wake has also written to the eventfd, but this reader ended without polling it. Left there,
    // the count would cut short the first wait of the next reader.
    uint64_t count = 0;
    if (_wakeFd >= 0 && read(_wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
      KIV_WARNING("ZepUdpConnection: clearing the reader's wake failed with errno %d", errno);
    }
    return Zep::E_THREAD_START;
  }
  _writerStarted = true;
  _protocol.Start(kiv_get_time_ms());  // CONNECTED
  {
    // Start changed the state outside _wakeMutex. Taking the mutex for the broadcast makes sure
    // that a thread which has just seen NOT_CONNECTED is already asleep and gets woken.
    KivMutexLock wakeLock(_wakeMutex);
    _wakeCondition.Broadcast();
  }
  KIV_INFO("ZepUdpConnection::startThreads(reader=0x%lx,writer=0x%lx)", static_cast<unsigned long>(_reader),
           static_cast<unsigned long>(_writer));
  return Zep::E_OK;
}

// Ends and joins both threads; a second call finds CLOSED and returns at once. It must not run on
// the reader or the writer, which would then join itself. The state changes before Wake, so that a
// woken thread finds its loop condition false.
int32_t ZepUdpConnection::stopThreads() {
  KivMutexLock lock(_threadMutex);
  const int state = GetState();
  if (state == Zep::CLOSED) return Zep::E_OK;
  KIV_ASSERT((state == Zep::CONNECTED) || (state == Zep::DEAD));
  SetState(Zep::CLOSED);
  Wake();
  KivThreadSystem& threads = KivGetThreadSystem();
  if (_readerStarted) {
    KIV_DEBUG("ZepUdpConnection::stopThreads terminating reader 0x%lx", static_cast<unsigned long>(_reader));
    if (threads.Join(_reader, nullptr) != 0) KIV_ASSERT(false);
    _readerStarted = false;
  }
  if (_writerStarted) {
    KIV_DEBUG("ZepUdpConnection::stopThreads terminating writer 0x%lx", static_cast<unsigned long>(_writer));
    if (threads.Join(_writer, nullptr) != 0) KIV_ASSERT(false);
    _writerStarted = false;
  }
  KIV_DEBUG("ZepUdpConnection::stopThreads succeeded");
  return Zep::E_OK;
}

// The two threads sleep in different places, the reader in a poll on _wakeFd and the writer on
// _wakeCondition, so both are served. EAGAIN on the write means that the counter is full, hence
// readable, and the reader wakes anyway.
void ZepUdpConnection::Wake() {
  if (_wakeFd >= 0) {
    const uint64_t one = 1;
    if (write(_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
      KIV_WARNING("ZepUdpConnection: waking the reader failed with errno %d", errno);
    }
  }
  KivMutexLock lock(_wakeMutex);
  _writerWake = true;
  _wakeCondition.Broadcast();
}

void ZepUdpConnection::OnPacketsToSend() {
  KivMutexLock lock(_wakeMutex);
  _writerWake = true;
  _wakeCondition.Broadcast();
}

// Wakes both threads so that they see DEAD and leave their loops. They are not joined here, as
// this may run on one of them: the reader itself calls SetDead after a read error. stopThreads
// joins them later.
void ZepUdpConnection::OnDead() {
  // The core moved the shared state to DEAD.
  NotifyNewStream(Zep::INVALID_STREAM_ID);
  Wake();
}

void* ZepUdpConnection::ReaderBody(void* connection) {
  static_cast<ZepUdpConnection*>(connection)->PerformReaderProcessing();
  return nullptr;
}

void* ZepUdpConnection::WriterBody(void* connection) {
  static_cast<ZepUdpConnection*>(connection)->PerformWriterProcessing();
  return nullptr;
}

// Answers a peer that is still in its rendezvous, then hands the packet to the core, RDV packets
// included. The first packet of another type shows that the peer is through, and RDV packets are
// not answered after that; otherwise two connected sides could go on answering each other's ACKs.
void ZepUdpConnection::OnPeerDatagram(UdpPacketIn*& packet, uint32_t nowMs) {
  const int type = packet->GetPacketType();
  if (type == ZepUdpPacket::PACKET_TYPE_RDV_PING || type == ZepUdpPacket::PACKET_TYPE_RDV_ACK) {
    // The peer may still be in its rendezvous, missing our last RDV_ACK.
    std::string mismatch;
    // _rdvAnswered lets the first answer out at once, while _lastRdvAnswerMs holds no time yet.
    // After that, answers are at least kRdvAnswerIntervalMs apart. IsOurRdv comes last, so that
    // the payload is parsed only when an answer is due.
    if (!_peerBeyondRdv && (!_rdvAnswered || nowMs - _lastRdvAnswerMs >= kRdvAnswerIntervalMs) &&
        IsOurRdv(*packet, &mismatch)) {
      _rdvAnswered = true;
      _lastRdvAnswerMs = nowMs;
      SendRdv(ZepUdpPacket::PACKET_TYPE_RDV_ACK, _peerAddress, _socket);
    }
  } else {
    _peerBeyondRdv = true;
  }
  _protocol.OnPacket(packet, nowMs);
}

// Waits up to timeoutMs for the first datagram of the peer, then takes what else is queued without
// waiting. With 200 ms, a foreign datagram after 50 ms leaves a wait of 150, while one from the
// peer sets it to 0. Returns E_OK if the peer sent anything, even when an error ended the loop
// afterwards.
int32_t ZepUdpConnection::readPackets(UdpPacketIn*& pooled, UdpPacketIn* scratch, int32_t timeoutMs) {
  const uint32_t startMs = kiv_get_time_ms();
  int32_t result = Zep::E_TIMEOUT;
  bool any = false;
  while (GetState() == Zep::CONNECTED) {
    // Foreign datagrams do not extend the wait.
    const int32_t leftMs = any ? 0 : timeoutMs - static_cast<int32_t>(kiv_get_time_ms() - startMs);
    // Straight into a pool packet, which the core keeps when the datagram is stream data.
    if (pooled == nullptr) pooled = _protocol.GetPacketInPool().Acquire();
    UdpPacketIn* into = pooled != nullptr ? pooled : scratch;
    sockaddr_in source{};
    result = readPacket(into, std::max(leftMs, 0), &source);
    if (result == Zep::E_OK) {
      // Address and port must both match now, as the rendezvous has settled the port. A pool
      // packet that took a foreign datagram stays in pooled and is filled again by the next read.
      if (source.sin_addr.s_addr != _peerAddress.sin_addr.s_addr || source.sin_port != _peerAddress.sin_port) {
        continue;
      }
      any = true;
      if (into == scratch) {
        // Every connection's packets are out: read on, so that the socket drains.
        _protocol.Count(&ZepUdpCounters::dropNoPacket);
        continue;
      }
      OnPeerDatagram(pooled, kiv_get_time_ms());
      continue;
    }
    if (result == Zep::E_INVALID_PACKET) continue;
    if (result != Zep::E_TIMEOUT) {
      KIV_ERROR("ZepUdpConnection::readPackets(sock=%d): got an error %d", _socket.load(), result);
    }
    break;
  }
  return any ? Zep::E_OK : result;
}

void ZepUdpConnection::PerformReaderProcessing() {
  WaitForStart();
  UdpPacketIn* pooled = nullptr;
  UdpPacketIn scratch;
  std::vector<ZepUdpPacket> out;
  while (GetState() == Zep::CONNECTED) {
    // The cap also keeps the value positive in the cast to int32_t below.
    const uint32_t waitMs = std::min(_protocol.GetReaderDeadline(kiv_get_time_ms()), kMaxWaitMs);
    const int32_t result = readPackets(pooled, &scratch, static_cast<int32_t>(waitMs));
    if (result != Zep::E_OK && result != Zep::E_TIMEOUT) {
      _protocol.SetDead();
      break;
    }
    out.clear();
    _protocol.CollectReaderDatagrams(kiv_get_time_ms(), &out);
    SendAll(out, false);
  }
  // Gives back a packet that was acquired but not kept by the core; the pool comes from ZepManager
  // and serves other connections too.
  _protocol.GetPacketInPool().Release(pooled);
}

// The return does not mean CONNECTED: a failed start ends the wait too, so both callers check the
// state themselves.
void ZepUdpConnection::WaitForStart() {
  KivMutexLock lock(_wakeMutex);
  while (GetState() == Zep::NOT_CONNECTED && !_stopping.load()) _wakeCondition.Wait(_wakeMutex);
}

void ZepUdpConnection::PerformWriterProcessing() {
  WaitForStart();
  if (GetState() != Zep::CONNECTED) return;
  // Tells a peer that still answers our rendezvous that we are through.
  ZepUdpPacket keepAlive(_protocolVersion, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  if (SendKivPacket(keepAlive) != Zep::E_OK) {
    KIV_WARNING("ZepUdpConnection::sendKeepAlive(): got error %d", Zep::E_ERROR);
  }
  std::vector<ZepUdpPacket> out;
  while (GetState() == Zep::CONNECTED) {
    out.clear();
    _protocol.CollectWriterDatagrams(kiv_get_time_ms(), &out);
    if (!out.empty()) {
      SendAll(out, true);
      continue;
    }
    // At least 1 ms, so that a deadline the core cannot yet serve does not spin.
    const uint32_t waitMs = std::clamp<uint32_t>(_protocol.GetWriterDeadline(kiv_get_time_ms()), 1, kMaxWaitMs);
    // OnPacketsToSend may have run since the core was asked. Its broadcast then found nobody
    // waiting, but the flag is still set and skips the sleep. The flag is cleared under the same
    // mutex, and the next pass collects what it announced.
    KivMutexLock lock(_wakeMutex);
    if (!_writerWake && GetState() == Zep::CONNECTED) _wakeCondition.TimedWait(_wakeMutex, waitMs);
    _writerWake = false;
  }
}

// Operations ------------------------------------------------------------------------------

int32_t ZepUdpConnection::OpenStream(int* streamId) {
  SetLastActivityTime();
  *streamId = Zep::INVALID_STREAM_ID;
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepUdpConnection::OpenStream(sock=%d), not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  const int32_t result = _protocol.OpenStream(streamId);
  if (result == Zep::E_NO_FREE_STREAM_ID) {
    KIV_ERROR("ZepUdpConnection::OpenStream(sock=%d): all stream IDs are in use!", _socket.load());
  }
  return result;
}

int32_t ZepUdpConnection::CloseStream(int streamId, bool abort) {
  SetLastActivityTime();
  if (GetState() == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepUdpConnection::CloseStream(sock=%d): stream %d - not connected", _socket.load(), streamId);
    return Zep::E_NOT_CONNECTED;
  }
  // This look-up only serves the check and its message. The reference it brings goes back before
  // the core closes the stream by its id; if another thread closes the stream in between, the
  // core's result is what the caller gets.
  ZepUdpStream* stream = _protocol.FindStream(streamId);
  const bool open = stream != nullptr && stream->IsOpened();
  if (stream != nullptr) _protocol.ReleaseStream(stream, 1);
  if (!open) {
    KIV_ERROR("ZepUdpConnection::CloseStream(sock=%d): stream %d does not exists.", _socket.load(), streamId);
    return Zep::E_INVALID_STREAM;
  }
  const int32_t result = _protocol.CloseStream(streamId, abort);
  if (result == Zep::E_OK) {
    KIV_INFO("ZepUdpConnection::CloseStream(sock=%d): ApiClientClose() successful on stream %d.", _socket.load(), streamId);
    if (abort) OnPacketsToSend();  // the writer sends the ABORT_STREAM now
  }
  return result;
}

int32_t ZepUdpConnection::CloseSegment(int streamId) {
  if (GetState() != Zep::CONNECTED) return Zep::E_NOT_CONNECTED;
  return IsStreamOpened(streamId) ? _protocol.CloseSegment(streamId) : Zep::E_INVALID_STREAM;
}

int32_t ZepUdpConnection::Send(int streamId, const uint8_t* buffer, uint32_t size) {
  KIV_ASSERT(streamId >= 0 && streamId <= ZEP_MAX_STREAM_ID);
  SetLastActivityTime();
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepUdpConnection::Send(sock=%d), not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  // One look-up: the core answers 30 also for a closed stream another thread still holds.
  const int32_t result = _protocol.Send(streamId, buffer, size);
  if (result == Zep::E_INVALID_STREAM) {
    KIV_WARNING("ZepUdpConnection::Send(sock=%d): %d is not a valid stream id", _socket.load(), streamId);
  }
  SetLastActivityTime();
  return result;
}

int32_t ZepUdpConnection::Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
                               int32_t timeoutMs) {
  SetLastActivityTime();
  *receivedSize = 0;
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepUdpConnection::Recv(sock=%d), not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  const int32_t result = _protocol.Recv(streamId, buffer, bufferSize, receivedSize, timeoutMs);
  if (result == Zep::E_INVALID_STREAM) {
    KIV_WARNING("ZepUdpConnection::Recv(sock=%d): %d is not a valid stream id", _socket.load(), streamId);
  }
  // Set a second time, because the call may have waited up to timeoutMs since the first.
  SetLastActivityTime();
  return result;
}

ZepStream* ZepUdpConnection::FindStream(int streamId) { return _protocol.FindStream(streamId); }

void ZepUdpConnection::ReleaseStreams(ZepStream** stream, int count) {
  // The core takes the pointer by reference and may change it, so it gets a copy of its own type,
  // and the result is written back to the caller's pointer.
  ZepUdpStream* typed = static_cast<ZepUdpStream*>(*stream);
  _protocol.ReleaseStream(typed, count);
  *stream = typed;
}

// The threads are joined before the socket is closed: closed earlier, its number could be given to
// another file while a thread still used it. A call that waited on _closeMutex finds CLOSED and
// returns E_OK. With closeSocket false the descriptor stays open and _socket keeps its number.
int32_t ZepUdpConnection::CloseConnection(bool closeSocket) {
  KivMutexLock lock(_closeMutex);
  const int state = GetState();
  if (state == Zep::CLOSED) {
    KIV_WARNING("ZepUdpConnection::CloseConnection(sock=%d): already closed", _socket.load());
    return Zep::E_OK;
  }
  if (state == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepUdpConnection::CloseConnection(sock=%d): not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  KIV_INFO("ZepUdpConnection::CloseConnection(sock=%d)", _socket.load());
  // Closes every stream with abort, so that blocked callers return.
  _protocol.SetDead();
  stopThreads();
  NotifyNewStream(Zep::INVALID_STREAM_ID);
  if (closeSocket) {
    const int socket = _socket.exchange(-1);
    if (socket >= 0) SocketUtilities::CloseSocket(socket);
  }
  _peerAddress = sockaddr_in{};
  return Zep::E_OK;
}
