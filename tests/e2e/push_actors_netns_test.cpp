// A developer's pushes beside a maintainer's commits through the API, to one repository at the
// same time, with the real git client over HTTP and the real wendrix serve: every push event and
// every pipeline names the one whose change it reports, and no change is reported twice (an API
// commit reports its own branch, never the developer's branches that landed while it ran). A
// generic webhook delivers the push events to a receiver on a documentation address inside
// network and mount namespaces of the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pushpair.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kRounds = 20;  // Branches the developer pushes, and commits the maintainer makes.

// A pipeline file whose one job waits for a hand, so no job runs.
constexpr std::string_view kManualPipeline =
    "deploy:\n  image: busybox\n  script: [ship]\n  when: manual\n";

TEST(PushActors, PushesBesideAPICommitsEachKeepTheirOwnActor) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  GitSite site;
  const store::User ann = site.User("ann");
  const store::User dev = site.User("dev");
  const store::Repo repo = site.Repo(ann, "site", "private");
  site.Member(repo, "dev", "developer");
  const std::string annToken = site.Token(ann);
  const std::string devToken = site.Token(dev);
  testing::Receiver rx("203.0.113.7:0");
  AddPushHook(site, repo, rx, "/push");
  site.AddConfig("ci:\n  enabled: true\n  docker_binary: /bin/false\n");
  site.Start();

  // The first commit, with the pipeline file, by ann; then dev's clone.
  const std::string seed = site.dir.Sub("seed");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", seed}).exit_code, 0);
  ASSERT_TRUE(base::WriteFileAtomic(seed + "/wend-ci-cd.yml", std::string(kManualPipeline), 0644));
  CommitAll(site, seed, "start");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", annToken), "main"}, seed).exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return rx.Hits() >= 1u; }, 60s));
  const std::string work = site.dir.Sub("dev");
  ASSERT_EQ(site.Git({"clone", "-q", site.URL(repo, "dev", devToken), work}).exit_code, 0);

  std::mutex mu;
  std::map<std::string, std::string> made;  // "ref after" of each change to who made it.
  std::vector<std::string> failures;
  auto note = [&](const std::string& ref, const std::string& id, const std::string& who) {
    std::lock_guard lock(mu);
    made[ref + " " + id] = who;
  };
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  };

  // dev pushes a new branch with a commit of its own, one after another.
  std::thread pusher([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string branch = "dev-" + std::to_string(i);
      if (site.Git({"checkout", "-q", "-b", branch, "origin/main"}, work).exit_code != 0)
        return fail("checkout " + branch);
      if (!base::WriteFileAtomic(work + "/" + branch + ".txt", branch + "\n", 0644))
        return fail("write " + branch);
      const std::string id = CommitAll(site, work, "dev " + branch);
      if (site.Git({"push", "-q", "origin", branch}, work).exit_code != 0)
        return fail("push " + branch);
      note("refs/heads/" + branch, id, "dev");
    }
  });
  // ann commits to main through the API meanwhile.
  for (int i = 0; i < kRounds; ++i) {
    const json body = {{"branch", "main"},
                       {"commit_message", "ann " + std::to_string(i)},
                       {"actions", {{{"file_path", "ann.txt"}, {"content", std::to_string(i)}}}}};
    testing::TempDir tmp;
    ASSERT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
    auto answer = Curl(site.URL("/api/v1/projects/ann/site/repository/commits"),
                       {"-H", "PRIVATE-TOKEN: " + annToken, "-H", "Content-Type: application/json",
                        "--data-binary", "@" + tmp.Sub("body.json")});
    if (answer.code != 201) {
      fail("API commit " + std::to_string(i) + ": " + answer.body);
      break;
    }
    note("refs/heads/main", json::parse(answer.body).value("id", ""), "ann");
  }
  pusher.join();
  ASSERT_THAT(failures, ::testing::IsEmpty());
  ASSERT_EQ(made.size(), 2u * kRounds);

  // One push event per change, with its maker as the actor; none for a change twice.
  const std::size_t want = 1u + 2u * kRounds;
  ASSERT_TRUE(testing::WaitFor([&] { return rx.Hits() >= want; }, 180s)) << site.server->Out();
  std::map<std::string, std::string> events;  // "ref after" to actor, as delivered.
  std::vector<std::string> twice;
  const auto seen = rx.Requests();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const json doc = json::parse(seen[i].body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << seen[i].body;
    const std::string key = doc.value("ref", "") + " " + doc.value("after", "");
    if (events.contains(key)) twice.push_back(key + " by " + doc.value("actor", ""));
    events[key] = doc.value("actor", "");
  }
  EXPECT_THAT(twice, ::testing::IsEmpty()) << "a change reported twice";
  EXPECT_EQ(events, made);
  EXPECT_EQ(seen.size(), want);

  // One pipeline per change, started as its maker's; none for a change twice.
  std::vector<store::Pipeline> pipelines;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto list = store::ListPipelines(*site.db, Ctx(), repo.ID);
        if (list) pipelines = *list;
        return pipelines.size() >= want;
      },
      120s));
  std::map<std::string, std::string> started;
  std::vector<std::string> again;
  for (const store::Pipeline& p : pipelines) {
    const std::string key = p.Ref + " " + p.CommitSHA;
    if (key.starts_with("refs/heads/main ") && !made.contains(key)) continue;  // The seed's.
    if (started.contains(key)) again.push_back(key + " by " + p.Actor);
    started[key] = p.Actor;
  }
  EXPECT_THAT(again, ::testing::IsEmpty()) << "a change got two pipelines";
  EXPECT_EQ(started, made);
}

}  // namespace
}  // namespace wendrix::e2e
