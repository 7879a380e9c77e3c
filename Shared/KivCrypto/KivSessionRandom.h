// The process-wide random source of the session keys: one MT19937 seeded once from the
// random device, guarded by one mutex. When the device cannot be read the process ends
// with status -1 (through an exit function that tests replace).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/KivCrypto/KivMt19937.h"

namespace KivCrypto {

class SessionRandom {
 public:
  using ExitFunction = void (*)(int status);
  static constexpr size_t SEED_BYTES = 512;

  explicit SessionRandom(const char* devicePath = "/dev/urandom",
                         ExitFunction exitFunction = nullptr /* std::exit */);
  ~SessionRandom();
  SessionRandom(const SessionRandom&) = delete;
  SessionRandom& operator=(const SessionRandom&) = delete;

  // Seeds the generator the first time; later calls do nothing. False only when the
  // device could not be read and the exit function returned.
  bool Seed();
  // Draws count successive outputs while holding the mutex, so concurrent draws never
  // interleave. False (words untouched) when the generator cannot be seeded.
  bool Draw(uint32_t* words, size_t count);

 private:
  bool SeedLocked();
  // 0 on success, 1 when the device cannot be opened, 2 when it cannot be read in full.
  int ReadDevice(unsigned char* buffer, size_t size);

  pthread_mutex_t _mutex;
  bool _seeded;
  Mt19937 _generator;
  std::string _devicePath;
  ExitFunction _exit;
};

// The generator of the process.
SessionRandom& GetSessionRandom();
// Replaces the generator of the process (tests); nullptr restores the built-in one.
void SetSessionRandom(SessionRandom* random);
// Seeds the generator of the process once.
void SeedRandom();

}  // namespace KivCrypto
