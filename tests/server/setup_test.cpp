// The storage setup: who reaches the administrator pages, the setup form over real HTTP (a
// refused path, a small volume, a good path, a second path, the hook refresh that follows),
// the read-cache forms, the disk figures and the usage counter.
#include "server/admin/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "gitrepo/bare.h"
#include "httpclient.h"
#include "server/repo/gitcache.h"
#include "state/state.h"
#include "store/repos.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNoRights = "You cannot configure storage.\n";

TEST(AdminPages, AccessRights) {
  Site site;
  auto admin = site.SignIn("ann", base::Now() + hours(24));  // The first user administers.
  auto user = site.SignIn("bob", base::Now() + hours(24));
  const std::string asAdmin = "wendrix_session=" + admin.ID;
  const std::string asUser = "wendrix_session=" + user.ID;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string cookie;
    int status;
    const char* location;  // For redirects.
  };
  const Case cases[] = {
      {"setup: visitor to sign-in", "GET", "/setup", "", 302, "/login"},
      {"setup: user refused", "GET", "/setup", asUser, 403, nullptr},
      {"setup: administrator", "GET", "/setup", asAdmin, 200, nullptr},
      {"setup form: visitor", "POST", "/setup", "", 302, "/login"},
      {"setup form: user refused", "POST", "/setup", asUser, 403, nullptr},
      {"setup form: administrator without token", "POST", "/setup", asAdmin, 400, nullptr},
      {"cache form: user refused", "POST", "/setup/cache", asUser, 403, nullptr},
      {"cache clear: user refused", "POST", "/setup/cache/clear", asUser, 403, nullptr},
      {"cache clear: visitor", "POST", "/setup/cache/clear", "", 302, "/login"},
      {"admin: visitor", "GET", "/admin", "", 302, "/login"},
      {"admin: user refused", "GET", "/admin", asUser, 403, nullptr},
      {"admin: to the users", "GET", "/admin", asAdmin, 302, "/admin/users"},
      {"admin/: to the users", "GET", "/admin/", asAdmin, 302, "/admin/users"},
      {"admin storage: to setup", "GET", "/admin/storage", asAdmin, 302, "/setup"},
      {"admin storage: user refused", "GET", "/admin/storage", asUser, 403, nullptr},
      {"users: user refused", "GET", "/admin/users", asUser, 403, nullptr},
      {"users: visitor", "GET", "/admin/users", "", 302, "/login"},
      {"users: administrator", "GET", "/admin/users", asAdmin, 200, nullptr},
      {"role: user refused", "POST", "/admin/users/role", asUser, 403, nullptr},
      {"role: administrator without token", "POST", "/admin/users/role", asAdmin, 400, nullptr},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (!c.cookie.empty()) h.Add("Cookie", c.cookie);
    auto w = site.Do(c.method, c.target, h, std::string(c.method) == "POST" ? "x=1" : "");
    EXPECT_EQ(w->Code(), c.status) << c.name;
    if (c.location) {
      EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    }
    if (c.status == 403) {
      EXPECT_EQ(w->Body(), kNoRights) << c.name;
    }
  }
}

TEST(DiskFigures, Cases) {
  struct Case {
    const char* name;
    diskusage::Space space;
    std::uint64_t used;
    int percent;
  };
  const Case cases[] = {
      {"plain", {.free = 200, .total = 1000, .reserved = 0}, 800, 80},
      {"reserved is not used", {.free = 200, .total = 1000, .reserved = 100}, 700, 70},
      {"free and reserved above total", {.free = 900, .total = 1000, .reserved = 200}, 0, 0},
      {"free above total", {.free = 2000, .total = 1000, .reserved = 0}, 0, 0},
      {"rounded", {.free = 5, .total = 1000, .reserved = 0}, 995, 100},
      {"rounded down", {.free = 6, .total = 1000, .reserved = 0}, 994, 99},
      {"no total", {.free = 0, .total = 0, .reserved = 0}, 0, 0},
      {"huge", {.free = 0, .total = UINT64_MAX, .reserved = 0}, UINT64_MAX, 100},
  };
  for (const auto& c : cases) {
    DiskFigures f = diskFigures(c.space);
    EXPECT_EQ(f.used, c.used) << c.name;
    EXPECT_EQ(f.percent, c.percent) << c.name;
  }
}

// A count that waits until the test lets it finish.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(UsageCounter, CountsInTheBackgroundAndReusesTheResult) {
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> size{1000};
  std::atomic<bool> fail{false};
  UsageCounter::Options opts;
  opts.wait = std::chrono::milliseconds(50);
  opts.fresh = hours(1);
  UsageCounter counter(
      [&](const base::Context& ctx, const std::string&) -> Result<std::uint64_t> {
        ++calls;
        gate.Wait(ctx);
        if (fail) return Fail(Error("walk failed"));
        return size.load();
      },
      opts);

  // A first view starts the count and, as it takes longer than the wait, shows it running.
  auto first = counter.Get("/a");
  EXPECT_TRUE(first.running);
  EXPECT_FALSE(first.ok);
  // A second view while it runs starts no other count. (The count's thread may start after
  // the view has stopped waiting for it.)
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return calls == 1; }));
  EXPECT_TRUE(counter.Get("/a").running);
  EXPECT_EQ(calls, 1);
  gate.Open();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  UsageCounter::Answer done;
  do done = counter.Get("/a");
  while (done.running && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.bytes, 1000u);
  // A fresh result is reused without counting again.
  EXPECT_EQ(counter.Get("/a").bytes, 1000u);
  EXPECT_EQ(calls, 1);

  // Another directory has a record of its own, which starts with nothing.
  gate.Close();
  auto other = counter.Get("/b");
  EXPECT_FALSE(other.ok);
  EXPECT_TRUE(other.running);
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return calls == 2; }));
  gate.Open();
}

TEST(UsageCounter, StaleResultsAreCountedAgainAndFailuresKeepTheOldOne) {
  Gate gate;
  gate.Open();
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> size{1000};
  std::atomic<bool> fail{false};
  UsageCounter::Options opts;
  opts.wait = std::chrono::seconds(5);
  opts.fresh = std::chrono::seconds(0);  // Every result is stale at once.
  UsageCounter counter(
      [&](const base::Context& ctx, const std::string&) -> Result<std::uint64_t> {
        ++calls;
        gate.Wait(ctx);
        if (fail) return Fail(Error("walk failed"));
        return size.load();
      },
      opts);
  auto a = counter.Get("/a");  // Quick enough to wait for.
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.running);
  EXPECT_EQ(a.bytes, 1000u);

  size = 2000;
  EXPECT_EQ(counter.Get("/a").bytes, 2000u);
  EXPECT_EQ(calls, 2);

  // A failed count leaves the previous figure in place.
  fail = true;
  auto failed = counter.Get("/a");
  EXPECT_TRUE(failed.ok);
  EXPECT_EQ(failed.bytes, 2000u);
}

TEST(UsageCounter, ASlowRecountShowsTheOldFigureAsPartial) {
  Gate gate;
  gate.Open();
  std::atomic<std::uint64_t> size{1000};
  UsageCounter::Options opts;
  opts.wait = std::chrono::milliseconds(50);
  opts.fresh = std::chrono::seconds(0);
  UsageCounter counter(
      [&](const base::Context& ctx, const std::string&) -> Result<std::uint64_t> {
        gate.Wait(ctx);
        return size.load();
      },
      opts);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  UsageCounter::Answer a;
  do a = counter.Get("/a");
  while ((!a.ok || a.running) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(a.ok);
  gate.Close();
  size = 3000;
  auto partial = counter.Get("/a");
  EXPECT_TRUE(partial.ok);
  EXPECT_TRUE(partial.running);
  EXPECT_EQ(partial.bytes, 1000u);
  gate.Open();
}

TEST(UsageCounter, ADestroyedCounterEndsItsCount) {
  std::atomic<bool> ended{false};
  {
    UsageCounter::Options opts;
    opts.wait = std::chrono::milliseconds(10);
    UsageCounter counter(
        [&](const base::Context& ctx, const std::string&) -> Result<std::uint64_t> {
          while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ended = true;
          return Fail(Error("cancelled"));
        },
        opts);
    EXPECT_TRUE(counter.Get("/a").running);
  }
  EXPECT_TRUE(ended);
}

// A site without storage, with a state directory, served on 127.0.0.1.
class SetupFlow : public ::testing::Test {
 protected:
  SetupFlow() : site({.storage = ""}) {
    site.srv.StateDir = vol.Sub("state");
    admin = site.SignIn("ann", base::Now() + hours(24));
    user = site.SignIn("bob", base::Now() + hours(24));
    web = std::make_unique<Listening>(site.handler);
  }

  // Posts a form of the administrator with the session's token.
  Answer Post(const std::string& path, Form form) {
    form.emplace_back("csrf", admin.CSRF);
    return web->Do("POST", path, "wendrix_session=" + admin.ID, form);
  }
  // The page the notice of an answer shows up on.
  std::string Follow(const Answer& a, const std::string& path = "/setup") {
    return web->Do("GET", path, WithCookies(admin.ID, a)).body;
  }

  wendrix::testing::TempDir dir;
  Volume vol{dir.Sub("vol")};  // Storage paths and the state directory.
  Site site;
  store::Session admin, user;
  std::unique_ptr<Listening> web;
};

TEST_F(SetupFlow, ChoosingTheStoragePath) {
  if (!vol.ok()) GTEST_SKIP() << "no volume with 1 GiB free";
  const std::string asAdmin = "wendrix_session=" + admin.ID;
  // No storage: the administrator is sent to the setup page, which asks for a path.
  auto home = web->Do("GET", "/", asAdmin);
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.location, "/setup");
  auto page = web->Do("GET", "/setup", asAdmin);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<h1>Choose storage</h1>"));
  EXPECT_THAT(page.body, HasSubstr("at least 1.0 GiB free"));
  EXPECT_THAT(page.body, Not(HasSubstr("diskbar")));
  EXPECT_EQ(web->Do("GET", "/setup", "wendrix_session=" + user.ID).status, 403);

  struct Refusal {
    const char* name;
    std::string path;
    const char* text;
  };
  const std::string file = dir.Write("file.txt", "x");
  const Refusal refusals[] = {
      {"empty", "  ", "path is missing"},
      {"relative", "srv/wendrix", "path must be absolute"},
      {"missing", dir.Sub("nowhere"), "path does not exist"},
      {"a file", file, "path is not a directory"},
      {"the state directory", site.srv.StateDir + "/",
       "Choose the directory for the repositories."},
  };
  for (const auto& c : refusals) {
    auto a = Post("/setup", {{"path", c.path}});
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_THAT(a.body,
                HasSubstr(std::string("<div class=\"flash flash-error\" role=\"alert\">") + c.text))
        << c.name;
    EXPECT_EQ(site.srv.StoragePath(), "") << c.name;
  }
  EXPECT_FALSE(base::Exists(base::JoinPath(site.srv.StateDir, "storage_path")));
  // The path given stays in the form.
  EXPECT_THAT(Post("/setup", {{"path", " srv/wendrix "}}).body, HasSubstr("value=\"srv/wendrix\""));
  // A wrong form token changes nothing.
  auto forged = web->Do("POST", "/setup", asAdmin, {{"path", dir.path()}, {"csrf", "nope"}});
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(site.srv.StoragePath(), "");

  // A good path: saved, adopted, and the notice names it with its free space.
  const std::string first = vol.Sub("first");
  auto set = Post("/setup", {{"path", first + "/"}});
  EXPECT_EQ(set.status, 303);
  EXPECT_EQ(set.location, "/");
  EXPECT_EQ(site.srv.StoragePath(), first);
  EXPECT_EQ(*state::Read(site.srv.StateDir), first);
  std::string shown = Follow(set);
  EXPECT_THAT(shown, HasSubstr("Storage set to " + first + ". "));
  EXPECT_THAT(shown, HasSubstr("<h1>Storage path</h1>"));
  EXPECT_THAT(shown, HasSubstr("does not move repositories"));
  EXPECT_THAT(shown, HasSubstr("class=\"diskbar-fill\""));
  EXPECT_THAT(shown, HasSubstr("value=\"" + first + "\""));
  // With storage, git and the API are open again.
  EXPECT_NE(web->Do("GET", "/api/v1/projects").status, 503);

  // The same path again is no move.
  EXPECT_THAT(Follow(Post("/setup", {{"path", first}})), HasSubstr("Storage set to " + first));

  // A second path with a repository on it: it takes over at once, the notice says nothing
  // moved, and the repository's hook is rewritten for the program.
  const std::string second = vol.Sub("second");
  auto owner = store::UserByUsername(site.Store(), Ctx(), "ann");
  ASSERT_TRUE(owner);
  auto repo = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, owner->ID, "site", "",
                                "main", "private");
  ASSERT_TRUE(repo) << repo.error().Text();
  wendrix::testing::RepoBuilder work(dir.Sub("work"));
  work.Commit("first", 1700000000);
  std::string bare = work.Bare(*gitrepo::Dir(second, "ann", "site"));
  site.srv.Git = "git";
  site.srv.HookBin = "/opt/wendrix";
  auto moved = Post("/setup", {{"path", second}});
  EXPECT_EQ(moved.status, 303);
  EXPECT_THAT(Follow(moved),
              HasSubstr("Storage path changed to " + second + ". Existing data was not moved."));
  EXPECT_EQ(site.srv.StoragePath(), second);
  struct stat st {};
  ASSERT_EQ(::stat((bare + "/hooks/pre-receive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(*base::ReadFile(bare + "/hooks/pre-receive"), gitrepo::HookScript("/opt/wendrix"));
}

// A tmpfs far below the minimum: the page names the shortfall and still shows the figures.
TEST_F(SetupFlow, ASmallVolumeIsRefusedWithItsFigures) {
  const std::string small = dir.Sub("small");
  ASSERT_TRUE(base::MakeDirs(small, 0750));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  auto a = Post("/setup", {{"path", small}});
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("not enough free space: 16.0 MiB free, at least 1.0 GiB"));
  EXPECT_THAT(a.body, HasSubstr("Disk: 16.0 MiB total, 0 B used, 16.0 MiB free."));
  EXPECT_THAT(a.body, HasSubstr("<span class=\"diskbar-num\">0%</span>"));
  EXPECT_EQ(site.srv.StoragePath(), "");
}

TEST_F(SetupFlow, ThePathSavedEarlierIsShownWhenNoneIsAdopted) {
  const std::string saved = vol.Sub("saved");
  ASSERT_TRUE(state::Write(site.srv.StateDir, saved));
  auto page = web->Do("GET", "/setup", "wendrix_session=" + admin.ID);
  EXPECT_THAT(page.body, HasSubstr("value=\"" + saved + "\""));
  EXPECT_THAT(page.body, HasSubstr("class=\"diskbar-fill\""));
  // A saved path that went missing shows why.
  ASSERT_TRUE(state::Write(site.srv.StateDir, vol.Sub("gone") + "/missing"));
  EXPECT_THAT(web->Do("GET", "/setup", "wendrix_session=" + admin.ID).body,
              HasSubstr("path does not exist"));
}

TEST_F(SetupFlow, TheReadCacheForms) {
  const std::string storage = dir.Sub("storage");
  ASSERT_TRUE(base::MakeDirs(storage, 0750));
  site.srv.AdoptStorage(storage);
  // The cache panel: off at first.
  EXPECT_THAT(web->Do("GET", "/setup", "wendrix_session=" + admin.ID).body,
              HasSubstr("The cache is off."));

  auto refused = Post("/setup/cache", {{"cache_path", "cache"}, {"max_mb", "5"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("The cache path must be absolute."));
  // The refused form shows what was typed.
  EXPECT_THAT(refused.body,
              HasSubstr("name=\"cache_path\" placeholder=\"/absolute/path\" value=\"cache\""));
  EXPECT_THAT(refused.body, HasSubstr("name=\"max_mb\" value=\"5\""));
  auto inside = Post("/setup/cache", {{"cache_path", storage + "/c"}, {"max_mb", "5"}});
  EXPECT_THAT(inside.body, HasSubstr("may not be inside the storage or state folder"));

  // A size that is no size the cache takes is refused with the rule, shown as typed, and
  // nothing is saved; the number input's "1e3" is 1000.
  const std::string cache = dir.Sub("cache");
  for (const char* size : {"-5", "5.5", "abc", "1e400"}) {
    auto bad = Post("/setup/cache", {{"cache_path", cache}, {"max_mb", size}});
    EXPECT_EQ(bad.status, 200) << size;
    EXPECT_THAT(bad.body, HasSubstr("The cache size must be a whole number of MB from 0 to "
                                    "8796093022207; 0 means 512 MB."))
        << size;
    EXPECT_THAT(bad.body, HasSubstr("name=\"max_mb\" value=\"" + std::string(size) + "\""));
    EXPECT_EQ(ReadCache(site.srv), nullptr) << size;
    EXPECT_FALSE(base::Exists(site.srv.StateDir + "/cache.json")) << size;
  }
  auto thousand = Post("/setup/cache", {{"cache_path", cache}, {"max_mb", "1e3"}});
  EXPECT_EQ(thousand.status, 303);
  EXPECT_THAT(Follow(thousand), HasSubstr("of 1000.0 MiB"));

  auto saved = Post("/setup/cache", {{"cache_path", cache}, {"max_mb", " 5 "}});
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.location, "/setup");
  std::string page = Follow(saved);
  EXPECT_THAT(page, HasSubstr("Cache settings saved."));
  EXPECT_THAT(page, HasSubstr("In use: 0 B of 5.0 MiB, 0 entries"));
  EXPECT_THAT(page, HasSubstr("action=\"/setup/cache/clear\""));
  EXPECT_THAT(page, HasSubstr("value=\"" + cache + "\""));
  EXPECT_THAT(page, HasSubstr("<code>" + storage + "/repos</code>"));
  ASSERT_NE(ReadCache(site.srv), nullptr);

  auto cleared = Post("/setup/cache/clear", {});
  EXPECT_EQ(cleared.status, 303);
  EXPECT_THAT(Follow(cleared), HasSubstr("Cache cleared."));

  // An empty path turns the cache off, and the clear button goes.
  auto off = Post("/setup/cache", {{"cache_path", ""}, {"max_mb", ""}});
  EXPECT_EQ(off.status, 303);
  EXPECT_EQ(ReadCache(site.srv), nullptr);
  EXPECT_THAT(Follow(off), Not(HasSubstr("action=\"/setup/cache/clear\"")));
}

}  // namespace
}  // namespace wendrix::server::testing
