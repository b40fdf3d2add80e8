/*
 * Exercises loadKey, which returns the key stored at a path and creates it when missing, with
 * competing callers and with a path that cannot be read as a file.
 */
#include "cmd/setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::cmd {
namespace {

// Each round uses a new path whose folders do not exist yet, so the callers compete over the first
// creation twenty times.
TEST(LoadKey, ConcurrentCreationsEndWithOneKey) {
  testing::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    std::string path = dir.Sub("r" + std::to_string(round) + "/state/secret.key");
    constexpr int kCallers = 6;
    // Every slot starts as a failure, so a missing result is noticed. Each thread writes its own
    // element and the vector keeps its size, so no lock is needed.
    std::vector<Result<std::string>> keys(kCallers, Fail(Error("not run")));
    {
      // The threads join when this block ends, before the results and the file are read.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { keys[i] = loadKey(path); });
    }
    auto onDisk = base::ReadFile(path);
    ASSERT_TRUE(onDisk.has_value());
    ASSERT_EQ(onDisk->size(), kKeySize);
    for (const auto& key : keys) {
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      EXPECT_EQ(*key, *onDisk) << "round " << round;
    }
    // No temporary file is left beside the key.
    auto names = base::ListDir(base::DirName(path));
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->size(), 1u);
  }
}

TEST(LoadKey, ReadFailureOtherThanMissingIsReturned) {
  testing::TempDir dir;
  std::string path = dir.Sub("secret.key");
  ASSERT_TRUE(base::MakeDirs(path, 0750).has_value());  // A folder where the key should be.
  auto key = loadKey(path);
  ASSERT_FALSE(key.has_value());
  // The folder must still be there: a failed read may not lead to a new key in its place.
  EXPECT_TRUE(base::IsDir(path));
}

}  // namespace
}  // namespace wendrix::cmd
