// Jobs that a killed wendrix serve left "running": the next start fails them, and each pipeline
// whose status that changes raises its event, to the webhooks and (when it failed) to the
// failure mail, as a job's own end would; once, however often the server starts again. The
// rows are what a process killed during its jobs leaves in the store. The receiver lives on a
// documentation address inside network and mount namespaces of the test's own, as the address
// guard refuses loopback; the account server's double takes the mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/webhooks.h"
#include "support/account_double.h"
#include "support/gitfixture.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kStartupHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

TEST(StartupEvents, PipelinesTheStartFailsRaiseTheirEventsOnce) {
  if (!testing::InPrivateNetwork(kStartupHosts, 10min)) return;
  auto account = testing::AccountServerDouble::Start("wx-e2e", "e2e-secret");
  ASSERT_TRUE(account) << account.error().Text();
  (*account)->AddUser({1, "ann"});
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(ann, "site", "private");
  testing::Receiver rx("203.0.113.7:0");
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = repo.ID;
  h.Name = "ci";
  h.URLTemplate = rx.URL("hooks.test", "/ci");
  h.Events = {"pipeline_success", "pipeline_failure"};
  ASSERT_TRUE(store::CreateWebhook(*site.db, Ctx(), h));

  // A commit for the pipelines, fetched into the bare repository (no push, no hook).
  testing::RepoBuilder work(site.dir.Sub("work"));
  const std::string sha = work.Commit("start", 1'700'000'000);
  testing::Git({"-C", site.Bare(repo), "fetch", "-q", work.work(), "main:main"});

  // What a process killed during three pipelines leaves: jobs still "running".
  auto pipeline = [&](const std::vector<std::pair<std::string, bool>>& jobs) {
    std::vector<store::NewJob> defs;
    for (const auto& [name, may_fail] : jobs) {
      store::NewJob j;
      j.Name = name;
      j.Stage = name == "later" ? "deploy" : "test";
      j.Image = "busybox";
      j.Script = "true";
      j.AllowFailure = may_fail;
      defs.push_back(j);
    }
    auto id = store::CreatePipeline(*site.db, Ctx(), repo.ID, sha, "refs/heads/main", "push", "ann",
                                    "start", defs);
    EXPECT_TRUE(id) << id.error().Text();
    EXPECT_TRUE(
        site.db->Exec(Ctx(), "UPDATE pipelines SET status = 'running' WHERE id = ?", {*id}));
    EXPECT_TRUE(site.db->Exec(
        Ctx(), "UPDATE jobs SET status = 'running' WHERE pipeline_id = ? AND name != 'later'",
        {*id}));
    return id.value_or(0);
  };
  const std::int64_t failed = pipeline({{"build", false}});
  const std::int64_t passed = pipeline({{"probe", true}});
  // Its next stage waits for the runner (CI is off here): the pipeline still runs.
  const std::int64_t running = pipeline({{"build", false}, {"later", false}});

  site.config = site.dir.Write(
      "config.yml", "base_url: http://127.0.0.1:" + std::to_string(site.port) +
                        "\nlisten: 127.0.0.1:" + std::to_string(site.port) +
                        "\nstate_path: " + site.state() + "\nstorage_path: " + site.storage() +
                        "\nauth:\n  mode: oauth\n  base_url: " + (*account)->BaseURL() +
                        "\n  client_id: wx-e2e\n  client_secret: e2e-secret\n");
  std::string out;  // serve's output of every start.
  auto restart = [&] {
    site.Start();
    // A stop ends the start's tasks and the mails under way before the process exits.
    site.server->Signal(SIGTERM);
    ASSERT_TRUE(site.server->WaitExit(60s)) << site.server->Out();
    out += site.server->Out();
    site.server.reset();
  };
  restart();
  auto seen = rx.Requests();
  std::vector<std::string> got;
  for (const testing::Seen& s : seen) {
    const json doc = json::parse(s.body, nullptr, false);
    got.push_back(doc.value("type", "") + " " + doc.value("pipeline_id", ""));
  }
  EXPECT_THAT(got, UnorderedElementsAre("pipeline_failure " + std::to_string(failed),
                                        "pipeline_success " + std::to_string(passed)))
      << out;
  auto mails = (*account)->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(json::parse(mails[0])["subject"].get<std::string>(),
              MatchesRegex("Pipeline #" + std::to_string(failed) + " in ann/site failed"));
  auto still = store::PipelineByID(*site.db, Ctx(), repo.ID, running);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Status, store::PipelineStatus::kRunning);

  // The next start finds nothing left running: no event comes twice.
  restart();
  EXPECT_EQ(rx.Hits(), seen.size());
  EXPECT_EQ((*account)->Mails().size(), 1u);
}

}  // namespace
}  // namespace wendrix::e2e
