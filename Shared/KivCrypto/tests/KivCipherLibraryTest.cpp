/*
 * Loads the OpenSSL ciphers and the Whirlpool digest with and without the legacy provider. The
 * second test installs its crippled library through the seam, so that Key objects use it without
 * being told.
 */
#include "Shared/KivCrypto/KivCipherLibrary.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared/KivCrypto/KivCryptoKey.h"
#include "tests/support/KivTestSupport.h"

namespace {

using namespace KivCrypto;

TEST(CipherLibraryTest, EverythingIsThereWithTheLegacyProvider) {
  CipherLibrary library;
  EXPECT_TRUE(library.HasLegacyProvider());
  for (int id = 0; id < CIPHER_COUNT; ++id) EXPECT_NE(library.Cipher(static_cast<CipherId>(id)), nullptr) << id;
  EXPECT_NE(library.Whirlpool(), nullptr);
}

// Without the legacy provider DES and random keys fail with a line that says why; AES
// keys keep working.
TEST(CipherLibraryTest, MissingLegacyProviderIsReportedAtEveryUse) {
  kivtest::TempDir empty;
  kivtest::LogCapture log;
  // The library is pointed at an empty folder, where no provider module can be found.
  CipherLibrary library(empty.Path().c_str());
  EXPECT_FALSE(library.HasLegacyProvider());
  EXPECT_EQ(log.Count("Cannot load the OpenSSL legacy provider"), 1) << log.Text();
  std::optional<KivScopedSeam<CipherLibrary>> seam(std::in_place, &library);
  std::vector<unsigned char> out;
  const std::span<const unsigned char> in(reinterpret_cast<const unsigned char*>("message"), 7);
  bool desOk = Key("0123456789ABCDEF").Encrypt(in, out);
  // The key starts with 8 bytes; the failed generation must leave it with none.
  Key random(8);
  bool randomOk = random.GenerateRandom();
  bool aesOk = Key("00112233445566778899aabbccddeeff").Encrypt(in, out);
  // The results were kept in variables so that the normal library is back before any expectation
  // is checked.
  seam.reset();
  EXPECT_FALSE(desOk);
  EXPECT_FALSE(randomOk);
  EXPECT_EQ(random.GetSize(), 0);
  EXPECT_TRUE(log.Contains("Cipher DES-CBC is unavailable: the OpenSSL legacy provider could not be loaded"));
  EXPECT_TRUE(log.Contains("Error calling makeKey"));
  EXPECT_TRUE(log.Contains("Digest WHIRLPOOL is unavailable"));
  EXPECT_TRUE(aesOk);
  // The DES attempt used the same vector earlier, so these bytes come from the AES call.
  EXPECT_FALSE(out.empty());
}

}  // namespace
