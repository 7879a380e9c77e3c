/*
 * Seals and opens short texts with one fixed key, then shows what makes opening fail: another
 * context, another key, a changed byte or a missing one.
 */
#include "Shared/KivCrypto/KivSecretBox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using KivCrypto::SecretBox;

const unsigned char kKey[SecretBox::KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(SecretBoxTest, SealedValuesOpenOnlyUnderTheirKeyAndContext) {
  SecretBox box(kKey);
  // The last text is given with its length of 5, since its leading zero byte would otherwise end
  // it at once.
  for (std::string plain : {std::string(""), std::string("s3cret"), std::string("\0\xff|'\"", 5)}) {
    std::string sealed, again, opened;
    ASSERT_TRUE(box.Seal(plain, "Account Settings", &sealed));
    ASSERT_TRUE(box.Seal(plain, "Account Settings", &again));
    // Sealing adds 12 bytes of nonce and 16 of tag, so even an empty text takes 28.
    EXPECT_EQ(sealed.size(), plain.size() + SecretBox::NONCE_SIZE + SecretBox::TAG_SIZE);
    EXPECT_NE(sealed, again);  // a fresh nonce each time
    // An empty text is found at position 0 of any string, so the search would prove nothing.
    if (!plain.empty()) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    ASSERT_TRUE(box.Open(sealed, "Account Settings", &opened));
    EXPECT_EQ(opened, plain);
    EXPECT_FALSE(box.Open(sealed, "Network Proxy Password", &opened));
  }
}

TEST(SecretBoxTest, AnyAlteredByteIsRefused) {
  SecretBox box(kKey);
  std::string sealed, opened;
  ASSERT_TRUE(box.Seal("password", "k", &sealed));
  // The loop covers all 36 bytes: nonce, cipher text and tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_FALSE(box.Open(altered, "k", &opened)) << i;
  }
  EXPECT_FALSE(box.Open(sealed.substr(0, sealed.size() - 1), "k", &opened));
  EXPECT_FALSE(box.Open("", "k", &opened));
  unsigned char otherKey[SecretBox::KEY_SIZE] = {};
  EXPECT_FALSE(SecretBox(otherKey).Open(sealed, "k", &opened));
}

}  // namespace
