// The separate-runner protocol against the real wendrix serve with curl: registration, the
// Bearer token however it is written, the long poll that ends with 204 after its window and
// hands out a job offered while it waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/jobs.h"
#include "store/pipelines.h"
#include "store/runners.h"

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
}

}  // namespace
}  // namespace wendrix::e2e
