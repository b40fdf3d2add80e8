// Git maintenance over the repositories of a store: the runs and their report, one run at a
// time, the sweeper's start and the administration operations.
#include "server/admin/maintain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "site.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using wendrix::testing::TempDir;

using testing::Ctx;

// Parses into ordered_json because plain nlohmann::json sorts keys by name; this way callers
// compare the keys in the order the text really has them. Text that isn't JSON throws and fails
// the calling test.
std::vector<std::string> keysOf(const std::string& json_text) {
  std::vector<std::string> keys;
  auto parsed = nlohmann::ordered_json::parse(json_text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Three repositories by id: ann/one and team/site on disk, ann/ghost only in the store.
class Maintenance : public ::testing::Test {
 protected:
  // Users come first because each repository needs its owner's ID. The creation order of the three
  // repositories fixes their ids, and the order of Results asserted below rests on it.
  void SetUp() override {
    auto opened = store::Store::Open(tmp_.Sub("wendrix.db"), std::string(32, 'k'));
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    storage_ = tmp_.Sub("storage");
    auto ann = store::UpsertUser(*db_, Ctx(), 1, "ann", "", false);
    auto team = store::UpsertUser(*db_, Ctx(), 2, "team", "", false);
    ASSERT_TRUE(ann && team);
    for (auto [owner, name] : {std::pair{*ann, "one"}, {*team, "site"}, {*ann, "ghost"}}) {
      auto repo = store::CreateRepo(*db_, Ctx(), store::RepoOwner::kUser, owner.ID, name, "",
                                    "main", "private");
      ASSERT_TRUE(repo) << repo.error().Text();
      if (std::string(name) != "ghost")
        wendrix::testing::EmptyBare(*gitrepo::Dir(storage_, owner.Username, name));
    }
    // The server holds raw pointers to db_ and log_. Both are declared before srv_, so they are
    // destroyed after it; keep that order when adding members.
    srv_.Store = db_.get();
    srv_.Git = "git";
    srv_.Log = &log_;
    srv_.AdoptStorage(storage_);
  }
  void TearDown() override { (void)db_->Close(); }

  TempDir tmp_;
  std::unique_ptr<store::Store> db_;
  std::string storage_, logged_;
  std::mutex logMu_;
  // The sink locks because OneRunAtATime logs from a second thread. Tests read logged_ without the
  // lock, so they may do so only once the run they look at has returned.
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(logMu_);
    logged_ += line;
  }};
  Server srv_;
};

// Outer spaces and slashes, even doubled ones, are dropped; after that exactly one owner and one
// name must remain, so both one part and three parts are refused.
TEST(SplitRepoPath, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* owner;
    const char* name;
  };
  const Case kCases[] = {
      {"team/site", true, "team", "site"},
      {" /team/site/ ", true, "team", "site"},
      {"//team/site//", true, "team", "site"},
      {"one", false, "", ""},
      {"a/b/c", false, "", ""},
      {"/site", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : kCases) {
    auto got = splitRepoPath(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    // Names are compared only when a split was expected and happened: an empty result must not be
    // dereferenced, and a wrong has_value() has already failed above.
    if (got && c.ok) {
      EXPECT_EQ(got->first, c.owner) << c.in;
      EXPECT_EQ(got->second, c.name) << c.in;
    }
  }
}

// An empty interval stands for the default of 24 hours, and "off" disables. Durations are printed
// in normal form, so 90m reads back as 1h30m0s. Comparing the whole text also pins that no last_
// key appears before a first run.
TEST_F(Maintenance, StatusBeforeAnyRun) {
  struct Case {
    const char* interval;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"({"enabled":true,"interval":"24h0m0s","running":false})"},
      {"90m", R"({"enabled":true,"interval":"1h30m0s","running":false})"},
      {"off", R"({"enabled":false,"interval":"","running":false})"},
  };
  for (const auto& c : kCases) {
    srv_.Cfg.Git.MaintenanceInterval = c.interval;
    EXPECT_EQ(gitMaintStatus(srv_), c.want) << c.interval;
  }
}

TEST_F(Maintenance, RunsEveryRepositoryOrTheOneNamed) {
  auto [report, ran] = RunGitMaintenance(srv_, Ctx(), "");
  EXPECT_TRUE(ran);
  // Repos counts the failed one too: 2 OK + 1 skipped = 3. A repository that fails is recorded in
  // its own row and leaves the report's Error empty.
  EXPECT_EQ(report.Repos, 3);
  EXPECT_EQ(report.OK, 2);
  EXPECT_EQ(report.Skipped, 1);
  EXPECT_EQ(report.Error, "");
  ASSERT_EQ(report.Results.size(), 3u);
  // The order is by id, not by path: sorted by path, ann/ghost would come first.
  EXPECT_EQ(report.Results[0].Repo, "ann/one");
  EXPECT_EQ(report.Results[1].Repo, "team/site");
  EXPECT_EQ(report.Results[2].Repo, "ann/ghost");
  EXPECT_TRUE(report.Results[0].OK);
  EXPECT_FALSE(report.Results[2].OK);
  // The words are git's own, from being sent to a directory that does not exist.
  EXPECT_TRUE(base::Contains(report.Results[2].Error, "cannot change to"))
      << report.Results[2].Error;
  EXPECT_FALSE(base::IsZero(report.Started));
  EXPECT_GE(report.Finished, report.Started);
  EXPECT_TRUE(base::Contains(logged_, "msg=\"git maintenance\" repo=ann/one duration="));
  EXPECT_TRUE(base::Contains(logged_, "msg=\"git maintenance skip\" repo=ann/ghost err="));
  EXPECT_TRUE(base::Contains(logged_, "msg=\"git maintenance done\" repos=3 ok=2 skipped=1"));

  std::string status = gitMaintStatus(srv_);
  // The top-level keys come in alphabetical order, unlike those of a result row, which start with
  // repo. There is no "error" key, since the run as a whole had none.
  EXPECT_EQ(keysOf(status),
            (std::vector<std::string>{"enabled", "interval", "last_finished", "last_started", "ok",
                                      "repos", "results", "running", "skipped"}));
  auto j = nlohmann::ordered_json::parse(status);
  EXPECT_EQ(j["last_started"], base::FormatRFC3339(report.Started));
  // Dumping an ordered value keeps its key order. A row has "error" only when that repository
  // failed.
  EXPECT_EQ(keysOf(j["results"][0].dump()),
            (std::vector<std::string>{"repo", "ok", "duration_ms"}));
  EXPECT_EQ(keysOf(j["results"][2].dump()),
            (std::vector<std::string>{"repo", "ok", "duration_ms", "error"}));

  struct Case {
    const char* path;
    std::vector<std::string> repos;
    std::string error;
  };
  // A path that does not split into owner and name gives "not found"; one that splits but matches
  // no repository gives the other message.
  const Case kCases[] = {
      {" /team/site/ ", {"team/site"}, ""},
      {"one", {}, "not found"},
      {"a/b/c", {}, "not found"},
      {"ann/nope", {}, "niet gevonden"},
  };
  for (const auto& c : kCases) {
    auto [r, ran_one] = RunGitMaintenance(srv_, Ctx(), c.path);
    // The flag tells only that no other run was in the way, so it is true even when the path leads
    // to no repository.
    EXPECT_TRUE(ran_one) << c.path;
    std::vector<std::string> repos;
    for (const auto& res : r.Results) repos.push_back(res.Repo);
    EXPECT_EQ(repos, c.repos) << c.path;
    EXPECT_EQ(r.Error, c.error) << c.path;
    std::string after = gitMaintStatus(srv_);
    // The status shows the latest report, so an error from the case before must not linger. The
    // search would also match an "error" key inside a result row.
    if (c.error.empty()) {
      EXPECT_FALSE(base::Contains(after, "\"error\"")) << c.path;
    } else {
      EXPECT_TRUE(base::Contains(after, R"("error":")" + c.error)) << c.path;
      EXPECT_TRUE(base::Contains(after, R"("repos":0,"results":null)")) << c.path;
    }
  }

  // Without a storage path a run ends at once, with nothing to report.
  srv_.AdoptStorage("");
  // The runs above have filled the log; clearing it ties the line checked below to this run.
  logged_.clear();
  auto [none, ran_none] = RunGitMaintenance(srv_, Ctx(), "");
  EXPECT_TRUE(ran_none);
  EXPECT_EQ(none.Repos, 0);
  EXPECT_EQ(none.Error, "");
  EXPECT_TRUE(base::Contains(logged_, "msg=\"git maintenance skipped\" reason=\"no storage\""));

  // A run whose context has ended stops before the next repository.
  srv_.AdoptStorage(storage_);
  // The storage is set again first, or the run would end for lack of storage and the ended context
  // would go untested.
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  auto [stopped, ran_stopped] = RunGitMaintenance(srv_, ctx, "");
  EXPECT_TRUE(ran_stopped);
  EXPECT_EQ(stopped.Repos, 0);
}

TEST_F(Maintenance, OneRunAtATime) {
  // A git that waits for a signal file before it works.
  std::string started = tmp_.Sub("started"), release = tmp_.Sub("release");
  // The script reports its start through one file, polls for the other, then becomes the real git
  // with the same arguments, so git's exit code is kept. Once the release file exists, later
  // repositories pass without waiting.
  std::string git =
      tmp_.Write("bin/git", "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -e '" + release +
                                "' ]; do sleep 0.05; done\nexec git \"$@\"\n");
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  srv_.Git = git;
  store::User admin;
  admin.InstanceAdmin = true;

  std::pair<GitMaintReport, bool> first;
  std::thread sweeper([&] { first = RunGitMaintenance(srv_, Ctx(), ""); });
  // Seeing the file proves that the first run is under way; without this wait the call below could
  // get in first.
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return base::Exists(started); }));

  // The second call is turned away at once although it names a single repository: the limit is per
  // server, not per repository.
  auto [last, ran] = RunGitMaintenance(srv_, Ctx(), "team/site");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(base::IsZero(last.Started)) << "the last finished report: none yet";
  std::string during = gitMaintStatus(srv_);
  EXPECT_TRUE(base::Contains(during, R"("running":true)")) << during;
  // A report is published only when its run ends, so the status shows no start time yet.
  EXPECT_FALSE(base::Contains(during, "last_started")) << during;
  auto busy = adminGitMaintenanceRun(srv_, Ctx(), admin, "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(statusOf(busy.error()), 409);
  EXPECT_TRUE(busy.error().Is(errMaintRunning));
  EXPECT_EQ(busy.error().Text(), "maintenance already running");

  // This must come before the join, which would otherwise wait for a git that never goes on.
  ASSERT_TRUE(base::WriteFileAtomic(release, "", 0644));
  sweeper.join();
  // The thread writes first, so it is read only after the join.
  EXPECT_TRUE(first.second);
  EXPECT_EQ(first.first.Repos, 3);
  EXPECT_TRUE(base::Contains(gitMaintStatus(srv_), R"("running":false)"));
}

TEST_F(Maintenance, AdministrationOperations) {
  store::User admin, member;
  admin.InstanceAdmin = true;
  // The member's run request has an empty body, which is valid for an administrator, so the 403
  // comes from the missing right alone.
  for (const auto& r :
       {adminGitMaintenanceStatus(srv_, member), adminGitMaintenanceRun(srv_, Ctx(), member, "")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(statusOf(r.error()), 403);
    EXPECT_EQ(r.error().AsLocalised()->key, "err.forbidden");
  }
  // Broken JSON, an array, a number as the repo and a bare path are all refused alike: a path has
  // to come inside an object, under "repo".
  for (const char* body : {"{", "[1]", R"({"repo":5})", "team/site"}) {
    auto bad = adminGitMaintenanceRun(srv_, Ctx(), admin, body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(statusOf(bad.error()), 400) << body;
    EXPECT_EQ(bad.error().AsLocalised()->key, "err.json") << body;
  }
  EXPECT_FALSE(base::Contains(*adminGitMaintenanceStatus(srv_, admin), "last_started"))
      << "a refused request runs nothing";

  auto one = adminGitMaintenanceRun(srv_, Ctx(), admin, R"({"repo":"team/site"})");
  ASSERT_TRUE(one) << one.error().Text();
  auto j = nlohmann::json::parse(*one);
  EXPECT_EQ(j["repos"], 1);
  EXPECT_EQ(j["results"][0]["repo"], "team/site");
  // The operation answers after the run has finished, with the status that includes its results.
  EXPECT_EQ(j["running"], false);

  // A blank body counts as no body and runs all three repositories.
  auto all = adminGitMaintenanceRun(srv_, Ctx(), admin, " ");
  ASSERT_TRUE(all);
  EXPECT_EQ(nlohmann::json::parse(*all)["repos"], 3);
  EXPECT_EQ(*adminGitMaintenanceStatus(srv_, admin), gitMaintStatus(srv_));
}

TEST_F(Maintenance, SweeperStartsOnlyWhenEnabled) {
  struct Case {
    const char* interval;
    const char* log;
  };
  // "off" is a normal choice and logs at INFO, while "soon" is no duration and logs an error. The
  // empty interval is scheduled at the default of 24 hours.
  const Case kCases[] = {
      {"off", "level=INFO msg=\"git maintenance disabled\""},
      {"soon", "level=ERROR msg=\"git maintenance\" err="},
      {"", "level=INFO msg=\"git maintenance scheduled\" interval=24h0m0s"},
  };
  for (const auto& c : kCases) {
    srv_.Cfg.Git.MaintenanceInterval = c.interval;
    logged_.clear();
    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancel();  // An enabled sweeper returns once the context has ended.
    GitMaintenanceSweeper(srv_, ctx);
    EXPECT_TRUE(base::Contains(logged_, c.log)) << c.interval << ": " << logged_;
  }
}

}  // namespace
}  // namespace wendrix::server
