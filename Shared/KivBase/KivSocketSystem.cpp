/*
 * Carries out socket operations by handing the arguments to the operating system and its answer
 * straight back. Callers reach the object through KivSockets(), which picks an installed double
 * first; the plain functions at the end take the same path. Nothing is retried or stored here, so
 * EINTR and partial transfers are left to the caller.
 */
#include "Shared/KivBase/KivSocketSystem.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

// Built on first use, which C++ makes thread-safe; it has no fields, so threads can share it.
KivSocketSystem& KivSocketSystem::DefaultImpl() {
  static KivSocketSystemImpl real;
  return real;
}

int KivSocketSystemImpl::Socket(int family, int type, int protocol) {
  return ::socket(family, type, protocol);
}
// On Linux the descriptor is gone even after EINTR: a second Close could hit a descriptor another
// thread just received.
int KivSocketSystemImpl::Close(int fd) { return ::close(fd); }
int KivSocketSystemImpl::Shutdown(int fd, int how) { return ::shutdown(fd, how); }
int KivSocketSystemImpl::Bind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}
int KivSocketSystemImpl::Listen(int fd, int backlog) { return ::listen(fd, backlog); }
// length goes in as the buffer size and comes back as the address size, so set it again before
// each call.
int KivSocketSystemImpl::Accept(int fd, sockaddr* address, socklen_t* length) {
  return ::accept(fd, address, length);
}
int KivSocketSystemImpl::Connect(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}
// May take fewer bytes than asked: if 600 of 1000 are taken, the caller still has 400 to send.
ssize_t KivSocketSystemImpl::Send(int fd, const void* bytes, size_t length, int flags) {
  return ::send(fd, bytes, length, flags);
}
// With a non-null offset, the file's own position stays put and the offset advances: from 100,
// sending 50 bytes leaves 150.
ssize_t KivSocketSystemImpl::SendFile(int outFd, int inFd, off_t* offset, size_t count) {
  return ::sendfile(outFd, inFd, offset, count);
}
ssize_t KivSocketSystemImpl::Recv(int fd, void* buffer, size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}
ssize_t KivSocketSystemImpl::SendTo(int fd, const void* bytes, size_t length, int flags,
                                    const sockaddr* to, socklen_t toLength) {
  return ::sendto(fd, bytes, length, flags, to, toLength);
}
ssize_t KivSocketSystemImpl::RecvFrom(int fd, void* buffer, size_t length, int flags,
                                      sockaddr* from, socklen_t* fromLength) {
  return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}
// The sets are overwritten with the ready descriptors, and Linux also changes timeout, so refill
// both before calling again.
int KivSocketSystemImpl::Select(int nfds, fd_set* read, fd_set* write, fd_set* except,
                                timeval* timeout) {
  return ::select(nfds, read, write, except, timeout);
}
// Waits in real time: moving a KivTestClock does not end it.
int KivSocketSystemImpl::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}
int KivSocketSystemImpl::GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
  return ::getsockopt(fd, level, name, value, length);
}
int KivSocketSystemImpl::SetSockOpt(int fd, int level, int name, const void* value,
                                    socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}
int KivSocketSystemImpl::GetSockName(int fd, sockaddr* address, socklen_t* length) {
  return ::getsockname(fd, address, length);
}
int KivSocketSystemImpl::GetPeerName(int fd, sockaddr* address, socklen_t* length) {
  return ::getpeername(fd, address, length);
}
int KivSocketSystemImpl::IoctlInt(int fd, unsigned long request, int* value) {
  return ::ioctl(fd, request, value);
}
int KivSocketSystemImpl::Fcntl(int fd, int command, int value) {
  return ::fcntl(fd, command, value);
}
// Failure is the returned code, not errno, unless that code is EAI_SYSTEM. Release a successful
// result through FreeAddrInfo.
int KivSocketSystemImpl::GetAddrInfo(const char* node, const char* service,
                                     const addrinfo* hints, addrinfo** result) {
  return ::getaddrinfo(node, service, hints, result);
}
void KivSocketSystemImpl::FreeAddrInfo(addrinfo* list) { ::freeaddrinfo(list); }
ssize_t KivSocketSystemImpl::SendMsg(int fd, const msghdr* message, int flags) {
  return ::sendmsg(fd, message, flags);
}

ssize_t KivSocketSystemImpl::RecvMsg(int fd, msghdr* message, int flags) {
  return ::recvmsg(fd, message, flags);
}

int KivSocketSystemImpl::GetIfAddrs(ifaddrs** list) { return ::getifaddrs(list); }
void KivSocketSystemImpl::FreeIfAddrs(ifaddrs* list) { ::freeifaddrs(list); }

// The seam is looked up on each call, so a pointer to this function taken earlier still reaches a
// double installed later.
int KivSystemConnect(int fd, const sockaddr* address, socklen_t length) {
  return KivSockets().Connect(fd, address, length);
}
int KivSystemGetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** result) {
  return KivSockets().GetAddrInfo(node, service, hints, result);
}
void KivSystemFreeAddrInfo(addrinfo* list) { KivSockets().FreeAddrInfo(list); }
