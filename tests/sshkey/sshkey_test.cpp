// Reading pasted SSH public keys.
#include "sshkey/sshkey.h"

#include <gtest/gtest.h>

namespace wendrix::sshkey {
namespace {

// Made with ssh-keygen; the fingerprints are what ssh-keygen -l prints for them.
const std::string kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMjiUDCaySAKtreIBPjnpy7XVxdAtxAQlsVU4nmBKAeL";
const std::string kEd25519FP = "SHA256:KbEcpYnF1IawYQvj4TBzrjo/VBJ+1gqHVqtaAvuSbr0";
const std::string kRSA =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQC1G/uJMaR1aO//"
    "O0PcrkdPZLAzzLznzGaxwFSzVe5pxGsQTw2aPKuKz9UxsZjkZSn0"
    "lz4BP2kz+FwePHHMvuGNgkAZQIBwz0Gl+QN9HWBGRnd/l6KOIM3Lmb59hS1DQ8flutIS74K7/"
    "rwkuHmJmyxgbghdR3wZi2CS"
    "TKuv2FujQFFAzBDgU0ZwikIID4/cEtTdhcISQ80Y3L/FOkagLqawJUzg/"
    "Sexn0GH9IsLA7IYR2aKOuHGenSAicWsdKIybPuL"
    "zMokP0Ep3/ex9/DpXyD8AlU6pzNI3fiv14csUhTEOJXlIkjykz0E95dW272fQmho1D0QJP5dPLzPvhDE79D5";
const std::string kRSAFP = "SHA256:XD/EdLcgygDg00+MwF/vwz/U/kOLrH0aPH/JtcO8V8U";
const std::string kECDSA256 =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGxVyFKnts3U1GzPf5AIPW9tfR4+I4jC53+"
    "WG99A897t"
    "+LXps/R3O/nApddp56ntyloai5n5I9O3WdKId3H0/eY=";
const std::string kECDSA256FP = "SHA256:g//XCn3C96B4m8gKFmBPriYBPnD7NpG70hf3/PHHjAY";
const std::string kECDSA384 =
    "ecdsa-sha2-nistp384 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBHdVyLrEX1YrOaE9hs/"
    "JBfV+gjoKeGI1pGaE1ljGHh1E"
    "uzfO/g0m9OjGglCg0SgkTfJWyUiT/Vmf+ufTeUF4nVhfzVYrkizP11+haP6D+QEJrwX1Pt1eOomXVzZzAVC9Kg==";
const std::string kECDSA384FP = "SHA256:vASRS/6KiBl/lqqygYPBxnAjQ55lpGjXtlQba2Tgj5U";

TEST(ParseAuthorizedKey, KeyTypesWithAndWithoutCommentsAndOptions) {
  struct Case {
    std::string name, text, key, fingerprint, comment;
  };
  const Case kCases[] = {
      {"ed25519 bare", kEd25519, kEd25519, kEd25519FP, ""},
      {"ed25519 comment", kEd25519 + " rix@laptop", kEd25519, kEd25519FP, "rix@laptop"},
      {"blank lines and blanks around", "\n  " + kEd25519 + "  my  key \n\n", kEd25519, kEd25519FP,
       "my  key"},
      {"tab separated", "ssh-ed25519\t" + kEd25519.substr(12) + "\tc", kEd25519, kEd25519FP, "c"},
      {"rsa", kRSA + " rix@laptop", kRSA, kRSAFP, "rix@laptop"},
      {"ecdsa p256", kECDSA256, kECDSA256, kECDSA256FP, ""},
      {"ecdsa p384 comment", kECDSA384 + " ci", kECDSA384, kECDSA384FP, "ci"},
      {"options", "no-pty,from=\"10.0.0.1\" " + kEd25519 + " c", kEd25519, kEd25519FP, "c"},
      {"quoted blank in options", "command=\"echo a \\\" b\",no-pty " + kRSA, kRSA, kRSAFP, ""},
  };
  for (const auto& c : kCases) {
    auto k = ParseAuthorizedKey(c.text);
    ASSERT_TRUE(k) << c.name << ": " << k.error().Text();
    EXPECT_EQ(k->PublicKey, c.key) << c.name;
    EXPECT_EQ(k->Fingerprint, c.fingerprint) << c.name;
    EXPECT_EQ(k->Comment, c.comment) << c.name;
    EXPECT_EQ(k->Type, c.key.substr(0, c.key.find(' '))) << c.name;
  }
}

TEST(ParseAuthorizedKey, MalformedTextIsRefused) {
  std::string b64 = kEd25519.substr(12);
  struct Case {
    std::string name, text;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"blanks", "   \n "},
      {"type only", "ssh-ed25519"},
      {"unknown type", "ssh-foo " + b64},
      {"two lines", kEd25519 + "\n" + kRSA},
      {"bad base64", "ssh-ed25519 AAAA!!!!"},
      {"cut key", "ssh-ed25519 " + b64.substr(0, 40)},
      {"type differs from the key", "ssh-rsa " + b64},
      {"trailing bytes", "ssh-ed25519 " + b64.substr(0, b64.size() - 1) + "AAAA"},
      {"certificate type", "ssh-ed25519-cert-v01@openssh.com " + b64},
      {"open quote in options", "command=\"x " + kEd25519},
      {"private key text", "-----BEGIN OPENSSH PRIVATE KEY-----"},
  };
  for (const auto& c : kCases) {
    auto k = ParseAuthorizedKey(c.text);
    ASSERT_FALSE(k) << c.name;
    ASSERT_NE(k.error().AsLocalised(), nullptr) << c.name;
    EXPECT_EQ(k.error().AsLocalised()->key, "err.sshBad") << c.name;
  }
}

}  // namespace
}  // namespace wendrix::sshkey
