#include "Shared/KivBase/KivPort.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Shared/KivBase/KivTrace.h"

namespace {

std::atomic<KivClock*> gClock{nullptr};

int64_t SystemTimeMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// While a manual clock is installed, waiters poll it at this real interval.
constexpr long kManualPollNs = 1000000;

// Absolute deadline on the real-time clock, as pthread_cond_timedwait expects.
timespec RealTimeDeadlineAfter(time_t seconds, long nanoseconds) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  deadline.tv_nsec += nanoseconds;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

const char* const kFopenModes[6] = {"r", "w", "a", "r+", "w+", "a+"};

}  // namespace

[[maybe_unused]] static PortLayerInitializer gPortLayerInitializer;

KivTestClock::KivTestClock(int64_t startMs) : _nowMs(startMs) {}

int64_t KivTestClock::NowMs() {
  pthread_mutex_lock(&_mutex);
  int64_t now = _nowMs;
  pthread_mutex_unlock(&_mutex);
  return now;
}

void KivTestClock::Set(int64_t ms) {
  pthread_mutex_lock(&_mutex);
  _nowMs = ms;
  pthread_mutex_unlock(&_mutex);
}

void KivTestClock::Advance(int64_t ms) {
  pthread_mutex_lock(&_mutex);
  _nowMs += ms;
  pthread_mutex_unlock(&_mutex);
}

void KivSetClock(KivClock* clock) { gClock.store(clock); }
KivClock* KivGetClock() { return gClock.load(); }

extern "C" int64_t kiv_get_time_ms64(void) {
  KivClock* clock = gClock.load();
  return clock ? clock->NowMs() : SystemTimeMs();
}

extern "C" uint32_t kiv_get_time_ms(void) {
  return static_cast<uint32_t>(static_cast<uint64_t>(kiv_get_time_ms64()));
}

extern "C" int kiv_stat(const char* path, struct stat* record) {
  if (path != nullptr && stat(path, record) == 0) return 0;
  int err = path ? errno : ENOENT;
  // File names come from disks and peers: a line feed in one must not forge a log line.
  char escaped[4096];
  const char* shown = path ? path : "(null)";
  KivEscapeForLog(shown, strlen(shown), escaped, sizeof escaped);
  kiv_trace(KIV_TRACE_ERROR, __FILE__, __LINE__, "errno %d calling stat() on file %s", err, escaped);
  return -1;
}

extern "C" int kiv_open(const char* path, int flags, uint32_t pathKind) {
  if (path == nullptr || (pathKind != 1 && pathKind != 2)) {
    errno = ENOENT;
    return -1;
  }
  return open(path, flags);
}

extern "C" FILE* kiv_fopen(const char* path, uint32_t modeIndex, uint32_t pathKind) {
  if (path == nullptr || (pathKind != 1 && pathKind != 2)) {
    errno = ENOENT;
    return nullptr;
  }
  return fopen(path, kFopenModes[modeIndex % 6]);
}

int KivCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) {
  KivClock* clock = gClock.load();
  if (clock == nullptr || !clock->IsManual()) {
    const timespec deadline =
        RealTimeDeadlineAfter(timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L);
    int rc = pthread_cond_timedwait(cond, mutex, &deadline);
    return rc == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  // Manual clock: one short real wait, then report whether the test time is up; else a
  // (possibly spurious) wake. Never waiting again here matters: a signal that races with
  // the poll's own time-out may be consumed by it, and only the caller's predicate knows.
  const int64_t deadlineMs = clock->NowMs() + timeoutMs;
  const timespec deadline = RealTimeDeadlineAfter(0, kManualPollNs);
  int rc = pthread_cond_timedwait(cond, mutex, &deadline);
  if (rc != ETIMEDOUT) return 0;
  return clock->NowMs() >= deadlineMs ? ETIMEDOUT : 0;
}

void KivSleepMs(uint32_t ms) {
  KivClock* clock = gClock.load();
  if (clock == nullptr || !clock->IsManual()) {
    // Seconds and nanoseconds: ms * 1000 microseconds overflows 32 bits past 71 minutes.
    // A signal does not cut the sleep short.
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    return;
  }
  const int64_t deadlineMs = clock->NowMs() + ms;
  while (clock->NowMs() < deadlineMs) usleep(1000);
}
