/*
 * Exercises a cache that answers per repository, bucket and key, from files below a "cache" folder
 * and from values held in memory. PutJSON and GetJSON go through the files, HoldAt and Held
 * through memory, and both kinds of store respect the same generations: a number taken from Gen
 * before the work is stale once a drop or a clear has come between. The tests work in temporary
 * folders and often open the same folder again, because opening is when the index is rebuilt, old
 * entries are evicted and answers that may be outdated are removed. They compare what the cache
 * returns with its counters and with the files on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "readcache/readcache.h"
#include "support/testutil.h"

namespace wendrix::readcache {
namespace {

using wendrix::testing::TempDir;

// A helper that returns a value cannot use ASSERT, so a failed open is recorded and a null pointer
// comes back. Most callers use it unchecked and would then crash. The error is read only on
// failure, when the message is built.
std::shared_ptr<Cache> mustOpen(const std::string& path, std::int64_t max) {
  auto c = Cache::Open(path, max);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// Reads a value back as its JSON text; nullopt on a miss.
std::optional<std::string> get(Cache& c, std::int64_t repo, Bucket b, std::string_view key) {
  // Returning true from the callback accepts the value. Every call moves the hit or miss counter,
  // so adding a get to a test can change the numbers it expects from Usage.
  std::string got;
  bool hit = c.GetJSON(repo, b, key, [&](std::string_view json) {
    got = json;
    return true;
  });
  return hit ? std::optional<std::string>(got) : std::nullopt;
}

// The path is computed from the key alone, without asking the index, so it also works for an entry
// that was evicted or never stored.
std::string entryPath(const Cache& c, std::int64_t repo, Bucket b, std::string_view key) {
  return base::JoinPath(c.Dir(), Cache::Rel(repo, b, key));
}

// Sets a file's modification time (seconds and nanoseconds since the epoch).
void setTime(const std::string& path, std::int64_t sec, long nsec = 0) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value. A failure ends only this helper, not the test that called it.
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(ReadCacheOpen, LayoutMarkerAndDefaults) {
  TempDir tmp;
  // A path of nothing but blanks counts as no path.
  auto none = Cache::Open("   ", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "readcache: geen pad");

  // The blanks around the path are trimmed, missing parent folders are made, and "cache" is added
  // below the given folder.
  auto c = mustOpen(" " + tmp.Sub("deep/er") + " ", 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Dir(), tmp.Sub("deep/er/cache"));
  EXPECT_TRUE(base::Exists(c->Dir() + "/" + std::string(kMarker)));
  // The default limit is 512 * 1024 * 1024 bytes. Zero and negative limits both select it.
  EXPECT_EQ(c->Usage().Max, 536870912);
  EXPECT_EQ(mustOpen(tmp.Sub("deep/er"), -5)->Usage().Max, 536870912);

  c->PutJSON(12, Bucket::kRefs, "tips", R"(["main"])");
  // The file name is the first 16 bytes of the key's SHA-256 in hex, so 32 characters, below the
  // repository number and the bucket name.
  EXPECT_EQ(Cache::Rel(12, Bucket::kRefs, "tips"),
            "12/refs/" + base::HexEncode(base::Sha256("tips").substr(0, 16)));
  std::string file = entryPath(*c, 12, Bucket::kRefs, "tips");
  // An entry starts with its key on a line of its own, so a read can tell whether the file really
  // belongs to the key asked for.
  EXPECT_EQ(*base::ReadFile(file), "tips\n[\"main\"]");
  EXPECT_EQ(base::Stat(file)->mode & 0777, 0600u);
  EXPECT_EQ(get(*c, 12, Bucket::kRefs, "tips"), R"(["main"])");
  EXPECT_EQ(get(*c, 12, Bucket::kSha, "tips"), std::nullopt) << "buckets are apart";
  auto u = c->Usage();
  EXPECT_EQ(u.Entries, 1);
  // The key line counts too: 5 bytes for "tips\n" and 8 for the value.
  EXPECT_EQ(u.Bytes, 13);
  // The hit is the read from the refs bucket, the miss the same key asked for in the other bucket.
  EXPECT_EQ(u.Hits, 1);
  EXPECT_EQ(u.Misses, 1);
}

TEST(ReadCacheOpen, RefusesAFolderThatIsNotTheCaches) {
  TempDir tmp;
  // The folder exists and holds a file but no marker. Opening must fail without adding a marker,
  // or the next attempt would take the folder for the cache's own.
  std::string foreign = tmp.Write("data/cache/report.txt", "keep me");
  auto c = Cache::Open(tmp.Sub("data"), 0);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Contains(c.error().Text(), "did not write")) << c.error().Text();
  EXPECT_EQ(*base::ReadFile(foreign), "keep me");
  EXPECT_FALSE(base::Exists(tmp.Sub("data/cache/") + std::string(kMarker)));
}

// The index is rebuilt from the files: newest most recently used, the oldest evicted first
// (among equal times the one walked last), leftovers of writes removed, and files the cache
// did not write neither counted nor touched.
TEST(ReadCacheOpen, RebuildsAndEvictsTheOldestEntriesOnly) {
  TempDir tmp;
  auto first = mustOpen(tmp.path(), 0);
  // Four entries of 10 bytes each ("kN\n" and a 7-byte value).
  for (const char* k : {"k1", "k2", "k3", "k4"}) first->PutJSON(7, Bucket::kSha, k, R"("12345")");
  // Set times replace the moments of writing, which lie too close together to give a dependable
  // order.
  setTime(entryPath(*first, 7, Bucket::kSha, "k1"), 1000);  // Oldest.
  setTime(entryPath(*first, 7, Bucket::kSha, "k2"), 3000);
  setTime(entryPath(*first, 7, Bucket::kSha, "k3"), 2000);
  setTime(entryPath(*first, 7, Bucket::kSha, "k4"), 2000);
  std::string dir = first->Dir();
  std::string leftover = tmp.Write("cache/7/sha/.tmp-123", "half");
  std::string probe = tmp.Write("cache/.tmp-probe-1", "");
  // Only names that go on after ".tmp-" are leftovers of writes; this one lacks the dash and must
  // stay.
  std::string dotTmp = tmp.Write("cache/7/sha/.tmp", "not a temporary file of ours");
  // The last four each break one part of the pattern of repository number, bucket and 32
  // lower-case hex digits, while the first lies outside it altogether.
  std::vector<std::string> foreign = {
      tmp.Write("cache/notes.txt", std::string(100, 'x')),
      tmp.Write("cache/7/sha/0123456789ABCDEF0123456789ABCDEF", "upper case: not an entry"),
      tmp.Write("cache/07/sha/" + std::string(32, 'a'), "leading zero: not a repository"),
      tmp.Write("cache/other/refs/" + std::string(32, 'b'), "not a repository id"),
      tmp.Write("cache/7/misc/" + std::string(32, 'c'), "not a bucket"),
  };
  // With the oldest time of all, these files would be the first to go if eviction ever counted
  // them.
  for (const auto& f : foreign) setTime(f, 1);

  // Room for two entries: k1 (oldest) goes, then of k3 and k4 (same time) the one walked
  // last; the order of k3 and k4 in the walk is the lexical order of their file names.
  std::string n3 = base::BaseName(entryPath(*first, 7, Bucket::kSha, "k3"));
  std::string n4 = base::BaseName(entryPath(*first, 7, Bucket::kSha, "k4"));
  // Of two equal times the later in the walk goes: if k3's file name sorts after k4's, k3 is
  // removed and k4 stays.
  std::string lastWalked = n3 > n4 ? "k3" : "k4";
  std::string keptTie = n3 > n4 ? "k4" : "k3";
  // Four entries take 40 bytes, so two must go. The survivors are larger than a quarter of the new
  // limit, which shows that the size rule for storing does not remove entries already there.
  auto c = mustOpen(tmp.path(), 20);
  auto u = c->Usage();
  EXPECT_EQ(u.Entries, 2);
  EXPECT_EQ(u.Bytes, 20);
  EXPECT_FALSE(base::Exists(entryPath(*c, 7, Bucket::kSha, "k1")));
  EXPECT_FALSE(base::Exists(entryPath(*c, 7, Bucket::kSha, lastWalked)));
  EXPECT_TRUE(get(*c, 7, Bucket::kSha, "k2"));
  EXPECT_TRUE(get(*c, 7, Bucket::kSha, keptTie));
  EXPECT_FALSE(base::Exists(leftover));
  EXPECT_FALSE(base::Exists(probe));
  EXPECT_TRUE(base::Exists(dotTmp));
  for (const auto& f : foreign) EXPECT_TRUE(base::Exists(f)) << f;
  EXPECT_TRUE(base::Exists(dir + "/" + std::string(kMarker)));
}

// Refs may have moved while no open cache watched them: each opening starts without any
// repository's "refs" answers, on disk and in the index, and keeps those of fixed object ids.
TEST(ReadCacheOpen, StartsWithoutAnyAnswerThatDependsOnRefs) {
  TempDir tmp;
  auto first = mustOpen(tmp.path(), 0);
  for (std::int64_t repo : {3, 40}) {
    first->PutJSON(repo, Bucket::kRefs, "stats:main", R"({"Commits":1})");
    first->PutJSON(repo, Bucket::kSha, "tree:" + std::string(40, 'a') + ":", "[]");
  }
  const std::string refs3 = entryPath(*first, 3, Bucket::kRefs, "stats:main");
  ASSERT_TRUE(base::Exists(refs3));
  const std::string foreign = tmp.Write("cache/3/misc/" + std::string(32, 'c'), "not ours");

  // The first cache is still open here, so two objects share the folder until it is closed below.
  auto again = mustOpen(tmp.path(), 0);
  for (std::int64_t repo : {3, 40}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(get(*again, repo, Bucket::kRefs, "stats:main"), std::nullopt);
    // The whole refs folder must be gone, not just its entries.
    EXPECT_FALSE(base::Exists(base::JoinPath(again->Dir(), std::to_string(repo) + "/refs")));
    EXPECT_EQ(get(*again, repo, Bucket::kSha, "tree:" + std::string(40, 'a') + ":"), "[]");
  }
  // One answer for a fixed object id remains for each of the two repositories.
  EXPECT_EQ(again->Usage().Entries, 2);
  EXPECT_TRUE(base::Exists(foreign));
  // The cache it replaced stores nothing more, in the folder or in memory; it still reads.
  first->Close();
  first->PutJSON(3, Bucket::kRefs, "stats:main", R"({"Commits":1})");
  // The generation passed is the current one, so the refusal comes from the closing and not from a
  // stale number.
  first->HoldAt<std::string>(3, Bucket::kRefs, "held", std::make_shared<const std::string>("x"), 1,
                             first->Gen(3));
  EXPECT_FALSE(base::Exists(refs3));
  EXPECT_EQ(first->Held<std::string>(3, Bucket::kRefs, "held"), nullptr);
  EXPECT_EQ(get(*first, 3, Bucket::kSha, "tree:" + std::string(40, 'a') + ":"), "[]");
}

// The entries of a folder answer for the data its marker names: a folder opened for other
// data (the data a restore brought), or one that names none yet, starts empty and names the
// new data; the same data keeps its answers. Files the cache did not write stay.
TEST(ReadCacheOpen, EntriesMadeForOtherDataAreNotServed) {
  TempDir tmp;
  const std::string sha = "tree:" + std::string(40, 'a') + ":";
  const std::string marker = tmp.Sub("cache/") + std::string(kMarker);
  // The cache is released when the lambda returns, so the folder is no longer in use when it is
  // opened again. A failed ASSERT leaves only the lambda, which is why the caller checks for fatal
  // failures.
  auto fill = [&](std::string_view data) {
    auto c = Cache::Open(tmp.path(), 0, data);
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->PutJSON(3, Bucket::kSha, sha, "[]");
    ASSERT_EQ(get(**c, 3, Bucket::kSha, sha), "[]");
  };
  const std::string foreign = tmp.Write("cache/notes.txt", "not ours");

  struct Case {
    std::string name;
    std::string before, after;  // The data the folder was filled for and is opened for.
    bool kept;
  };
  const Case kCases[] = {
      {"the same data", "d1", "d1", true},
      {"other data", "d1", "d2", false},
      {"a folder from before it named its data", "", "d1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(tmp.Sub("cache/3")));
    // Each round starts from a marker that names no data, whatever the round before left in it.
    // The first round needs it as well: the folder already holds a foreign file and would be
    // refused without a marker.
    ASSERT_TRUE(base::WriteFileAtomic(marker, "Wendrix read cache\n", 0600));
    ASSERT_NO_FATAL_FAILURE(fill(c.before));
    auto opened = Cache::Open(tmp.path(), 0, c.after);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(get(**opened, 3, Bucket::kSha, sha).has_value(), c.kept);
    EXPECT_EQ(base::Exists(tmp.Sub("cache/3")), c.kept);
    EXPECT_EQ((*opened)->Usage().Entries, c.kept ? 1 : 0);
    // The line feeds on both sides make this match the whole line. If the marker cannot be read,
    // the empty text fails the check instead of crashing.
    EXPECT_TRUE(base::Contains(base::ReadFile(marker).value_or(""), "\ndata " + c.after + "\n"));
    EXPECT_TRUE(base::Exists(foreign));
  }
}

TEST(ReadCacheStore, Limits) {
  TempDir tmp;
  // The limit for one entry is a quarter of the whole, so 400 / 4 = 100 bytes, key line included.
  auto c = mustOpen(tmp.path(), 400);  // Entries of at most 100 bytes.
  std::string key = "k";
  std::string fits(100 - 2, '1');  // "k\n" and 98 digits: exactly a quarter.
  c->PutJSON(1, Bucket::kSha, key, fits);
  EXPECT_EQ(get(*c, 1, Bucket::kSha, key), fits);
  c->PutJSON(1, Bucket::kSha, "k2", fits + "1");
  EXPECT_FALSE(get(*c, 1, Bucket::kSha, "k2")) << "one byte over a quarter is not stored";

  // The key is stored as the first line of the file, so a key with a line feed could not be read
  // back and is not stored.
  c->PutJSON(1, Bucket::kSha, "line\nfeed", "1");
  EXPECT_FALSE(get(*c, 1, Bucket::kSha, "line\nfeed"));
  EXPECT_EQ(c->Usage().Entries, 1);

  // The same key twice counts once, with the newer size.
  c->PutJSON(1, Bucket::kSha, key, "22");
  EXPECT_EQ(c->Usage().Entries, 1);
  // "k\n" and "22" make 4 bytes; the 100 of the replaced entry are no longer counted.
  EXPECT_EQ(c->Usage().Bytes, 4);
  EXPECT_EQ(get(*c, 1, Bucket::kSha, key), "22");
}

TEST(ReadCacheStore, ReadingMakesAnEntryRecent) {
  TempDir tmp;
  // An entry is "k1\n" and 7 bytes of value, exactly the quarter that may still be stored; a
  // longer key would be left out without any error.
  auto c = mustOpen(tmp.path(), 40);  // Four entries of 10 bytes.
  for (const char* k : {"k1", "k2", "k3", "k4"}) c->PutJSON(3, Bucket::kSha, k, R"("12345")");
  ASSERT_TRUE(get(*c, 3, Bucket::kSha, "k1"));  // k2 is now the least recently used.
  c->PutJSON(3, Bucket::kSha, "k5", R"("12345")");
  EXPECT_TRUE(get(*c, 3, Bucket::kSha, "k1"));
  EXPECT_FALSE(get(*c, 3, Bucket::kSha, "k2"));
  EXPECT_FALSE(base::Exists(entryPath(*c, 3, Bucket::kSha, "k2")));
  EXPECT_EQ(c->Usage().Bytes, 40);
}

TEST(ReadCacheStore, DamagedEntriesAreMissesAndGo) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 0);
  struct Case {
    std::string name, contents;
  };
  const Case kCases[] = {
      {"no line feed", "only text"},
      {"another key", "other\n1"},
      {"refused value", "key\n{broken"},
  };
  for (const auto& tc : kCases) {
    // Stored anew in every round, because the round before ended with the entry removed.
    c->PutJSON(5, Bucket::kRefs, "key", "1");
    std::string file = entryPath(*c, 5, Bucket::kRefs, "key");
    // Written past the cache, so its index still lists the entry and only the read can notice the
    // damage.
    ASSERT_TRUE(base::WriteFileAtomic(file, tc.contents, 0600)) << tc.name;
    // The callback plays the part of a parser: by returning false it refuses the value, and the
    // cache then treats the entry as damaged.
    bool hit =
        c->GetJSON(5, Bucket::kRefs, "key", [](std::string_view json) { return json == "1"; });
    EXPECT_FALSE(hit) << tc.name;
    EXPECT_FALSE(base::Exists(file)) << tc.name;
    EXPECT_EQ(c->Usage().Entries, 0) << tc.name;
  }
}

TEST(ReadCacheGenerations, AStoreBegunBeforeADropLeavesNothing) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 0);
  std::uint64_t before12 = c->Gen(12);
  std::uint64_t before13 = c->Gen(13);
  c->DropRefs(12);
  c->PutJSONAt(12, Bucket::kRefs, "tips", "1", before12);
  // Generations belong to a repository, not to a bucket, so dropping the refs also turns away a
  // store for a fixed object id that began earlier.
  c->PutJSONAt(12, Bucket::kSha, "tree:x", "1", before12);
  EXPECT_FALSE(base::Exists(entryPath(*c, 12, Bucket::kRefs, "tips")));
  EXPECT_FALSE(base::Exists(entryPath(*c, 12, Bucket::kSha, "tree:x")));
  EXPECT_EQ(c->Usage().Entries, 0);
  c->PutJSONAt(13, Bucket::kRefs, "tips", "1", before13);
  EXPECT_TRUE(get(*c, 13, Bucket::kRefs, "tips")) << "another repository's drop changes nothing";

  std::uint64_t beforeClear = c->Gen(13);
  // Nothing was ever stored for this repository, yet the clear has to make its number stale too.
  std::uint64_t beforeClearOther = c->Gen(99);
  c->Clear();
  c->PutJSONAt(13, Bucket::kSha, "a", "1", beforeClear);
  c->PutJSONAt(99, Bucket::kSha, "a", "1", beforeClearOther);
  EXPECT_EQ(c->Usage().Entries, 0) << "a clear makes every earlier generation stale";
  c->PutJSONAt(99, Bucket::kSha, "a", "1", c->Gen(99));
  EXPECT_EQ(c->Usage().Entries, 1);
}

TEST(ReadCacheDrops, KeepWhatTheyDoNotName) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 0);
  // 12 is the start of 120 when written out, so a drop that compared paths by prefix without the
  // slash would take both.
  for (std::int64_t repo : {12, 120}) {
    c->PutJSON(repo, Bucket::kRefs, "tips", "1");
    c->PutJSON(repo, Bucket::kSha, "tree:x", "2");
  }
  c->DropRefs(12);
  EXPECT_FALSE(get(*c, 12, Bucket::kRefs, "tips"));
  EXPECT_FALSE(base::Exists(c->Dir() + "/12/refs"));
  EXPECT_TRUE(get(*c, 12, Bucket::kSha, "tree:x"));
  EXPECT_TRUE(get(*c, 120, Bucket::kRefs, "tips"));
  EXPECT_TRUE(get(*c, 120, Bucket::kSha, "tree:x"));
  EXPECT_EQ(c->Usage().Entries, 3);

  c->DropRepo(12);
  EXPECT_FALSE(get(*c, 12, Bucket::kSha, "tree:x"));
  EXPECT_TRUE(get(*c, 120, Bucket::kSha, "tree:x"));
  EXPECT_EQ(c->Usage().Entries, 2);
  EXPECT_EQ(c->Usage().Bytes, 6 + 8);  // "tips\n1" and "tree:x\n2" of 120.
}

TEST(ReadCacheClear, EmptiesTheCacheButNothingElse) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 0);
  c->PutJSON(1, Bucket::kRefs, "a", "1");
  c->PutJSON(2, Bucket::kSha, "b", "2");
  ASSERT_TRUE(get(*c, 1, Bucket::kRefs, "a"));
  std::string foreign = tmp.Write("cache/readme.txt", "placed here by someone");
  c->Clear();
  auto u = c->Usage();
  EXPECT_EQ(u.Entries, 0);
  EXPECT_EQ(u.Bytes, 0);
  EXPECT_EQ(u.Hits, 1) << "the counters stay";
  EXPECT_FALSE(base::Exists(c->Dir() + "/1"));
  EXPECT_FALSE(base::Exists(c->Dir() + "/2"));
  EXPECT_TRUE(base::Exists(foreign));
  // The marker has to survive, because the foreign file keeps the folder from being empty and
  // opening it without a marker would be refused.
  EXPECT_TRUE(base::Exists(c->Dir() + "/" + std::string(kMarker)));
  // The folder stays the cache's: it opens again.
  EXPECT_TRUE(Cache::Open(tmp.path(), 0));
}

TEST(ReadCacheHeld, ValuesInMemoryAreSharedTypedAndCountAsHits) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 0);
  EXPECT_EQ(c->Held<std::string>(3, Bucket::kSha, "k"), nullptr) << "nothing held yet";
  // The 100 is the size the caller declares; the cache does not measure the value, which has only
  // 5 characters.
  c->HoldAt<std::string>(3, Bucket::kSha, "k", std::make_shared<const std::string>("value"), 100,
                         c->Gen(3));
  auto held = c->Held<std::string>(3, Bucket::kSha, "k");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, "value");
  // Comparing the pointers shows that both calls return the same object and not equal copies.
  EXPECT_EQ(c->Held<std::string>(3, Bucket::kSha, "k").get(), held.get()) << "one shared value";
  EXPECT_EQ(c->Held<int>(3, Bucket::kSha, "k"), nullptr) << "another type is no hit";
  EXPECT_EQ(c->Held<std::string>(3, Bucket::kRefs, "k"), nullptr) << "buckets are apart";
  EXPECT_EQ(c->Held<std::string>(4, Bucket::kSha, "k"), nullptr) << "repositories are apart";
  // Only the two successful calls for the string count; the lookups that found nothing, or another
  // type, move neither counter.
  EXPECT_EQ(c->Usage().Hits, 2);
  EXPECT_EQ(c->Usage().Misses, 0) << "a value not held is for the files to count";
  EXPECT_EQ(c->Usage().Entries, 0) << "holding writes no file";
  auto h = c->Holding();
  EXPECT_EQ(h.Entries, 1);
  EXPECT_EQ(h.Bytes, 100);
  EXPECT_EQ(h.Max, kHeldMax);
  // The bound in memory is the smaller of kHeldMax and the limit on disk, here 1000.
  EXPECT_EQ(mustOpen(tmp.Sub("small"), 1000)->Holding().Max, 1000) << "never above the disk";
}

TEST(ReadCacheHeld, StayWithinTheirBoundLeastRecentlyUsedFirst) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 4000);  // Values of up to 1000 bytes are held.
  // The sizes are declared, so a few short strings can fill the bound without using the memory.
  auto hold = [&](const std::string& key, std::int64_t bytes) {
    c->HoldAt<std::string>(1, Bucket::kSha, key, std::make_shared<const std::string>(key), bytes,
                           c->Gen(1));
  };
  hold("too big", 1001);
  EXPECT_EQ(c->Held<std::string>(1, Bucket::kSha, "too big"), nullptr);
  for (int i = 0; i < 4; ++i) hold("v" + std::to_string(i), 1000);
  EXPECT_EQ(c->Holding().Bytes, 4000);
  // From least to most recent the order is now v1, v2, v3, v0, so the next two values push out v1
  // and v2.
  ASSERT_NE(c->Held<std::string>(1, Bucket::kSha, "v0"), nullptr);  // Now the most recent.
  hold("v4", 1000);
  hold("v5", 1000);
  auto h = c->Holding();
  EXPECT_EQ(h.Bytes, 4000);
  EXPECT_EQ(h.Entries, 4);
  for (const char* key : {"v0", "v3", "v4", "v5"})
    EXPECT_NE(c->Held<std::string>(1, Bucket::kSha, key), nullptr) << key;
  for (const char* key : {"v1", "v2"})
    EXPECT_EQ(c->Held<std::string>(1, Bucket::kSha, key), nullptr) << key << " went first";
  hold("v5", 10);  // Held again: replaced, not counted twice.
  // Three values of 1000 bytes and one of 10.
  EXPECT_EQ(c->Holding().Bytes, 3010);
  EXPECT_EQ(c->Holding().Entries, 4);

  // Many small values never pass the bound.
  for (int i = 0; i < 500; ++i) hold("s" + std::to_string(i), 97);
  EXPECT_LE(c->Holding().Bytes, 4000);
  // 41 values of 97 bytes take 3977; one more would make 4074 and pass the bound. The larger
  // values from before have all been pushed out by then.
  EXPECT_EQ(c->Holding().Entries, 4000 / 97);
}

TEST(ReadCacheHeld, FollowDropsClearsAndGenerations) {
  TempDir tmp;
  auto c = mustOpen(tmp.path(), 0);
  auto hold = [&](std::int64_t repo, Bucket b, const std::string& key) {
    c->HoldAt<std::string>(repo, b, key, std::make_shared<const std::string>(key), 10,
                           c->Gen(repo));
  };
  auto held = [&](std::int64_t repo, Bucket b, const std::string& key) {
    return c->Held<std::string>(repo, b, key) != nullptr;
  };
  // As with 12 and 120, one number is the start of the other, so that a drop by prefix would show.
  for (std::int64_t repo : {7, 70}) {
    hold(repo, Bucket::kRefs, "refs");
    hold(repo, Bucket::kSha, "tree:x:");
  }
  c->DropRefs(7);
  EXPECT_FALSE(held(7, Bucket::kRefs, "refs"));
  EXPECT_TRUE(held(7, Bucket::kSha, "tree:x:")) << "answers for fixed ids stay";
  EXPECT_TRUE(held(70, Bucket::kRefs, "refs")) << "another repository keeps its own";
  c->DropRepo(7);
  EXPECT_FALSE(held(7, Bucket::kSha, "tree:x:"));
  EXPECT_TRUE(held(70, Bucket::kSha, "tree:x:"));

  // A value read or computed before a drop is not held after it.
  std::uint64_t before = c->Gen(70);
  c->DropRefs(70);
  c->HoldAt<std::string>(70, Bucket::kRefs, "refs", std::make_shared<const std::string>("old"), 10,
                         before);
  EXPECT_FALSE(held(70, Bucket::kRefs, "refs"));

  hold(70, Bucket::kRefs, "refs");
  // Taken after the drop above and thus current until the clear, which alone must make it stale.
  before = c->Gen(70);
  c->Clear();
  EXPECT_FALSE(held(70, Bucket::kRefs, "refs"));
  EXPECT_FALSE(held(70, Bucket::kSha, "tree:x:"));
  EXPECT_EQ(c->Holding().Entries, 0);
  EXPECT_EQ(c->Holding().Bytes, 0);
  c->HoldAt<std::string>(70, Bucket::kSha, "late", std::make_shared<const std::string>("x"), 10,
                         before);
  EXPECT_FALSE(held(70, Bucket::kSha, "late")) << "taken before the clear";
}

}  // namespace
}  // namespace wendrix::readcache
