/*
 * Feeds one Mersenne Twister from 512 device bytes and hands out its outputs in unbroken runs.
 * Seed and Draw both take the mutex and go through SeedLocked, so whichever comes first does the
 * seeding. A failed attempt leaves _seeded false, and the next call reads the device again.
 */
#include "Shared/KivCrypto/KivSessionRandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/KivBase/KivTrace.h"

namespace KivCrypto {

SessionRandom::SessionRandom(const char* devicePath)
    : _seeded(false), _devicePath(devicePath != nullptr ? devicePath : "/dev/urandom") {}

SessionRandom::~SessionRandom() = default;

int SessionRandom::ReadDevice(unsigned char* buffer, size_t size) {
  int fd = open(_devicePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  size_t done = 0;
  // A short read is completed by further reads; the seed is always 128 words.
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    // A signal that interrupts the read is retried. End of file or another error ends the loop,
    // and the byte count then gives result 2.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size ? 0 : 2;
}

bool SessionRandom::SeedLocked() {
  if (_seeded) return true;
  unsigned char bytes[SEED_BYTES];
  int result = ReadDevice(bytes, sizeof bytes);
  if (result != 0) {
    KIV_ERROR(result == 1 ? "Failed to open %s" : "Failed to read from %s", _devicePath.c_str());
    return false;
  }
  uint32_t words[SEED_BYTES / 4];
  for (size_t i = 0; i < SEED_BYTES / 4; ++i) {
    // The words are built least significant byte first on every host: bytes 01 02 03 04 give
    // 0x04030201.
    words[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
               static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
  _generator.InitByArray(words, SEED_BYTES / 4);
  _seeded = true;
  return true;
}

bool SessionRandom::Seed() {
  KivMutexLock lock(_mutex);
  return SeedLocked();
}

bool SessionRandom::Draw(uint32_t* words, size_t count) {
  KivMutexLock lock(_mutex);
  if (!SeedLocked()) return false;
  for (size_t i = 0; i < count; ++i) words[i] = _generator.Next();
  return true;
}

SessionRandom& SessionRandom::DefaultImpl() {
  // Never destroyed, so that a thread making a key while the process exits finds it intact.
  static SessionRandom* builtIn = new SessionRandom();
  return *builtIn;
}

// Seeds whichever generator the seam currently returns, which need not be the built-in one.
bool SeedRandom() { return GetSessionRandom().Seed(); }

}  // namespace KivCrypto
