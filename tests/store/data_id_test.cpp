// The identity of the data a database describes: the same for as long as the file is in use,
// and never carried into a database made from a restore archive.
#include "store/data_id.h"

#include <gtest/gtest.h>

#include "store/outside.h"
#include "testdb.h"

namespace wendrix::store {
namespace {

using testing::MustOpen;
using wendrix::testing::TempDir;

TEST(DataID, StaysWithTheFileAndNeverReachesARestoredCopy) {
  TempDir dir;
  const std::string live = dir.Sub("live.db"), copy = dir.Sub("copy.db");
  std::string id;
  {
    auto store = MustOpen(live);
    ASSERT_TRUE(store);
    auto first = DataID(*store, testing::Ctx());
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->size(), 32u);
    id = *first;
    EXPECT_EQ(DataID(*store, testing::Ctx()).value_or(""), id);
    ASSERT_TRUE(store->Exec(testing::Ctx(),
                            "INSERT INTO instance_settings (key, value) VALUES ('kept', 'x')"));
    ASSERT_TRUE(store->Snapshot(testing::Ctx(), copy));
  }
  {
    auto store = MustOpen(live);
    ASSERT_TRUE(store);
    EXPECT_EQ(DataID(*store, testing::Ctx()).value_or(""), id) << "the same file, reopened";
  }

  // The archive's copy, restored: its own settings stay, the identity is made anew.
  auto kept = KeepOwnSchema(copy);
  ASSERT_TRUE(kept) << kept.error().Text();
  auto store = MustOpen(copy);
  ASSERT_TRUE(store);
  EXPECT_EQ(
      store->QueryRow(testing::Ctx(), "SELECT value FROM instance_settings WHERE key = 'kept'")
          ->Text(0),
      "x");
  auto fresh = DataID(*store, testing::Ctx());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(*fresh, id);
}

}  // namespace
}  // namespace wendrix::store
