// The self-update handshake against the real wendrix serve with CI on and no docker program
// (a job that is not held fails at once), a fake systemctl first on PATH and the updater
// double: the token, the limiter, the refs, the files an accepted request leaves, the hold of
// pipelines made after it and their start once the updater is done, forcing, and a unit that
// does not start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "http/client.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "support/update_double.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kToken = "update-token-of-the-test";

struct UpdateSite {
  GitSite site;
  testing::FakeSystemctl systemctl{site.dir.Sub("systemctl")};
  int next_addr = 1;

  // token "" starts the server without the variable.
  void Start(const std::string& token) {
    site.AddConfig("trusted_proxies: [\"127.0.0.1/32\"]\nci:\n  enabled: true\n  docker_binary: " +
                   site.dir.Sub("no-docker") + "\n  update_max_wait_minutes: 10\n");
    std::map<std::string, std::string> env{
        {"PATH", systemctl.bin() + ":" + std::string(std::getenv("PATH"))}};
    if (!token.empty()) env["WENDRIX_UPDATE_TOKEN"] = token;
    site.StartWith(env);
  }

  // A request from an address of its own, so the limiter of five a minute counts each test
  // step apart; from = "" uses the same address every time.
  http::ClientResponse Call(const std::string& method, const std::string& token,
                            const std::string& body = "", const std::string& from = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = site.URL("/api/v1/admin/self-update");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("X-Forwarded-For",
                    from.empty() ? "192.0.2." + std::to_string(next_addr++) : from);
    req.body = body;
    auto res = http::Client().Do(Ctx(), std::move(req));
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : http::ClientResponse{};
  }
  std::string state(const std::string& name) const { return site.state() + "/" + name; }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

store::NewJob Job(const std::string& name) {
  store::NewJob j;
  j.Name = name;
  j.Stage = "test";
  j.Image = "alpine:3.20";
  j.Script = "true";
  return j;
}

std::optional<store::JobStatus> FirstJob(GitSite& site, std::int64_t pipeline) {
  auto jobs = store::JobsByPipeline(*site.db, Ctx(), pipeline);
  if (!jobs || jobs->empty()) return std::nullopt;
  return jobs->front().Status;
}

TEST(SelfUpdate, WithoutATokenThereIsNoEndpoint) {
  UpdateSite u;
  u.Start("");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(u.Call("POST", "x", "", "192.0.2.200").status, 404);
    EXPECT_EQ(u.Call("GET", "x", "", "192.0.2.200").status, 404);
  }
  EXPECT_EQ(u.Call("POST", "x", "", "192.0.2.200").body, "404 page not found\n");
  EXPECT_EQ(u.systemctl.args(), "");
}

TEST(SelfUpdate, WrongTokensAreCountedAndHeldOff) {
  UpdateSite u;
  u.Start(kToken);
  for (int i = 0; i < 3; ++i) {
    auto res = u.Call("POST", "wrong", "", "192.0.2.9");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "unauthorized\n\n");
  }
  EXPECT_EQ(u.Call("GET", "", "", "192.0.2.9").status, 401);
  EXPECT_EQ(u.Call("GET", "wrong", "", "192.0.2.9").status, 401);
  auto held = u.Call("POST", kToken, "", "192.0.2.9");
  EXPECT_EQ(held.status, 429) << "the right token too, once the address is held off";
  EXPECT_EQ(held.body, "too many requests\n\n");
  EXPECT_EQ(u.Call("GET", "wrong", "", "192.0.2.9").status, 429);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(u.Call("GET", kToken, "", "192.0.2.9").status, 200) << i;
  EXPECT_EQ(u.systemctl.args(), "");
}

TEST(SelfUpdate, RequestHoldForceAndTheUpdatersEnd) {
  UpdateSite u;
  store::User ann = u.site.User("ann");
  store::User bob = u.site.User("bob");
  store::Repo repo = u.site.Repo(ann, "site", "private");
  const std::string annToken = u.site.Token(ann), bobToken = u.site.Token(bob);
  u.Start(kToken);

  // Refused bodies write nothing.
  for (const std::string& body :
       {std::string(R"({"ref":"a..b"})"), std::string(R"({"ref":"-x"})"),
        std::string(R"({"ref":"a@{1}"})"), std::string(R"({"ref":"main","sha":"dev"})"),
        std::string(R"({"ref":")") + std::string(5000, 'a') + "\"}", std::string("{oops")}) {
    auto res = u.Call("POST", kToken, body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(res.body, "bad request\n\n");
  }
  EXPECT_FALSE(base::Exists(u.state("update-request")));

  // Nothing pending: the force API has nothing to force.
  auto forceNone = u.site.URL("/api/v1/admin/self-update/force");
  auto api = [&](const std::string& token) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = forceNone;
    req.headers.Set("Authorization", "Bearer " + token);
    return *http::Client().Do(Ctx(), std::move(req));
  };
  auto none = api(annToken);
  EXPECT_EQ(none.status, 409);
  EXPECT_THAT(none.body, HasSubstr("No self-update is pending."));

  // Before the request: a pipeline whose job is not held fails at once without docker.
  auto before =
      store::OpenPipeline(*u.site.db, Ctx(), {repo.ID, "c1", "refs/heads/main", "push", 0, ""},
                          "ann", "before", {Job("old")});
  ASSERT_TRUE(before);
  ASSERT_TRUE(
      testing::WaitFor([&] { return FirstJob(u.site, before->ID) == store::JobStatus::kFailed; }));

  auto accepted = u.Call("POST", kToken, R"({" ref ":1, "sha":" v2.0 "})");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.body, "{\"ref\":\"v2.0\",\"status\":\"accepted\"}\n");
  EXPECT_EQ(accepted.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(*base::ReadFile(u.state("update-request")), "v2.0\n");
  EXPECT_EQ(modeOf(u.state("update-request")), 0640u);
  EXPECT_EQ(modeOf(u.state("update-status.json")), 0644u);
  EXPECT_THAT(*base::ReadFile(u.state("update-status.json")),
              HasSubstr("\"sha\":\"v2.0\",\"result\":\"waiting\"}"));
  EXPECT_EQ(u.systemctl.args(), "start --no-block wendrix-update.service\n");
  EXPECT_TRUE(u.site.server->WaitLog("msg=\"self-update gestart\" ref=v2.0"));

  // The panel of the setup page: the result as the word itself while it waits.
  const WebSession annWeb = SessionOf(u.site, ann), bobWeb = SessionOf(u.site, bob);
  std::string setup = Curl(u.site.URL("/setup"), {"-b", annWeb.cookie}).body;
  EXPECT_THAT(setup, HasSubstr("Last update"));
  EXPECT_THAT(setup, HasSubstr("<code>v2.0</code>"));
  EXPECT_THAT(setup, HasSubstr("Result: waiting"));

  // Made after the request: held, its job stays queued, and the status endpoint counts it.
  auto after =
      store::OpenPipeline(*u.site.db, Ctx(), {repo.ID, "c2", "refs/heads/main", "push", 0, ""},
                          "ann", "after", {Job("new")});
  ASSERT_TRUE(after);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto s = u.Call("GET", kToken);
    return json::parse(s.body, nullptr, false).value("waiting_pipelines", 0) == 1;
  }));
  EXPECT_EQ(FirstJob(u.site, after->ID), store::JobStatus::kQueued);
  std::string raw = u.Call("GET", kToken).body;
  json status = json::parse(raw);
  ASSERT_TRUE(raw.ends_with("}\n"));
  raw.pop_back();
  // The answer's keys are sorted; its "update" is the status record, in field order.
  EXPECT_THAT(raw, ::testing::MatchesRegex(
                       R"(\{"force":false,"log":"[^"]*","max_wait_seconds":600,"result":"waiting",)"
                       R"("running":0,"sha":"v2\.0","started_at":"[^"]+","status":"waiting",)"
                       R"("update":\{"time":"[^"]+","sha":"v2\.0","result":"waiting"\},)"
                       R"("waiting_pipelines":1\})"));
  EXPECT_EQ(status["status"], "waiting");
  EXPECT_EQ(status["sha"], "v2.0");
  EXPECT_EQ(status["force"], false);
  EXPECT_EQ(status["max_wait_seconds"], 600);
  EXPECT_EQ(status["update"]["result"], "waiting");

  // While it waits: another request is refused, a forced one sets the flag only.
  EXPECT_EQ(u.Call("POST", kToken, R"({"ref":"v3"})").status, 409);
  auto forced = u.Call("POST", kToken, R"({"ref":"v3","force":true})");
  EXPECT_EQ(forced.status, 202);
  EXPECT_EQ(forced.body, "{\"ref\":\"v2.0\",\"status\":\"forced\"}\n");
  EXPECT_TRUE(base::Exists(u.state("update-force")));
  EXPECT_EQ(*base::ReadFile(u.state("update-request")), "v2.0\n");
  EXPECT_EQ(json::parse(u.Call("GET", kToken).body)["force"], true);
  EXPECT_EQ(api(bobToken).status, 403);
  auto byAdmin = api(annToken);
  EXPECT_EQ(byAdmin.status, 200);
  EXPECT_EQ(byAdmin.body, "{\"forced\":true}\n");

  // The updater does its part; the held job starts by itself (and fails without docker).
  testing::UpdaterDouble updater(u.site.URL(""), kToken, u.site.state());
  updater.Start("ok");
  ASSERT_TRUE(updater.Wait());
  ASSERT_TRUE(
      testing::WaitFor([&] { return FirstJob(u.site, after->ID) == store::JobStatus::kFailed; }));
  json done = json::parse(u.Call("GET", kToken).body);
  EXPECT_EQ(done["result"], "ok");
  EXPECT_EQ(done["waiting_pipelines"], 0);
  EXPECT_THAT(done["log"].get<std::string>(), HasSubstr("installed"));

  std::string info = Curl(u.site.URL("/-/info"), {"-b", annWeb.cookie}).body;
  EXPECT_THAT(info, HasSubstr("Result: succeeded"));
  EXPECT_THAT(Curl(u.site.URL("/-/info"), {"-b", bobWeb.cookie}).body,
              Not(HasSubstr("Last update")))
      << "administrators only";

  // A request accepted without force removes the flag; a unit that does not start fails it.
  u.systemctl.Fail("boom");
  auto failed = u.Call("POST", kToken, R"({"ref":"v4"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "start failed\n\n");
  EXPECT_FALSE(base::Exists(u.state("update-force")));
  std::string raw_fail = u.Call("GET", kToken).body;
  ASSERT_TRUE(raw_fail.ends_with("}\n"));
  raw_fail.pop_back();
  EXPECT_THAT(raw_fail, ::testing::StartsWith(R"({"error":"start","force":false,)"));
  EXPECT_THAT(raw_fail,
              ::testing::MatchesRegex(R"(.*"update":\{"time":"[^"]+","sha":"v4","result":"failed",)"
                                      R"("error":"start"\},"waiting_pipelines":0\})"));
  json after_fail = json::parse(raw_fail);
  EXPECT_EQ(after_fail["result"], "failed");
  EXPECT_EQ(after_fail["error"], "start");
  EXPECT_EQ(after_fail["sha"], "v4");
}

TEST(SelfUpdate, OfConcurrentRequestsExactlyOneIsAccepted) {
  UpdateSite u;
  u.Start(kToken);
  constexpr int kRequests = 10;
  std::vector<http::ClientResponse> answers(kRequests);
  {
    std::latch ready(kRequests);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kRequests; ++i) {
      callers.emplace_back([&, i] {
        ready.arrive_and_wait();
        // Each from an address of its own: the limiter lets every one through.
        answers[i] = u.Call("POST", kToken, R"({"ref":"v)" + std::to_string(i) + R"("})",
                            "198.51.100." + std::to_string(i + 1));
      });
    }
  }
  std::vector<int> winners;
  for (int i = 0; i < kRequests; ++i) {
    if (answers[i].status == 202) {
      winners.push_back(i);
      EXPECT_EQ(answers[i].body,
                "{\"ref\":\"v" + std::to_string(i) + "\",\"status\":\"accepted\"}\n");
    } else {
      EXPECT_EQ(answers[i].status, 409) << i << ": " << answers[i].body;
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  const std::string ref = "v" + std::to_string(winners[0]);
  EXPECT_EQ(*base::ReadFile(u.state("update-request")), ref + "\n");
  EXPECT_THAT(*base::ReadFile(u.state("update-status.json")),
              HasSubstr("\"sha\":\"" + ref + "\",\"result\":\"waiting\"}"));
  EXPECT_EQ(u.systemctl.args(), "start --no-block wendrix-update.service\n") << "one start";
}

}  // namespace
}  // namespace wendrix::e2e
