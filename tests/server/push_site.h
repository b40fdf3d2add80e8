// Fixture for tests of what pushes start: a site with CI on, the user "ann" and her private
// repository "site" whose bare directory lies on the storage path, and a working repository
// whose commits the real git client pushes there through the repository's hooks, so the
// after-push processing gets the push's own updates as the transports hand them over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "access/roles.h"
#include "gitrepo/bare.h"
#include "gitrepo/push_record.h"
#include "gitrepo/run.h"
#include "server/git/afterpush.h"
#include "site.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/users.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {

using Files = std::map<std::string, std::string>;

class PushSite {
 public:
  PushSite() : site_({.storage = dir_.Sub("storage")}), work_(dir_.Sub("work")) {
    site_.srv.Git = "git";
    site_.srv.Cfg.CI.Enabled = true;
    auto owner = store::UpsertUser(site_.Store(), Ctx(), 1, "ann", "", false);
    EXPECT_TRUE(owner);
    owner_ = *owner;
    auto repo = store::CreateRepo(site_.Store(), Ctx(), store::RepoOwner::kUser, owner_.ID, "site",
                                  "", "main", "private");
    EXPECT_TRUE(repo);
    repo_ = *repo;
    bare_ = *gitrepo::Dir(dir_.Sub("storage"), "ann", "site");
    EXPECT_TRUE(gitrepo::Init("git", bare_, "main", wendrix::testing::WendrixBinary()));
  }

  std::string Commit(const Files& files) {
    for (const auto& [path, content] : files) work_.Write(path, content);
    ++n_;
    return work_.Commit("change " + std::to_string(n_), 1'700'000'000 + n_);
  }

  // git push of the refspec as ann, a maintainer, then the after-push processing of the updates
  // git applied, as its post-receive hook recorded them.
  void Send(const std::string& refspec) {
    auto landed = Landed(work_.work(), refspec);
    ASSERT_TRUE(landed) << landed.error().Text();
    AfterPush(site_.srv, repo_, owner_, landed->before, landed->after);
  }
  // git push of the refspec ("+" forces it) from the folder to the bare repository (the site's
  // own unless named) through its hooks, as a maintainer; the updates git applied.
  Result<gitrepo::RefChanges> Landed(const std::string& from, const std::string& refspec,
                                     const std::string& bare = "") {
    auto record = TRY(gitrepo::PushRecord::Make());
    base::Env env = gitrepo::PushEnv(std::string(access::kMaintainer), {}, {});
    record.AddTo(env);
    TRY(gitrepo::run(Ctx(), "git", env,
                     {"-C", from, "push", "-q", bare.empty() ? bare_ : bare, refspec}));
    return record.Landed();
  }
  // Another repository of the user, with its bare directory on the storage path; its row.
  store::Repo Another(const store::User& owner, const std::string& name) {
    auto repo = store::CreateRepo(site_.Store(), Ctx(), store::RepoOwner::kUser, owner.ID, name, "",
                                  "main", "private");
    EXPECT_TRUE(repo);
    if (!repo) return {};
    EXPECT_TRUE(gitrepo::Init("git", BareOf(*repo), "main", wendrix::testing::WendrixBinary()));
    return *repo;
  }
  std::string BareOf(const store::Repo& r) {
    return *gitrepo::Dir(dir_.Sub("storage"), r.OwnerPath, r.Name);
  }

  // A branch off main with one commit of its own, pushed; its head. Leaves main checked out.
  std::string Feature(const std::string& name, const Files& files) {
    work_.Checkout("main");
    work_.Branch(name, "main");
    work_.Checkout(name);
    std::string head = Commit(files);
    Send(name);
    work_.Checkout("main");
    return head;
  }
  // An open merge request by ann, straight in the store (no pipeline is started).
  store::MergeRequest Open(const std::string& source, const std::string& target = "main") {
    auto mr = store::CreateMergeRequest(site_.Store(), Ctx(), repo_.ID, owner_.ID, "from " + source,
                                        "", source, target);
    EXPECT_TRUE(mr);
    return mr ? *mr : store::MergeRequest{};
  }
  void SetStatus(store::MergeRequest& mr, store::MRStatus status) {
    EXPECT_TRUE(store::SetMergeRequestStatus(site_.Store(), Ctx(), mr.ID, status));
    mr.Status = status;
  }
  // The merge-request pipelines, oldest first.
  std::vector<store::Pipeline> MRPipelines() {
    std::vector<store::Pipeline> out;
    for (const auto& p : Pipelines())
      if (p.MRID != 0) out.insert(out.begin(), p);
    return out;
  }

  std::vector<store::Pipeline> Pipelines() {
    auto list = store::ListPipelines(site_.Store(), Ctx(), repo_.ID);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<store::Pipeline>{};
  }
  std::vector<store::Job> Jobs(std::int64_t pipeline) {
    auto list = store::JobsByPipeline(site_.Store(), Ctx(), pipeline);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<store::Job>{};
  }

  wendrix::testing::TempDir dir_;
  Site site_;
  wendrix::testing::RepoBuilder work_;
  store::User owner_;
  store::Repo repo_;
  std::string bare_;
  int n_ = 0;
};

}  // namespace wendrix::server::testing
