/*
 * Sends STUN binding requests from one UDP socket and matches the answers to the test that asked.
 * The three request methods go through Send, which records the target in _stunAddr, and
 * SendRequest, which builds, encodes and sends the datagram. Response takes one datagram off the
 * socket, parses it and replaces _stunAddr with its sender. SendMsg alternates sending and waiting
 * until an answer fits, and TestHairpin does the same across two clients. Bind must come first,
 * since sends and waits use the socket it obtains.
 */
#include "Shared/NetworkProxy/StunClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/NetworkProxy/NetworkProxyLog.h"

namespace {

// Used by SendMsg when its caller passes a wait of 0.
constexpr uint32_t kDefaultWaitMs = 50;

// The process-wide generator, seeded from the clock on first use only.
uint32_t StunRandom() {
  // On a concurrent first call, call_once holds the other threads back until srandom has run, so
  // none of them draws from an unseeded generator.
  static std::once_flag seeded;
  std::call_once(seeded, [] { srandom(kiv_get_time_ms()); });
  return static_cast<uint32_t>(random());
}

}  // namespace

// What each kind sends and how it reports a failure.
struct StunClient::RequestKind {
  const char* _name;         // "StunClient::Ping()"
  const char* _sendMsgFail;  // logged by SendMsg when the kind's send fails
  bool _changePort;
  bool _changeAddress;
  bool _assertEndpoint;  // logs "addrH && portH" for an empty endpoint
};

// Indexed by Kind, so the rows must keep the order of that enum. A further kind needs a row here
// and a wider range check in SendMsg.
const StunClient::RequestKind StunClient::kRequestKinds[] = {
    {"StunClient::Ping()", "SendMsg(): Ping() returned false", false, false, true},
    {"StunClient::ChangePort()", "SendMsg(): ChangePort() returned false", true, false, false},
    {"StunClient::ChangePortChangeIP()", "SendMsg(): ChangePortChangeIP() returned false", true,
     true, true},
};

void BuildBindingRequest(StunMessage& message, uint32_t changeFlags, uint8_t testNumber) {
  message.Clear();
  message._msgHdr._msgType = STUN_BINDING_REQUEST;
  for (size_t i = 0; i < STUN_TRANSACTION_ID_SIZE; i += 4) {
    const uint32_t value = StunRandom();
    // Spreads each draw over four id bytes, lowest byte first: 0x11223344 becomes 44 33 22 11.
    for (size_t b = 0; b < 4; ++b) message._msgHdr._id[i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  // Has to follow the random fill, which would overwrite it. With 0 the first byte stays random,
  // so SendMsg, which compares that byte, needs a nonzero test number.
  if (testNumber != 0) message._msgHdr._id[0] = testNumber;
  // Set even when the flags are 0, so a plain ping has the same size: 20 header bytes, 4 of type
  // and length, 4 of flags.
  message._hasChangeRequest = true;
  message._changeRequest = changeFlags;
}

StunClient::StunClient(AbortCallback* abort) : _abort(abort) {}

StunClient::~StunClient() {
  if (_socket != -1) SocketUtilities::CloseSocket(_socket);
}

bool StunClient::Bind(uint32_t localAddress, uint16_t& port) {
  sockaddr_in bound;
  if (!SocketUtilities::GetSocketAndOrName(_socket, IPPROTO_UDP, htonl(localAddress), bound)) {
    KIV_ERROR("Cannot create UDP socket with error %d", errno);
    return false;
  }
  port = ntohs(bound.sin_port);
  return true;
}

bool StunClient::Ping(uint32_t address, uint16_t port, uint8_t testNumber) {
  return Send(kPing, address, port, testNumber);
}

bool StunClient::ChangePort(uint32_t address, uint16_t port, uint8_t testNumber) {
  return Send(kChangePort, address, port, testNumber);
}

bool StunClient::ChangePortChangeIP(uint32_t address, uint16_t port, uint8_t testNumber) {
  return Send(kChangePortChangeIP, address, port, testNumber);
}

// The kind is used as an index unchecked: the named wrappers pass constants, and SendMsg checks
// the range before calling.
bool StunClient::Send(int kind, uint32_t address, uint16_t port, uint8_t testNumber) {
  const RequestKind& request = kRequestKinds[kind];
  if (request._assertEndpoint) {
    const bool addrH = address != 0;
    const bool portH = port != 0;
    KIV_ASSERT(addrH && portH);
  }
  // Set anew at every send, because Response may have stored another sender here; a repeat in
  // SendMsg thus still goes to the server its caller named.
  _stunAddr._addr = address;
  _stunAddr._port = port;
  if (SendRequest(request._changePort, request._changeAddress, testNumber)) return true;
  KIV_INFO("%s: SendRequest() failed", request._name);
  return false;
}

bool StunClient::SendRequest(bool changePort, bool changeAddress, uint8_t testNumber) {
  KIV_ASSERT(_stunAddr._addr != 0);
  KIV_ASSERT(_stunAddr._port != 0);
  StunMessage request;
  BuildBindingRequest(request,
                      (changePort ? STUN_CHANGE_PORT_FLAG : 0) |
                          (changeAddress ? STUN_CHANGE_ADDRESS_FLAG : 0),
                      testNumber);
  char buffer[STUN_MAX_MESSAGE_SIZE];
  const size_t len = stunEncodeMessage(request, buffer, sizeof buffer);
  if (len == 0) {
    KIV_ASSERT(len > 0);
    KIV_INFO("StunClient::SendRequest(): stunEncodeMessage() failed");
    return false;
  }
  const sockaddr_in to = SocketUtilities::MakeSockAddrHostOrder(_stunAddr._addr, _stunAddr._port);
  ssize_t sent;
  // A signal can interrupt the call before anything is sent, which is no reason to report a
  // failure.
  do {
    sent = KivSockets().SendTo(_socket, buffer, len, 0, reinterpret_cast<const sockaddr*>(&to),
                               sizeof to);
  } while (sent < 0 && errno == EINTR);
  const std::string endpoint = DottedHostOrder(_stunAddr._addr);
  if (sent != static_cast<ssize_t>(len)) {
    KIV_INFO("SendDatagram(): sendto %s:%d sent %ld of %zu bytes, error %d", endpoint.c_str(),
             _stunAddr._port, static_cast<long>(sent), len, errno);
    return false;
  }
  KIV_DEBUG("SendDatagram():  to %s:%d ", endpoint.c_str(), _stunAddr._port);
  return true;
}

bool StunClient::Response(StunMessage& message, uint32_t waitMs) {
  message.Clear();
  bool timedOut = false;
  std::string datagram;
  sockaddr_in from;
  const int result = SocketUtilities::RecvFromWithTimeout(_socket, waitMs, timedOut, datagram, &from);
  if (result != 0) {
    // A failed wait or read was logged with its errno by SocketUtilities.
    if (result == -1) KIV_ERROR("Error reported in recvfrom(): %d", errno);
    return false;
  }
  if (!stunParseMessage(datagram.data(), datagram.size(), message)) {
    KIV_DEBUG("StunClient::Response(): stunParseMessage() failed");
    return false;
  }
  // Reached only once the datagram has parsed, so a refused one leaves the current endpoint as it
  // was.
  _stunAddr._addr = ntohl(from.sin_addr.s_addr);
  _stunAddr._port = ntohs(from.sin_port);
  KIV_DEBUG("Response():  from %s:%d ", DottedHostOrder(_stunAddr._addr).c_str(), _stunAddr._port);
  return true;
}

bool StunClient::SendMsg(int kind, uint32_t address, uint16_t port, uint8_t testNumber,
                         StunMessage& message, uint32_t waitMs, uint32_t timeoutMs,
                         uint32_t& count) {
  message.Clear();
  count = 0;
  KIV_INFO("SendMsg(): =============================================");
  if (kind < kPing || kind > kChangePortChangeIP) {
    KIV_ERROR("SendMsg(): unknown request kind %d", kind);
    return false;
  }
  if (waitMs == 0) waitMs = kDefaultWaitMs;
  const char* failure = kRequestKinds[kind]._sendMsgFail;
  if (!Send(kind, address, port, testNumber)) {
    KIV_INFO("%s", failure);
    return false;
  }
  count = 1;
  // The elapsed time is an unsigned difference, so it stays right when the millisecond counter
  // wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  const uint32_t start = kiv_get_time_ms();
  // The time-out is tested at the end of a round, so even a time-out of 0 allows one wait. With
  // waits of 50 ms, a time-out of 120 and no answers, rounds end near 50, 100 and 150 ms, and
  // count ends at 4: the first request and one after each wait.
  for (;;) {
    if (_abort != nullptr && _abort->MustAbort()) {
      message.Clear();
      return false;
    }
    if (!Response(message, waitMs)) {
      // Nothing usable came: ask again at once.
      ++count;
      if (!Send(kind, address, port, testNumber)) {
        KIV_INFO("%s", failure);
        return false;
      }
    } else if (message._msgHdr._id[0] == testNumber) {
      KIV_INFO("SendMsg(): returning true");
      return true;
    }
    // A late answer to an earlier test only leads to another wait.
    if (kiv_get_time_ms() - start >= timeoutMs) {
      // A late answer to another test must not pass for this test's answer.
      message.Clear();
      KIV_INFO("SendMsg(): bResponse is FALSE");
      return false;
    }
  }
}

bool StunClient::TestHairpin(StunClient& client1, uint32_t address1, uint16_t port1,
                             StunClient& client2, uint32_t address2, uint16_t port2,
                             uint32_t waitMs, uint32_t timeoutMs, AbortCallback* abort) {
  constexpr uint8_t kHairpinTest = 60;
  const uint32_t start = kiv_get_time_ms();
  StunMessage message;
  for (;;) {
    if (abort != nullptr && abort->MustAbort()) return false;
    // The results of both pings are ignored, since a failed send is simply tried again in the next
    // round.
    client2.Ping(address1, port1, kHairpinTest);
    client1.Ping(address2, port2, kHairpinTest);
    // What client 2 receives here is client 1's own binding request, not a server's answer; it
    // parses because the parser accepts any message type. Client 1's socket is not read.
    if (client2.Response(message, waitMs) && message._msgHdr._id[0] == kHairpinTest) return true;
    if (kiv_get_time_ms() - start >= timeoutMs) return false;
  }
}
