// The built-in runner with one slot on the machine's docker engine, through the real wendrix
// serve and git: ann's job ends, and bob's job, queued behind it, takes the slot at once,
// whether or not ann's pipeline event goes to webhooks whose receiver never answers. The
// deliveries of that event (sixteen hooks, more than run at once) would otherwise hold the slot
// for two delivery limits. The receiver lives on a documentation address inside network and
// mount namespaces of the test's own, as the address guard refuses loopback; the engine is the
// machine's, reached through its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/webhooks.h"
#include "support/dockerengine.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCIHooksHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

constexpr const char* kLongJob = R"YAML(
default:
  image: wendrix-test/busybox:1
long:
  script:
    - sleep 3
)YAML";
constexpr const char* kQuickJob = R"YAML(
default:
  image: wendrix-test/busybox:1
quick:
  script:
    - "true"
)YAML";

TEST(CIHooks, APipelineEventToHooksThatNeverAnswerHoldsNoRunnerSlot) {
  // The engine starts, when it must, in the machine's network, before the private one exists.
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  if (!testing::InPrivateNetwork(kCIHooksHosts, 15min)) return;
  GitSite site;
  const store::User ann = site.User("ann");
  const store::User bob = site.User("bob");
  const store::Repo site_repo = site.Repo(ann, "site", "private");
  const store::Repo other = site.Repo(bob, "other", "private");
  ReserveJobIDs(*site.db, site_repo.ID, 1'900'000'000);
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n");
  testing::Receiver rx("203.0.113.7:0");
  site.Start();

  struct Clone {
    testing::RepoBuilder work;
    std::string url;
    std::int64_t repo_id;
  };
  Clone anns{testing::RepoBuilder(site.dir.Sub("ann")), site.URL(site_repo, "ann", site.Token(ann)),
             site_repo.ID};
  Clone bobs{testing::RepoBuilder(site.dir.Sub("bob")), site.URL(other, "bob", site.Token(bob)),
             other.ID};
  std::int64_t when = 1'700'000'000;
  // Pushes a new commit with the pipeline file; the one job of the pipeline it opened.
  auto push = [&](Clone& c, const char* file) -> store::Job {
    c.work.Write("wend-ci-cd.yml", file);
    c.work.Write("n.txt", std::to_string(++when));
    const std::string sha = c.work.Commit("round", when);
    auto pushed = site.Git({"push", "-q", c.url, "main"}, c.work.work());
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
    EXPECT_TRUE(site.PushesProcessed());
    auto list = store::ListPipelines(*site.db, Ctx(), c.repo_id);
    for (const store::Pipeline& p : list.value_or(std::vector<store::Pipeline>{})) {
      if (p.CommitSHA != sha) continue;
      auto jobs = store::JobsByPipeline(*site.db, Ctx(), p.ID);
      if (jobs && jobs->size() == 1u) return jobs->front();
    }
    ADD_FAILURE() << "no pipeline for " << sha << "\n" << site.server->Out();
    return {};
  };
  auto statusOf = [&](const store::Job& j) {
    auto now = store::JobByID(*site.db, Ctx(), j.RepoID, j.ID);
    return now ? now->Status : store::JobStatus::kUnknown;
  };
  std::vector<std::int64_t> ids;
  // The deliveries of the hooks that have ended so far (each ends at the limit, as the receiver
  // never answers).
  auto deliveriesEnded = [&] {
    std::size_t n = 0;
    for (std::int64_t id : ids)
      n += store::RecentDeliveries(*site.db, Ctx(), id)
               .value_or(std::vector<store::Delivery>{})
               .size();
    return n;
  };
  // ann's long job runs while bob's waits for the one slot; the time from the end of ann's
  // job until bob's starts, and how many deliveries had ended when it started.
  struct HandOver {
    Clock::duration wait;
    std::size_t ended_deliveries;
  };
  auto handOver = [&]() -> std::optional<HandOver> {
    store::Job first = push(anns, kLongJob);
    if (!testing::WaitFor([&] { return statusOf(first) == store::JobStatus::kRunning; }, 3min))
      return std::nullopt;
    store::Job second = push(bobs, kQuickJob);
    std::optional<Clock::time_point> ended, started;
    std::size_t ended_deliveries = 0;
    const auto deadline = Clock::now() + 5min;
    while (!started && Clock::now() < deadline) {
      const store::JobStatus a = statusOf(first), b = statusOf(second);
      const auto now = Clock::now();
      if (!ended && a != store::JobStatus::kRunning) ended = now;
      if (b != store::JobStatus::kQueued) {
        started = now;
        ended_deliveries = deliveriesEnded();
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(statusOf(first), store::JobStatus::kSuccess);
    if (!ended || !started) return std::nullopt;
    return HandOver{*started - *ended, ended_deliveries};
  };

  // One hook that answers at once: its row shows that ann's event of the first round went out
  // (the runner raises it on a task of its own, which may still be on its way when bob's job
  // started) before the hooks that never answer exist, so only the second round's reaches them.
  store::Webhook quick;
  quick.Scope = store::ScopeKind::kRepo;
  quick.ScopeID = site_repo.ID;
  quick.Name = "answers";
  quick.URLTemplate = rx.URL("hooks.test", "/answers");
  quick.Events = {"pipeline_success"};
  auto answers = store::CreateWebhook(*site.db, Ctx(), quick);
  ASSERT_TRUE(answers) << answers.error().Text();
  auto answered = [&] {
    return store::RecentDeliveries(*site.db, Ctx(), *answers)
        .value_or(std::vector<store::Delivery>{})
        .size();
  };

  auto without = handOver();
  ASSERT_TRUE(without) << site.server->Out();
  ASSERT_TRUE(testing::WaitFor([&] { return answered() == 1u; }, 2min)) << site.server->Out();
  for (int i = 0; i < 16; ++i) {
    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = site_repo.ID;
    h.Name = "never answers";
    h.URLTemplate = rx.URL("hooks.test", "/slow");
    h.Events = {"pipeline_success", "pipeline_failure"};
    auto id = store::CreateWebhook(*site.db, Ctx(), h);
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  auto with = handOver();
  ASSERT_TRUE(with) << site.server->Out();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // bob's job took the slot before ann's deliveries had run into their limit: the slot did not
  // wait for them.
  EXPECT_EQ(with->ended_deliveries, 0u)
      << "bob's job started only after " << with->ended_deliveries << " of ann's deliveries ended ("
      << seconds(with->wait) << " s after ann's job, " << seconds(without->wait)
      << " s without the hooks that never answer)";

  // The event did go to the hooks, and each delivery ran into the limit.
  for (std::int64_t id : ids) {
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return store::RecentDeliveries(*site.db, Ctx(), id)
                     .value_or(std::vector<store::Delivery>{})
                     .size() == 1u;
        },
        2min))
        << id;
    EXPECT_EQ(store::RecentDeliveries(*site.db, Ctx(), id)->front().Error,
              "http: request timed out");
  }
  site.server->Signal(SIGTERM);
  EXPECT_TRUE(site.server->WaitExit(2min));
  site.server.reset();
}

}  // namespace
}  // namespace wendrix::e2e
