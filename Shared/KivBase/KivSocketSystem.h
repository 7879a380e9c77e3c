// The system calls of the network code behind a seam, so that tests can inject EINTR,
// short writes, resets and resolution failures without a real fault:
//   KivSeam<KivSocketSystem>::Get().Send(...)       the installed double or the real calls
//   KivScopedSeam<KivSocketSystem> seam(&faulty);   a test's double for a scope
// Every operation answers as the system call does (-1 with errno, getaddrinfo's codes).
#pragma once

#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "Shared/KivBase/KivSeam.h"

class KivSocketSystem {
 public:
  virtual ~KivSocketSystem() = default;
  // The real calls (a KivSocketSystemImpl).
  static KivSocketSystem& DefaultImpl();

  virtual int Socket(int family, int type, int protocol) = 0;
  virtual int Close(int fd) = 0;
  virtual int Shutdown(int fd, int how) = 0;
  virtual int Bind(int fd, const sockaddr* address, socklen_t length) = 0;
  virtual int Listen(int fd, int backlog) = 0;
  virtual int Accept(int fd, sockaddr* address, socklen_t* length) = 0;
  virtual int Connect(int fd, const sockaddr* address, socklen_t length) = 0;
  virtual ssize_t Send(int fd, const void* bytes, size_t length, int flags) = 0;
  virtual ssize_t Recv(int fd, void* buffer, size_t length, int flags) = 0;
  virtual ssize_t SendTo(int fd, const void* bytes, size_t length, int flags, const sockaddr* to,
                         socklen_t toLength) = 0;
  virtual ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                           socklen_t* fromLength) = 0;
  virtual ssize_t SendMsg(int fd, const msghdr* message, int flags) = 0;
  virtual ssize_t RecvMsg(int fd, msghdr* message, int flags) = 0;
  virtual int Select(int nfds, fd_set* read, fd_set* write, fd_set* except, timeval* timeout) = 0;
  virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
  virtual int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) = 0;
  virtual int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) = 0;
  virtual int GetSockName(int fd, sockaddr* address, socklen_t* length) = 0;
  virtual int GetPeerName(int fd, sockaddr* address, socklen_t* length) = 0;
  // ioctl with an int argument (FIONBIO, FIONREAD) and fcntl with an int argument.
  virtual int IoctlInt(int fd, unsigned long request, int* value) = 0;
  virtual int Fcntl(int fd, int command, int value) = 0;
  virtual int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                          addrinfo** result) = 0;
  virtual void FreeAddrInfo(addrinfo* list) = 0;
  virtual int GetIfAddrs(ifaddrs** list) = 0;
  virtual void FreeIfAddrs(ifaddrs* list) = 0;
  // sendfile(2) from a file to a socket; a system without it fails with ENOSYS, and the
  // caller falls back to read and send.
  virtual ssize_t SendFile(int /*outFd*/, int /*inFd*/, off_t* /*offset*/, size_t /*count*/) {
    errno = ENOSYS;
    return -1;
  }
};

// The operating system's calls.
class KivSocketSystemImpl : public KivSocketSystem {
 public:
  int Socket(int family, int type, int protocol) override;
  int Close(int fd) override;
  int Shutdown(int fd, int how) override;
  int Bind(int fd, const sockaddr* address, socklen_t length) override;
  int Listen(int fd, int backlog) override;
  int Accept(int fd, sockaddr* address, socklen_t* length) override;
  int Connect(int fd, const sockaddr* address, socklen_t length) override;
  ssize_t Send(int fd, const void* bytes, size_t length, int flags) override;
  ssize_t Recv(int fd, void* buffer, size_t length, int flags) override;
  ssize_t SendTo(int fd, const void* bytes, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength) override;
  ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                   socklen_t* fromLength) override;
  ssize_t SendMsg(int fd, const msghdr* message, int flags) override;
  ssize_t RecvMsg(int fd, msghdr* message, int flags) override;
  int Select(int nfds, fd_set* read, fd_set* write, fd_set* except, timeval* timeout) override;
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
  int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) override;
  int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) override;
  int GetSockName(int fd, sockaddr* address, socklen_t* length) override;
  int GetPeerName(int fd, sockaddr* address, socklen_t* length) override;
  int IoctlInt(int fd, unsigned long request, int* value) override;
  int Fcntl(int fd, int command, int value) override;
  ssize_t SendFile(int outFd, int inFd, off_t* offset, size_t count) override;
  int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                  addrinfo** result) override;
  void FreeAddrInfo(addrinfo* list) override;
  int GetIfAddrs(ifaddrs** list) override;
  void FreeIfAddrs(ifaddrs* list) override;
};

// The process's socket system (the real one unless a test installed another).
inline KivSocketSystem& KivSockets() { return KivSeam<KivSocketSystem>::Get(); }

// Plain functions of the shapes of connect, getaddrinfo and freeaddrinfo that go through
// the seam, for the callers that take such functions as arguments.
int KivSystemConnect(int fd, const sockaddr* address, socklen_t length);
int KivSystemGetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** result);
void KivSystemFreeAddrInfo(addrinfo* list);
