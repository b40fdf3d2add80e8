// The host key file: made once in the OpenSSH format that ssh-keygen reads, reused after, and
// never replaced when it cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include "base/files.h"
#include "sshd/internal.h"
#include "support/testutil.h"

namespace wendrix::sshd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string publicOf(const KeyPtr& key) {
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key.get(), &b64), SSH_OK);
  std::string out = b64 != nullptr ? b64 : "";
  ssh_string_free_char(b64);
  return out;
}

base::Output keygen(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"ssh-keygen"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return testing::RunCommand(cmd);
}

TEST(HostKey, MadeOnceInTheOpenSSHFormatAndReused) {
  testing::TempDir dir;
  const std::string path = dir.Sub("state/ssh/host_ed25519");
  ASSERT_TRUE(base::MakeDirs(dir.Sub("state"), 0750));

  auto made = LoadHostKey(path);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(ssh_key_type(made->get()), SSH_KEYTYPE_ED25519);
  auto file = base::Stat(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 0777, 0600);
  EXPECT_EQ(base::Stat(dir.Sub("state/ssh"))->mode & 0777, 0700);
  std::string text = base::ReadFile(path).value_or("");
  EXPECT_THAT(text, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

  // OpenSSH's own tool reads it, with the comment, and derives the same public key.
  auto listed = keygen({"-l", "-f", path});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, MatchesRegex("256 SHA256:[A-Za-z0-9+/]{43} wendrix \\(ED25519\\)\n"));
  auto pub = keygen({"-y", "-f", path});
  EXPECT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_THAT(pub.out, HasSubstr("ssh-ed25519 " + publicOf(*made)));

  auto again = LoadHostKey(path);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(publicOf(*again), publicOf(*made));
  EXPECT_EQ(base::ReadFile(path).value_or(""), text) << "the file is not rewritten";
}

TEST(HostKey, AnyKeyLibsshReadsIsAccepted) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rsa_key");
  ASSERT_EQ(keygen({"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", path}).exit_code,
            0);
  auto key = LoadHostKey(path);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_RSA);
}

TEST(HostKey, AFileThatCannotBeUsedIsAnErrorAndStaysAsItIs) {
  testing::TempDir dir;
  const std::string garbage = dir.Write("garbage", "not a key\n");
  auto bad = LoadHostKey(garbage);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr(garbage));
  EXPECT_EQ(base::ReadFile(garbage).value_or(""), "not a key\n");

  // Encrypted: nobody is asked for the passphrase.
  const std::string locked = dir.Sub("locked");
  ASSERT_EQ(keygen({"-q", "-t", "ed25519", "-N", "secret", "-f", locked}).exit_code, 0);
  EXPECT_FALSE(LoadHostKey(locked));

  // A read failure other than a missing file makes no new key.
  const std::string folder = dir.Sub("folder");
  ASSERT_TRUE(base::MakeDirs(folder, 0700));
  EXPECT_FALSE(LoadHostKey(folder));
  EXPECT_TRUE(base::IsDir(folder));
}

}  // namespace
}  // namespace wendrix::sshd
