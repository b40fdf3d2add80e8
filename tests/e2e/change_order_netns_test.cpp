// A repository's changes take effect in the order they landed, whoever made them: the real git
// and OpenSSH clients and the API against the real wendrix serve (CI planned without a docker
// engine, so no job runs). ann pushes many branches over HTTP with her default branch's next
// commit, bob pushes the commit after it over SSH right after her answer, and ann commits once
// more through the API: the branch's push events come in that order, the last change's pipeline
// is the one left standing, and the commit both pushed is ann's, who pushed it first. A generic
// webhook delivers the events to a receiver on a documentation address inside network and mount
// namespaces of the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pushpair.h"
#include "store/issues.h"
#include "store/jobs.h"
#include "store/pipelines.h"
#include "store/pushers.h"
#include "store/webhooks.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kBranches = 150;  // Branches of ann's large push.

// One manual job that a newer pipeline of its branch cancels.
constexpr std::string_view kInterruptible =
    "deploy:\n  image: busybox\n  script: [ship]\n  when: manual\n  interruptible: true\n";

// The delivered push events of the ref, as "after actor", in the order they came.
std::vector<std::string> eventsOf(testing::Receiver& rx, const std::string& ref) {
  std::vector<std::string> out;
  for (const testing::Seen& s : rx.Requests()) {
    const json doc = json::parse(s.body, nullptr, false);
    if (doc.is_object() && doc.value("ref", "") == ref)
      out.push_back(doc.value("after", "") + " " + doc.value("actor", ""));
  }
  return out;
}

TEST(ChangeOrder, ABranchsChangesTakeEffectInTheOrderTheyLandedWhoeverMadeThem) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  site.AddConfig("ci:\n  enabled: true\n  docker_binary: /bin/false\n");
  ASSERT_TRUE(pair.Start());
  const std::string seed = pair.Seed();
  ASSERT_FALSE(seed.empty()) << "the first push raised no event";
  ASSERT_TRUE(pair.Clone());
  const PushPerson& ann = pair.people[0];
  const PushPerson& bob = pair.people[1];
  auto git = [&](const PushPerson& p, const std::vector<std::string>& args) {
    auto out = pair.Git(p, args);
    EXPECT_EQ(out.exit_code, 0) << base::Join(args, " ") << "\n" << out.err;
    return base::Trim(out.out);
  };
  auto commit = [&](const std::string& file, const std::string& content,
                    const std::string& author) {
    EXPECT_TRUE(base::WriteFileAtomic(ann.work + "/" + file, content, 0644));
    git(ann, {"add", file});
    git(ann, {"commit", "-q", "--author", author, "-m", file});
    return git(ann, {"rev-parse", "HEAD"});
  };

  // The pipeline file, on its own.
  commit("wend-ci-cd.yml", std::string(kInterruptible), ann.author);
  git(ann, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(site.PushesProcessed());

  // ann's large push: many new branches, main's next commit B and, on "zz", the commit C after
  // it, whose author is nobody on the site.
  const std::string b = commit("b.txt", "b\n", ann.author);
  std::string branches;
  for (int i = 0; i < kBranches; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "b%03d", i);
    branches += "create refs/heads/" + std::string(name) + " HEAD\n";
  }
  {
    base::Command make;
    make.argv = {"git", "update-ref", "--stdin"};
    make.env = ann.env;
    make.dir = ann.work;
    make.input = branches;
    ASSERT_EQ(testing::RunCommand(make).exit_code, 0);
  }
  git(ann, {"checkout", "-q", "-b", "zz"});
  const std::string c = commit("c.txt", "c\n", "Nobody <nobody@elsewhere.test>");
  git(ann, {"checkout", "-q", "main"});
  git(ann, {"push", "-q", "origin", "main", "zz", "refs/heads/b*:refs/heads/b*"});

  // Right after her answer, bob moves main on to C over SSH, and then ann commits D through the
  // API.
  git(bob, {"fetch", "-q", "origin", "zz"});
  git(bob, {"push", "-q", "origin", c + ":refs/heads/main"});
  const json body = {{"branch", "main"},
                     {"commit_message", "d"},
                     {"actions", {{{"file_path", "d.txt"}, {"content", "d"}}}}};
  testing::TempDir tmp;
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
  auto answer = Curl(site.URL("/api/v1/projects/ann/shared/repository/commits"),
                     {"-H", "PRIVATE-TOKEN: " + pair.token, "-H", "Content-Type: application/json",
                      "--data-binary", "@" + tmp.Sub("body.json")});
  ASSERT_EQ(answer.code, 201) << answer.body;
  const std::string d = json::parse(answer.body).value("id", "");
  ASSERT_FALSE(d.empty());

  ASSERT_TRUE(site.PushesProcessed());
  const std::size_t want = 1u + 1u + kBranches + 2u + 1u + 1u;
  ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= want; }, 180s))
      << pair.rx.Hits() << " of " << want << "\n"
      << site.server->Out();

  // The branch's events in the order its changes landed.
  const std::vector<std::string> main_events = eventsOf(pair.rx, "refs/heads/main");
  ASSERT_GE(main_events.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(main_events.end() - 3, main_events.end()),
              ::testing::ElementsAre(b + " ann", c + " bob", d + " ann"));

  // The last change's pipeline stands; the earlier ones gave way to it.
  auto pipelines = store::ListPipelines(*site.db, Ctx(), pair.repo.ID);
  ASSERT_TRUE(pipelines) << pipelines.error().Text();
  std::map<std::string, std::string> jobs;  // Commit of main's pipelines to their job's status.
  for (const store::Pipeline& p : *pipelines) {
    if (p.Ref != "refs/heads/main") continue;
    auto list = store::JobsByPipeline(*site.db, Ctx(), p.ID);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    jobs[p.CommitSHA] = std::string(store::JobStatusText(list->front().Status)) + " " +
                        std::string(store::JobReasonText(list->front().Reason));
  }
  EXPECT_EQ(jobs[b], "canceled canceled_by_newer_pipeline");
  EXPECT_EQ(jobs[c], "canceled canceled_by_newer_pipeline");
  EXPECT_EQ(jobs[d], "manual ");

  // C's first pusher is ann, whose push landed first.
  auto pushers = store::PushersBySHA(*site.db, Ctx(), pair.repo.ID, {c});
  ASSERT_TRUE(pushers) << pushers.error().Text();
  ASSERT_TRUE(pushers->contains(c));
  EXPECT_EQ(pushers->at(c).Username, "ann");
}

TEST(ChangeOrder, APushsEventComesBeforeTheClosingOfTheIssuesItsCommitsName) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  // The repository's hook takes the issues' events too.
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = pair.repo.ID;
  h.Name = "issues";
  h.URLTemplate = pair.rx.URL("hooks.test", "/issues");
  h.Events = {"issue"};
  ASSERT_TRUE(store::CreateWebhook(*site.db, Ctx(), h));
  store::NewIssue bug;
  bug.Title = "bug";
  auto issue = store::CreateIssue(*site.db, Ctx(), pair.repo.ID, pair.ann.ID, bug);
  ASSERT_TRUE(issue) << issue.error().Text();
  ASSERT_TRUE(pair.Start());
  const std::string seed = pair.Seed();
  ASSERT_FALSE(seed.empty()) << "the first push raised no event";
  // Over HTTP and over SSH: a commit on main that closes the issue, after a few branches.
  ASSERT_TRUE(pair.Clone());
  const PushPerson& bob = pair.people[1];
  ASSERT_TRUE(base::WriteFileAtomic(bob.work + "/fix.txt", "fix\n", 0644));
  ASSERT_EQ(pair.Git(bob, {"add", "fix.txt"}).exit_code, 0);
  ASSERT_EQ(
      pair.Git(bob, {"commit", "-q", "-m", "Fix it\n\nCloses #" + std::to_string(issue->Number)})
          .exit_code,
      0);
  for (const char* b : {"a1", "a2", "a3"}) ASSERT_EQ(pair.Git(bob, {"branch", b}).exit_code, 0);
  ASSERT_EQ(pair.Git(bob, {"push", "-q", "origin", "main", "a1", "a2", "a3"}).exit_code, 0);
  ASSERT_TRUE(site.PushesProcessed());

  // Seed, three branches, main, and the issue's closing.
  ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= 6u; }, 120s)) << pair.rx.Hits();
  std::vector<std::string> order;
  for (const testing::Seen& s : pair.rx.Requests()) {
    const json doc = json::parse(s.body, nullptr, false);
    if (s.target == "/issues")
      order.push_back("issue " + doc.value("object_kind", ""));
    else
      order.push_back(doc.value("ref", ""));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("refs/heads/main", "refs/heads/a1", "refs/heads/a2",
                                            "refs/heads/a3", "refs/heads/main", "issue issue"));
}

}  // namespace
}  // namespace wendrix::e2e
