// A body that is not JSON, sent to every POST, PUT and PATCH operation that the served API
// document lists, against the real wendrix serve with curl: each answers 400 and none logs an
// error. The operations come from the document itself, so a new route is covered the day it
// is added; every path parameter names an object that exists, so the body is what the route
// judges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "backup_site.h"
#include "gitsite.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/releases.h"
#include "store/webhooks.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// A runner of that owner, registered as a runner would register; its id.
std::int64_t runnerOf(GitSite& site, store::RunnerOwner kind, std::int64_t owner, std::int64_t by) {
  auto reg = store::CreateRunnerRegToken(*site.db, Ctx(), kind, owner, by);
  EXPECT_TRUE(reg) << reg.error().Text();
  if (!reg) return 0;
  auto made = store::RegisterRunner(*site.db, Ctx(), *reg, "box", "1");
  EXPECT_TRUE(made) << made.error().Text();
  return made ? made->runner.ID : 0;
}

std::int64_t webhookOf(GitSite& site, store::ScopeKind scope, std::int64_t id) {
  store::Webhook h;
  h.Scope = scope;
  h.ScopeID = id;
  h.Name = "hook";
  h.URLTemplate = "https://hooks.example.test/x";
  h.Events = {"push"};
  auto made = store::CreateWebhook(*site.db, Ctx(), h);
  EXPECT_TRUE(made) << made.error().Text();
  return made ? *made : 0;
}

TEST(APIBodies, AMalformedBodyIsRefusedByEveryWriteOperation) {
  GitSite site;
  const store::User root = site.User("root");  // The first user administers the installation.
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(root, "site", "private");
  auto group = store::CreateGroup(*site.db, Ctx(), root.ID, "Crew", "crew", "", "developer");
  ASSERT_TRUE(group) << group.error().Text();
  const std::string backupID = [&] {
    AddConnection(site, "copy");
    backup::Manager mgr(site.state());
    auto all = mgr.List();
    return all && !all->empty() ? all->front().ID : std::string();
  }();
  ASSERT_FALSE(backupID.empty());
  // CI on for its administration rows, with the built-in runner paused: no job ever starts.
  site.AddConfig("ci:\n  enabled: true\n");
  ASSERT_TRUE(
      base::WriteFileAtomic(site.state() + "/runner-settings.json", R"({"paused": true})", 0600));
  site.Start();
  const std::string token = site.Token(root);

  // main and a branch with a commit of its own, a merge request between them, an issue, a
  // pipeline with a job, a release, a webhook in each scope and a runner of each owner.
  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("README.md", "site\n");
  const std::string head = work.Commit("start", 1'700'000'000);
  work.Branch("feature", "main");
  work.Checkout("feature");
  work.Write("feature.txt", "one\n");
  work.Commit("feature", 1'700'000'100);
  auto pushed =
      site.Git({"push", "-q", site.URL(repo, "root", token), "main", "feature"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  ASSERT_TRUE(site.PushesProcessed());
  ASSERT_TRUE(store::CreateMergeRequest(*site.db, Ctx(), repo.ID, root.ID, "Feature", "", "feature",
                                        "main"));
  ASSERT_TRUE(store::CreateIssue(*site.db, Ctx(), repo.ID, root.ID, {.Title = "An issue"}));
  auto pipeline = store::CreatePipeline(*site.db, Ctx(), repo.ID, head, "refs/heads/main", "push",
                                        "root", "start", {store::NewJob{.Name = "test"}});
  ASSERT_TRUE(pipeline);
  auto jobs = store::JobsByPipeline(*site.db, Ctx(), *pipeline);
  ASSERT_TRUE(jobs && jobs->size() == 1);
  // The jobs' release paths take the token of a running job of the repository.
  ASSERT_TRUE(store::MarkJobRunning(*site.db, Ctx(), jobs->front().ID));
  auto jobToken = store::CreateJobToken(*site.db, Ctx(), jobs->front().ID);
  ASSERT_TRUE(jobToken) << jobToken.error().Text();
  ASSERT_TRUE(
      store::CreateRelease(*site.db, Ctx(), repo.ID, "v1", head, "One", "", root.ID, 0, {}));
  const std::int64_t groupHook = webhookOf(site, store::ScopeKind::kGroup, group->ID);
  const std::int64_t repoHook = webhookOf(site, store::ScopeKind::kRepo, repo.ID);
  const std::int64_t globalRunner = runnerOf(site, store::RunnerOwner::kGlobal, 0, root.ID);
  const std::int64_t userRunner = runnerOf(site, store::RunnerOwner::kUser, root.ID, root.ID);
  const std::int64_t groupRunner = runnerOf(site, store::RunnerOwner::kGroup, group->ID, root.ID);

  // The document's path templates, filled with those objects. The longer patterns come first;
  // a parameter that none fills fails the test with its path.
  const std::vector<std::pair<std::string, std::string>> fill = {
      {"/groups/{path}/webhooks/{id}", "/groups/crew/webhooks/" + std::to_string(groupHook)},
      {"/webhooks/{id}", "/webhooks/" + std::to_string(repoHook)},
      {"/admin/runners/{id}", "/admin/runners/" + std::to_string(globalRunner)},
      {"/user/runners/{id}", "/user/runners/" + std::to_string(userRunner)},
      {"/runners/{id}", "/runners/" + std::to_string(groupRunner)},
      {"/backup/servers/{id}", "/backup/servers/" + backupID},
      {"/actions/{name}", "/actions/sync"},
      {"/pipelines/{id}", "/pipelines/" + std::to_string(*pipeline)},
      {"/jobs/{job}", "/jobs/" + std::to_string(jobs->front().ID)},
      {"/issues/{number}", "/issues/1"},
      {"/merge_requests/{number}", "/merge_requests/1"},
      {"/branches/{branch}", "/branches/feature"},
      {"/releases/{tag}", "/releases/v1"},
      {"/users/{username}", "/users/ann"},
      {"{owner}", "root"},
      {"{repo}", "site"},
      {"{path}", "crew"},
  };

  CurlAnswer doc = Curl(site.URL("/api/v1/openapi.json"));
  ASSERT_EQ(doc.code, 200) << doc.body;
  const json paths = json::parse(doc.body)["paths"];
  int tried = 0;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      if (method != "post" && method != "put" && method != "patch") continue;
      std::string target = path;
      for (const auto& [pattern, value] : fill) target = base::ReplaceAll(target, pattern, value);
      const std::string what = base::ToUpper(method) + " " + path;
      ASSERT_EQ(target.find('{'), std::string::npos) << what << ": no object fills " << target;
      const bool byJob = path.starts_with("/repos/{owner}/{repo}/releases");
      CurlAnswer a =
          Curl(site.URL("/api/v1" + target),
               {"-X", base::ToUpper(method), "-H",
                byJob ? "Authorization: Bearer " + *jobToken : "PRIVATE-TOKEN: " + token, "-H",
                "Content-Type: application/json", "-b", "wendrix_lang=en", "--data-binary", "{"});
      EXPECT_EQ(a.code, 400) << what << ": " << a.body;
      EXPECT_THAT(a.body, Not(HasSubstr("json.exception"))) << what;
      ++tried;
    }
  }
  EXPECT_GT(tried, 0);
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("level=ERROR"))) << site.server->Out();
}

// Arrays and objects nested a great many levels deep, within the 1 MiB a body may hold: each
// route refuses the body as it refuses any other that is not JSON, and the server goes on
// answering (a body of brackets alone ran the request's thread out of stack and ended the
// whole server). A body nested a few levels is read as before.
TEST(APIBodies, ABodyNestedBeyondAnyRequestIsRefusedAndTheServerStaysUp) {
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(ann, "site", "private");
  site.Start();
  const std::string token = site.Token(ann);
  testing::TempDir tmp;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("body"), body, 0600));
    return Curl(
        site.URL("/api/v1" + path),
        {"-X", method, "-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
         "-b", "wendrix_lang=en", "--data-binary", "@" + tmp.Sub("body")});
  };
  auto nested = [](const std::string& key, std::size_t depth) {
    return "{\"" + key + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  constexpr std::size_t kDeep = 500'000;  // 1 MB of brackets.
  const struct {
    const char* method;
    std::string path;
    std::string body;
  } kCases[] = {
      {"PUT", "/projects/ann/site", nested("description", kDeep)},
      {"PUT", "/projects/ann/site", std::string(kDeep, '[') + std::string(kDeep, ']')},
      {"POST", "/user/runners/registration-token", "[" + nested("a", kDeep - 1) + "]"},
      {"POST", "/projects/ann/site/star", std::string(kDeep, '[') + std::string(kDeep, ']')},
  };
  for (const auto& c : kCases) {
    const std::string what = std::string(c.method) + " " + c.path;
    CurlAnswer a = send(c.method, c.path, c.body);
    EXPECT_EQ(a.code, 400) << what << ": " << a.body;
    EXPECT_EQ(a.body, "{\"message\":\"invalid json\"}\n") << what;
    ASSERT_EQ(Curl(site.URL("/api/v1/user"), {"-H", "PRIVATE-TOKEN: " + token}).code, 200)
        << what << ": the server stopped answering\n"
        << site.server->Err();
  }
  // A body whose members nest a few levels is read as before.
  CurlAnswer shallow = send("PUT", "/projects/ann/site",
                            R"({"description":"Kept","extra":)" + nested("a", 16) + "}");
  EXPECT_EQ(shallow.code, 200) << shallow.body;
  auto row = store::RepoByID(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Description, "Kept");
}

}  // namespace
}  // namespace wendrix::e2e
