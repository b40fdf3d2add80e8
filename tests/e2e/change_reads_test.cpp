// What acts on a push's results never acts before the processing of what already landed: the
// real git client over HTTP and OpenSSH against the real wendrix serve, whose git program is a
// thin wrapper that holds one call of the processing until released (PeelHold). A page view
// while a merging push waits for its processing leaves the merge to it; a merge request opened
// while its branch's creating push waits gets no "pushed" row of it; two first pushes into an
// empty repository at once leave it a default branch that exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pushpair.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"
#include "store/repos.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// ann (the owner, over HTTP with a token) and bob (a maintainer, over SSH) each with a clone of
// ann's repository "shared", whose main has a first commit. The site's git program holds on
// demand.
struct Pair {
  // The held call: by default the first peel of a pushed ref.
  explicit Pair(const std::string& match = "*'^{commit}'") : hold(site.dir, match) {}
  GitSite site;
  store::User ann = site.User("ann");
  store::User bob = site.User("bob");
  store::Repo repo = site.Repo(ann, "shared", "private");
  std::string token = site.Token(ann);
  std::string key = site.SSHKey(bob);
  PeelHold hold;
  std::string annWork = site.dir.Sub("ann"), bobWork = site.dir.Sub("bob");

  void Start() {
    site.Member(repo, "bob", "maintainer");
    site.EnableSSH();
    site.AddConfig("git:\n  binary: " + hold.folder + "/git\n");
    site.Start();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));
    ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", annWork}).exit_code, 0);
    CommitFile(site, annWork, "README.md", "shared\n", "start");
    ASSERT_EQ(Git("ann", {"push", "-q", site.URL(repo, "ann", token), "main"}).exit_code, 0);
    ASSERT_EQ(Git("ann", {"remote", "add", "origin", site.URL(repo, "ann", token)}).exit_code, 0);
    ASSERT_EQ(site.GitOverSSH(key, {"clone", "-q", site.SSHURL(repo), bobWork}).exit_code, 0);
    ASSERT_TRUE(site.PushesProcessed());
  }
  std::string Work(const std::string& who) const { return who == "ann" ? annWork : bobWork; }
  // git in the person's clone: ann's over HTTP, bob's over SSH.
  base::Output Git(const std::string& who, const std::vector<std::string>& args) {
    if (who == "bob") return site.GitOverSSH(key, args, bobWork);
    return site.Git(args, annWork);
  }
  // A commit of a file of that name on a new branch off main, pushed; its id.
  std::string Branch(const std::string& who, const std::string& branch) {
    EXPECT_EQ(Git(who, {"fetch", "-q", "origin"}).exit_code, 0);
    EXPECT_EQ(Git(who, {"checkout", "-q", "-B", branch, "origin/main"}).exit_code, 0);
    const std::string id = CommitFile(site, Work(who), branch + ".txt", branch + "\n", branch);
    auto pushed = Git(who, {"push", "-q", "origin", branch});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
    return id;
  }
  // Holds the processing of the next push at its first pushed ref; false when it never came.
  bool Held() {
    return testing::WaitFor([&] { return hold.Held(); }, 120s);
  }
};

TEST(ChangeReads, APageViewLeavesAMergeToThePushWhoseProcessingIsStillToCome) {
  Pair p;
  p.Start();
  const WebSession viewer = SessionOf(p.site, p.ann);
  // The source's pusher and the merger: over SSH and over HTTP, and the other way round.
  const std::pair<std::string, std::string> cases[] = {{"bob", "ann"}, {"ann", "bob"}};
  int n = 0;
  for (const auto& [author, merger] : cases) {
    SCOPED_TRACE("source by " + author + ", merged by " + merger);
    const std::string branch = "feature-" + std::to_string(++n);
    const std::string head = p.Branch(author, branch);
    ASSERT_TRUE(p.site.PushesProcessed());
    auto mr = store::CreateMergeRequest(*p.site.db, Ctx(), p.repo.ID,
                                        author == "ann" ? p.ann.ID : p.bob.ID, branch, "", branch,
                                        "main");
    ASSERT_TRUE(mr) << mr.error().Text();
    ASSERT_TRUE(store::SetMergeOptions(*p.site.db, Ctx(), mr->ID, true, false, ""));

    // The merger's fast-forward of main to the source; its processing waits.
    ASSERT_EQ(p.Git(merger, {"fetch", "-q", "origin"}).exit_code, 0);
    p.hold.HoldNext();
    ASSERT_EQ(p.Git(merger, {"push", "-q", "origin", head + ":refs/heads/main"}).exit_code, 0);
    const bool held = p.Held();
    if (!held) p.hold.Release();
    ASSERT_TRUE(held) << "the push's processing never started";
    // Every page that looks for merged requests, meanwhile.
    for (const std::string& page :
         std::vector<std::string>{"/ann/shared/-/merge-requests",
                                  "/ann/shared/-/merge-requests/" + std::to_string(mr->Number),
                                  "/ann/shared/-/branches"}) {
      EXPECT_EQ(Curl(p.site.URL(page), {"-b", viewer.cookie}).code, 200) << page;
    }
    auto seen = store::MergeRequestByID(*p.site.db, Ctx(), p.repo.ID, mr->ID);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Status, store::MRStatus::kOpen) << "a page view marked the request merged";
    p.hold.Release();
    ASSERT_TRUE(p.site.PushesProcessed());

    // The push merged it, as the merger, and removed the source branch it asked to remove.
    auto now = store::MergeRequestByID(*p.site.db, Ctx(), p.repo.ID, mr->ID);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Status, store::MRStatus::kMerged);
    auto events = store::ListMREvents(*p.site.db, Ctx(), mr->ID);
    ASSERT_TRUE(events);
    std::vector<std::string> merged_by;
    for (const store::MREvent& e : *events)
      if (e.Kind == store::MREventKind::kMerged) merged_by.push_back(e.Actor);
    EXPECT_THAT(merged_by, ::testing::ElementsAre(merger));
    EXPECT_EQ(p.site.Rev(p.repo, "refs/heads/" + branch), "") << "the source branch stayed";
  }
}

TEST(ChangeReads, ARequestOpenedRightAfterItsBranchsPushGetsNoPushedRowOfIt) {
  Pair p;
  p.Start();
  // bob's push over SSH that makes the branch; its processing waits.
  p.hold.HoldNext();
  p.Branch("bob", "topic");
  const bool held = p.Held();
  if (!held) p.hold.Release();
  ASSERT_TRUE(held) << "the push's processing never started";
  // ann opens the request from it through the API meanwhile.
  auto opened = std::async(std::launch::async, [&] {
    const json body = {{"source_branch", "topic"}, {"target_branch", "main"}, {"title", "topic"}};
    testing::TempDir tmp;
    EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
    return Curl(p.site.URL("/api/v1/projects/ann/shared/merge_requests"),
                {"-H", "PRIVATE-TOKEN: " + p.token, "-H", "Content-Type: application/json",
                 "--data-binary", "@" + tmp.Sub("body.json")});
  });
  opened.wait_for(2s);
  p.hold.Release();
  const CurlAnswer answer = opened.get();
  ASSERT_EQ(answer.code, 201) << answer.body;
  ASSERT_TRUE(p.site.PushesProcessed());
  const std::int64_t id = json::parse(answer.body).value("id", std::int64_t{0});
  auto events = store::ListMREvents(*p.site.db, Ctx(), id);
  ASSERT_TRUE(events) << events.error().Text();
  std::vector<std::string> pushed;
  for (const store::MREvent& e : *events)
    if (e.Kind == store::MREventKind::kPushed) pushed.push_back(e.Actor + ": " + e.Body);
  EXPECT_THAT(pushed, ::testing::IsEmpty()) << "the push that made the branch came before";
}

TEST(ChangeReads, TwoFirstBranchPushesAtOnceLeaveADefaultBranchThatExists) {
  Pair p;
  p.Start();
  constexpr int kTries = 16;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const store::Repo empty = p.site.Repo(p.ann, "empty-" + std::to_string(i), "private");
    p.site.Member(empty, "bob", "maintainer");
    // Every other try, a first push brings only a tag: the repository is pushed to, but still
    // has no branch for its default.
    if (i % 2 == 1) {
      ASSERT_EQ(p.site
                    .Git({"push", "-q", p.site.URL(empty, "ann", p.token), "HEAD:refs/tags/v1"},
                         p.annWork)
                    .exit_code,
                0);
      ASSERT_TRUE(p.site.PushesProcessed());
    }
    // Neither pushes the default branch, "main".
    auto ann = std::async(std::launch::async, [&] {
      return p.site.Git({"push", "-q", p.site.URL(empty, "ann", p.token), "HEAD:refs/heads/a"},
                        p.annWork);
    });
    auto bob = p.site.GitOverSSH(p.key, {"push", "-q", p.site.SSHURL(empty), "HEAD:refs/heads/b"},
                                 p.bobWork);
    EXPECT_EQ(bob.exit_code, 0) << bob.err;
    EXPECT_EQ(ann.get().exit_code, 0);
    ASSERT_TRUE(p.site.PushesProcessed());
    auto now = store::RepoByID(*p.site.db, Ctx(), empty.ID);
    ASSERT_TRUE(now);
    EXPECT_THAT(now->DefaultBranch, ::testing::AnyOf("a", "b"));
    EXPECT_NE(p.site.Rev(empty, "refs/heads/" + now->DefaultBranch), "");
    EXPECT_EQ(base::Trim(p.site.Git({"-C", p.site.Bare(empty), "symbolic-ref", "HEAD"}).out),
              "refs/heads/" + now->DefaultBranch);
  }
}

TEST(ChangeReads, AForkRequestsMergeTakesTheForkBranchAsItStandsWhenTheMergeStarts) {
  // The copy of the fork's branch into the upstream is what waits.
  Pair p("--no-write-fetch-head");
  p.Start();
  const std::string bobToken = p.site.Token(p.bob);
  auto api = [&](const std::string& path, const json& body) {
    testing::TempDir tmp;
    EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
    return Curl(p.site.URL("/api/v1/projects/" + path),
                {"-H", "PRIVATE-TOKEN: " + bobToken, "-H", "Content-Type: application/json",
                 "--data-binary", "@" + tmp.Sub("body.json")});
  };
  CurlAnswer forked = api("ann/shared/fork", {{"name", "fork"}});
  ASSERT_EQ(forked.code, 201) << forked.body;
  auto fork = store::RepoByPath(*p.site.db, Ctx(), "bob", "fork");
  ASSERT_TRUE(fork);
  ASSERT_EQ(p.Git("bob", {"remote", "add", "fork", p.site.SSHURL(*fork)}).exit_code, 0);
  ASSERT_EQ(p.Git("bob", {"checkout", "-q", "-B", "work", "origin/main"}).exit_code, 0);
  CommitFile(p.site, p.bobWork, "w1.txt", "one\n", "first");
  ASSERT_EQ(p.Git("bob", {"push", "-q", "fork", "work"}).exit_code, 0);
  ASSERT_TRUE(p.site.PushesProcessed());
  CurlAnswer opened =
      api("bob/fork/upstream-merge-requests",
          {{"source_branch", "work"}, {"target_branch", "main"}, {"title", "work"}});
  ASSERT_EQ(opened.code, 201) << opened.body;
  const std::string number = std::to_string(json::parse(opened.body).value("iid", 0));
  ASSERT_TRUE(p.site.PushesProcessed());

  // bob's second commit lands in the fork; the copy into the upstream waits. ann merges.
  const std::string second = CommitFile(p.site, p.bobWork, "w2.txt", "two\n", "second");
  p.hold.HoldNext();
  ASSERT_EQ(p.Git("bob", {"push", "-q", "fork", "work"}).exit_code, 0);
  const bool held = p.Held();
  if (!held) p.hold.Release();
  ASSERT_TRUE(held) << "the fork's push was never copied";
  auto merged = std::async(std::launch::async, [&] {
    return PostForm(p.site, p.ann, "/ann/shared/-/merge-requests/" + number + "/merge", {});
  });
  merged.wait_for(2s);
  p.hold.Release();
  const CurlAnswer answer = merged.get();
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(ErrorOf(answer), "");
  ASSERT_TRUE(p.site.PushesProcessed());
  // The merge took the second commit too.
  EXPECT_EQ(p.site.Git({"-C", p.site.Bare(p.repo), "merge-base", "--is-ancestor", second, "main"})
                .exit_code,
            0)
      << "the merge left the fork's second commit out";
}

}  // namespace
}  // namespace wendrix::e2e
