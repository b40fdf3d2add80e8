// Sealing and opening secret values.
#include "secretbox/secretbox.h"

#include <gtest/gtest.h>

namespace wendrix::secretbox {
namespace {

const std::string kKey(32, 'k');

TEST(SecretBox, SealsWithAFreshNonceAndOpensOnlyUnderTheSameKey) {
  // The third value has a NUL inside; the explicit length 3 keeps the "b" behind it, which a plain
  // C string would lose.
  for (std::string value : {std::string(), std::string("s3cret"), std::string("a\0b", 3)}) {
    auto a = Encrypt(kKey, value);
    auto b = Encrypt(kKey, value);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->nonce.size(), 12u);
    // Sealing adds 16 bytes whatever the length, so the empty value gives 16 and "s3cret" gives
    // 22.
    EXPECT_EQ(a->sealed.size(), value.size() + 16);
    // The same value sealed twice under one key must not reuse a nonce.
    EXPECT_NE(a->nonce, b->nonce);
    auto opened = Decrypt(kKey, a->nonce, a->sealed);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, value);

    auto wrong = Decrypt(std::string(32, 'x'), a->nonce, a->sealed);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "geheim ontcijferen mislukt");
  }
}

TEST(SecretBox, TamperedBytesAndBadKeysAreRefused) {
  auto s = Encrypt(kKey, "value");
  ASSERT_TRUE(s);
  std::string flipped = s->sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(Decrypt(kKey, s->nonce, flipped));
  // Ten bytes are fewer than the 16 that sealing adds, so this must end in an error and not in an
  // underflowing length.
  EXPECT_FALSE(Decrypt(kKey, s->nonce, s->sealed.substr(0, 10)));
  EXPECT_FALSE(Decrypt(kKey, s->nonce.substr(1), s->sealed));

  auto bad = Encrypt(std::string(31, 'k'), "value");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "sleutel: invalid key size 31");
}

TEST(SecretBox, TextFormRoundTripsAndHidesTheValue) {
  for (std::string value : {std::string(), std::string("x"), std::string("provider-token-1234")}) {
    auto text = SealText(kKey, value);
    ASSERT_TRUE(text);
    // A value as short as "x" may turn up in the sealed text by chance, and an empty string is
    // found in every text.
    if (value.size() > 3) {
      EXPECT_EQ(text->find(value), std::string::npos);
    }
    auto opened = OpenText(kKey, *text);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, value);
  }
  EXPECT_FALSE(OpenText(kKey, "not sealed"));
  EXPECT_FALSE(OpenText(kKey, ""));
  auto other = SealText(std::string(32, 'x'), "v");
  ASSERT_TRUE(other);
  EXPECT_FALSE(OpenText(kKey, *other));
}

}  // namespace
}  // namespace wendrix::secretbox
