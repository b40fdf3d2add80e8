#include "backup/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

TEST(ApplyPending, WithoutReadyMarkerNothingHappens) {
  testing::TempDir dir;
  auto none = ApplyPending(dir.path());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(*none);

  dir.Write(".restore/state/wendrix.db", "staged");  // Staged, but not marked ready.
  auto staged = ApplyPending(dir.path());
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(*staged);
  EXPECT_TRUE(base::Exists(dir.Sub(".restore/state/wendrix.db")));
}

TEST(ApplyPending, ReadyRestoreIsNeverPassedOver) {
  testing::TempDir dir;
  dir.Write(".restore/READY", "");
  auto ready = ApplyPending(dir.path());
  ASSERT_FALSE(ready.has_value());
  EXPECT_THAT(ready.error().Text(), ::testing::HasSubstr(".restore/READY"));
}

}  // namespace
}  // namespace wendrix::backup
