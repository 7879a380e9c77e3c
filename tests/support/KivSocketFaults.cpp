/*
 * Puts scripted faults in front of the real socket calls. A test queues errors per call kind and
 * byte limits for sends; each override counts its call, takes the front of its kind's queue and
 * goes on to KivSocketSystemImpl only when it finds no entry or a 0. The mutex over this state is
 * released before the real call, so a blocking call does not hold up a thread that scripts or
 * counts.
 */
#include "tests/support/KivSocketFaults.h"

#include <cerrno>

namespace kivtest {

void FaultySocketSystem::FailNext(Call call, int error, int times) {
  KivMutexLock lock(_mutex);
  // Appends, so scripts add up in order: FailNext(kRecv, 0, 2) and then FailNext(kRecv,
  // ECONNRESET) let two receives through and fail the third.
  for (int i = 0; i < times; ++i) _faults[call].push_back(error);
}

void FaultySocketSystem::ShortenNextSends(size_t bytes, int times) {
  KivMutexLock lock(_mutex);
  for (int i = 0; i < times; ++i) _sendLimits.push_back(bytes);
}

int FaultySocketSystem::Calls(Call call) {
  KivMutexLock lock(_mutex);
  return _calls[call];
}

bool FaultySocketSystem::TakeFault(Call call, int& error) {
  KivMutexLock lock(_mutex);
  ++_calls[call];
  if (_faults[call].empty()) return false;
  error = _faults[call].front();
  _faults[call].pop_front();
  return error != 0;
}

size_t FaultySocketSystem::SendLength(size_t length) {
  KivMutexLock lock(_mutex);
  if (_sendLimits.empty()) return length;
  const size_t limit = _sendLimits.front();
  _sendLimits.pop_front();
  // The limit is used up even by a send shorter than it: 10 bytes under a limit of 100 go out
  // whole.
  return length < limit ? length : limit;
}

int FaultySocketSystem::Connect(int fd, const sockaddr* address, socklen_t length) {
  return FaultOr(kConnect, [&] { return KivSocketSystemImpl::Connect(fd, address, length); });
}

ssize_t FaultySocketSystem::Send(int fd, const void* bytes, size_t length, int flags) {
  // SendLength runs inside the lambda, so a send that fails by script leaves the next limit in the
  // queue.
  return FaultOr(kSend, [&] { return KivSocketSystemImpl::Send(fd, bytes, SendLength(length), flags); });
}

ssize_t FaultySocketSystem::Recv(int fd, void* buffer, size_t length, int flags) {
  return FaultOr(kRecv, [&] { return KivSocketSystemImpl::Recv(fd, buffer, length, flags); });
}

ssize_t FaultySocketSystem::SendTo(int fd, const void* bytes, size_t length, int flags,
                                   const sockaddr* to, socklen_t toLength) {
  return FaultOr(kSendTo, [&] { return KivSocketSystemImpl::SendTo(fd, bytes, SendLength(length), flags, to, toLength); });
}

ssize_t FaultySocketSystem::RecvFrom(int fd, void* buffer, size_t length, int flags,
                                     sockaddr* from, socklen_t* fromLength) {
  return FaultOr(kRecvFrom, [&] { return KivSocketSystemImpl::RecvFrom(fd, buffer, length, flags, from, fromLength); });
}

int FaultySocketSystem::GetIfAddrs(ifaddrs** list) {
  return FaultOr(kGetIfAddrs, [&] { return KivSocketSystemImpl::GetIfAddrs(list); });
}

ssize_t FaultySocketSystem::SendMsg(int fd, const msghdr* message, int flags) {
  return FaultOr(kSendMsg, [&] { return KivSocketSystemImpl::SendMsg(fd, message, flags); });
}

ssize_t FaultySocketSystem::RecvMsg(int fd, msghdr* message, int flags) {
  return FaultOr(kRecvMsg, [&] { return KivSocketSystemImpl::RecvMsg(fd, message, flags); });
}

void FaultySocketSystem::SkipIdleWaits(KivTestClock* clock) {
  KivMutexLock lock(_mutex);
  _idleClock = clock;
}

int FaultySocketSystem::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return FaultOr(kPoll, [&] {
    KivTestClock* clock = nullptr;
    {
      KivMutexLock lock(_mutex);
      clock = _idleClock;
    }
    // A zero time-out does not wait anyway, and a negative one gives no length to move the clock
    // by.
    if (clock == nullptr || timeoutMs <= 0) return KivSocketSystemImpl::Poll(fds, count, timeoutMs);
    const int ready = KivSocketSystemImpl::Poll(fds, count, 0);
    if (ready == 0) clock->Advance(timeoutMs);
    return ready;
  });
}

int FaultySocketSystem::GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                                    addrinfo** result) {
  // FaultOr does not fit here: getaddrinfo returns its error code itself, not -1 with errno.
  int error = 0;
  if (TakeFault(kGetAddrInfo, error)) {
    *result = nullptr;
    return error;
  }
  return KivSocketSystemImpl::GetAddrInfo(node, service, hints, result);
}

}  // namespace kivtest
