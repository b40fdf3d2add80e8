// Many threads drawing cards at once, sharing the font faces (made on first use, while the
// threads race for them) and one cache. This file is also built alone with ThreadSanitizer
// (the card_tsan test), so it uses nothing of the shared test support.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "card/cache.h"
#include "card/card.h"
#include "card/raster.h"

namespace wendrix::card {
namespace {

constexpr int kThreads = 32;

// Cards that use every face of the layout (sans 26, 28, 30 and 48, mono 26) and faces of their
// own, so that the threads make new faces while others draw.
std::vector<std::string> documents() {
  std::vector<std::string> docs;
  Render r;
  r.Kind = "repository";
  r.Title = "acme/rocket";
  r.Description = "Launch control for the fleet.";
  r.Facts = {"Go", "3 stars"};
  r.Initial = "rocket";
  docs.push_back(SVG(r));
  r.Kind = "file";
  r.Title = "main.go";
  r.Description = "package main\n\nfunc main() {\n\tprintln(\"hi\")\n}";
  docs.push_back(SVG(r));
  for (int size = 9; size < 9 + kThreads / 2; ++size) {
    std::string s = std::to_string(size);
    docs.push_back("<svg><text x=\"10\" y=\"100\" font-size=\"" + s +
                   "\" font-family=\"sans\" fill=\"#123456\">AV To " + s +
                   "</text><text x=\"600\" y=\"300\" font-size=\"" + s +
                   "\" font-family=\"mono\" fill=\"#abc\" text-anchor=\"middle\">mono " + s +
                   "</text></svg>");
  }
  return docs;
}

TEST(CardThreads, DrawAtOnceAndAgreeWithOneThread) {
  const std::vector<std::string> docs = documents();
  Cache cache(kCacheSize);
  std::vector<std::vector<std::string>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 2; ++round) {
        const std::string& svg = docs[(t + round) % docs.size()];
        auto png = Raster(svg);
        got[t].push_back(png ? *png : std::string());
        cache.Put(svg, png ? *png : std::string());
        (void)cache.Get(svg);
        (void)cache.Hits();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Drawn again one at a time, now that every face exists: the same bytes.
  std::vector<std::string> want;
  for (const auto& svg : docs) {
    auto png = Raster(svg);
    ASSERT_TRUE(png);
    want.push_back(*png);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < 2; ++round) {
      const std::size_t d = (t + round) % docs.size();
      EXPECT_EQ(got[t][round], want[d]) << "thread " << t << " round " << round;
      auto cached = cache.Get(docs[d]);
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(*cached, want[d]);
    }
  }
  EXPECT_GE(cache.Hits(), 2 * kThreads);
}

}  // namespace
}  // namespace wendrix::card
