// A site for runner tests: a store with a user or group repository, its bare repository on the
// data disk built with the real git, pipeline and job rows, and the job rows a run reads and
// writes kept in the same store. Also a recording stand-in for the docker client that runs the
// job script on this machine with /workspace replaced by the work folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "runner/runner.h"
#include "store/ci/jobs.h"
#include "store/core.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/store.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::runner::testing {

inline base::Context Ctx() { return base::Context::Background(); }

// The error text of a run, or "<ok>" when it succeeded.
inline std::string OutcomeText(const RunOutcome& o) {
  return o.Err ? "<ok>" : o.Err.error().Text();
}

struct JobSpec {
  std::string name;
  std::string stage = "test";
  std::string image = "wendrix-test/busybox:1";
  std::string before, script, after;
  std::vector<std::string> needs;
  bool needs_set = false;
  std::map<std::string, std::string> vars;
  std::vector<std::string> artifacts;
  int expire_seconds = 0;
  std::vector<std::string> cache_paths;
  std::string cache_key;
  std::vector<store::Service> services;
  std::string env_name, env_url;
  std::string when = "on_success";
  std::string status = "running";
};

class Site {
 public:
  // A repository "site" of the user "ann" or, with group set, of the group "team", on the
  // branch main with the files given; main is protected as every default branch is.
  explicit Site(bool group = false,
                const std::map<std::string, std::string>& files = {{"README", "hi\n"}}) {
    storage_ = dir_.Sub("data");
    auto s = store::Store::Open(dir_.Sub("wendrix.db"), std::string(32, 'k'));
    EXPECT_TRUE(s) << s.error().Text();
    st_ = std::move(*s);
    auto u = st_->Exec(Ctx(),
                       "INSERT INTO users (auth_id, username, created_at, updated_at) "
                       "VALUES (1, 'ann', ?, ?)",
                       {store::now(), store::now()});
    EXPECT_TRUE(u) << u.error().Text();
    std::int64_t owner = u->last_insert_id;
    store::RepoOwner kind = store::RepoOwner::kUser;
    if (group) {
      auto g = store::CreateGroup(*st_, Ctx(), owner, "team", "team", "", "");
      EXPECT_TRUE(g) << g.error().Text();
      owner = g->ID;
      kind = store::RepoOwner::kGroup;
    }
    auto r = store::CreateRepo(*st_, Ctx(), kind, owner, "site", "", "main", "private");
    EXPECT_TRUE(r) << r.error().Text();
    repo_ = *r;
    wendrix::testing::RepoBuilder b(dir_.Sub("src"));
    for (const auto& [path, content] : files) b.Write(path, content);
    commit_ = b.Commit("first commit", 1'700'000'000);
    b.Bare(*gitrepo::Dir(storage_, repo_.OwnerPath, repo_.Name));

    rows_ = StoreRows(*st_);
    runner_.Store = st_.get();
    runner_.Storage = storage_;
    runner_.BaseURL = "https://git.test/";
    runner_.Name = "Test runner";
    runner_.Rows = rows_;
  }

  store::Store& st() { return *st_; }
  Runner& runner() { return runner_; }
  const store::Repo& repo() const { return repo_; }
  const std::string& commit() const { return commit_; }
  const std::string& storage() const { return storage_; }
  const wendrix::testing::TempDir& dir() const { return dir_; }

  store::Pipeline AddPipeline(const std::string& ref = "refs/heads/main", std::string sha = "") {
    if (sha.empty()) sha = commit_;
    auto r = st_->Exec(Ctx(),
                       "INSERT INTO pipelines (repo_id, commit_sha, ref, status, created_at, "
                       "source, actor, commit_title) VALUES (?, ?, ?, 'running', ?, 'push', "
                       "'ann', 'first commit')",
                       {repo_.ID, sha, ref, store::now()});
    EXPECT_TRUE(r) << r.error().Text();
    store::Pipeline p;
    p.ID = r->last_insert_id;
    p.RepoID = repo_.ID;
    p.CommitSHA = sha;
    p.Ref = ref;
    p.Source = "push";
    p.Actor = "ann";
    p.CommitTitle = "first commit";
    return p;
  }

  // Jobs get ids from first on: tests that share one docker engine name their containers and
  // networks after job ids, which must then differ between tests running at once.
  void JobIDsFrom(std::int64_t first) { next_id_ = first; }

  store::Job AddJob(const store::Pipeline& p, const JobSpec& spec) {
    nlohmann::json services = nlohmann::json::array();
    for (const auto& s : spec.services) {
      nlohmann::json o{{"name", s.Name}, {"alias", s.Alias}};
      if (!s.Command.empty()) o["command"] = s.Command;
      if (!s.Entrypoint.empty()) o["entrypoint"] = s.Entrypoint;
      if (!s.Variables.empty()) o["variables"] = s.Variables;
      services.push_back(o);
    }
    auto r = st_->Exec(
        Ctx(),
        "INSERT INTO jobs (id, pipeline_id, repo_id, name, stage, position, status, image, script, "
        "needs_json, needs_set, variables_json, artifact_paths, artifact_expire_seconds, "
        "before_script, after_script, when_mode, cache_paths, cache_key, services_json, "
        "environment_name, environment_url) VALUES "
        "(?, ?, ?, ?, ?, (SELECT COUNT(*) FROM jobs WHERE pipeline_id = ?), ?, ?, ?, ?, ?, ?, ?, "
        "?, "
        "?, ?, ?, ?, ?, ?, ?, ?)",
        {next_id_ ? store::Value(next_id_++) : store::Value(),
         p.ID,
         repo_.ID,
         spec.name,
         spec.stage,
         p.ID,
         spec.status,
         spec.image,
         spec.script,
         nlohmann::json(spec.needs).dump(),
         spec.needs_set,
         nlohmann::json(spec.vars).dump(),
         nlohmann::json(spec.artifacts).dump(),
         spec.expire_seconds,
         spec.before,
         spec.after,
         spec.when,
         nlohmann::json(spec.cache_paths).dump(),
         spec.cache_key,
         services.dump(),
         spec.env_name,
         spec.env_url});
    EXPECT_TRUE(r) << r.error().Text();
    return Job(r->last_insert_id);
  }

  store::Job Job(std::int64_t id) {
    auto row = st_->QueryRow(Ctx(),
                             "SELECT " + std::string(store::kJobColumns) + " FROM " +
                                 std::string(store::kJobFrom) + " WHERE j.id = ?",
                             {id});
    EXPECT_TRUE(row) << row.error().Text();
    return row ? store::scanJob(*row) : store::Job{};
  }

  void SetStatus(std::int64_t job, const std::string& status) {
    ASSERT_TRUE(st_->Exec(Ctx(), "UPDATE jobs SET status = ? WHERE id = ?", {status, job}));
  }

  std::string Log(std::int64_t job) { return Job(job).Log; }
  // The log's texts without their time stamps.
  std::vector<std::string> LogTexts(std::int64_t job) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(Log(job), "\n")) {
      if (line.empty()) continue;
      std::size_t tab = line.find('\t');
      out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
  }

 private:
  wendrix::testing::TempDir dir_;
  std::string storage_;
  std::unique_ptr<store::Store> st_;
  store::Repo repo_;
  std::string commit_;
  std::shared_ptr<JobRows> rows_;
  Runner runner_;
  std::int64_t next_id_ = 0;  // 0: the database chooses.
};

}  // namespace wendrix::runner::testing
