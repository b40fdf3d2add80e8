// The separate-runner protocol against the real wendrix serve with curl: registration, the
// Bearer token however it is written, the long poll that ends with 204 after its window and
// hands out a job offered while it waits; the revocation forms, which name the jobs of a runner
// only to those who manage it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;

TEST(RunnerProtocol, RegisterAuthenticateAndLongPoll) {
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n");
  site.Start();

  auto reg = store::CreateRunnerRegToken(*site.db, Ctx(), store::RunnerOwner::kGlobal, 0, ann.ID);
  ASSERT_TRUE(reg);
  auto made = Curl(site.URL("/api/v1/runners/register"),
                   {"-X", "POST", "--data-binary",
                    R"({"token": " )" + *reg + R"( ", "name": "box", "version": "1.0"})"});
  ASSERT_EQ(made.code, 201) << made.body;
  const std::string token = json::parse(made.body)["token"];

  struct Case {
    std::string name, header;
    int want;
  };
  const Case kCases[] = {
      {"lower case, blanks", "Authorization: bearer    " + token + "  ", 200},
      {"upper case", "Authorization: BEARER " + token, 200},
      {"basic", "Authorization: Basic " + token, 401},
      {"registration token", "Authorization: Bearer " + *reg, 401},
  };
  for (const auto& c : kCases) {
    auto a = Curl(site.URL("/api/v1/runner/heartbeat"), {"-X", "POST", "-H", c.header});
    EXPECT_EQ(a.code, c.want) << c.name << ": " << a.body;
  }

  // Nothing offered: 204 once the window of 25 seconds has passed.
  const std::string auth = "Authorization: Bearer " + token;
  auto started = std::chrono::steady_clock::now();
  auto idle = Curl(site.URL("/api/v1/runner/jobs/request"), {"-X", "POST", "-H", auth});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(idle.code, 204);
  EXPECT_GE(waited, std::chrono::seconds(25));

  // A job queued while the runner waits is offered to it by the scheduler and handed out.
  auto asked = std::async(std::launch::async, [&] {
    return Curl(site.URL("/api/v1/runner/jobs/request"), {"-X", "POST", "-H", auth});
  });
  store::NewJob nj;
  nj.Name = "unit";
  nj.Stage = "test";
  nj.Script = "true";
  auto p = store::CreatePipeline(*site.db, Ctx(), repo.ID, std::string(40, 'a'), "refs/heads/main",
                                 "push", "ann", "t", {nj});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(
      site.db->Exec(Ctx(), "UPDATE jobs SET status = 'queued' WHERE pipeline_id = ?", {*p}));
  auto got = asked.get();
  ASSERT_EQ(got.code, 200) << got.body << site.server->Out();
  auto pay = json::parse(got.body);
  EXPECT_EQ(pay["job"]["Name"], "unit");
  EXPECT_EQ(pay["sha"], std::string(40, 'a'));

  // The runner now holds a doNotInterrupt job of ann's private repository. A revocation form
  // whose id names no runner of its own owner tells nobody about it: not a user without any
  // role, not an administrator posting an id that is no runner's.
  ASSERT_TRUE(
      site.db->Exec(Ctx(),
                    "UPDATE jobs SET do_not_interrupt = 1, name = 'secret-deploy-to-prod-db'"
                    " WHERE pipeline_id = ?",
                    {*p}));
  auto bob = site.User("bob");
  auto carol = site.User("carol");
  ASSERT_TRUE(site.db->Exec(Ctx(), "UPDATE users SET instance_admin = 1 WHERE id = ?", {carol.ID}));
  auto runner = store::RunnerByToken(*site.db, Ctx(), token);
  ASSERT_TRUE(runner);
  struct Revoke {
    std::string form;
    const store::User* as;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Revoke kRevokes[] = {
      {"/settings/runners/delete", &bob, {{"id", "abc"}}},
      {"/settings/runners/delete", &bob, {{"id", "0"}}},
      {"/settings/runners/delete", &bob, {}},
      {"/settings/runners/delete", &bob, {{"id", std::to_string(runner->ID)}}},
      {"/admin/runners/delete", &carol, {{"id", "abc"}}},
      {"/admin/runners/delete", &carol, {{"id", "0"}}},
      {"/admin/runners/delete", &carol, {}},
  };
  for (const Revoke& c : kRevokes) {
    const std::string where = c.form + " " + (c.fields.empty() ? "" : c.fields[0].second);
    auto a = PostForm(site, *c.as, c.form, c.fields);
    EXPECT_EQ(a.code, 303) << where << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), "That runner does not exist.") << where;
    EXPECT_THAT(a.headers, ::testing::Not(::testing::HasSubstr("secret-deploy"))) << where;
  }
  // The administrator who manages the runner still hears which job holds it.
  auto held = PostForm(site, carol, "/admin/runners/delete", {{"id", std::to_string(runner->ID)}});
  EXPECT_THAT(ErrorOf(held), ::testing::HasSubstr("\"secret-deploy-to-prod-db\""));
  EXPECT_FALSE(store::RunnerByID(*site.db, Ctx(), runner->ID)->Revoked);
}

// A separate runner that holds a job of a repository when the repository is deleted is told to
// cancel at its next call: its log post answers "cancel", its inputs and artifacts are refused
// as for any job that is not running, and its report is taken; a runner that never held the
// job still hears "job not found", as does the runner once it has reported. Nothing of this is
// logged as an error.
TEST(RunnerProtocol, DeletedRepositoryTellsItsRunnerToCancel) {
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "doomed", "private");
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n");
  // The built-in runner takes nothing: the job goes to a separate runner.
  ASSERT_TRUE(
      base::WriteFileAtomic(site.state() + "/runner-settings.json", R"({"paused": true})", 0600));
  site.Start();
  const std::string token = site.Token(ann);

  auto registered = [&](const std::string& name) {
    auto reg = store::CreateRunnerRegToken(*site.db, Ctx(), store::RunnerOwner::kGlobal, 0, ann.ID);
    EXPECT_TRUE(reg);
    auto made =
        Curl(site.URL("/api/v1/runners/register"),
             {"-X", "POST", "--data-binary",
              json{{"token", reg.value_or("")}, {"name", name}, {"version", "1.0"}}.dump()});
    EXPECT_EQ(made.code, 201) << made.body;
    return "Authorization: Bearer " + json::parse(made.body, nullptr, false).value("token", "");
  };
  const std::string box = registered("box");
  const std::string other = registered("other");

  store::NewJob nj;
  nj.Name = "unit";
  nj.Stage = "test";
  nj.Script = "sleep 600";
  auto p = store::CreatePipeline(*site.db, Ctx(), repo.ID, std::string(40, 'a'), "refs/heads/main",
                                 "push", "ann", "t", {nj});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(
      site.db->Exec(Ctx(), "UPDATE jobs SET status = 'queued' WHERE pipeline_id = ?", {*p}));
  auto got = Curl(site.URL("/api/v1/runner/jobs/request"), {"-X", "POST", "-H", box});
  ASSERT_EQ(got.code, 200) << got.body << site.server->Out();
  const std::string job = std::to_string(json::parse(got.body)["job_id"].get<std::int64_t>());
  const std::string jobURL = "/api/v1/runner/jobs/" + job;
  auto log = [&](const std::string& who) {
    return Curl(site.URL(jobURL + "/log"), {"-X", "POST", "-H", who, "--data-binary", "started\n"});
  };
  auto running = log(box);
  EXPECT_EQ(running.code, 200);
  EXPECT_EQ(json::parse(running.body, nullptr, false), json({{"cancel", false}}));

  auto gone = Curl(site.URL("/api/v1/projects/ann/doomed"),
                   {"-X", "DELETE", "-H", "PRIVATE-TOKEN: " + token, "--data-binary",
                    R"({"confirm": "doomed"})"});
  ASSERT_EQ(gone.code, 204) << gone.body;

  auto told = log(box);
  EXPECT_EQ(told.code, 200) << told.body;
  EXPECT_EQ(json::parse(told.body, nullptr, false), json({{"cancel", true}})) << told.body;
  EXPECT_EQ(log(other).code, 404);
  auto inputs = Curl(site.URL(jobURL + "/inputs"), {"-H", box});
  EXPECT_EQ(inputs.code, 409) << inputs.body;
  auto artifacts =
      Curl(site.URL(jobURL + "/artifacts"), {"-X", "PUT", "-H", box, "--data-binary", "x"});
  EXPECT_EQ(artifacts.code, 409) << artifacts.body;
  auto report = Curl(site.URL(jobURL + "/finish"), {"-X", "POST", "-H", box, "--data-binary",
                                                    R"({"status": "canceled", "message": ""})"});
  EXPECT_EQ(report.code, 200) << report.body;
  EXPECT_EQ(log(box).code, 404);
  EXPECT_THAT(site.server->Out() + site.server->Err(),
              ::testing::Not(::testing::HasSubstr("level=ERROR")));
}

}  // namespace
}  // namespace wendrix::e2e
