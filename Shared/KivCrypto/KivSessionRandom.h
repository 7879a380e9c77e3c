// The process-wide random source of the session keys: one MT19937 seeded once from the
// random device, guarded by one mutex. When the device cannot be read nothing is drawn: the
// start-up seeds it first and stops with a clear error then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivCrypto/KivMt19937.h"

namespace KivCrypto {

class SessionRandom {
 public:
  static constexpr size_t SEED_BYTES = 512;

  // The generator of the process (a seam: KivSeam<SessionRandom>), never destroyed.
  static SessionRandom& DefaultImpl();

  explicit SessionRandom(const char* devicePath = "/dev/urandom");
  ~SessionRandom();
  SessionRandom(const SessionRandom&) = delete;
  SessionRandom& operator=(const SessionRandom&) = delete;

  // Seeds the generator the first time; later calls do nothing. False (logged) when the
  // device cannot be read; a later call tries again.
  bool Seed() KIV_EXCLUDES(_mutex);
  // Draws count successive outputs while holding the mutex, so concurrent draws never
  // interleave. False (words untouched) when the generator cannot be seeded.
  bool Draw(uint32_t* words, size_t count) KIV_EXCLUDES(_mutex);

 private:
  bool SeedLocked() KIV_REQUIRES(_mutex);
  // 0 on success, 1 when the device cannot be opened, 2 when it cannot be read in full.
  int ReadDevice(unsigned char* buffer, size_t size);

  KivMutex _mutex;
  bool _seeded KIV_GUARDED_BY(_mutex);
  Mt19937 _generator KIV_GUARDED_BY(_mutex);
  std::string _devicePath;
};

// The generator of the process (the built-in one unless a test installed another).
inline SessionRandom& GetSessionRandom() { return KivSeam<SessionRandom>::Get(); }
// Seeds the generator of the process once: false when its device cannot be read.
bool SeedRandom();

}  // namespace KivCrypto
