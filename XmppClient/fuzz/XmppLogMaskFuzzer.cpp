// Arbitrary log messages through the mask: no crash, masking twice changes nothing, and a
// secret element's content never survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "XmppClient/XmppLogMask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string once = XmppMaskSecrets(input);
  if (XmppMaskSecrets(once) != once) abort();
  // A secret planted after whatever came before must be gone.
  const std::string secret = "Zq9SECRETq9Z";
  if (input.find(secret) == std::string::npos) {
    const std::string planted = input + "<password>" + secret + "</password>";
    if (XmppMaskSecrets(planted).find(secret) != std::string::npos) abort();
  }
  (void)XmppTextForLog(input);
  return 0;
}
