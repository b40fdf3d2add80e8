// The failure mail through the real wendrix serve: signed in through the account server's test
// double (which also takes the mail), CI on with a docker client that always fails, a pipeline
// file committed through the API. Its failed pipeline reaches the committer by mail once,
// listing only the job that was not allowed to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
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
                        "ci:\n  enabled: true\n  docker: /bin/false\n");
  site.Start();
  CurlAnswer committed =
      Curl(site.URL("/api/v1/projects/ann/app/repository/commits"),
           {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
            "--data-binary",
            "{\"branch\":\"main\",\"commit_message\":\"ci\",\"actions\":[{\"file_path\":"
            "\"wend-ci-cd.yml\",\"content\":\"build:\\n  image: busybox\\n  script: [make]\\n"
            "lint:\\n  image: busybox\\n  script: [lint]\\n  allow_failure: true\\n\"}]}"});
  ASSERT_EQ(committed.code, 201) << committed.body;

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((*account)->Mails().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto mails = (*account)->Mails();
  ASSERT_EQ(mails.size(), 1u) << site.server->Err();
  // A second mail would come from the same pass of the runner, well within this wait.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ((*account)->Mails().size(), 1u) << "one mail per failed pipeline";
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
