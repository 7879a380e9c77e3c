// The real socket calls with faults a test scripts: the next calls of a kind fail with an
// errno (or, for getaddrinfo, an EAI code) without reaching the system, or the next sends
// pass fewer bytes than asked; waits for a peer that stays silent can be skipped on a test
// clock. Install it with KivScopedSeam<KivSocketSystem>.
#pragma once

#include <cerrno>
#include <deque>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"

namespace kivtest {

class FaultySocketSystem : public KivSocketSystemImpl {
 public:
  enum Call {
    kConnect, kSend, kRecv, kSendTo, kRecvFrom, kPoll, kGetAddrInfo, kGetIfAddrs, kSendMsg,
    kRecvMsg, kCallKinds
  };

  // The next `times` calls of the kind fail with `error`. Error 0 lets those calls through,
  // so that a fault can come after some real calls.
  void FailNext(Call call, int error, int times = 1);
  // The next `times` sends (send and sendto) pass at most `bytes` bytes to the system.
  void ShortenNextSends(size_t bytes, int times = 1);
  // Calls of the kind made so far, failed ones included.
  int Calls(Call call);
  // From now on a poll that finds nothing ready returns at once and moves the clock on by
  // its time-out, as if the wait had passed: for peers that never answer, so that the
  // caller's deadlines run on the test clock. Null waits for real again.
  void SkipIdleWaits(KivTestClock* clock);

  int Connect(int fd, const sockaddr* address, socklen_t length) override;
  ssize_t Send(int fd, const void* bytes, size_t length, int flags) override;
  ssize_t Recv(int fd, void* buffer, size_t length, int flags) override;
  ssize_t SendTo(int fd, const void* bytes, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength) override;
  ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                   socklen_t* fromLength) override;
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
  int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                  addrinfo** result) override;
  int GetIfAddrs(ifaddrs** list) override;
  ssize_t SendMsg(int fd, const msghdr* message, int flags) override;
  ssize_t RecvMsg(int fd, msghdr* message, int flags) override;

 private:
  // Counts the call; true with the error to report when a fault is scripted for it.
  bool TakeFault(Call call, int& error);
  size_t SendLength(size_t length);
  // -1 with the scripted errno, or what the real call answers.
  template <class RealCall>
  auto FaultOr(Call call, RealCall real) -> decltype(real()) {
    int error = 0;
    if (TakeFault(call, error)) {
      errno = error;
      return -1;
    }
    return real();
  }

  KivMutex _mutex;
  std::deque<int> _faults[kCallKinds] KIV_GUARDED_BY(_mutex);
  int _calls[kCallKinds] KIV_GUARDED_BY(_mutex) = {};
  std::deque<size_t> _sendLimits KIV_GUARDED_BY(_mutex);
  KivTestClock* _idleClock KIV_GUARDED_BY(_mutex) = nullptr;
};

}  // namespace kivtest
