/*
 * Checks how resolveStorage picks the storage folder from the storage_path file in the state
 * folder and the configured path. The fixture builds real folders, each test sets up the two
 * sources, and resolve() returns the chosen path with the log text. An empty path stands for no
 * choice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "cmd/serve.h"
#include "diskusage/diskusage.h"
#include "support/testutil.h"

namespace wendrix::cmd {
namespace {

using ::testing::HasSubstr;

struct Resolved {
  std::string path;
  std::string log;
};

Resolved resolve(const config::Config& cfg) {
  Resolved r;
  // The logger writes into r by reference, so the log and the path of one call come back together.
  base::Logger log([&r](std::string_view line) { r.log += line; });
  r.path = resolveStorage(log, cfg);
  return r;
}

class ResolveStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.StatePath = dir_.Sub("state");
    // StatePath is the one setting filled in here; each test adds its own StoragePath and
    // storage_path file.
    ASSERT_TRUE(base::MakeDirs(cfg_.StatePath, 0750).has_value());
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("data"), 0755).has_value());
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("other"), 0755).has_value());
  }
  // A usable candidate needs 1 GiB free where the test folders live.
  void needSpace() {
    auto space = diskusage::Usage(dir_.path());
    if (!space || space->free < (std::uint64_t{1} << 30)) GTEST_SKIP() << "less than 1 GiB free";
  }
  testing::TempDir dir_;
  config::Config cfg_;
};

TEST_F(ResolveStorage, FileWinsOverConfigurationAndBlankFileFallsBack) {
  needSpace();
  cfg_.StoragePath = " " + dir_.Sub("other") + " ";
  dir_.Write("state/storage_path", " " + dir_.Sub("data") + "/\n");
  Resolved r = resolve(cfg_);
  EXPECT_EQ(r.path, dir_.Sub("data") + "/") << "trimmed, not cleaned";
  EXPECT_EQ(r.log, "");

  // A file of blanks counts as no choice, so the configured path is used, without its outer
  // blanks.
  dir_.Write("state/storage_path", "  \n");
  EXPECT_EQ(resolve(cfg_).path, dir_.Sub("other"));
}

TEST_F(ResolveStorage, UnusableChoicesAreLoggedAndLeftUnset) {
  struct Case {
    std::string name, file, config, log;
  };
  // The second case has a usable configured path and still ends unset: a refused choice in the
  // file does not fall back to the configuration.
  const Case kCases[] = {
      {"nothing known", "", "",
       "level=INFO msg=\"geen opslagpad; de beheerder kiest het in de "
       "webinterface\""},
      {"the state directory with a trailing slash", dir_.Sub("state") + "/", dir_.Sub("data"),
       "level=WARN msg=\"opslagpad is de state-map; kies de datadisk in de webinterface\" path=" +
           dir_.Sub("state") + "/"},
      {"configured path fails the probe", "", dir_.Sub("missing"),
       "level=WARN msg=\"opslagpad niet bruikbaar\" path=" + dir_.Sub("missing") +
           " err=\"path does not exist\""},
  };
  for (const auto& c : kCases) {
    if (c.file.empty()) {
      // The cases share one state folder, so the file of the case before must go or it would win
      // over this configuration.
      ASSERT_TRUE(base::RemoveAll(dir_.Sub("state/storage_path")).has_value());
    } else {
      dir_.Write("state/storage_path", c.file + "\n");
    }
    cfg_.StoragePath = c.config;
    Resolved r = resolve(cfg_);
    EXPECT_EQ(r.path, "") << c.name;
    EXPECT_THAT(r.log, HasSubstr(c.log)) << c.name;
  }
}

TEST_F(ResolveStorage, UnreadableFileIgnoresTheConfiguration) {
  cfg_.StoragePath = dir_.Sub("data");
  // A folder in the place of the file makes reading it fail, whatever the rights of the user who
  // runs the test.
  ASSERT_TRUE(base::MakeDirs(dir_.Sub("state/storage_path"), 0755).has_value());
  Resolved r = resolve(cfg_);
  EXPECT_EQ(r.path, "");
  EXPECT_THAT(r.log, HasSubstr("level=ERROR msg=\"opslagpad lezen\" err="));
}

}  // namespace
}  // namespace wendrix::cmd
