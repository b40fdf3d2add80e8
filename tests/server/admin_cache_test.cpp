// The read cache's settings: the choice at start, changes at run time with their refusals,
// the status report and the administration operations with their rights checks.
#include "server/admin/admin_cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "readcache/readcache.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using wendrix::testing::KeyOf;

using wendrix::testing::TempDir;

// A server whose state directory lies in <tmp>/home/cache/state, so a cache path of
// <tmp>/home would put its "cache" folder around the state directory, and whose storage path
// is <tmp>/srv/data.
class CacheSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = tmp_.Sub("home/cache/state");
    storage_ = tmp_.Sub("srv/data");
    ASSERT_TRUE(base::MakeDirs(state_, 0750));
    ASSERT_TRUE(base::MakeDirs(storage_, 0750));
    srv_.StateDir = state_;
    srv_.Log = &log_;
    srv_.AdoptStorage(storage_);
  }
  // A file that is absent reads as "(none)", so comparing this text before and after a call also
  // notices a file that was newly created.
  std::string saved() { return base::ReadFile(state_ + "/cache.json").value_or("(none)"); }
  bool enabled() { return ReadCache(srv_) != nullptr; }

  TempDir tmp_;
  std::string state_, storage_, logged_;
  // The order of these members matters. The logger appends to logged_, and srv_ keeps a pointer to
  // the logger; members are destroyed in reverse order, so each goes before the one it uses.
  base::Logger log_{[this](std::string_view line) { logged_ += line; }};
  Server srv_;
};

TEST_F(CacheSettings, StartUsesTheSavedSettingOrTheConfiguration) {
  // The file lies in a folder named "cache" because the cache puts its own folder of that name
  // under the given path. That folder is then already in use by someone else.
  std::string foreign = tmp_.Write("theirs/cache/keep.txt", "someone's");
  struct Case {
    std::string name;
    std::string file;  // "cache.json"; empty: none.
    std::string config_path;
    std::int64_t config_mb;
    std::int64_t want_max;  // The limit in force; 0: no cache.
    std::string want_log;   // Part of the warning; empty: none.
  };
  // The limits are in bytes: a size of 0 MB means the default of 536870912, which is 512 MiB, and
  // 3 MB gives 3 << 20 = 3145728. A readable saved file replaces the configuration as a whole, so
  // one without a path keeps the cache off although c1 is configured.
  const Case kCases[] = {
      {"nothing configured", "", "", 0, 0, ""},
      {"configured, default size", "", " " + tmp_.Sub("c1") + " ", 0, 536870912, ""},
      {"configured size", "", tmp_.Sub("c1"), 3, 3 << 20, ""},
      {"a saved setting without a path keeps it off", R"({"max_mb": 100})", tmp_.Sub("c1"), 0, 0,
       ""},
      {"the saved path wins", R"({"path":")" + tmp_.Sub("c2") + R"(","max_mb":2})", tmp_.Sub("c1"),
       0, 2 << 20, ""},
      {"an unreadable file counts as absent", "{broken", tmp_.Sub("c1"), 0, 536870912, ""},
      {"relative", "", "cache", 0, 0, "The cache path must be absolute."},
      {"inside the storage path", "", storage_ + "/c", 0, 0, "inside the storage or state"},
      {"around the state directory", "", tmp_.Sub("home"), 0, 0, "inside the storage or state"},
      {"a folder of foreign files", "", tmp_.Sub("theirs"), 0, 0, "did not write"},
  };
  for (const auto& c : kCases) {
    // Every case starts with no saved file, no open cache and an empty log; otherwise the result
    // of the case before could pass for its own.
    ASSERT_TRUE(base::RemoveAll(state_ + "/cache.json"));
    if (!c.file.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(state_ + "/cache.json", c.file, 0640));
    }
    srv_.Cfg.CachePath = c.config_path;
    srv_.Cfg.CacheMaxMB = c.config_mb;
    SetReadCache(srv_, nullptr);
    logged_.clear();
    InitReadCache(srv_, storage_);
    auto cache = ReadCache(srv_);
    // InitReadCache returns nothing that is used here, so its outcome is read from the open cache
    // and from the log.
    EXPECT_EQ(cache ? cache->Usage().Max : 0, c.want_max) << c.name;
    if (c.want_log.empty()) {
      EXPECT_EQ(logged_, "") << c.name;
    } else {
      // A path that cannot be used is not fatal at start: the server goes on without a cache and
      // leaves a warning with the reason.
      EXPECT_TRUE(base::Contains(logged_, "msg=\"leescache uit\" path=")) << c.name << logged_;
      EXPECT_TRUE(base::Contains(logged_, c.want_log)) << c.name << logged_;
    }
  }
  EXPECT_EQ(*base::ReadFile(foreign), "someone's");
  // The refused folder must not get the cache's marker file either, since that would make it look
  // like the cache's own at the next start.
  EXPECT_FALSE(base::Exists(tmp_.Sub("theirs/cache/") + std::string(readcache::kMarker)));
}

TEST_F(CacheSettings, ChangesAreCheckedSavedAndTakeEffectAtOnce) {
  std::string foreign = tmp_.Write("theirs/cache/keep.txt", "someone's");
  // An ordinary file: no folder can be created below it, which gives the "not a folder" case.
  std::string file = tmp_.Write("afile", "");
  struct Case {
    std::string name, path;
    std::int64_t mb;
    int want_status;  // 0: accepted.
    std::string want_key;
    std::string want_saved_path;  // When accepted.
    std::int64_t want_saved_mb;
  };
  // What counts is the "cache" folder below the path. For <tmp>/srv it lies beside srv/data and is
  // accepted; for <tmp>/home it would be home/cache, which contains the state directory. A size of
  // 1 << 43 MB is 2^63 bytes, one more than a signed 64-bit count can hold. Turning the cache off
  // with a blank path still saves the size.
  const Case kCases[] = {
      {"relative", "cache", 1, 400, "err.cacheAbs", "", 0},
      {"inside the storage path", storage_ + "/cache2", 1, 400, "err.cacheInside", "", 0},
      {"the storage path itself", storage_ + "/", 1, 400, "err.cacheInside", "", 0},
      {"inside the state directory", state_ + "/c", 1, 400, "err.cacheInside", "", 0},
      {"its cache folder around the state directory", tmp_.Sub("home"), 1, 400, "err.cacheInside",
       "", 0},
      {"a folder of foreign files", tmp_.Sub("theirs"), 1, 400, "err.cacheDir", "", 0},
      {"not a folder", file + "/sub", 1, 400, "err.cacheDir", "", 0},
      {"above the storage path", " " + tmp_.Sub("srv"), 5, 0, "", tmp_.Sub("srv"), 5},
      {"cleaned", tmp_.Sub("c1") + "/./x/..//", 7, 0, "", tmp_.Sub("c1"), 7},
      // A size the cache cannot take is refused, never saved as another size.
      {"a negative size", tmp_.Sub("c1"), -4, 400, "err.cacheSize", "", 0},
      {"a size beyond the byte count", tmp_.Sub("c1"), std::int64_t{1} << 43, 400, "err.cacheSize",
       "", 0},
      {"the largest size", tmp_.Sub("c1"), kMaxCacheMB, 0, "", tmp_.Sub("c1"), kMaxCacheMB},
      {"off", "  ", 9, 0, "", "", 9},
  };
  // Holds the file text after the last accepted change, so a refused case is compared with the
  // real former state, even when nothing had been saved yet.
  std::string lastSaved = saved();
  for (const auto& c : kCases) {
    // Comparing pointers tells whether the cache was swapped: a refusal must leave the same object
    // in place, while an accepted change must replace it.
    auto before = ReadCache(srv_);
    auto st = opSetCache(srv_, c.path, c.mb);
    if (c.want_status != 0) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(statusOf(st.error()), c.want_status) << c.name;
      EXPECT_EQ(KeyOf(st.error()), c.want_key) << c.name;
      EXPECT_EQ(saved(), lastSaved) << c.name << ": nothing saved";
      EXPECT_EQ(ReadCache(srv_), before) << c.name << ": the open cache stays";
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    // The comparison is exact: the path as cleaned, the size as sent, the path first and no
    // spaces. A path sent as c1/./x/..// is saved as c1.
    lastSaved = R"({"path":")" + c.want_saved_path + R"(","max_mb":)" +
                std::to_string(c.want_saved_mb) + "}";
    EXPECT_EQ(saved(), lastSaved) << c.name;
    // Owner may write, group may read, others get nothing; the file has to keep this mode each
    // time it is replaced.
    EXPECT_EQ(base::Stat(state_ + "/cache.json")->mode & 0777, 0640u) << c.name;
    EXPECT_NE(ReadCache(srv_), before) << c.name << ": a new cache object every time";
    EXPECT_EQ(enabled(), !c.want_saved_path.empty()) << c.name;
    if (enabled()) {
      EXPECT_EQ(ReadCache(srv_)->Dir(), base::JoinPath(c.want_saved_path, "cache")) << c.name;
    }
  }
  EXPECT_EQ(*base::ReadFile(foreign), "someone's");
  // The last case switched the cache off, so the steps below start without one.
  EXPECT_EQ(ReadCache(srv_), nullptr);

  // Nothing is moved: the old place keeps its files, and a holder of the old object reads on.
  ASSERT_TRUE(opSetCache(srv_, tmp_.Sub("c1"), 0));
  auto old = ReadCache(srv_);
  // Stored through the old object before the switch, so that the read and the file check below
  // have something to find.
  old->PutJSON(1, readcache::Bucket::kSha, "k", "1");
  ASSERT_TRUE(opSetCache(srv_, tmp_.Sub("c3"), 0));
  EXPECT_EQ(ReadCache(srv_)->Dir(), tmp_.Sub("c3/cache"));
  EXPECT_TRUE(old->GetJSON(1, readcache::Bucket::kSha, "k", [](std::string_view) { return true; }));
  EXPECT_TRUE(base::Exists(base::JoinPath(tmp_.Sub("c1/cache"),
                                          readcache::Cache::Rel(1, readcache::Bucket::kSha, "k"))));
  // It stores nothing more: a value it computed could land after a later cache in that folder
  // dropped what depends on refs.
  old->PutJSON(1, readcache::Bucket::kRefs, "late", "1");
  EXPECT_FALSE(base::Exists(base::JoinPath(
      tmp_.Sub("c1/cache"), readcache::Cache::Rel(1, readcache::Bucket::kRefs, "late"))));

  // This server was given no state directory, so there is nowhere to save the setting and the
  // change is refused, although the path itself would do.
  Server stateless;
  auto st = opSetCache(stateless, tmp_.Sub("c4"), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "geen state-map");
  EXPECT_EQ(statusOf(st.error()), 400);
}

TEST_F(CacheSettings, StatusReport) {
  CacheInfo off = cacheInfo(srv_);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.bytes_h, "0 B");
  EXPECT_EQ(off.max_h, "0 B");
  std::vector<std::string> whats;
  for (const auto& l : off.locations) whats.push_back(l.what);
  // The cache appears in this list only while it is open; the report below then has it as the last
  // entry.
  EXPECT_EQ(whats, (std::vector<std::string>{"database", "logos", "repos", "artifacts"}));
  EXPECT_EQ(off.locations[0].path, state_ + "/wendrix.db");
  EXPECT_EQ(off.locations[3].path, storage_ + "/artifacts");

  srv_.Cfg.CachePath = tmp_.Sub("c1");
  InitReadCache(srv_, storage_);
  ReadCache(srv_)->PutJSON(1, readcache::Bucket::kSha, "k", "[1]");
  (void)ReadCache(srv_)->GetJSON(1, readcache::Bucket::kSha, "k",
                                 [](std::string_view) { return true; });
  CacheInfo on = cacheInfo(srv_);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.path, tmp_.Sub("c1"));
  // No size was configured, so max_mb reports that 0 while max_bytes reports the default limit in
  // force.
  EXPECT_EQ(on.max_mb, 0);
  EXPECT_EQ(on.max_bytes, 536870912);
  EXPECT_EQ(on.max_h, "512.0 MiB");
  // The entry counts 5 bytes although "[1]" has only 3 characters: the size is that of the stored
  // entry, not of the JSON in it.
  EXPECT_EQ(on.bytes, 5);
  EXPECT_EQ(on.bytes_h, "5 B");
  EXPECT_EQ(on.entries, 1);
  EXPECT_EQ(on.hits, 1);
  EXPECT_EQ(on.locations.back().what, "cache");
  EXPECT_EQ(on.locations.back().path, tmp_.Sub("c1/cache"));

  // The ordered type keeps the members as they stand in the text. The plain json type would sort
  // them itself, and the check of the order would prove nothing.
  auto j = nlohmann::ordered_json::parse(cacheInfoJSON(on));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bytes", "bytes_h", "enabled", "entries", "hits", "locations",
                                      "max_bytes", "max_h", "max_mb", "misses", "path"}));
  // The first 16 characters are enough to show that "what" comes first; sorted by name, "path"
  // would precede it.
  EXPECT_EQ(j["locations"][0].dump().substr(0, 16), R"({"what":"databas)");
  EXPECT_EQ(j["max_bytes"], 536870912);

  // Without a storage path the repositories and artifacts have no place to report. The cache
  // opened earlier stays open and listed.
  srv_.AdoptStorage("");
  whats.clear();
  for (const auto& l : locations(srv_)) whats.push_back(l.what);
  EXPECT_EQ(whats, (std::vector<std::string>{"database", "logos", "cache"}));
}

TEST_F(CacheSettings, AdministrationOperations) {
  store::User admin, member;
  admin.InstanceAdmin = true;
  // All three operations run while the list is built, each with a user who is not an instance
  // administrator. The empty body for the set operation shows that the rights check does not
  // depend on a valid change.
  for (const auto& r : {adminCacheStatus(srv_, member), adminCacheSet(srv_, member, ""),
                        adminCacheClear(srv_, member)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(statusOf(r.error()), 403);
    EXPECT_EQ(KeyOf(r.error()), "err.forbidden");
  }
  EXPECT_EQ(saved(), "(none)") << "a refused caller changes nothing";

  // Clearing with no cache open still answers the status.
  auto cleared = adminCacheClear(srv_, admin);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(base::Contains(*cleared, R"("enabled":false)"));

  auto set = adminCacheSet(srv_, admin, R"({"path":")" + tmp_.Sub("c1") + R"(","max_mb":2})");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(base::Contains(*set, R"("enabled":true)"));
  // 2 MB is 2 * 1048576 = 2097152 bytes.
  EXPECT_TRUE(base::Contains(*set, R"("max_bytes":2097152)"));
  // Adds one entry, so that the status shows 1 and the 0 after clearing is a real change.
  ReadCache(srv_)->PutJSON(1, readcache::Bucket::kSha, "k", "1");
  auto status = adminCacheStatus(srv_, admin);
  ASSERT_TRUE(status);
  EXPECT_TRUE(base::Contains(*status, R"("entries":1)"));
  cleared = adminCacheClear(srv_, admin);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(base::Contains(*cleared, R"("entries":0)"));
  EXPECT_TRUE(enabled()) << "clearing keeps the cache open";

  // Each body is either broken JSON, not an object, or has a member of the wrong type. The last
  // number is 2^64 - 1, which does not fit a signed 64-bit integer, so it is a matter of the
  // format and gives "err.json", not the "err.cacheSize" of a size out of range.
  for (const char* body : {"{", "[]", R"({"path":5})", R"({"max_mb":1.5})", R"({"max_mb":"2"})",
                           R"({"max_mb":18446744073709551615})"}) {
    auto bad = adminCacheSet(srv_, admin, body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(statusOf(bad.error()), 400) << body;
    EXPECT_EQ(KeyOf(bad.error()), "err.json") << body;
  }
  EXPECT_TRUE(base::Contains(saved(), tmp_.Sub("c1"))) << "a malformed body changes nothing";
  EXPECT_TRUE(enabled());

  auto refused = adminCacheSet(srv_, admin, R"({"path":"relative"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "err.cacheAbs");
  // A well-formed integer passes the reading of the body and is refused by the rule for sizes,
  // hence the other key.
  refused = adminCacheSet(srv_, admin, R"({"max_mb":-5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.error()), 400);
  EXPECT_EQ(KeyOf(refused.error()), "err.cacheSize");
  EXPECT_TRUE(base::Contains(saved(), R"("max_mb":2})")) << "a refused size changes nothing";

  // What the body leaves out stays: a new size alone keeps the cache where it is, an empty
  // body changes nothing, and an empty path switches the cache off.
  auto sized = adminCacheSet(srv_, admin, R"({"max_mb":3,"other":true})");
  ASSERT_TRUE(sized) << sized.error().Text();
  EXPECT_TRUE(enabled());
  // The unknown member "other" is ignored, and the path that the body left out is taken from the
  // current setting.
  EXPECT_EQ(saved(), R"({"path":")" + tmp_.Sub("c1") + R"(","max_mb":3})");
  ASSERT_TRUE(adminCacheSet(srv_, admin, ""));
  EXPECT_EQ(saved(), R"({"path":")" + tmp_.Sub("c1") + R"(","max_mb":3})");
  EXPECT_TRUE(enabled());
  auto off = adminCacheSet(srv_, admin, R"({"path":""})");
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(enabled());
  // Switching off clears only the path; the size of 3 stays in the file.
  EXPECT_EQ(saved(), R"({"path":"","max_mb":3})");
}

// The setup form's size field reads what its number input sends, an empty field as the
// default, and refuses anything else with the rule.
TEST(ParseMaxMB, Cases) {
  struct Case {
    const char* in;
    std::int64_t want;  // -1: refused.
  };
  // The text is read as a number and must come out whole: "1e3" is 1000 and "5.0" is 5, while
  // "1.5" and "1e-1" are refused. For "-3" the -1 is the mark for a refusal, not a result. The
  // largest size is 8796093022207, which is 2^43 - 1; one more would be 2^63 bytes.
  const Case kCases[] = {{"100", 100},
                         {" 42 ", 42},
                         {"+7", 7},
                         {"", 0},
                         {"1e3", 1000},
                         {"5.0", 5},
                         {"0", 0},
                         {"-3", -1},
                         {"-5", -1},
                         {"abc", -1},
                         {"12MB", -1},
                         {"1.5", -1},
                         {"5.5", -1},
                         {"1e-1", -1},
                         {"99999999999999999999", -1},
                         {"8796093022208", -1},
                         {"8796093022207", 8796093022207}};
  for (const auto& c : kCases) {
    auto mb = parseMaxMB(c.in);
    if (c.want < 0) {
      // The message is built only when the assertion fails, so *mb is read only when there is a
      // value.
      ASSERT_FALSE(mb) << c.in << " read as " << *mb;
      EXPECT_EQ(statusOf(mb.error()), 400) << c.in;
      EXPECT_EQ(KeyOf(mb.error()), "err.cacheSize") << c.in;
      continue;
    }
    ASSERT_TRUE(mb) << c.in << ": " << mb.error().Text();
    EXPECT_EQ(*mb, c.want) << c.in;
  }
}

}  // namespace
}  // namespace wendrix::server
