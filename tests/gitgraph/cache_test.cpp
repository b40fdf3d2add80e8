// The graph cache: hits and misses, replacement, eviction by size, drops by repository, keys
// without a repository id, loader errors, and a load that a drop overtook.
#include "gitgraph/cache.h"

#include <gtest/gtest.h>

namespace wendrix::gitgraph {
namespace {

base::Context Ctx() { return base::Context::Background(); }

// The graph depends on the subject alone, so a test can build it again from the same subject to
// work out the bytes that an earlier put must have counted.
std::shared_ptr<const Graph> oneRow(const std::string& subject) {
  std::vector<Commit> cs(1);
  cs[0].SHA = std::string(40, 'a');
  cs[0].Subject = subject;
  cs[0].Author = "Ann";
  cs[0].Email = "ann@example.test";  // 16 bytes.
  return std::make_shared<const Graph>(Layout(cs, {{"main", cs[0].SHA, "branch"}}, "main"));
}

TEST(GraphCache, SizeEstimate) {
  std::vector<Commit> cs(1);
  cs[0].SHA = std::string(40, 'a');
  cs[0].Subject = "Init";
  cs[0].Author = "Ann";
  cs[0].Email = "ann@example.tes";  // 15 bytes.
  Graph g = Layout(cs, {{"main", cs[0].SHA, "branch"}}, "main");
  // An exact figure, so a change in what the estimate counts for this small graph shows here even
  // if the eviction tests still pass.
  EXPECT_EQ(EstimateBytes(g), 482);
}

TEST(GraphCache, GetLoadsOnceThenHits) {
  Cache c(1 << 20);
  int loads = 0;
  Loader load = [&](const base::Context&) -> Result<History> {
    ++loads;
    History h;
    h.commits.push_back({std::string(40, 'b'), "", "Bo", "b@x", "s", 1, {}});
    return h;
  };
  auto a = c.Get(Ctx(), "3:k", "main", load);
  auto b = c.Get(Ctx(), "3:k", "main", load);
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: a hit hands out the stored graph itself, shared with the
  // first caller.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loads, 1);
  CacheStats st = c.Stats();
  EXPECT_EQ(st.hits, 1);
  EXPECT_EQ(st.misses, 1);
  EXPECT_EQ(st.entries, 1);
}

TEST(GraphCache, ReplaceEvictAndDrop) {
  Cache c(1 << 20);
  c.put("1:a", 1, oneRow("x"));
  c.put("1:a", 1, oneRow("longer subject"));
  c.put("2:a", 2, oneRow("y"));
  EXPECT_EQ(c.Stats().entries, 2);
  // The second put under 1:a must take the first graph's bytes off the total before adding its
  // own, or the sum would drift upwards with each replacement.
  EXPECT_EQ(c.Stats().bytes,
            EstimateBytes(*oneRow("longer subject")) + EstimateBytes(*oneRow("y")));
  c.Drop(1);
  EXPECT_EQ(c.lookup("1:a"), nullptr);
  EXPECT_NE(c.lookup("2:a"), nullptr);
  EXPECT_EQ(c.Stats().bytes, EstimateBytes(*oneRow("y")));

  // Ten bytes is less than one graph takes, so the second put goes over the limit and pushes out
  // the older entry, while the newest one stays.
  Cache tiny(10);
  tiny.put("1:a", 1, oneRow("x"));
  EXPECT_NE(tiny.lookup("1:a"), nullptr);  // Alone, kept although above the limit.
  tiny.put("1:b", 1, oneRow("x"));
  EXPECT_EQ(tiny.lookup("1:a"), nullptr);
  EXPECT_NE(tiny.lookup("1:b"), nullptr);
}

TEST(GraphCache, KeysWithoutRepositoryID) {
  EXPECT_EQ(RepoOfKey("12:abc"), 12);
  EXPECT_EQ(RepoOfKey("12"), 12);
  EXPECT_EQ(RepoOfKey("x1:abc"), 0);
  EXPECT_EQ(RepoOfKey(":abc"), 0);
  Cache c(1 << 20);
  Loader load = [](const base::Context&) -> Result<History> { return History{}; };
  // The number stands after the colon here, so the entry belongs to repository 0: Drop(1) passes
  // it by and Drop(0) removes it.
  ASSERT_TRUE(c.Get(Ctx(), "abc:1", "main", load));
  c.Drop(1);
  EXPECT_EQ(c.Stats().entries, 1);
  c.Drop(0);
  EXPECT_EQ(c.Stats().entries, 0);
}

TEST(GraphCache, LoaderErrorsAreReturnedAndNotStored) {
  Cache c(1 << 20);
  int calls = 0;
  Loader fail = [&](const base::Context&) -> Result<History> {
    ++calls;
    return Fail(Error("git broke"));
  };
  // Three rounds, because a stored failure would leave calls at 1. A failed load still counts as a
  // miss.
  for (int i = 0; i < 3; ++i) {
    auto g = c.Get(Ctx(), "5:k", "main", fail);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), "git broke");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(c.Stats().misses, 3);
  EXPECT_EQ(c.Stats().entries, 0);
}

TEST(GraphCache, ALoadOvertakenByADropIsNotStored) {
  Cache c(1 << 20);
  Loader dropping = [&](const base::Context&) -> Result<History> {
    // Runs inside Get, so Get may not hold a lock that Drop needs while the loader works.
    c.Drop(4);  // The refs changed while git was reading.
    return History{};
  };
  // The caller still gets the graph; it is just not kept for the next one.
  ASSERT_TRUE(c.Get(Ctx(), "4:k", "main", dropping));
  EXPECT_EQ(c.Stats().entries, 0);
}

}  // namespace
}  // namespace wendrix::gitgraph
