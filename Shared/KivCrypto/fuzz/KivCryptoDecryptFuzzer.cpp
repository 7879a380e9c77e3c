// Any bytes as a received buffer: the first byte picks the session key (DES, AES-128 or
// AES-256, or a key text from the input), the rest is decrypted. Nothing may crash, a
// failure must leave no bytes behind, and what decrypts must encrypt and decrypt back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivCrypto/KivCryptoKey.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

const char* const kKeys[] = {
    "0123456789ABCDEF",
    "00112233445566778899aabbccddeeff",
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  ++data;
  --size;
  std::string keyText;
  if (selector % 4 == 3) {
    // The key text itself from the input, up to a zero byte or 80 characters.
    size_t length = 0;
    while (length < size && length < 80 && data[length] != 0) ++length;
    keyText.assign(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
  } else {
    keyText = kKeys[selector % 4];
  }
  KivCrypto::Key key(keyText.c_str());
  std::vector<unsigned char> plain(3, 0x5A);
  if (!key.Decrypt(std::span<const unsigned char>(data, size), plain)) {
    Check(plain.empty());
    return 0;
  }
  Check(plain.size() < size);
  if (!plain.empty()) {
    std::vector<unsigned char> sealed;
    Check(key.Encrypt(plain, sealed));
    std::vector<unsigned char> back;
    Check(key.Decrypt(sealed, back));
    Check(back == plain);
  }
  return 0;
}
