// Many threads reading, storing and dropping at once. This file is also built alone with
// ThreadSanitizer (the readcache_tsan test).
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "readcache/readcache.h"

namespace wendrix::readcache {
namespace {

constexpr int kRepos = 4;
constexpr int kKeys = 16;
constexpr int kThreads = 8;
constexpr int kOpsPerThread = 2500;

// A fresh folder, removed afterwards. Kept here rather than in the test support library, so
// that the ThreadSanitizer build needs nothing built with other sanitizers.
class Folder {
 public:
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    auto made = base::MakeTempDir(tmp && *tmp ? tmp : "/tmp", "wendrix-readcache-");
    EXPECT_TRUE(made);
    if (made) path_ = *made;
  }
  ~Folder() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void raiseTo(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

// Every entry-shaped file below the cache directory: count and total size.
std::pair<std::int64_t, std::int64_t> onDisk(const std::string& dir) {
  std::int64_t count = 0, bytes = 0;
  for (const auto& repo : base::ListDir(dir).value_or(std::vector<std::string>{})) {
    for (const char* bucket : {"refs", "sha"}) {
      std::string folder = dir + "/" + repo + "/" + bucket;
      for (const auto& name : base::ListDir(folder).value_or(std::vector<std::string>{})) {
        auto info = base::Lstat(folder + "/" + name);
        EXPECT_FALSE(name.starts_with(".tmp-")) << "a temporary file was left: " << name;
        if (!info || !info->is_regular) continue;
        ++count;
        bytes += info->size;
      }
    }
  }
  return {count, bytes};
}

// Each repository has a version that goes up before each drop; a stored value is the version
// its writer saw after taking the generation. Once a drop for version V has returned, no read
// may find a value below V in the buckets it removed.
TEST(ReadCacheConcurrency, ReadersWritersAndDrops) {
  Folder tmp;
  auto opened = Cache::Open(tmp.path(), 3000);  // Small: evictions happen all the time.
  ASSERT_TRUE(opened) << opened.error().Text();
  Cache& c = **opened;

  std::atomic<std::int64_t> version[kRepos + 1] = {};
  std::atomic<std::int64_t> settledRefs[kRepos + 1] = {};  // Raised by every kind of drop.
  std::atomic<std::int64_t> settledAll[kRepos + 1] = {};   // Raised by DropRepo and Clear.
  std::atomic<int> stale{0}, hits{0}, badValues{0};

  auto worker = [&](int seed) {
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    for (int i = 0; i < kOpsPerThread; ++i) {
      int repo = 1 + static_cast<int>(rng() % kRepos);
      Bucket bucket = rng() % 2 ? Bucket::kRefs : Bucket::kSha;
      std::string key = "k" + std::to_string(rng() % kKeys);
      unsigned op = rng() % 100;
      if (op < 45) {
        std::int64_t floor =
            bucket == Bucket::kRefs ? settledRefs[repo].load() : settledAll[repo].load();
        std::int64_t got = -1;
        bool hit = c.GetJSON(repo, bucket, key, [&](std::string_view json) {
          auto r = std::from_chars(json.data(), json.data() + json.size(), got);
          return r.ec == std::errc();
        });
        if (!hit) continue;
        ++hits;
        if (got < floor) ++stale;
        if (got < 0) ++badValues;
      } else if (op < 92) {
        std::uint64_t gen = c.Gen(repo);
        std::int64_t seen = version[repo].load();
        std::string json = std::to_string(seen);
        json.resize(48, ' ');  // About 50 bytes an entry.
        c.PutJSONAt(repo, bucket, key, json, gen);
      } else if (op < 97) {
        std::int64_t v = ++version[repo];
        c.DropRefs(repo);
        raiseTo(settledRefs[repo], v);
      } else if (op < 99) {
        std::int64_t v = ++version[repo];
        c.DropRepo(repo);
        raiseTo(settledRefs[repo], v);
        raiseTo(settledAll[repo], v);
      } else {
        std::int64_t vs[kRepos + 1];
        for (int r = 1; r <= kRepos; ++r) vs[r] = ++version[r];
        c.Clear();
        for (int r = 1; r <= kRepos; ++r) {
          raiseTo(settledRefs[r], vs[r]);
          raiseTo(settledAll[r], vs[r]);
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t + 1);
  }

  EXPECT_EQ(stale.load(), 0) << "a value computed before a drop was read after it";
  EXPECT_EQ(badValues.load(), 0);
  EXPECT_GT(hits.load(), 0) << "the mix must exercise hits";
  auto u = c.Usage();
  auto [count, bytes] = onDisk(c.Dir());
  EXPECT_EQ(u.Entries, count) << "index and disk agree";
  EXPECT_EQ(u.Bytes, bytes);
  EXPECT_LE(u.Bytes, u.Max);
  EXPECT_EQ(u.Hits, hits.load());
}

}  // namespace
}  // namespace wendrix::readcache
