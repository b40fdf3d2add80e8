#include "card/cache.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrix::card {
namespace {

TEST(Cache, GetCountsOnlyHits) {
  Cache c(kCacheSize);
  EXPECT_EQ(c.Get("a"), nullptr);
  EXPECT_EQ(c.Hits(), 0);
  c.Put("a", "png-a");
  auto got = c.Get("a");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "png-a");
  EXPECT_EQ(c.Get("b"), nullptr);
  EXPECT_EQ(c.Hits(), 1);
}

TEST(Cache, EvictsByAgeOfFirstInsertion) {
  Cache c(kCacheSize);
  for (int i = 0; i < 128; ++i) c.Put("k" + std::to_string(i), "v" + std::to_string(i));
  // Reading the oldest and storing it again renews nothing.
  ASSERT_NE(c.Get("k0"), nullptr);
  c.Put("k0", "v0 again");
  auto held = c.Get("k0");
  EXPECT_EQ(*held, "v0 again");
  c.Put("k128", "v128");  // The 129th distinct key evicts the first one stored.
  EXPECT_EQ(c.Get("k0"), nullptr);
  EXPECT_NE(c.Get("k1"), nullptr);
  EXPECT_NE(c.Get("k128"), nullptr);
  EXPECT_EQ(*held, "v0 again");  // Bytes handed out stay valid after eviction.
  c.Put("k129", "v129");
  EXPECT_EQ(c.Get("k1"), nullptr);
  EXPECT_NE(c.Get("k2"), nullptr);
}

TEST(Cache, CapacityOfOne) {
  Cache c(0);  // Counts as 1.
  c.Put("a", "1");
  c.Put("b", "2");
  EXPECT_EQ(c.Get("a"), nullptr);
  EXPECT_EQ(*c.Get("b"), "2");
}

TEST(Cache, DrawingBound) { EXPECT_GE(MaxAtOnce(), 1u); }

}  // namespace
}  // namespace wendrix::card
