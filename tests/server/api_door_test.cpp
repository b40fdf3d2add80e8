// The API's one door: what each kind of caller may do with a repository or group by its
// visibility and their role, and that every API family answers a stranger asking about a
// private repository or group exactly as it answers for one that does not exist, and reads the
// token from the same sources.
#include "server/core/api_door.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "site.h"
#include "store/ci/job_tokens.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "store/users.h"

namespace wendrix::server::testing {
namespace {

using json = nlohmann::json;

// A site with ann's public and private repository, her private group, a reader and a
// developer of both repositories, a stranger, and a running job of the private repository.
class Door : public ::testing::Test {
 protected:
  // The order of steps matters: ann has to exist before repo() and CreateGroup() use ann.ID, and
  // the repositories before members and the job refer to their ids. Checks here are EXPECT,
  // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
  Door() {
    ann = user("ann");
    reader = user("rita");
    dev = user("dave");
    stranger = user("sam");
    pub = repo("pub", "public");
    priv = repo("priv", "private");
    // Rita and dave get the same roles on both repositories, so a different answer for "pub" and
    // "priv" comes from visibility and not from membership. Sam is left out on purpose of both
    // lists: the tests count on him having no role anywhere.
    for (const store::Repo* r : {&pub, &priv}) {
      EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, r->ID, "rita",
                                   "readonly"));
      EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, r->ID, "dave",
                                   "developer"));
    }
    // The path "crew" is what the group tests put in their requests. The group is made first and
    // turned private by a direct UPDATE afterwards.
    auto g = store::CreateGroup(site.Store(), Ctx(), ann.ID, "Crew", "crew", "", "developer");
    EXPECT_TRUE(g) << g.error().Text();
    EXPECT_TRUE(
        site.Store().Exec(Ctx(), "UPDATE groups SET visibility = 'private' WHERE id = ?", {g->ID}));
    // The pipeline goes in before the job, whose pipeline_id 1 refers to it. The ids are fixed
    // numbers because later steps name them literally: CreateJobToken takes 5, a route reads
    // "jobs/5/log", and one test ends the job with "WHERE id = 5".
    exec(
        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) VALUES "
        "(1, ?, 'c0ffee', 'refs/heads/main', 'running', '2026-01-01T00:00:00Z')",
        {priv.ID});
    // The status has to be 'running': the job's token is expected to work in this state and to be
    // refused once a test sets it to 'success'.
    exec(
        "INSERT INTO jobs (id, pipeline_id, repo_id, name, stage, position, status, image, "
        "script, needs_json, needs_set, variables_json, artifact_paths, log) VALUES (5, 1, ?, "
        "'test', 'test', 0, 'running', 'alpine', 'true', '[]', 0, '{}', '[]', 'hello')",
        {priv.ID});
    auto job = store::CreateJobToken(site.Store(), Ctx(), 5);
    EXPECT_TRUE(job);
    // A failed CreateJobToken leaves an empty string here, so the constructor goes on after the
    // EXPECT above has recorded the failure.
    jobToken = job.value_or("");
  }

  // Returns void because ASSERT_TRUE needs that. A failing statement ends this helper alone; the
  // caller carries on with its next line, and the SQL text in the message tells which statement it
  // was.
  void exec(const std::string& sql, const store::Args& args = {}) {
    auto r = site.Store().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Each call passes the next number from auth_, so ann gets 1, rita 2, dave 3 and sam 4, and no
  // two users share one. On failure the caller receives a default User after the recorded error.
  store::User user(const std::string& name) {
    auto u = store::UpsertUser(site.Store(), Ctx(), ++auth_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return u.value_or(store::User{});
  }
  // The owner is ann whatever the name, which is why the tests address both repositories as
  // "ann/...". The fixture must therefore have set ann before the first call.
  store::Repo repo(const std::string& name, const std::string& visibility) {
    auto r = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, name, "",
                               "main", visibility);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(store::Repo{});
  }
  // Issues a new token with the "api" scope on each call, so a refusal in the role tests comes
  // from the user's role or the repository's visibility and not from a narrow scope.
  std::string token(const store::User& u) {
    auto t = store::IssueToken(site.Store(), Ctx(), u.ID, store::TokenRequest{"t", "api", {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }

  Site site;
  store::User ann, reader, dev, stranger;
  store::Repo pub, priv;
  std::string jobToken;

 private:
  // Declared after the users, so its initial value is set later than theirs. The constructor
  // therefore fills the users in its body; in a member initialiser list, user() would count up
  // from a value not yet set.
  std::int64_t auth_ = 0;
};

// The status a refusal stands for where a family keeps the door's own meaning.
int statusOf(const doorResult<access::Role>& got) {
  // Any role counts as let in, whichever it is; the tables below only tell admission from the
  // kinds of refusal.
  if (got) return 200;
  switch (got.error().Why) {
    // Hidden maps to 404 and not 403, because a 403 would tell the caller that the private
    // repository or group exists.
    case doorReason::kHidden:
      return 404;
    // Both mean that the caller may know of the repository but lacks something, a role or a token
    // scope, so they share one status.
    case doorReason::kRole:
    case doorReason::kScope:
      return 403;
    case doorReason::kRoleUnread:
      return 500;
    // Reasons not named above count as a token that opens nothing here. The job token of a
    // finished job ends up in this branch.
    default:
      return 401;
  }
}

// Runs each caller through the three steps of the door in order: callerOf reads the token,
// pathRepo finds the repository named by the path values, and repoRole weighs the two against the
// role needed.
TEST_F(Door, CallerKindsVisibilityAndRoles) {
  const std::string annT = token(ann), readerT = token(reader), devT = token(dev),
                    strangerT = token(stranger);
  struct Case {
    std::string name;
    http::Headers headers;
    std::string repo;  // "pub" or "priv".
    // The least role asked for. Empty asks for no particular role, so visibility alone decides for
    // a caller without membership: sam passes on "pub" and gets 404 on "priv".
    std::string need;
    int want;
  };
  // The rows for sam pin down which check comes first. Asking for "developer" gives him 403 on the
  // public repository but 404 on the private one, so being hidden has to win over lacking a role.
  const Case kCases[] = {
      {"nobody reads a public repository", {}, "pub", "readonly", 200},
      {"nobody never sees a private one", {}, "priv", "readonly", 404},
      {"nobody may not act on a public one", {}, "pub", "developer", 403},
      {"a stranger reads a public repository", {{"PRIVATE-TOKEN", strangerT}}, "pub", "", 200},
      {"a stranger never sees a private one", {{"PRIVATE-TOKEN", strangerT}}, "priv", "", 404},
      {"nor acts on it: still 404", {{"PRIVATE-TOKEN", strangerT}}, "priv", "developer", 404},
      {"a stranger may not act on a public one",
       {{"PRIVATE-TOKEN", strangerT}},
       "pub",
       "developer",
       403},
      {"a reader sees a private one", {{"Authorization", "Bearer " + readerT}}, "priv", "", 200},
      {"a reader may not act", {{"Authorization", "Bearer " + readerT}}, "priv", "developer", 403},
      {"a developer acts", {{"Authorization", "Bearer " + devT}}, "priv", "developer", 200},
      {"a developer is no maintainer", {{"PRIVATE-TOKEN", devT}}, "priv", "maintainer", 403},
      {"the owner is maintainer", {{"PRIVATE-TOKEN", annT}}, "priv", "maintainer", 200},
      {"a job reads its own repository", {{"PRIVATE-TOKEN", jobToken}}, "priv", "", 200},
      {"a job only reads", {{"PRIVATE-TOKEN", jobToken}}, "priv", "developer", 403},
      {"a job's token opens no other repository",
       {{"Authorization", "Bearer " + jobToken}},
       "pub",
       "",
       401},
      {"a token of no API kind is nobody's", {{"PRIVATE-TOKEN", "wxrr_abc"}}, "pub", "", 200},
      {"...and sees nothing private", {{"PRIVATE-TOKEN", "wxrr_abc"}}, "priv", "", 404},
      {"an unknown personal token", {{"PRIVATE-TOKEN", "wx_nope"}}, "pub", "", 401},
  };
  for (const Case& c : kCases) {
    auto r = http::Request::Make("GET", "/x", c.headers);
    // No router runs in this test, so the path values a route pattern would have filled in are set
    // by hand. pathRepo needs both.
    r.SetPathValue("owner", "ann");
    r.SetPathValue("repo", c.repo);
    auto caller = callerOf(site.srv, r);
    // This start value stands when callerOf refuses the token itself, since then there is no
    // caller to hand to repoRole.
    int got = 401;
    if (caller) {
      auto repo = pathRepo(site.srv, r);
      // The lookup has to succeed for every caller that gets this far, even for sam and the
      // private repository: pathRepo does not hide anything, repoRole does.
      ASSERT_TRUE(repo) << c.name;
      got = statusOf(repoRole(site.srv, r, *caller, *repo, c.need));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A job whose job has finished opens nothing, not even as a reader.
  exec("UPDATE jobs SET status = 'success' WHERE id = 5");
  auto r = http::Request::Make("GET", "/x", {{"PRIVATE-TOKEN", jobToken}});
  r.SetPathValue("owner", "ann");
  r.SetPathValue("repo", "priv");
  auto caller = callerOf(site.srv, r);
  // callerOf still accepts the finished job's token as a caller. The refusal comes one step later,
  // from repoRole, even though the empty need asks for no particular role.
  ASSERT_TRUE(caller);
  EXPECT_EQ(statusOf(repoRole(site.srv, r, *caller, priv, "")), 401);
}

// The group counterpart of the repository test: "crew" is private, so a stranger gets 404 whether
// he only looks or asks for "maintainer". The second half checks mayUse, which weighs the caller's
// scopes without any repository or group.
TEST_F(Door, GroupsAndTheScopesOfEachCaller) {
  const std::string annT = token(ann), strangerT = token(stranger);
  struct Case {
    std::string name;
    http::Headers headers;
    std::string need;
    int want;
  };
  const Case kCases[] = {
      {"nobody", {}, "", 404},
      {"a stranger", {{"PRIVATE-TOKEN", strangerT}}, "", 404},
      {"a stranger who wants to act", {{"PRIVATE-TOKEN", strangerT}}, "maintainer", 404},
      {"the owner", {{"Authorization", "Bearer " + annT}}, "maintainer", 200},
  };
  for (const Case& c : kCases) {
    auto r = http::Request::Make("GET", "/x", c.headers);
    r.SetPathValue("path", "crew");
    auto caller = callerOf(site.srv, r);
    ASSERT_TRUE(caller) << c.name;
    auto group = pathGroup(site.srv, r);
    // As with repositories, finding a private group succeeds for everyone here; groupRole is what
    // turns a caller without a role away.
    ASSERT_TRUE(group) << c.name;
    EXPECT_EQ(statusOf(groupRole(site.srv, r, *caller, *group, c.need)), c.want) << c.name;
  }
  auto r = http::Request::Make("GET", "/x");
  r.SetPathValue("path", "nothere");
  ASSERT_FALSE(pathGroup(site.srv, r));
  // A group that does not exist fails already in pathGroup, but with the same reason that statusOf
  // turns into 404 for a private one. That shared reason lets the two be answered alike.
  EXPECT_EQ(pathGroup(site.srv, r).error().Why, doorReason::kHidden);

  // Scopes: a job reads, nobody has none, a personal token has what it was given.
  struct Scope {
    std::string name;
    http::Headers headers;
    access::ScopeClass cls;
    bool want;
  };
  // A token for one area only, to show that ann's own rights do not widen it: she owns everything
  // here, yet this token may not read the API.
  auto runnersOnly =
      store::IssueToken(site.Store(), Ctx(), ann.ID, store::TokenRequest{"r", "runners", {}});
  ASSERT_TRUE(runnersOnly);
  // A class of kNone asks for no scope, so even a caller without a token passes it, while the same
  // caller fails kAPIRead. The job token passes both read classes and fails the write class.
  const Scope kScopes[] = {
      {"job reads the API", {{"PRIVATE-TOKEN", jobToken}}, access::ScopeClass::kAPIRead, true},
      {"job reads code", {{"PRIVATE-TOKEN", jobToken}}, access::ScopeClass::kRepoRead, true},
      {"job never writes", {{"PRIVATE-TOKEN", jobToken}}, access::ScopeClass::kAPIWrite, false},
      {"nobody reads nothing", {}, access::ScopeClass::kAPIRead, false},
      {"nobody passes none", {}, access::ScopeClass::kNone, true},
      {"runners only",
       {{"PRIVATE-TOKEN", runnersOnly->Token}},
       access::ScopeClass::kAPIRead,
       false},
      {"api writes", {{"PRIVATE-TOKEN", annT}}, access::ScopeClass::kAPIWrite, true},
  };
  for (const Scope& c : kScopes) {
    auto req = http::Request::Make("GET", "/x", c.headers);
    auto caller = callerOf(site.srv, req);
    ASSERT_TRUE(caller) << c.name;
    EXPECT_EQ(mayUse(*caller, c.cls), c.want) << c.name;
  }
}

// Every API family answers a signed-in stranger asking about ann's private repository or group
// exactly as for one that does not exist (404, the same body), and lets ann in with her token
// in "PRIVATE-TOKEN" as with a bearer value.
TEST_F(Door, EveryFamilyHidesPrivateScopesFromStrangers) {
  const std::string annT = token(ann), strangerT = token(stranger);
  struct Route {
    std::string family;
    std::string path;  // "{scope}" is "ann/priv" or "crew", or the missing one.
    // Chooses the pair of names to compare: "crew" against "nocrew" for a group, "ann/priv"
    // against "ann/nothere" for a repository.
    bool group;
    bool ownerReads;  // The owner gets 200 here (no git is set up for this test).
  };
  const Route kRoutes[] = {
      {"project", "/api/v1/projects/{scope}", false, true},
      {"merge requests", "/api/v1/projects/{scope}/merge_requests", false, true},
      {"pipelines", "/api/v1/projects/{scope}/pipelines", false, true},
      {"releases", "/api/v1/projects/{scope}/releases", false, true},
      {"inherited secrets", "/api/v1/projects/{scope}/secrets/inherited", false, true},
      {"members", "/api/v1/projects/{scope}/members", false, true},
      {"issues", "/api/v1/repos/{scope}/issues", false, true},
      {"labels", "/api/v1/repos/{scope}/labels", false, true},
      {"webhook secrets", "/api/v1/repos/{scope}/webhook-secrets", false, true},
      {"secrets", "/api/v1/repos/{scope}/secrets", false, true},
      {"job log", "/api/v1/repos/{scope}/jobs/5/log", false, true},
      {"commit diff", "/api/v1/repos/{scope}/commits/c0ffee1/diff", false, false},
      {"merge request diff", "/api/v1/repos/{scope}/merge-requests/1/diff", false, false},
      {"group", "/api/v1/groups/{scope}", true, true},
      {"group members", "/api/v1/groups/{scope}/members", true, true},
      {"group webhook secrets", "/api/v1/groups/{scope}/webhook-secrets", true, true},
      {"group secrets", "/api/v1/groups/{scope}/secrets", true, true},
  };
  auto at = [](const Route& rt, const std::string& scope) {
    std::string p = rt.path;
    // The 7 is the length of "{scope}". With "ann/priv", "/api/v1/projects/{scope}/members"
    // becomes "/api/v1/projects/ann/priv/members". Every route must contain the placeholder, or
    // find returns npos and replace throws.
    p.replace(p.find("{scope}"), 7, scope);
    return p;
  };
  for (const Route& rt : kRoutes) {
    const std::string hidden = at(rt, rt.group ? "crew" : "ann/priv");
    const std::string missing = at(rt, rt.group ? "nocrew" : "ann/nothere");
    // Both requests carry the same token and differ only in the name, so any difference in the
    // answers would have to come from the repository's or group's existence.
    auto asStranger = site.Do("GET", hidden, {{"Authorization", "Bearer " + strangerT}});
    auto forMissing = site.Do("GET", missing, {{"Authorization", "Bearer " + strangerT}});
    EXPECT_EQ(asStranger->Code(), 404) << rt.family << ": " << asStranger->Body();
    EXPECT_EQ(asStranger->Body(), forMissing->Body()) << rt.family;
    // Equal bodies are not enough: a different Content-Type would also let a stranger tell the two
    // cases apart.
    EXPECT_EQ(asStranger->SentHeaders().Get("Content-Type"),
              forMissing->SentHeaders().Get("Content-Type"))
        << rt.family;
    auto viaHeader = site.Do("GET", hidden, {{"PRIVATE-TOKEN", strangerT}});
    EXPECT_EQ(viaHeader->Code(), 404) << rt.family << " with PRIVATE-TOKEN";
    // The owner's 200 shows that the path is served and the data is there. Without it, a mistyped
    // route answering 404 to everyone would pass the checks above.
    if (rt.ownerReads) {
      EXPECT_EQ(site.Do("GET", hidden, {{"PRIVATE-TOKEN", annT}})->Code(), 200)
          << rt.family << ": the owner's PRIVATE-TOKEN";
      EXPECT_EQ(site.Do("GET", hidden, {{"Authorization", "Bearer " + annT}})->Code(), 200)
          << rt.family << ": the owner's bearer value";
    }
  }
}

// A caller without a token, or with one that authenticates nobody, gets the same answer for
// ann's private repository as for one that does not exist, from every family that weighs the
// caller itself: the issue API, the plain-text reads and release publication.
TEST_F(Door, RefusedCallersLearnNothingOfWhichRepositoriesExist) {
  struct Route {
    std::string method, path;  // "{repo}" is "priv" or "nothere".
    std::string body;
  };
  // The POST bodies are well-formed JSON with the members filled in, so that a refusal is about
  // the caller and not about unreadable input.
  const Route kRoutes[] = {
      {"GET", "/api/v1/repos/ann/{repo}/issues", ""},
      {"POST", "/api/v1/repos/ann/{repo}/issues", R"({"title":"x"})"},
      {"GET", "/api/v1/repos/ann/{repo}/issues/1", ""},
      {"POST", "/api/v1/repos/ann/{repo}/issues/1/notes", R"({"body":"x"})"},
      {"GET", "/api/v1/repos/ann/{repo}/labels", ""},
      {"GET", "/api/v1/repos/ann/{repo}/jobs/5/log", ""},
      {"GET", "/api/v1/repos/ann/{repo}/commits/c0ffee1/diff", ""},
      {"GET", "/api/v1/repos/ann/{repo}/merge-requests/1/diff", ""},
      {"POST", "/api/v1/repos/ann/{repo}/releases", R"({"tag":"v1","commit":"c0ffee1"})"},
      {"POST", "/api/v1/repos/ann/{repo}/releases/v1/assets", R"({"commit":"c0ffee1"})"},
  };
  struct Caller {
    std::string name;
    http::Headers headers;
  };
  const Caller kCallers[] = {
      {"no token", {}},
      {"an unknown personal token", {{"Authorization", "Bearer wx_nope"}}},
      {"an unknown job token", {{"Authorization", "Bearer wxj_nope"}}},
      {"a token of no API kind", {{"PRIVATE-TOKEN", "wxrr_abc"}}},
  };
  auto at = [](std::string path, const std::string& repo) {
    // The 6 is the length of "{repo}". The path is taken by value, so the table entry keeps its
    // placeholder for the second name and for the next callers.
    path.replace(path.find("{repo}"), 6, repo);
    return path;
  };
  for (const Route& rt : kRoutes) {
    for (const Caller& c : kCallers) {
      // A copy, because the caller's row is used again for every route and must not collect
      // Content-Type headers.
      http::Headers h = c.headers;
      if (!rt.body.empty()) h.Add("Content-Type", "application/json");
      auto existing = site.Do(rt.method, at(rt.path, "priv"), h, rt.body);
      auto missing = site.Do(rt.method, at(rt.path, "nothere"), h, rt.body);
      const std::string name = rt.method + " " + rt.path + ", " + c.name;
      // The two answers are compared with each other and not with a fixed status, so a family may
      // choose its own refusal as long as it is the same for both names.
      EXPECT_EQ(existing->Code(), missing->Code()) << name << ": " << existing->Body();
      EXPECT_EQ(existing->Body(), missing->Body()) << name;
      // Equality alone would also hold if both requests were let in, so a plain 200 is ruled out
      // separately.
      EXPECT_NE(existing->Code(), 200) << name;
    }
  }
}

// A store call that fails because the request was cancelled says nothing about the caller's
// token: the answer is the server's failure (500), never a refused token (401) or bad input.
TEST_F(Door, ACancelledLookupIsNoRefusedToken) {
  const std::string annT = token(ann);
  struct Case {
    std::string name, method, path;
    http::Headers headers;
    std::string body;
  };
  // Each family is tried with the kinds of token it reads, because personal and job tokens are
  // looked up in different tables and either lookup can be the one that fails.
  const Case kCases[] = {
      {"a gateway row, personal token",
       "GET",
       "/api/v1/projects/ann/priv",
       {{"PRIVATE-TOKEN", annT}},
       ""},
      {"a gateway row, job token",
       "GET",
       "/api/v1/projects/ann/priv",
       {{"Authorization", "Bearer " + jobToken}},
       ""},
      {"the issue API", "GET", "/api/v1/repos/ann/priv/issues", {{"PRIVATE-TOKEN", annT}}, ""},
      {"a plain-text read, job token",
       "GET",
       "/api/v1/repos/ann/priv/jobs/5/log",
       {{"Authorization", "Bearer " + jobToken}},
       ""},
      {"a plain-text read, personal token",
       "GET",
       "/api/v1/repos/ann/priv/jobs/5/log",
       {{"PRIVATE-TOKEN", annT}},
       ""},
      {"release publication, job token",
       "POST",
       "/api/v1/repos/ann/priv/releases",
       {{"Authorization", "Bearer " + jobToken}, {"Content-Type", "application/json"}},
       R"({"tag":"v1","commit":"c0ffee1"})"},
      {"release for a tag, job token",
       "POST",
       "/api/v1/repos/ann/priv/releases/v1/assets",
       {{"Authorization", "Bearer " + jobToken}, {"Content-Type", "application/json"}},
       R"({"commit":"c0ffee1"})"},
  };
  for (const Case& c : kCases) {
    // The same call answers when nothing is cancelled.
    auto live = site.Do(c.method, c.path, c.headers, c.body);
    // Rules out that the token is refused anyway, so that the 500 below can be put down to the
    // cancelled context. The exact status is left open because the rows answer differently when
    // they run.
    EXPECT_NE(live->Code(), 401) << c.name << ": " << live->Body();
    auto r = http::Request::Make(c.method, c.path, c.headers, c.body);
    r.SetRemoteAddr("192.0.2.10:5555");
    auto [ctx, cancel] = base::WithCancel(Ctx());
    // Cancelled before the handler starts, so the outcome does not depend on timing: the context
    // is already done when the first store call sees it.
    cancel();
    r.SetContext(ctx);
    http::Recorder w;
    // The request goes straight to the site's handler because it has to carry the prepared
    // context.
    site.handler(w, r);
    EXPECT_EQ(w.Code(), 500) << c.name << ": " << w.Body();
  }
}

}  // namespace
}  // namespace wendrix::server::testing
