/*
 * Checks the standard and URL-safe Base64 codecs in both directions and the input they refuse. The
 * standard decoder accepts text with or without padding, while the URL decoder takes no padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace wendrix::base {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  // RFC 4648, section 10.
  struct Case {
    std::string_view plain, padded, bare;
  };
  const Case kCases[] = {{"", "", ""},
                         {"f", "Zg==", "Zg"},
                         {"fo", "Zm8=", "Zm8"},
                         {"foo", "Zm9v", "Zm9v"},
                         {"foob", "Zm9vYg==", "Zm9vYg"},
                         {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                         {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                         {std::string_view("\xff\xfe\x00", 3), "//4A", "//4A"}};
  for (const auto& c : kCases) {
    std::string plain(c.plain);
    EXPECT_EQ(Base64Encode(plain), c.padded);
    EXPECT_EQ(Base64Encode(plain, Padding::kNoPad), c.bare);
    // The "?" turns a refused input into an ordinary mismatch instead of a read from an empty
    // result.
    EXPECT_EQ(Base64Decode(c.padded).value_or("?"), plain) << c.padded;
    EXPECT_EQ(Base64Decode(c.bare).value_or("?"), plain) << c.bare;
  }
}

TEST(Base64, RefusesForeignCharactersAndImpossibleLengths) {
  for (std::string_view bad : {"Zm9v!", "Z", "Zm9vY", "Zm 9v", "Zg=a", "===="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Base64URL, RoundTripsAndRefusesForeignText) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00\x01"}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  // The bits 111110 111111 1111 are filled up with 00, giving 62, 63 and 60, or "-", "_" and "8".
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // "Zh" would be "f" but for bits left over in its last character.
  for (const char* bad : {"a", "ab=", "a+b/", "Zm9v!", "Zh"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace wendrix::base
