/*
 * Checks how Wendrix and a backup server agree on a protocol: each side reports a number, the
 * lowest number it accepts and a version in headers, and a Conn turns the two pairs into a
 * verdict. Bad values from the peer fall back to 1 or are stripped instead of failing. The rest
 * covers request signing, where a secret derived from the key signs the method, path, timestamp
 * and body.
 */
#include "backup/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <string>

#include "backup/conn.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/headers.h"

namespace wendrix::backup {
namespace {

TEST(AtoiMin1, Cases) {
  struct Case {
    std::string_view in;
    int want;
  };
  // Blanks around the number and a leading plus are accepted; whatever is below 1, is no whole
  // number or does not fit an int becomes 1, so 99999999999 gives 1 and is not clamped to the
  // largest int.
  const Case kCases[] = {{"", 1},   {"0", 1},   {"-3", 1},  {"word", 1},  {" 2 ", 2},
                         {"+4", 4}, {"12", 12}, {"1.5", 1}, {"\t7\n", 7}, {"99999999999", 1}};
  for (const auto& c : kCases) EXPECT_EQ(atoiMin1(c.in), c.want) << '"' << c.in << '"';
  static_assert(atoiMin1("3") == 3 && atoiMin1("x") == 1);
}

TEST(Versions, MinimumNeverAboveOwnAndVersionFromRevision) {
  EXPECT_GE(Protocol, 1);
  EXPECT_GE(MinProtocol, 1);
  EXPECT_LE(MinProtocol, Protocol);
  // The version is the first 12 characters of the revision; 11 are too few to cut from, so that
  // reads "dev".
  EXPECT_EQ(VersionOf("949513ff99d785be8fd170e5867985c80a3a5f6c"), "949513ff99d7");
  EXPECT_EQ(VersionOf("949513ff99d"), "dev");
  EXPECT_EQ(VersionOf(""), "dev");
  // This build was made from a git checkout, which the build recorded.
  EXPECT_EQ(Version().size(), 12u) << Version();
}

TEST(PeerFromHeader, Cases) {
  struct Case {
    std::string name;
    http::Headers headers;
    Peer want;
    bool reported;
  };
  // X-Backup-Protocol decides whether the peer reported at all: without it the other two headers
  // are ignored and the defaults 1, 1 and no version apply, and an empty one reads as absent. A
  // garbage number still counts as reported.
  const Case kCases[] = {
      {"protocol alone", {{"X-Backup-Protocol", "2"}}, {2, 1, ""}, true},
      {"all three",
       {{"x-backup-protocol", "3"},
        {"X-Backup-Min-Protocol", "2"},
        {"X-Backup-Version", " v1 <b>"}},
       {3, 2, "v1b"},
       true},
      {"minimum above the protocol stays",
       {{"X-Backup-Protocol", "1"}, {"X-Backup-Min-Protocol", "5"}},
       {1, 5, ""},
       true},
      {"garbage numbers",
       {{"X-Backup-Protocol", "x"}, {"X-Backup-Min-Protocol", "-1"}},
       {1, 1, ""},
       true},
      {"no protocol header",
       {{"X-Backup-Min-Protocol", "4"}, {"X-Backup-Version", "v9"}},
       {1, 1, ""},
       false},
      {"empty protocol header", {{"X-Backup-Protocol", ""}}, {1, 1, ""}, false},
  };
  for (const auto& c : kCases) {
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool reported = !c.reported;
    EXPECT_EQ(PeerFromHeader(c.headers, &reported), c.want) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

TEST(CleanVersion, Cases) {
  struct Case {
    std::string name, in, want;
  };
  // Dropping comes before the cut at forty: the 58 characters of the fourth case shrink to "xyz",
  // whereas cutting first would lose "yz".
  const Case kCases[] = {
      {"blanks and markup", "  1.2.3 <b>  ", "1.2.3b"},
      {"quotes and controls", "v\"1\t2\x01", "v12"},
      {"fifty characters keep forty", std::string(50, 'a'), std::string(40, 'a')},
      {"forty kept after dropping", std::string(10, ' ') + "x" + std::string(45, '<') + "yz",
       "xyz"},
      {"only non-ASCII letters", "\xc3\xa9\xc3\xa8", ""},
      {"tilde and bang stay", "!~", "!~"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanVersion(c.in), c.want) << c.name;
}

TEST(Compat, Cases) {
  struct Case {
    std::string name;
    bool connected;
    int peer, peer_min, own, own_min;
    std::string_view want;
  };
  // A peer protocol below own_min gives backup_too_old, and that takes precedence over
  // wendrix_too_old, which a peer_min above own gives. With peer 1 and minimum 3 against own 2 and
  // minimum 2 both hold, and the first wins.
  const Case kCases[] = {
      {"never reported", true, 0, 0, 1, 1, ""},
      {"waiting, whatever it reported", false, 1, 5, 1, 1, ""},
      {"both at 1", true, 1, 1, 1, 1, "ok"},
      {"peer minimum 0 reads as 1", true, 1, 0, 1, 1, "ok"},
      {"peer needs a newer wendrix", true, 1, 2, 1, 1, "wendrix_too_old"},
      {"peer needs protocol 9", true, 9, 9, 1, 1, "wendrix_too_old"},
      {"peer below our minimum", true, 1, 1, 2, 2, "backup_too_old"},
      {"both too old: the backup server's verdict wins", true, 1, 3, 2, 2, "backup_too_old"},
      {"peer newer and accepting us", true, 3, 1, 2, 2, "ok"},
  };
  for (const auto& c : kCases) {
    Conn conn;
    conn.KeyHash = HashKey("wxbk_x");
    if (c.connected) conn.ServerURL = "http://127.0.0.1:9";
    conn.PeerProtocol = c.peer;
    conn.PeerMinProtocol = c.peer_min;
    EXPECT_EQ(conn.CompatWith(c.own, c.own_min), c.want) << c.name;
  }
  Conn keyless;
  keyless.ServerURL = "http://127.0.0.1:9";
  keyless.PeerProtocol = 1;
  EXPECT_EQ(keyless.Compat(), "");

  // Compat() takes no numbers and judges by this build's own, so the expected verdict holds only
  // while Protocol stays below 9.
  Conn needs9;
  needs9.KeyHash = "h";
  needs9.ServerURL = "http://127.0.0.1:9";
  needs9.PeerProtocol = 9;
  needs9.PeerMinProtocol = 9;
  EXPECT_EQ(needs9.Compat(), kWendrixTooOld);
  EXPECT_TRUE(needs9.Incompatible());
  EXPECT_EQ(CompatErrorText(needs9.Compat()),
            "Wendrix te oud voor deze backup server; update Wendrix");
  EXPECT_EQ(CompatErrorText(kBackupTooOld),
            "backup server te oud voor deze Wendrix; update de backup server");
  EXPECT_EQ(CompatErrorText("ok"), "");
}

TEST(SetOwnHeaders, ReplacesEarlierValues) {
  // Two earlier values, because a header may repeat: setting must leave one entry, where appending
  // or replacing just the first would leave more.
  http::Headers h{{"X-Wendrix-Protocol", "7"}, {"X-Wendrix-Protocol", "8"}};
  SetOwnHeaders(h);
  EXPECT_EQ(h.Values("X-Wendrix-Protocol"), std::vector<std::string>{std::to_string(Protocol)});
  EXPECT_EQ(h.Get("X-Wendrix-Min-Protocol"), std::to_string(MinProtocol));
  EXPECT_EQ(h.Get("X-Wendrix-Version"), Version());
}

// The expected digests in the Vector test were made from this exact text, so changing it means
// making them again.
constexpr std::string_view kKey =
    "wxbk_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// HMAC-SHA256 by OpenSSL's own one-shot call, keyed with the secret's hexadecimal text.
std::string opensslHmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

TEST(Signature, Vector) {
  // Made with the openssl command line, which a backup server's developer can repeat:
  //   printf '%s' "wendrix-backup-sign1$KEY" | openssl dgst -sha256
  //   printf 'POST\n/base/api/v1/notify\n1700000000\n%s' "$BODYHASH" |
  //     openssl dgst -sha256 -hmac "$SECRET"
  const std::string secret = SigningSecret(kKey);
  EXPECT_EQ(secret, "8dcd77406d376e57295b0a5f17c6f87a3a0f50b3fed4946b296a1c1c58ead92c");
  EXPECT_EQ(HashKey(kKey), "157b0448a4bf568d814723859650d8efa146d2ca49d628da1922447fd0408beb");
  EXPECT_EQ(Signature(secret, "POST", "/base/api/v1/notify", "1700000000", R"({"a":1})"),
            "30ce3e6820aae8f95c1cacaf0fcbaec8abca515f9f88303121240cae243765ff");
  EXPECT_EQ(Signature(secret, "get", "/api/v1/status", "1700000000", ""),
            "e9ca284eb8fddf7f88ebd6a005ad3d71fc2ea99d80e4faab61aee26d9e4370ae");

  // Spells out the signed text: upper-case method, path, timestamp and the hexadecimal SHA-256 of
  // the body, joined by newlines with none at the end. The call passes "put", so the match also
  // shows the method being upper-cased.
  const std::string message = "PUT\n/api/v1/x\n1\n" + base::Sha256Hex("body");
  EXPECT_EQ(Signature(secret, "put", "/api/v1/x", "1", "body"), opensslHmac(secret, message));
}

TEST(Signature, EveryPartCounts) {
  const std::string secret = SigningSecret(kKey);
  const std::string base = Signature(secret, "POST", "/p", "100", "body");
  EXPECT_NE(Signature(secret, "POST", "/p", "100", "bodY"), base);
  EXPECT_NE(Signature(secret, "POST", "/q", "100", "body"), base);
  EXPECT_NE(Signature(secret, "PUT", "/p", "100", "body"), base);
  EXPECT_NE(Signature(secret, "POST", "/p", "101", "body"), base);
  EXPECT_NE(Signature(SigningSecret("wxbk_other"), "POST", "/p", "100", "body"), base);
  EXPECT_EQ(Signature(secret, "post", "/p", "100", "body"), base);
}

TEST(Sign, SignsTheDecodedPathWithTheBasePath) {
  const std::string secret = SigningSecret(kKey);
  http::ClientRequest req;
  req.method = "post";
  // The signed path is percent-decoded and leaves out the query: %20 becomes a blank and %2F a
  // slash, so the path ends in actions/a/b.
  req.url = "http://127.0.0.1:9/base%20dir/api/v1/actions/a%2Fb?wait=false";
  req.headers.Set("X-Wendrix-Signature", "stale");
  Sign(req, secret, "inst", "{}", base::FromUnix(1700000000));
  EXPECT_EQ(req.headers.Get("X-Wendrix-Instance"), "inst");
  EXPECT_EQ(req.headers.Get("X-Wendrix-Timestamp"), "1700000000");
  EXPECT_EQ(req.headers.Values("X-Wendrix-Signature"),
            std::vector<std::string>{
                Signature(secret, "POST", "/base dir/api/v1/actions/a/b", "1700000000", "{}")});
}

}  // namespace
}  // namespace wendrix::backup
