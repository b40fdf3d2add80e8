#include "auth/pkce.h"

#include <gtest/gtest.h>

namespace wendrix::auth {
namespace {

bool urlAlphabet(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PKCE, VerifiersAndChallenges) {
  auto a = NewPKCEVerifier(), b = NewPKCEVerifier();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_TRUE(urlAlphabet(*a));
  EXPECT_EQ(PKCEChallenge(*a).size(), 43u);
  EXPECT_EQ(PKCEChallenge(*a), PKCEChallenge(*a));
  // RFC 7636, appendix B.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace wendrix::auth
