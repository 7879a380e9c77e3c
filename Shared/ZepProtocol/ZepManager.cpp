/*
 * Runs both sides of LAN discovery, sizes the packet pools and creates connections. On the server
 * side Initialize opens the socket, and Process then handles one datagram at a time, answering a
 * valid request with the id drawn in the constructor. On the asking side TryUdpDiscovery sends
 * that request from a socket of its own and succeeds only if the id in the answer is the one its
 * caller expects. The constructor publishes the instance and the destructor withdraws it, so only
 * one manager may exist at a time.
 */
#include "Shared/ZepProtocol/ZepManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/ZepUdpConnection.h"

const char* const ZEP_UDP_DISCOVERY_REQUEST = "ZepUdpDiscoveryRequest";
const char* const ZEP_UDP_DISCOVERY_RESPONSE = "ZepUdpDiscoveryResponse:%d";

namespace {

// Must stay equal to the text before %d in ZEP_UDP_DISCOVERY_RESPONSE, because
// ParseDiscoveryResponse compares answers with it.
constexpr const char* kResponsePrefix = "ZepUdpDiscoveryResponse:";
constexpr int kRequestSends = 4;
// Bounds how long a shutdown request goes unnoticed, since Process looks at the flag only between
// two reads.
constexpr uint32_t kServerPollMs = 1000;
constexpr std::size_t kLoggedRequestChars = 128;

// A UDP socket bound to any address and a port the system picks: the descriptor, or -1
// with the error number in *error.
int OpenDiscoverySocket(sockaddr_in* bound, int* error) {
  int fd = -1;
  if (SocketUtilities::GetSocketAndOrName(fd, IPPROTO_UDP, htonl(INADDR_ANY), *bound)) return fd;
  *error = errno;
  // The descriptor can be valid even though the call failed, and would leak if left open. The
  // error number is saved before this because closing may overwrite errno.
  if (fd != -1) SocketUtilities::CloseSocket(fd);
  return -1;
}

// One whole datagram: 0, or the error number.
int SendDatagram(int fd, const char* data, std::size_t size, const sockaddr_in& to) {
  ssize_t sent;
  // A signal can interrupt the call before anything is sent, so EINTR means try again and is not
  // reported.
  do {
    sent = KivSockets().SendTo(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  // A partial send counts as a failure too, so 0 means that the whole datagram was handed over.
  return static_cast<std::size_t>(sent) == size ? 0 : EMSGSIZE;
}

std::string AddressText(const sockaddr_in& address) {
  std::string text;
  if (!SocketUtilities::SockAddrToString(text, address)) return "*** sockaddr_in decoding FAILED ***";
  return text;
}

void LogSendFailure(const char* who, int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) {
    KIV_ERROR("%s: sendto() failed with EWOULDBLOCK ", who);
  } else {
    KIV_ERROR("%s: sendto() failed, with socket/WSA error %d", who, error);
  }
}

}  // namespace

ZepManager::ZepManager(bool useUdpDiscovery, int32_t udpDiscoveryTimeoutSeconds, const ZepConfig& config)
    : Processor("ZepManager", 1),
      _useUdpDiscovery(useUdpDiscovery),
      _udpDiscoveryTimeout(udpDiscoveryTimeoutSeconds),
      _zepConfig(config) {
  // The process's session generator: the process-wide rand() is not ours to reseed.
  uint32_t id = 0;
  if (!KivCrypto::GetSessionRandom().Draw(&id, 1)) KIV_ERROR("ZepManager: no random discovery id could be drawn");
  // The mask clears the top bit, so the id is never negative: 0x80000005 becomes 5.
  _udpDiscoveryServerId = static_cast<int32_t>(id & INT_MAX);
  KIV_ASSERT(NULL == _theZepManager);
  _theZepManager = this;
  // With the default settings the out pool gets 434 kept and 2482 at most, the in pool (256 + 185)
  // * 2 = 882 kept and 882 + 256 * 64 = 17266 at most.
  const int32_t outKeep = _zepConfig.GetPacketOutKeepLimit();
  const int32_t inKeep = _zepConfig.GetPacketInKeepLimit();
  KIV_INFO("ZepManager::ZepManager(): packetOut pool size: %d  - packetIn pool size: %d", outKeep, inKeep);
  _packetOutPool = std::make_unique<AllocationPool<UdpPacketOut>>("packetOut", outKeep,
                                                                   _zepConfig.GetPacketOutObjectLimit());
  _packetInPool = std::make_unique<AllocationPool<UdpPacketIn>>("packetIn", inKeep,
                                                                 _zepConfig.GetPacketInObjectLimit());
}

ZepManager::~ZepManager() {
  KIV_ASSERT(_theZepManager != NULL);
  _theZepManager = nullptr;
  _packetOutPool.reset();
  _packetInPool.reset();
  // A manager initialised but never run still holds its discovery socket.
  if (_udpDiscoveryServerSocket >= 0) {
    SocketUtilities::CloseSocket(_udpDiscoveryServerSocket);
    _udpDiscoveryServerSocket = -1;
  }
}

bool ZepManager::Initialize() {
  if (_useUdpDiscovery) {
    sockaddr_in bound{};
    int error = 0;
    _udpDiscoveryServerSocket = OpenDiscoverySocket(&bound, &error);
    if (_udpDiscoveryServerSocket < 0) {
      KIV_ERROR("ZepManagerInitialize:: cannot create UDP Discovery socket with error %d", error);
      return false;
    }
    _udpDiscoveryServerLocalPort = bound.sin_port;
    KIV_ASSERT(_udpDiscoveryServerLocalPort != 0);
  }
  // The base is initialised last: a failure to open the socket returns before it, and Process can
  // rely on a bound socket.
  return Processor::Initialize();
}

bool ZepManager::Process(int32_t /*threadIndex*/) {
  KIV_ASSERT(IsInitialized());
  // Without discovery there is no socket to serve, so the thread only waits for shutdown.
  if (!_useUdpDiscovery) {
    WaitShutdownRequest();
    KIV_INFO("ZepManager::Process() immidiatley returned.");
    return true;
  }
  KIV_ASSERT(_udpDiscoveryServerSocket != -1);
  for (;;) {
    if (GetMustShutdownFlag()) {
      // The thread that reads the socket also closes it, so it is never closed during a read.
      // Setting the member to -1 then keeps the destructor from closing the same descriptor again.
      if (_udpDiscoveryServerSocket >= 0) SocketUtilities::CloseSocket(_udpDiscoveryServerSocket);
      _udpDiscoveryServerSocket = -1;
      KIV_INFO("ZepManager::Process() returned.");
      return true;
    }
    AnswerDiscoveryRequest();
  }
}

void ZepManager::AnswerDiscoveryRequest() {
  bool timedOut = false;
  std::string data;
  sockaddr_in sender{};
  const int rc = SocketUtilities::RecvFromWithTimeout(_udpDiscoveryServerSocket, kServerPollMs, timedOut, data, &sender);
  if (rc != 0) {
    KIV_ERROR_LIMITED("ZepManager::Process(): UDP Discovery server: got error %d reading", rc);
    // A persistent error must not spin the thread.
    TimedWaitShutdownRequestMs(100);
    return;
  }
  // A quiet second is normal; returning lets Process look at the shutdown flag before the next
  // read.
  if (timedOut) return;
  if (data.empty()) {
    KIV_DEBUG_LIMITED("ZepManager::Process(): UDP Discovery server: received empty Discovery request message ");
    return;
  }
  // The length is compared first, which keeps memcmp inside both strings and refuses a request
  // with anything after it, even a terminating zero.
  if (data.size() != std::strlen(ZEP_UDP_DISCOVERY_REQUEST) ||
      std::memcmp(data.data(), ZEP_UDP_DISCOVERY_REQUEST, data.size()) != 0) {
    // The bytes come from the network, so at most 128 of them are logged, and escaped. The buffer
    // allows four characters for each plus the terminator: 4 * 128 + 1 = 513.
    char shown[4 * kLoggedRequestChars + 1];
    KivEscapeForLog(data.data(), std::min(data.size(), kLoggedRequestChars), shown, sizeof shown);
    KIV_DEBUG_LIMITED("ZepManager::Process(): UDP Discovery server: received unexpected Discovery request message <%s>",
                      shown);
    return;
  }
  KIV_DEBUG_LIMITED("ZepManager::Process(): receive discovery request message from <%s>",
                    AddressText(sender).c_str());
  char response[256];
  // The prefix has 24 characters and a non-negative id at most 10 digits, so the text is at most
  // 34 long and is never cut. That makes length the exact datagram size, without the terminator.
  const int length = std::snprintf(response, sizeof response, ZEP_UDP_DISCOVERY_RESPONSE, _udpDiscoveryServerId);
  const int error = SendDatagram(_udpDiscoveryServerSocket, response, static_cast<std::size_t>(length), sender);
  if (error != 0) LogSendFailure("ZepManager::Process(): UDP Discovery server", error);
}

// The transport and its version come from the connection server's rendezvous answer.
std::unique_ptr<ZepConnection> ZepManager::CreateConnection(int transportType, int protocolVersion) {
  // Every version from 1 up to the highest supported one is accepted, and the connection is told
  // which to speak; 0 or a newer version falls through to the warning and null.
  if (transportType == Zep::UDP_TRANSPORT && protocolVersion >= 1 && protocolVersion <= GetZepUdpVersion()) {
    return std::make_unique<ZepUdpConnection>(protocolVersion);
  }
  if (transportType == Zep::TCP_TRANSPORT && protocolVersion >= 1 && protocolVersion <= GetZepTcpVersion()) {
    return std::make_unique<ZepTcpConnection>(protocolVersion);
  }
  KIV_WARNING("ZepManager::CreateConnection(): transport %d version %d is not supported", transportType,
              protocolVersion);
  return nullptr;
}

// The leading :: selects the free function; without it this method would call itself without end.
int ZepManager::GetZepUdpVersion() { return ::GetZepUdpVersion(); }

int ZepManager::GetZepTcpVersion() { return 2; }

bool ZepManager::ParseDiscoveryResponse(const std::string& text, int32_t* id) {
  const std::size_t prefixLength = std::strlen(kResponsePrefix);
  // compare stops at the end of a shorter text, which then simply differs, so an empty or cut-off
  // answer is refused here.
  if (text.compare(0, prefixLength, kResponsePrefix) != 0) return false;
  // The number as "%d" reads it (blanks, a sign, digits), refused when it does not fit.
  std::size_t i = prefixLength;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digitsStart = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked at each digit, so value cannot overflow 64 bits however long the number is.
    // 2147483648, one above INT_MAX, still passes because it is the magnitude of INT_MIN.
    if (value > static_cast<int64_t>(INT_MAX) + 1) return false;
  }
  // Blanks or a sign without a digit are not a number.
  if (i == digitsStart) return false;
  if (negative) value = -value;
  // Now the sign is known: "-2147483648" is kept and "2147483648" refused. *id is written only
  // after this last test, so a failed parse leaves the caller's value alone.
  if (value > INT_MAX || value < INT_MIN) return false;
  *id = static_cast<int32_t>(value);
  return true;  // text after the number is accepted
}

bool ZepManager::TryUdpDiscovery(uint32_t address, uint16_t port, int32_t expectedId) {
  // Expects that Initialize has already run with discovery on, since only then is the local port
  // set.
  KIV_ASSERT(_udpDiscoveryServerLocalPort != 0);
  const sockaddr_in peer = SocketUtilities::MakeSockAddr(address, port);
  const std::string peerText = AddressText(peer);

  sockaddr_in bound{};
  int error = 0;
  const int fd = OpenDiscoverySocket(&bound, &error);
  if (fd < 0) {
    KIV_ERROR("ZepManager::TryUdpDiscovery: cannot create UDP Discovery socket with error %d to remote server %s",
              error, peerText.c_str());
    return false;
  }
  // UDP may lose datagrams, so the request is sent four times without a pause; one answer is
  // enough. A send that fails ends the attempt at once.
  for (int i = 0; i < kRequestSends; ++i) {
    error = SendDatagram(fd, ZEP_UDP_DISCOVERY_REQUEST, std::strlen(ZEP_UDP_DISCOVERY_REQUEST), peer);
    if (error != 0) {
      LogSendFailure("ZepManager::TryUdpDiscovery()", error);
      SocketUtilities::CloseSocket(fd);
      return false;
    }
  }
  // Clamped to 0..2147483 seconds so that the milliseconds below still fit: 2147483 * 1000 =
  // 2147483000. A negative setting means no waiting time.
  const int32_t seconds = _udpDiscoveryTimeout < 0 ? 0 : std::min(_udpDiscoveryTimeout, INT_MAX / 1000);
  bool timedOut = false;
  std::string data;
  sockaddr_in sender{};
  // There is a single read, so the first datagram to arrive decides the result, and later copies
  // of the answer go away with the socket.
  const int rc = SocketUtilities::RecvFromWithTimeout(fd, static_cast<uint32_t>(seconds) * 1000u, timedOut, data, &sender);
  KIV_INFO("ZepManager::TryUdpDiscovery(): result=%d isTimeout=%d ", rc, timedOut ? 1 : 0);
  bool found = false;
  if (rc == 0 && !timedOut) {
    int32_t discoveryId = -1;
    const bool parsed = ParseDiscoveryResponse(data, &discoveryId);
    KIV_INFO("ZepManager::TryUdpDiscovery(): discoveryId=%d remoteZepUdpDiscoveryServerId=%d", discoveryId,
             expectedId);
    // parsed is needed as well: after a failed parse discoveryId is still -1, which would match an
    // expectedId of -1.
    found = parsed && discoveryId == expectedId;
  }
  SocketUtilities::CloseSocket(fd);
  KIV_INFO("ZepManager::TryUdpDiscovery(): discovery %s for %s", found ? "successful" : "failed", peerText.c_str());
  return found;
}
