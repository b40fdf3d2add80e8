/*
 * Runs the wendrix command line through RunWendrix and checks its exit status and both output
 * streams. The dispatch and flag cases need no files, while the token and lookup cases work in a
 * temporary folder that holds the configuration, the state folder and the key. Expected messages
 * are mostly compared whole, so a changed wording or line feed in the program has to be changed
 * here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::cmd {
namespace {

using ::testing::HasSubstr;
using testing::RunWendrix;
using ::testing::StartsWith;

// Compared in full with the error stream, blanks and line feeds included.
const std::string kUsage =
    "Wendrix\n"
    "\n"
    "  wendrix serve --config /etc/wendrix/config.yml\n"
    "  wendrix hook pre-receive\n"
    "  wendrix token create --config /etc/wendrix/config.yml --user rix --name laptop\n"
    "  wendrix example-config\n"
    "  wendrix version\n";

const std::string kTokenUsage =
    "gebruik: wendrix token create --config \u2026 --user \u2026 --name \u2026\n";

// Command words are case-sensitive, and "--version" is accepted where "-version" is not. The
// status is not uniform for usage texts: an incomplete token command ends with 1, an incomplete
// hook command with 2. Likewise version ignores further arguments, while hook pre-receive refuses
// them.
TEST(Dispatch, ExitStatusesAndTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  const Case cases[] = {
      {"no argument", {}, 2, "", kUsage},
      {"unknown word", {"help"}, 2, "", kUsage},
      {"capitalised command", {"Serve"}, 2, "", kUsage},
      {"single-dash version", {"-version"}, 2, "", kUsage},
      {"version, rest ignored", {"version", "extra"}, 0, "v0.2.0\n", ""},
      {"--version", {"--version"}, 0, "v0.2.0\n", ""},
      {"token alone", {"token"}, 1, "", kTokenUsage},
      {"token with another word", {"token", "list"}, 1, "", kTokenUsage},
      {"hook with an extra argument",
       {"hook", "pre-receive", "extra"},
       2,
       "",
       "gebruik: wendrix hook pre-receive\n"},
      {"hook alone", {"hook"}, 2, "", "gebruik: wendrix hook pre-receive\n"},
  };
  for (const auto& c : cases) {
    auto out = RunWendrix(c.args);
    EXPECT_EQ(out.exit_code, c.exit) << c.name;
    EXPECT_EQ(out.out, c.out) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
  }
}

// Both a wrong flag and a request for help write the flag descriptions to the error stream; the
// status tells them apart, 2 for the mistake and 0 for the request. The expected names have one
// dash, which a text with two dashes would also satisfy.
TEST(Flags, ErrorsAndHelp) {
  auto nope = RunWendrix({"serve", "--nope"});
  EXPECT_EQ(nope.exit_code, 2);
  EXPECT_THAT(nope.err, HasSubstr("-nope"));
  EXPECT_THAT(nope.err, HasSubstr("-config"));
  EXPECT_THAT(nope.err, HasSubstr("pad naar config.yml"));

  auto help = RunWendrix({"serve", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.err, HasSubstr("pad naar config.yml"));

  auto tokenHelp = RunWendrix({"token", "create", "-help"});
  EXPECT_EQ(tokenHelp.exit_code, 0);
  for (const char* text : {"-config", "pad naar config.yml", "-user", "gebruikersnaam", "-name",
                           "naam van het token", "\"cli\""})
    EXPECT_THAT(tokenHelp.err, HasSubstr(text));

  // The flag is the last argument, so nothing is left to serve as its value.
  auto noValue = RunWendrix({"token", "create", "--user"});
  EXPECT_EQ(noValue.exit_code, 2);
  EXPECT_THAT(noValue.err, HasSubstr("gebruikersnaam"));
}

// GoogleTest builds a new fixture for each test, so no state folder or key carries over. The paths
// are only names at first: the state folder exists once a command or the test itself creates it.
class TokenCreate : public ::testing::Test {
 protected:
  // The extra text lands right after the auth block, so an indented line would continue that
  // block; a top-level key has to start in the first column.
  std::string writeConfig(const std::string& extra = "") {
    return dir_.Write("config.yml", "base_url: http://127.0.0.1:8080\nstate_path: " + state() +
                                        "\nauth:\n  mode: dev\n" + extra);
  }
  std::string state() const { return dir_.Sub("state"); }
  std::string keyPath() const { return dir_.Sub("state/secret.key"); }
  testing::TempDir dir_;
};

// The command fails because the user is unknown, yet the folder and key are there afterwards: they
// are made before the user is looked up. The message repeats the name as typed, with its capital.
TEST_F(TokenCreate, FirstRunCreatesStateAndKeyThenReportsTheUser) {
  std::string cfg = writeConfig();
  auto out = RunWendrix({"token", "create", "--config", cfg, "--user", "Rix", "--name", "laptop"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "gebruiker Rix heeft nog niet aangemeld\n");
  EXPECT_EQ(out.out, "");
  auto dirInfo = base::Stat(state());
  ASSERT_TRUE(dirInfo && dirInfo->is_dir);
  // Leaves only permission bits outside 0750, so a stricter umask passes: 0700 gives 0, while 0755
  // leaves 0005 and fails. The key below must have exactly 0600.
  EXPECT_EQ(dirInfo->mode & 0777 & ~0750, 0u);
  auto keyInfo = base::Stat(keyPath());
  ASSERT_TRUE(keyInfo && keyInfo->exists);
  EXPECT_EQ(keyInfo->mode & 0777, 0600u);
  auto key = base::ReadFile(keyPath());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);

  // The key is made once; later runs keep it.
  RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
  EXPECT_EQ(base::ReadFile(keyPath()).value_or(""), *key);
}

TEST_F(TokenCreate, KeyOfTheWrongLengthIsRefusedAndLeftAlone) {
  std::string cfg = writeConfig();
  // One byte short, one byte long, and empty: an empty file is an invalid key, not a missing one
  // to be created.
  for (std::size_t size : {31u, 33u, 0u}) {
    std::string bad(size, 'k');
    ASSERT_TRUE(base::MakeDirs(state(), 0750).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(keyPath(), bad, 0600).has_value());
    auto out = RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
    EXPECT_EQ(out.exit_code, 1) << size;
    EXPECT_EQ(out.err, keyPath() + " moet 32 bytes zijn\n") << size;
    // The fallback must differ from each bad key. With an empty fallback, a deleted file would
    // pass as unchanged in the round of size 0.
    EXPECT_EQ(base::ReadFile(keyPath()).value_or("?"), bad) << size;
  }
}

// The configuration is checked before the state folder is made, so a refused one leaves no trace
// on disk.
TEST_F(TokenCreate, InvalidConfigurationWritesNothing) {
  std::string cfg = writeConfig("  \nbehind_proxy: true\n");
  auto out = RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("behind_proxy doet niets meer"));
  EXPECT_FALSE(base::Exists(state()));
}

TEST_F(TokenCreate, ConfigLookup) {
  std::string cfg = writeConfig();
  // A named file that does not exist fails; the lookup does not fall back to ./wendrix.yml.
  // The local file names a file as state_path, so serve stops right after reading it.
  std::string stateFile = dir_.Write("work/state-file", "");
  dir_.Write("work/wendrix.yml",
             "base_url: http://127.0.0.1\nstate_path: " + stateFile + "\nauth:\n  mode: dev\n");
  auto missing =
      RunWendrix({"serve", "--config", dir_.Sub("absent.yml")}, {}, "", dir_.Sub("work"));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "config lezen: open " + dir_.Sub("absent.yml") + ": no such file or directory\n");
  // The blanks around the value are missing from the expected message, so the path is trimmed. The
  // variable also goes before the ./wendrix.yml that is present in the working folder.
  auto fromEnv = RunWendrix({"serve"}, {{"WENDRIX_CONFIG", " " + dir_.Sub("env.yml") + " "}}, "",
                            dir_.Sub("work"));
  EXPECT_EQ(fromEnv.err,
            "config lezen: open " + dir_.Sub("env.yml") + ": no such file or directory\n");
  // With neither, ./wendrix.yml in the working folder is read.
  auto local = RunWendrix({"serve"}, {}, "", dir_.Sub("work"));
  EXPECT_EQ(local.exit_code, 1);
  // Together these show that the local file was read: there is no read error, and the message
  // names the state path that stands only in that file.
  EXPECT_THAT(local.err, ::testing::Not(HasSubstr("config lezen")));
  EXPECT_THAT(local.err, HasSubstr(stateFile));
}

}  // namespace
}  // namespace wendrix::cmd
