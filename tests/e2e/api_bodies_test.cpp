// A body that is not JSON, sent to every POST, PUT and PATCH operation that the served API
// document lists, against the real wendrix serve with curl: each answers 400 and none logs an
// error; and every create and delete answers a status the document gives. The operations come from the document itself, so a new route is covered the day it
// is added; every path parameter names an object that exists, so the body is what the route
// judges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/patterns.h"
#include "store/releases.h"
#include "store/secrets.h"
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

// A site where every path parameter of the document names an object that exists: main, a
// branch with a commit of its own and one at main, a merge request between them, an issue, a pipeline with a
// running job, a release with an asset, a webhook in each scope, a runner of each owner, a
// backup connection, members, secrets and protected patterns.
struct FilledSite {
  GitSite site;
  store::User root, ann;
  store::Repo repo;
  std::int64_t groupID = 0;
  std::string backupID, token, jobToken;
  std::vector<std::pair<std::string, std::string>> fill;

  void Build() {
    root = site.User("root");  // The first user administers the installation.
    ann = site.User("ann");
    repo = site.Repo(root, "site", "private");
    auto group = store::CreateGroup(*site.db, Ctx(), root.ID, "Crew", "crew", "", "developer");
    ASSERT_TRUE(group) << group.error().Text();
    groupID = group->ID;
    backupID = [&] {
      AddConnection(site, "copy");
      backup::Manager mgr(site.state());
      auto all = mgr.List();
      return all && !all->empty() ? all->front().ID : std::string();
    }();
    ASSERT_FALSE(backupID.empty());
    // CI on for its administration rows, with the built-in runner paused: no job ever starts.
    site.AddConfig("ci:\n  enabled: true\n");
    ASSERT_TRUE(base::WriteFileAtomic(site.state() + "/runner-settings.json",
                                      R"({"paused": true})", 0600));
    site.Start();
    token = site.Token(root);

    testing::RepoBuilder work(site.dir.Sub("work"));
    work.Write("README.md", "site\n");
    const std::string head = work.Commit("start", 1'700'000'000);
    work.Branch("feature", "main");
    work.Checkout("feature");
    work.Write("feature.txt", "one\n");
    work.Commit("feature", 1'700'000'100);
    auto pushed =
        site.Git({"push", "-q", site.URL(repo, "root", token), "main", "feature", "main:other"},
                 work.work());
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    ASSERT_TRUE(site.PushesProcessed());
    ASSERT_TRUE(store::CreateMergeRequest(*site.db, Ctx(), repo.ID, root.ID, "Feature", "",
                                          "feature", "main"));
    ASSERT_TRUE(store::CreateIssue(*site.db, Ctx(), repo.ID, root.ID, {.Title = "An issue"}));
    auto pipeline = store::CreatePipeline(*site.db, Ctx(), repo.ID, head, "refs/heads/main",
                                          "push", "root", "start", {store::NewJob{.Name = "test"}});
    ASSERT_TRUE(pipeline);
    auto jobs = store::JobsByPipeline(*site.db, Ctx(), *pipeline);
    ASSERT_TRUE(jobs && jobs->size() == 1);
    // The jobs' release paths take the token of a running job of the repository.
    ASSERT_TRUE(store::MarkJobRunning(*site.db, Ctx(), jobs->front().ID));
    auto job = store::CreateJobToken(*site.db, Ctx(), jobs->front().ID);
    ASSERT_TRUE(job) << job.error().Text();
    jobToken = *job;
    const std::string assetPath = site.storage() + "/releases/root/site/v1/notes.txt";
    ASSERT_TRUE(base::MakeDirs(site.storage() + "/releases/root/site/v1", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(assetPath, "notes\n", 0600));
    ASSERT_TRUE(store::CreateRelease(*site.db, Ctx(), repo.ID, "v1", head, "One", "", root.ID, 0,
                                     {{"notes.txt", assetPath, 6}}));
    const std::int64_t groupHook = webhookOf(site, store::ScopeKind::kGroup, groupID);
    const std::int64_t repoHook = webhookOf(site, store::ScopeKind::kRepo, repo.ID);
    const std::int64_t globalRunner = runnerOf(site, store::RunnerOwner::kGlobal, 0, root.ID);
    const std::int64_t userRunner = runnerOf(site, store::RunnerOwner::kUser, root.ID, root.ID);
    const std::int64_t groupRunner = runnerOf(site, store::RunnerOwner::kGroup, groupID, root.ID);

    // The document's path templates, filled with those objects. The longer patterns come
    // first; a parameter that none fills fails the test with its path.
    fill = {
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
        {"/assets/{name}", "/assets/notes.txt"},
        {"/users/{username}", "/users/ann"},
        {"/members/{username}", "/members/ann"},
        {"/secrets/{name}", "/secrets/KEY"},
        {"/protected_branches/{pattern}", "/protected_branches/rel-*"},
        {"/protected_tags/{pattern}", "/protected_tags/v*"},
        {"/tags/{tag}", "/tags/t1"},
        {"{owner}", "root"},
        {"{repo}", "site"},
        {"{path}", "crew"},
    };
  }

  // The document's path with its parameters filled; empty (and a failure) when one is left.
  std::string Filled(const std::string& what, const std::string& path) const {
    std::string target = path;
    for (const auto& [pattern, value] : fill) target = base::ReplaceAll(target, pattern, value);
    EXPECT_EQ(target.find('{'), std::string::npos) << what << ": no object fills " << target;
    return target.find('{') == std::string::npos ? target : "";
  }

  CurlAnswer Call(const std::string& method, const std::string& target, const std::string& body,
                  bool byJob = false) const {
    std::vector<std::string> args = {
        "-X", method, "-H", byJob ? "Authorization: Bearer " + jobToken : "PRIVATE-TOKEN: " + token,
        "-b", "wendrix_lang=en"};
    if (!body.empty()) {
      for (const std::string& a :
           {std::string("-H"), std::string("Content-Type: application/json"),
            std::string("--data-binary"), body})
        args.push_back(a);
    }
    return Curl(const_cast<GitSite&>(site).URL("/api/v1" + target), args);
  }

  nlohmann::json Document() {
    CurlAnswer doc = Curl(site.URL("/api/v1/openapi.json"));
    EXPECT_EQ(doc.code, 200) << doc.body;
    return nlohmann::json::parse(doc.body, nullptr, false)["paths"];
  }
};

TEST(APIBodies, AMalformedBodyIsRefusedByEveryWriteOperation) {
  FilledSite f;
  ASSERT_NO_FATAL_FAILURE(f.Build());
  GitSite& site = f.site;
  const json paths = f.Document();
  int tried = 0;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      if (method != "post" && method != "put" && method != "patch") continue;
      const std::string what = base::ToUpper(method) + " " + path;
      const std::string target = f.Filled(what, path);
      if (target.empty()) continue;
      const bool byJob = path.starts_with("/repos/{owner}/{repo}/releases");
      CurlAnswer a = f.Call(base::ToUpper(method), target, "{", byJob);
      EXPECT_EQ(a.code, 400) << what << ": " << a.body;
      EXPECT_THAT(a.body, Not(HasSubstr("json.exception"))) << what;
      ++tried;
    }
  }
  EXPECT_GT(tried, 0);
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("level=ERROR"))) << site.server->Out();
}

// What a create or a delete answers is what the served document says it answers: the status
// is one the operation documents, and a 201 or 204 is not also filed as a 200 it never sends.
// Every DELETE of the document runs, each on an object that exists.
TEST(APIBodies, CreatesAndDeletesAnswerTheStatusTheDocumentGives) {
  FilledSite f;
  ASSERT_NO_FATAL_FAILURE(f.Build());
  GitSite& site = f.site;
  const std::int64_t repoID = f.repo.ID;
  using store::ScopeKind;
  ASSERT_TRUE(store::SetMember(*site.db, Ctx(), ScopeKind::kRepo, repoID, "ann", "developer"));
  ASSERT_TRUE(store::SetMember(*site.db, Ctx(), ScopeKind::kGroup, f.groupID, "ann", "developer"));
  for (auto [kind, id] : {std::pair{ScopeKind::kRepo, repoID}, {ScopeKind::kGroup, f.groupID}})
    ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), kind, id, "KEY", "value", false,
                                    store::SecretKind::kVisible));
  for (const char* pattern : {"rel-*", "hot-*"})
    ASSERT_TRUE(store::AddProtected(*site.db, Ctx(), repoID, pattern));
  for (const char* pattern : {"v*", "w*"})
    ASSERT_TRUE(store::AddProtectedTag(*site.db, Ctx(), repoID, pattern));

  const json paths = f.Document();
  auto documented = [&](const std::string& method, const std::string& path, int status) {
    const std::string what = method + " " + path + " answered " + std::to_string(status);
    auto item = paths.find(path);
    ASSERT_NE(item, paths.end()) << what;
    auto op = item->find(base::ToLower(method));
    ASSERT_NE(op, item->end()) << what;
    const json& responses = (*op)["responses"];
    EXPECT_TRUE(responses.contains(std::to_string(status))) << what << ": " << responses.dump();
    if (status != 200) {
      EXPECT_FALSE(responses.contains("200")) << what << ": " << responses.dump();
    }
  };

  const struct {
    std::string path, body;
  } creates[] = {
      {"/user/keys",
       R"({"name":"k","key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"})"},
      {"/user/tokens", R"({"name":"second","scopes":["api"]})"},
      {"/groups", R"({"name":"Extra"})"},
      {"/projects/{owner}/{repo}/repository/tags", R"({"name":"t1","target":"main"})"},
      {"/admin/backup/servers", R"({"name":"second"})"},
      {"/user/runners/registration-token", ""},
      {"/admin/runners/registration-token", ""},
      {"/groups/{path}/runners/registration-token", ""},
  };
  for (const auto& c : creates) {
    CurlAnswer a = f.Call("POST", f.Filled(c.path, c.path), c.body);
    EXPECT_EQ(a.code / 100, 2) << "POST " << c.path << ": " << a.body;
    documented("POST", c.path, a.code);
  }
  // The ids of what was made, from the lists that show them.
  auto idNamed = [&](const std::string& list, const std::string& name) -> std::string {
    CurlAnswer a = f.Call("GET", list, "");
    const json items = json::parse(a.body, nullptr, false);
    if (items.is_array()) {
      for (const json& item : items)
        if (item.value("name", "") == name) return std::to_string(item["id"].get<std::int64_t>());
    }
    ADD_FAILURE() << list << " lists no " << name << ": " << a.body;
    return "";
  };
  f.fill.insert(f.fill.begin(), {"/user/keys/{id}", "/user/keys/" + idNamed("/user/keys", "k")});
  f.fill.insert(f.fill.begin(),
                {"/user/tokens/{id}", "/user/tokens/" + idNamed("/user/tokens", "second")});

  // Every DELETE, the objects inside a project or group before it, an asset before its
  // release; the forms that name their object in the query get one of their own.
  std::vector<std::string> deletes;
  for (const auto& [path, item] : paths.items())
    if (item.contains("delete")) deletes.push_back(path);
  auto rank = [](const std::string& path) {
    if (path == "/projects/{owner}/{repo}" || path == "/groups/{path}") return 2;
    if (path == "/projects/{owner}/{repo}/releases/{tag}") return 1;
    return 0;
  };
  std::stable_sort(deletes.begin(), deletes.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  const std::map<std::string, std::string> queries = {
      {"/projects/{owner}/{repo}/protected_branches", "?pattern=hot-*"},
      {"/projects/{owner}/{repo}/protected_tags", "?pattern=w*"},
      {"/projects/{owner}/{repo}/repository/branches", "?name=other"},
  };
  const std::map<std::string, std::string> bodies = {
      {"/projects/{owner}/{repo}", R"({"confirm":"site"})"},
      {"/groups/{path}", R"({"confirm":"crew"})"},
      {"/projects/{owner}/{repo}/repository/branches/{branch}", R"({"confirm":"feature"})"},
      {"/projects/{owner}/{repo}/repository/branches", R"({"confirm":"other"})"},
  };
  ASSERT_GT(deletes.size(), 20u);
  for (const std::string& path : deletes) {
    std::string target = f.Filled("DELETE " + path, path);
    if (target.empty()) continue;
    if (auto q = queries.find(path); q != queries.end()) target += q->second;
    auto body = bodies.find(path);
    CurlAnswer a = f.Call("DELETE", target, body == bodies.end() ? "" : body->second);
    EXPECT_EQ(a.code / 100, 2) << "DELETE " << target << ": " << a.body;
    documented("DELETE", path, a.code);
    if (a.code == 204) {
      EXPECT_EQ(a.body, "") << "DELETE " << path;
    }
  }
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
