// The thin layer between the system and the BSD sockets (IPv4 only): every socket of the
// process is created and closed here under one mutex; whole-buffer sends and receives,
// connects within a time-out that an AbortCallback can cut short, resolution through a
// caller-chosen resolver, and TcpStringIO, the 2-byte length-prefixed messages over TCP.
// Every system call goes through KivSocketSystem (the seam of Shared/KivBase).
// Addresses and ports are in network byte order unless a name says HostOrder.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

// Tells a blocking network wait whether to give up. A wait given nullptr never aborts.
class AbortCallback {
 public:
  virtual ~AbortCallback() = default;
  // The longest a wait blocks between two MustAbort calls, in milliseconds.
  virtual uint32_t GetPollInterval() { return 1000; }
  virtual bool MustAbort() = 0;
};

namespace SocketUtilities {

// Shapes of connect, getaddrinfo and freeaddrinfo: the system's (KivSystemConnect ... of
// KivSocketSystem.h) or the proxy layer's.
using ConnectFunction = int (*)(int fd, const sockaddr* address, socklen_t length);
using ResolveFunction = int (*)(const char* node, const char* service, const addrinfo* hints,
                                addrinfo** result);
using ReleaseFunction = void (*)(addrinfo* list);

bool Initialize();
void Terminate();

// Held for a whole interface enumeration or peer hardware-address check. Taken before the
// socket mutex of CreateSocket/CloseSocket, never after it.
KivMutex& InterfaceQueryMutex();

// The new descriptor or -1; under the socket mutex, like CloseSocket.
int CreateSocket(int family, int type, int protocol);
int CloseSocket(int fd);

bool SetBlocking(int fd, bool blocking);
bool SetSendTimeout(int fd, int seconds);
bool SetReceiveTimeout(int fd, int seconds);

sockaddr_in MakeSockAddr(uint32_t address, uint16_t port);
sockaddr_in MakeSockAddrHostOrder(uint32_t address, uint16_t port);
void InitSockAddr(sockaddr_in& address);
void FillSockAddr(sockaddr_in& record, uint32_t address, uint16_t port);
void FillSockAddrHostOrder(sockaddr_in& record, uint32_t address, uint16_t port);
// "10.0.0.1:8087"; false when the address cannot be formatted.
bool SockAddrToString(std::string& text, const sockaddr_in& address);
bool AddrToString(std::string& text, uint32_t address);
// "10.0.0.1:8087 socket=5".
bool SockAddrAndSocketToString(std::string& text, const sockaddr_in& address, int fd);

// Waits until fd is readable (or has an exception) for at most ms: the count of ready
// descriptors (0 on time-out, -1 with errno), and which condition was reported.
int WaitForReadable(int fd, bool& readable, bool& exception, uint32_t ms);
// One datagram of at most 1024 bytes: 0, or errno.
int RecvFrom(int fd, std::string& data, sockaddr_in* sender);
// 0 (data, or timedOut set when nothing came), errno on failure, -1 otherwise.
int RecvFromWithTimeout(int fd, uint32_t ms, bool& timedOut, std::string& data,
                        sockaddr_in* sender);

// 0 when every byte was sent, else -1.
int SendFull(int fd, const void* bytes, int length, int flags);
// 0 when exactly length bytes arrived, else -1. The time-out bounds the time between reads.
int RecvFull(int fd, void* buffer, int length, int flags, uint32_t timeoutMs);
// Reads one HTTP response (headers and body) into buffer, NUL-terminated, never past size:
// the count of bytes received, -1 on a socket error.
int HttpReadFull(int fd, char* buffer, int size, int flags);

// host's IPv4 TCP addresses for port (host order) through resolve: its result (0 with the
// list in *list, for the caller to release).
int ResolveTcp4(const char* host, uint16_t port, addrinfo** list, ResolveFunction resolve);
// The first IPv4 address of host, with the port (host order) in the address.
bool GetHostResolution(const char* host, uint16_t port, sockaddr_in& address,
                       ResolveFunction resolve, ReleaseFunction release);
// True only for a name that reaches this machine without asking DNS: "localhost" in any
// letter case (the hosts file answers it), an IPv4 address in 127.0.0.0/8 or the IPv6
// loopback address. "localhost." and "[::1]" are not: the resolver sends them to DNS.
// Decides where credentials may travel in clear.
bool IsLoopbackName(const std::string& name);
// With fd -1, creates a socket (TCP for protocol 6, else UDP) bound to localAddress and a
// port of the system's choice; then reads the bound address. A created socket stays in fd
// even on failure, for the caller to close.
bool GetSocketAndOrName(int& fd, int protocol, uint32_t localAddress, sockaddr_in& bound);
// 0 when connected (blocking mode restored), -1 otherwise, with errno telling a refused or
// failed connection (the socket may be left non-blocking; callers close it). The abort test and the deadline are checked between
// 5-second waits, so a connect can last up to 5 s longer than its time-out.
int ConnectWithTimeout(int fd, const sockaddr_in* remote, AbortCallback* abort,
                       uint32_t timeoutMs, ConnectFunction connect);
// Logs "Socket Error %d - %s" with errno.
void LogSocketError(const char* text);

// One message through a TcpStringIO on fd, no maximum of its own, no abort test.
int WriteString(int fd, const char* bytes, uint32_t length, uint32_t timeoutMs);
int WriteString(int fd, const std::string& message, uint32_t timeoutMs);
int ReadString(int fd, std::string& message, uint32_t timeoutMs);

}  // namespace SocketUtilities

// Whole messages over a connected TCP socket, each preceded by its length as a 16-bit
// big-endian value. Incoming messages are assembled across partial reads, outgoing ones
// written completely. The socket is not owned. One thread at a time.
class TcpStringIO {
 public:
  // Results of the blocking and stepping operations.
  enum Result : int {
    kDone = 0,
    kNotYet = 1,
    kTimeout = 2,
    kError = 3,
    kClosed = 4,
    kAborted = 5,
  };
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

  TcpStringIO(int socket, uint32_t maxStringLength);
  virtual ~TcpStringIO();
  TcpStringIO(const TcpStringIO&) = delete;
  TcpStringIO& operator=(const TcpStringIO&) = delete;

  // Clears the read state and drops a pending outgoing message.
  void Reset();
  bool HasReadString() const;
  const std::string& GetReadString() const;
  // One reading step: 0, 1, 3 or 4. With readOnce, at most one RecvBytes call.
  int ReadMessage(bool readOnce);
  // 0, 2, 3, 4 or 5; the message is empty unless one was completed.
  int ReadStringBlocking(std::string& message, uint32_t timeoutMs, AbortCallback* abort);

  // Frames a message for writing. A message longer than the maximum or than the 16-bit
  // length field is refused (false, nothing framed).
  bool SetOutboundString(const char* bytes, uint32_t length);
  bool SetOutboundString(const std::string& message);
  bool HasPendingOutboundString() const;
  bool IsOutboundStringWritten() const;
  // The pending message without its prefix, and its length.
  uint32_t GetPendingOutboundString(std::string& text) const;
  // One writing step: 0, 1 or 3.
  int WriteOutboundBuffer();
  // 0, 2, 3 or 5.
  int WriteStringBlocking(const char* bytes, uint32_t length, uint32_t timeoutMs,
                          AbortCallback* abort);

  int GetSocket() const { return _socket; }
  // The bound of incoming messages alone (at most the 16-bit length field); outgoing ones
  // keep the constructor's.
  void SetMaxReadLength(uint32_t length) { _maxReadLength = length; }
  // The length the current incoming message announced; 0 before its prefix is read.
  uint32_t GetIncomingLength() const { return _lengthBytesRead == 2 ? _stringInLength : 0; }

 protected:
  // The byte transport, replaced by a TLS connection: bytes read (0 at end of stream) or
  // -1 with errno; bytes written or -1 with errno; 0 ready, 2 time-out, 3 error.
  virtual int RecvBytes(char* buffer, int length);
  virtual int SendBytes(const char* bytes, int length);
  virtual int Select(bool readable, uint32_t ms);

 private:
  static constexpr int kChunk = 4096;

  // The loop of both blocking operations: abort test, time left, a readiness wait of at
  // most one poll interval, the abort test again, then one step (a result other than
  // kNotYet ends it).
  template <class Step>
  int WaitAndStep(bool readable, uint32_t timeoutMs, AbortCallback* abort, Step step);
  // One read of 1 to wanted bytes into `into` (an interrupted read is repeated): true with
  // count, or false with the reading step's result (1, 3 or 4).
  bool ReceiveSome(char* into, int wanted, const char* what, int& count, int& result);

  uint32_t _maxStringLength;
  uint32_t _maxReadLength;
  int _socket;
  unsigned char _lengthBytes[2];
  int _lengthBytesRead;
  uint32_t _stringInLength;
  std::string _stringIn;
  std::vector<char> _outboundBuffer;  // prefix and message; empty when there is none
  uint32_t _outboundPosition;
  uint32_t _outboundBufferSize;
};
