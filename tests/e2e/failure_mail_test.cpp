// The failure mail through the real wendrix serve: signed in through the account server's test
// double (which also takes the mail), CI on with a docker client that always fails, a pipeline
// file committed through the API. Its failed pipeline reaches the committer by mail once,
// listing only the job that was not allowed to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/ci/jobs.h"
#include "support/account_double.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

TEST(FailureMailServe, OnceToTheStarterWithTheJobsThatMayNotFail) {
  auto account = testing::AccountServerDouble::Start("wx-e2e", "e2e-secret");
  ASSERT_TRUE(account) << account.error().Text();
  (*account)->AddUser({1, "ann"});
  GitSite site;
  const store::User ann = site.User("ann");
  const std::string token = site.Token(ann);
  site.Repo(ann, "app", "private");
  site.config = site.dir.Write(
      "config.yml", "base_url: http://127.0.0.1:" + std::to_string(site.port) +
                        "\nlisten: 127.0.0.1:" + std::to_string(site.port) +
                        "\nstate_path: " + site.state() + "\nstorage_path: " + site.storage() +
                        "\nauth:\n  mode: oauth\n  base_url: " + (*account)->BaseURL() +
                        "\n  client_id: wx-e2e\n  client_secret: e2e-secret\n"
                        "ci:\n  enabled: true\n  docker_binary: /bin/false\n");
  site.Start();
  CurlAnswer committed =
      Curl(site.URL("/api/v1/projects/ann/app/repository/commits"),
           {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
            "--data-binary",
            "{\"branch\":\"main\",\"commit_message\":\"ci\",\"actions\":[{\"file_path\":"
            "\"wend-ci-cd.yml\",\"content\":\"build:\\n  image: busybox\\n  script: [make]\\n"
            "lint:\\n  image: busybox\\n  script: [lint]\\n  allow_failure: true\\n\"}]}"});
  ASSERT_EQ(committed.code, 201) << committed.body;

  ASSERT_TRUE(
      testing::WaitFor([&] { return !(*account)->Mails().empty(); }, std::chrono::seconds(90)))
      << site.server->Err();
  ASSERT_EQ((*account)->Mails().size(), 1u) << site.server->Err();
  // A second mail could only come from a job that ends later: wait until every job of the
  // pipeline has ended, then stop serve, which sends the mails under way before it exits.
  const std::string api = site.URL("/api/v1/projects/ann/app/pipelines");
  const std::vector<std::string> auth = {"-H", "PRIVATE-TOKEN: " + token};
  std::string seen;
  auto finished = [&] {
    CurlAnswer list = Curl(api, auth);
    const json pipes = json::parse(list.body, nullptr, false);
    seen = list.body;
    if (list.code != 200 || !pipes.is_array() || pipes.size() != 1) return false;
    CurlAnswer jobs =
        Curl(api + "/" + std::to_string(pipes[0]["id"].get<std::int64_t>()) + "/jobs", auth);
    seen = jobs.body;
    const json all = json::parse(jobs.body, nullptr, false);
    if (jobs.code != 200 || !all.is_array() || all.size() != 2) return false;
    return std::all_of(all.begin(), all.end(), [](const json& j) {
      return store::JobFinished(store::ParseJobStatus(j["status"].get<std::string>()));
    });
  };
  ASSERT_TRUE(testing::WaitFor(finished, std::chrono::seconds(60))) << seen;
  site.server->Signal(SIGTERM);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30))) << site.server->Err();
  site.server.reset();
  auto mails = (*account)->Mails();
  EXPECT_EQ(mails.size(), 1u) << "one mail per failed pipeline";
  const json mail = json::parse(mails[0]);
  EXPECT_EQ(mail["username"], "ann");
  EXPECT_THAT(mail["subject"].get<std::string>(),
              ::testing::MatchesRegex("Pipeline #[0-9]+ in ann/app failed"));
  const std::string html = mail["html"];
  EXPECT_THAT(html, HasSubstr(" on main failed.</p>"));
  EXPECT_THAT(html, HasSubstr("\">build</a></li>"));
  EXPECT_THAT(html, Not(HasSubstr(">lint<")));
  EXPECT_THAT(html,
              HasSubstr("http://127.0.0.1:" + std::to_string(site.port) + "/ann/app/-/pipelines/"));
}

}  // namespace
}  // namespace wendrix::e2e
