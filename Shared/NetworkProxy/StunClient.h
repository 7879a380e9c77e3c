// A classic STUN client (RFC 3489) on one UDP socket of its own: binding requests that may
// ask the server to answer from its other port or its other address and port, and the
// public address and port (the mapped address) the server saw them come from. The first
// byte of each transaction id is the number of the test the request belongs to; only an
// answer echoing it ends the test. Addresses and ports here are in host byte order.
#pragma once

#include <cstdint>

#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/StunMessage.h"

class StunClient {
 public:
  // The request kinds of SendMsg.
  enum Kind : int { kPing = 0, kChangePort = 1, kChangePortChangeIP = 2 };

  struct StunAddress {
    uint16_t _port = 0;
    uint32_t _addr = 0;
  };

  // The callback is not owned; it is asked once per wait whether to give up.
  explicit StunClient(AbortCallback* abort = nullptr);
  virtual ~StunClient();
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // Creates the socket bound to the address and a port of the system's choice: the port.
  bool Bind(uint32_t localAddress, uint16_t& port);

  // One request of the kind to the server (which becomes the current endpoint).
  bool Ping(uint32_t address, uint16_t port, uint8_t testNumber);
  bool ChangePort(uint32_t address, uint16_t port, uint8_t testNumber);
  bool ChangePortChangeIP(uint32_t address, uint16_t port, uint8_t testNumber);

  // Waits up to waitMs for one datagram: true when one came and parsed; its sender becomes
  // the current endpoint.
  bool Response(StunMessage& message, uint32_t waitMs);

  // Sends a request of the kind and sends it again after every wait that brought no usable
  // answer, until an answer echoing the test number comes (true, the message holds it), the
  // time-out passes or the abort callback says so. count: the requests sent.
  bool SendMsg(int kind, uint32_t address, uint16_t port, uint8_t testNumber,
               StunMessage& message, uint32_t waitMs, uint32_t timeoutMs, uint32_t& count);

  // Whether the NAT forwards between two of its own public endpoints: client 1 sends to
  // client 2's public endpoint until client 2 hears it (client 2 also sends towards client
  // 1's, to open its own mapping).
  static bool TestHairpin(StunClient& client1, uint32_t address1, uint16_t port1,
                          StunClient& client2, uint32_t address2, uint16_t port2,
                          uint32_t waitMs, uint32_t timeoutMs, AbortCallback* abort);

  // The endpoint of the latest request or, after it, of the latest datagram parsed.
  const StunAddress& GetStunAddr() const { return _stunAddr; }
  int GetSocket() const { return _socket; }

 private:
  struct RequestKind;
  static const RequestKind kRequestKinds[];

  bool Send(int kind, uint32_t address, uint16_t port, uint8_t testNumber);
  bool SendRequest(bool changePort, bool changeAddress, uint8_t testNumber);

  int _socket = -1;
  StunAddress _stunAddr;
  AbortCallback* _abort;
};

// The 28-byte binding request: a random transaction id whose first byte is the test number
// (when not 0) and a CHANGE-REQUEST with the flags.
void BuildBindingRequest(StunMessage& message, uint32_t changeFlags, uint8_t testNumber);
