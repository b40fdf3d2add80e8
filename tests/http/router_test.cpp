// The router: the web route table registers without conflicts and its overlaps resolve to the
// most specific pattern; conflicting registrations are refused; 404, 405 and path cleaning.
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrix::http {
namespace {

using ::testing::HasSubstr;

// Every web route of the server, in registration order.
const char* const kWebRoutes[] = {
    "GET /assets/{file}",
    "GET /-/info",
    "GET /help",
    "GET /help/{doc}",
    "GET /admin/runner",
    "POST /admin/runner/settings",
    "POST /admin/runner/recommend",
    "POST /admin/runner/presets",
    "POST /admin/runner/presets/delete",
    "POST /admin/runner/pause",
    "POST /admin/runner/resume",
    "GET /admin",
    "GET /admin/{$}",
    "GET /admin/users",
    "POST /admin/users/role",
    "GET /admin/pipelines",
    "POST /admin/pipelines",
    "GET /admin/storage",
    "POST /-/lang",
    "GET /-/card.png",
    "GET /api/v1/oembed",
    "GET /api/v1/openapi.json",
    "GET /api/v1/admin/self-update",
    "POST /api/v1/admin/self-update",
    "GET /api/v1/webhooks/openapi.json",
    "GET /healthz",
    "GET /login",
    "GET /auth/callback",
    "POST /logout",
    "GET /{$}",
    "GET /new",
    "GET /new/slug",
    "POST /new/repo",
    "POST /new/group",
    "GET /setup",
    "POST /setup",
    "POST /setup/cache",
    "POST /setup/cache/clear",
    "POST /settings/runners/token",
    "POST /settings/runners/delete",
    "POST /settings/runners/pref",
    "POST /groups/{path}/runners/token",
    "POST /groups/{path}/runners/delete",
    "POST /groups/{path}/runners/options",
    "POST /groups/{path}/runners/optin",
    "POST /admin/runners/token",
    "POST /admin/runners/delete",
    "POST /admin/runners/update",
    "POST /api/v1/runners/register",
    "POST /api/v1/runner/heartbeat",
    "POST /api/v1/runner/jobs/request",
    "POST /api/v1/runner/jobs/{id}/log",
    "GET /api/v1/runner/jobs/{id}/inputs",
    "PUT /api/v1/runner/jobs/{id}/artifacts",
    "POST /api/v1/runner/jobs/{id}/finish",
    "GET /settings",
    "POST /settings/language",
    "POST /settings/profile",
    "POST /settings/tokens",
    "POST /settings/tokens/delete",
    "POST /settings/ssh",
    "POST /settings/ssh/delete",
    "GET /settings/export",
    "GET /users/{username}",
    "GET /users/{username}/avatar",
    "GET /users/{username}/{$}",
    "GET /{name}",
    "GET /{name}/{$}",
    "GET /groups/{path}/{$}",
    "GET /groups/{path}",
    "GET /groups/{path}/logo",
    "POST /groups/{path}/settings",
    "POST /groups/{path}/approvals",
    "POST /groups/{path}/owner",
    "POST /groups/{path}/delete",
    "POST /groups/{path}/logo",
    "POST /groups/{path}/members",
    "POST /groups/{path}/members/remove",
    "POST /groups/{path}/secrets",
    "POST /groups/{path}/secrets/reveal",
    "POST /groups/{path}/secrets/delete",
    "POST /groups/{path}/webhooks",
    "POST /groups/{path}/webhooks/delete",
    "POST /groups/{path}/webhooks/copy",
    "GET /{owner}/{repo}/info/refs",
    "POST /{owner}/{repo}/git-upload-pack",
    "POST /{owner}/{repo}/git-receive-pack",
    "POST /api/v1/repos/{owner}/{repo}/releases",
    "GET /api/v1/repos/{owner}/{repo}/jobs/{id}/log",
    "GET /api/v1/repos/{owner}/{repo}/commits/{sha}/diff",
    "GET /api/v1/repos/{owner}/{repo}/merge-requests/{number}/diff",
    "GET /api/v1/repos/{owner}/{repo}/issues",
    "POST /api/v1/repos/{owner}/{repo}/issues",
    "GET /api/v1/repos/{owner}/{repo}/issues/{number}",
    "PUT /api/v1/repos/{owner}/{repo}/issues/{number}",
    "DELETE /api/v1/repos/{owner}/{repo}/issues/{number}",
    "POST /api/v1/repos/{owner}/{repo}/issues/{number}/notes",
    "GET /api/v1/repos/{owner}/{repo}/labels",
    "POST /api/v1/repos/{owner}/{repo}/labels",
    "GET /api/v1/repos/{owner}/{repo}/milestones",
    "POST /api/v1/repos/{owner}/{repo}/milestones",
    "GET /api/v1/repos/{owner}/{repo}/webhook-secrets",
    "POST /api/v1/repos/{owner}/{repo}/webhooks",
    "PUT /api/v1/repos/{owner}/{repo}/webhooks/{id}",
    "GET /api/v1/repos/{owner}/{repo}/secrets",
    "POST /api/v1/repos/{owner}/{repo}/secrets",
    "GET /api/v1/repos/{owner}/{repo}/secrets/{name}",
    "PUT /api/v1/repos/{owner}/{repo}/secrets/{name}",
    "POST /api/v1/repos/{owner}/{repo}/secrets/{name}/replace",
    "DELETE /api/v1/repos/{owner}/{repo}/secrets/{name}",
    "GET /api/v1/groups/{path}/webhook-secrets",
    "POST /api/v1/groups/{path}/hooks",
    "PUT /api/v1/groups/{path}/hooks/{id}",
    "GET /api/v1/groups/{path}/secrets",
    "POST /api/v1/groups/{path}/secrets",
    "GET /api/v1/groups/{path}/secrets/{name}",
    "PUT /api/v1/groups/{path}/secrets/{name}",
    "POST /api/v1/groups/{path}/secrets/{name}/replace",
    "DELETE /api/v1/groups/{path}/secrets/{name}",
    "GET /{owner}/{repo}",
    "GET /{owner}/{repo}/{$}",
    "GET /{owner}/{repo}/-",
    "GET /{owner}/{repo}/-/{$}",
    "GET /{owner}/{repo}/-/tree",
    "GET /{owner}/{repo}/-/tree/{path...}",
    "GET /{owner}/{repo}/-/blob/{path...}",
    "GET /{owner}/{repo}/-/raw/{path...}",
    "GET /{owner}/{repo}/-/commits",
    "GET /{owner}/{repo}/-/tags",
    "POST /{owner}/{repo}/-/tags",
    "POST /{owner}/{repo}/-/tags/delete",
    "GET /{owner}/{repo}/-/tags/archive",
    "GET /{owner}/{repo}/-/archive/{rev}/{file}",
    "GET /{owner}/{repo}/-/commit/{sha}",
    "GET /{owner}/{repo}/-/branches/archive",
    "GET /{owner}/{repo}/-/branches",
    "POST /{owner}/{repo}/-/branches",
    "POST /{owner}/{repo}/-/branches/delete",
    "POST /{owner}/{repo}/-/branches/rename",
    "GET /{owner}/{repo}/-/compare",
    "POST /{owner}/{repo}/-/markdown",
    "POST /{owner}/{repo}/-/tasks",
    "GET /{owner}/{repo}/-/merge-requests",
    "GET /{owner}/{repo}/-/merge-requests/new",
    "POST /{owner}/{repo}/-/merge-requests",
    "GET /{owner}/{repo}/-/merge-requests/{number}",
    "POST /{owner}/{repo}/-/merge-requests/{number}",
    "POST /{owner}/{repo}/-/merge-requests/{number}/merge",
    "POST /{owner}/{repo}/-/merge-requests/{number}/close",
    "POST /{owner}/{repo}/-/merge-requests/{number}/reopen",
    "POST /{owner}/{repo}/-/merge-requests/{number}/reviews",
    "POST /{owner}/{repo}/-/merge-requests/{number}/reviews/dismiss",
    "POST /{owner}/{repo}/-/merge-requests/{number}/notes",
    "POST /{owner}/{repo}/-/merge-requests/{number}/suggestions",
    "GET /{owner}/{repo}/-/issues",
    "GET /{owner}/{repo}/-/issues/new",
    "POST /{owner}/{repo}/-/issues",
    "POST /{owner}/{repo}/-/issues/labels",
    "POST /{owner}/{repo}/-/issues/milestones",
    "GET /{owner}/{repo}/-/issues/{number}",
    "POST /{owner}/{repo}/-/issues/{number}",
    "GET /{owner}/{repo}/-/pipelines",
    "POST /{owner}/{repo}/-/pipelines",
    "GET /{owner}/{repo}/-/pipelines/{id}",
    "GET /{owner}/{repo}/-/pipelines/{id}/jobs/{job}",
    "GET /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/log",
    "POST /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/play",
    "POST /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/cancel",
    "POST /{owner}/{repo}/-/pipelines/{id}/cancel",
    "POST /{owner}/{repo}/-/pipelines/{id}/retry",
    "GET /{owner}/{repo}/-/ci/editor",
    "POST /{owner}/{repo}/-/ci/editor",
    "POST /{owner}/{repo}/-/ci/lint",
    "GET /{owner}/{repo}/-/releases",
    "GET /{owner}/{repo}/-/releases/{$}",
    "GET /{owner}/{repo}/-/releases/{tag}/assets/{name}",
    "POST /{owner}/{repo}/-/releases/{tag}/assets/{name}/delete",
    "POST /{owner}/{repo}/-/releases/{tag}/delete",
    "GET /{owner}/{repo}/-/logo",
    "POST /{owner}/{repo}/-/logo",
    "POST /{owner}/{repo}/-/star",
    "POST /{owner}/{repo}/-/fork",
    "POST /{owner}/{repo}/-/sync-upstream",
    "POST /{owner}/{repo}/-/upstream-merge-requests",
    "GET /{owner}/{repo}/-/forks",
    "GET /{owner}/{repo}/-/settings",
    "POST /{owner}/{repo}/-/settings",
    "POST /{owner}/{repo}/-/approvals",
    "POST /{owner}/{repo}/-/members",
    "POST /{owner}/{repo}/-/members/remove",
    "POST /{owner}/{repo}/-/protected",
    "POST /{owner}/{repo}/-/protected/remove",
    "POST /{owner}/{repo}/-/protected-tags",
    "POST /{owner}/{repo}/-/protected-tags/remove",
    "POST /{owner}/{repo}/-/secrets",
    "POST /{owner}/{repo}/-/secrets/reveal",
    "POST /{owner}/{repo}/-/secrets/delete",
    "POST /{owner}/{repo}/-/webhooks",
    "POST /{owner}/{repo}/-/webhooks/delete",
    "POST /{owner}/{repo}/-/webhooks/copy",
    "POST /{owner}/{repo}/-/delete",
    "GET /api/v1/backup/info",
    "POST /api/v1/backup/connect",
    "GET /api/v1/backup/manifest",
    "GET /api/v1/backup/file",
    "POST /api/v1/backup/restore",
    "GET /admin/backup",
    "POST /admin/backup/servers",
    "GET /admin/backup/s/{id}",
    "POST /admin/backup/s/{id}/key",
    "POST /admin/backup/s/{id}/rename",
    "POST /admin/backup/s/{id}/remove",
    "POST /admin/backup/s/{id}/act/{name}",
};

// Answers with the pattern that matched and the path values, so a test sees which row won.
Handler echo() {
  // The handler captures nothing, so the same function can be registered for each row. It leaves
  // the status alone and puts all it knows in the body, which the tests compare as one string.
  return [](ResponseWriter& w, Request& r) {
    // The text starts with the matched pattern, method included. A HEAD request answered by a GET
    // row therefore prints "GET ...", which shows that the fallback took place.
    std::string out = r.Pattern();
    // The order of this list, not the order in the pattern, sets the order of the values in the
    // expected strings: the release asset row prints name=a.tgz before owner, repo and tag. A
    // wildcard whose name is not listed, such as {sha}, {rev} or {job}, leaves no trace in the
    // body, so a new case that checks one needs its name added here.
    for (const char* name : {"name", "owner", "repo", "username", "path", "number", "file", "doc",
                             "id", "tag", "rest", "x"}) {
      // An empty value prints like an absent one. For /o/r/-/tree/ the remainder {path...} matches
      // with nothing in it, and the expected text ends at repo=r.
      if (!r.PathValue(name).empty()) out += std::string(" ") + name + "=" + r.PathValue(name);
    }
    (void)w.Write(out);
  };
}

// Holds the recorded answer by value, so it stays valid after the Recorder inside serve() is gone.
struct RouteAnswer {
  int code;
  std::string body;
  Headers headers;
};

// Runs one request through the router in process, with no socket or server. The answer is read as
// soon as ServeHTTP returns, so a handler used here must have written its whole answer by then.
RouteAnswer serve(const Router& router, std::string method, std::string target) {
  Request r = Request::Make(std::move(method), target);
  Recorder w;
  router.ServeHTTP(w, r);
  return {w.Code(), w.Body(), w.SentHeaders()};
}

// GoogleTest builds a new fixture object for each TEST_F, so each test registers the whole table
// into its own Router and no state passes between tests.
class WebRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a conflict in the table shows
    // up here once per test instead of as many wrong matches. The message names the later row of a
    // conflicting pair, as a row is checked against those registered before it.
    for (const char* p : kWebRoutes) ASSERT_TRUE(router_.Handle(p, echo())) << p;
    // Err() converts to true when no registration has failed, the same sense as the Status that
    // Handle returns.
    ASSERT_TRUE(router_.Err());
  }
  Router router_;
};

// Sends each target through the full table and compares status and body. Several rows can match
// one path: /help fits both "GET /help" and "GET /{name}", and the literal one has to win.
TEST_F(WebRoutes, OverlapsResolveToTheMostSpecificRow) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;  // The pattern and the values the handler saw.
  };
  // Some rows depend on what the table does not hold. /users/x/-/tree goes to the owner row
  // because the /users/ rows stop at /users/{username}/avatar, and /setup/x becomes a repository
  // because no GET row starts with /setup/. Values arrive decoded: a%20b/c%2Fd is seen as "a
  // b/c/d", so an escaped slash can no longer be told from a real one in the value.
  const Case kCases[] = {
      // The root and one-segment paths.
      {"GET", "/", "GET /{$}"},
      {"GET", "/ann", "GET /{name} name=ann"},
      {"GET", "/ann/", "GET /{name}/{$} name=ann"},
      {"GET", "/help", "GET /help"},
      {"GET", "/login", "GET /login"},
      {"GET", "/new", "GET /new"},
      {"GET", "/setup", "GET /setup"},
      {"GET", "/settings", "GET /settings"},
      {"GET", "/healthz", "GET /healthz"},
      {"HEAD", "/healthz", "GET /healthz"},
      {"GET", "/admin", "GET /admin"},
      {"GET", "/admin/", "GET /admin/{$}"},
      // Two-segment paths with a literal first segment beat the repository home.
      {"GET", "/o/r", "GET /{owner}/{repo} owner=o repo=r"},
      {"GET", "/assets/app.css", "GET /assets/{file} file=app.css"},
      {"GET", "/help/markdown", "GET /help/{doc} doc=markdown"},
      {"GET", "/users/x", "GET /users/{username} username=x"},
      {"GET", "/users/x/", "GET /users/{username}/{$} username=x"},
      {"GET", "/groups/g", "GET /groups/{path} path=g"},
      {"GET", "/groups/g/", "GET /groups/{path}/{$} path=g"},
      {"GET", "/-/info", "GET /-/info"},
      {"GET", "/-/card.png", "GET /-/card.png"},
      {"GET", "/auth/callback", "GET /auth/callback"},
      {"GET", "/new/slug", "GET /new/slug"},
      {"GET", "/settings/export", "GET /settings/export"},
      {"GET", "/admin/users", "GET /admin/users"},
      {"GET", "/admin/pipelines", "GET /admin/pipelines"},
      {"GET", "/admin/storage", "GET /admin/storage"},
      {"GET", "/admin/runner", "GET /admin/runner"},
      {"GET", "/admin/backup", "GET /admin/backup"},
      // An owner named "users" keeps its deeper repository paths.
      {"GET", "/users/x/-/tree", "GET /{owner}/{repo}/-/tree owner=users repo=x"},
      {"GET", "/setup/x", "GET /{owner}/{repo} owner=setup repo=x"},
      // Literal rows beat the {number} rows of the same method.
      {"GET", "/o/r/-/merge-requests/new",
       "GET /{owner}/{repo}/-/merge-requests/new owner=o repo=r"},
      {"GET", "/o/r/-/merge-requests/7",
       "GET /{owner}/{repo}/-/merge-requests/{number} owner=o repo=r number=7"},
      {"GET", "/o/r/-/issues/new", "GET /{owner}/{repo}/-/issues/new owner=o repo=r"},
      {"POST", "/o/r/-/issues/labels", "POST /{owner}/{repo}/-/issues/labels owner=o repo=r"},
      {"POST", "/o/r/-/issues/milestones",
       "POST /{owner}/{repo}/-/issues/milestones owner=o repo=r"},
      {"POST", "/o/r/-/issues/5", "POST /{owner}/{repo}/-/issues/{number} owner=o repo=r number=5"},
      // The bare tree path and the remainder row with an empty or deeper path.
      {"GET", "/o/r/-/tree", "GET /{owner}/{repo}/-/tree owner=o repo=r"},
      {"GET", "/o/r/-/tree/", "GET /{owner}/{repo}/-/tree/{path...} owner=o repo=r"},
      {"GET", "/o/r/-/tree/src/main.c",
       "GET /{owner}/{repo}/-/tree/{path...} owner=o repo=r path=src/main.c"},
      {"GET", "/o/r/-/tree/src/", "GET /{owner}/{repo}/-/tree/{path...} owner=o repo=r path=src/"},
      {"GET", "/o/r/-/raw/a%20b/c%2Fd",
       "GET /{owner}/{repo}/-/raw/{path...} owner=o repo=r path=a b/c/d"},
      {"GET", "/o/r/-/releases", "GET /{owner}/{repo}/-/releases owner=o repo=r"},
      {"GET", "/o/r/-/releases/", "GET /{owner}/{repo}/-/releases/{$} owner=o repo=r"},
      {"GET", "/o/r/-/releases/v1/assets/a.tgz",
       "GET /{owner}/{repo}/-/releases/{tag}/assets/{name} name=a.tgz owner=o repo=r tag=v1"},
      {"GET", "/o/r/", "GET /{owner}/{repo}/{$} owner=o repo=r"},
      {"GET", "/o/r/-", "GET /{owner}/{repo}/- owner=o repo=r"},
      {"GET", "/o/r/-/", "GET /{owner}/{repo}/-/{$} owner=o repo=r"},
      {"HEAD", "/o/r/-/tags", "GET /{owner}/{repo}/-/tags owner=o repo=r"},
      // Rows of the JSON API that the table registers directly.
      {"POST", "/api/v1/repos/o/r/issues",
       "POST /api/v1/repos/{owner}/{repo}/issues owner=o repo=r"},
      {"GET", "/o/r/info/refs", "GET /{owner}/{repo}/info/refs owner=o repo=r"},
      {"GET", "/users/a%20b", "GET /users/{username} username=a b"},
  };
  // The checks in this loop are EXPECTs, so one wrong row does not hide the rows after it; the
  // method and target in the message tell which one failed.
  for (const auto& c : kCases) {
    RouteAnswer a = serve(router_, c.method, c.target);
    EXPECT_EQ(a.code, 200) << c.method << " " << c.target;
    // The HEAD cases compare the body too, so they rely on the router and the Recorder keeping
    // what a handler writes for HEAD. Dropping it in either place would break them.
    EXPECT_EQ(a.body, c.want) << c.method << " " << c.target;
  }
}

// A path that some row matches under another method gets 405, not 404, and Allow gathers the
// methods of all the rows that match the path, not only of the most specific one.
TEST_F(WebRoutes, OtherMethodsAnswer405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    // Compared as a whole string, so the alphabetical order and the ", " between methods are part
    // of what is checked.
    const char* allow;
  };
  // HEAD is listed wherever GET is, though the table has no HEAD row. For
  // /api/v1/repos/o/r/issues/3 the rows give GET, PUT and DELETE, which become "DELETE, GET, HEAD,
  // PUT".
  const Case kCases[] = {
      {"DELETE", "/o/r/-/tags", "GET, HEAD, POST"},
      {"GET", "/api/v1/repos/o/r/issues/3/notes", "POST"},
      {"PUT", "/new/repo", "GET, HEAD, POST"},  // Also "GET /{owner}/{repo}".
      {"PATCH", "/api/v1/repos/o/r/issues/3", "DELETE, GET, HEAD, PUT"},
  };
  for (const auto& c : kCases) {
    RouteAnswer a = serve(router_, c.method, c.target);
    EXPECT_EQ(a.code, 405) << c.target;
    EXPECT_EQ(a.headers.Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(a.body, "Method Not Allowed\n");
  }
}

// These paths match no row under any method; a path with only a POST row would answer 405 instead.
// /o/r/-/tree2/x shows that a literal segment must match whole: "tree" is not taken as a prefix of
// "tree2".
TEST_F(WebRoutes, UnknownPathsAnswer404) {
  for (const char* target : {"/a/b/c/d/e/f/g/h/i/j", "/o/r/-/nothing", "/o/r/-/tree2/x"}) {
    RouteAnswer a = serve(router_, "GET", target);
    EXPECT_EQ(a.code, 404) << target;
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Cleaning comes before matching and does not depend on the method: the POST case gets the same
// 301 as the GET ones, and its handler does not run.
TEST_F(WebRoutes, UncleanPathsRedirectToTheirCleanForm) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // In /o/r/-/blob/a/../b.txt?x=1 the ".." cancels "a" and the query is carried over unchanged.
  // Steps above the root are dropped, so /../../etc/passwd becomes /etc/passwd. A final slash
  // survives, as /ann/./ gives /ann/ and not /ann, which matters because the two match different
  // rows.
  const Case kCases[] = {
      {"GET", "//ann", "/ann"},
      {"GET", "/ann/./", "/ann/"},
      {"GET", "/o/r/-/blob/a/../b.txt?x=1", "/o/r/-/blob/b.txt?x=1"},
      {"POST", "/o//r/-/tags", "/o/r/-/tags"},
      {"GET", "/../../etc/passwd", "/etc/passwd"},
      {"GET", "/a/%2e%2e/b//", "/a/%2e%2e/b/"},  // Escaped dots are names, not steps.
      {"GET", "/nothing/../x//", "/x/"},         // Cleaned even where no row would match.
  };
  for (const auto& c : kCases) {
    RouteAnswer a = serve(router_, c.method, c.target);
    EXPECT_EQ(a.code, 301) << c.target;
    EXPECT_EQ(a.headers.Get("Location"), c.location) << c.target;
  }
}

// The literal is registered last, after the wildcard and the remainder, so its win on /f/a cannot
// come from registration order. All three rows match that path.
TEST(Router, LiteralBeatsWildcardBeatsRemainder) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /f/{x}", echo()));
  ASSERT_TRUE(r.Handle("GET /f/{rest...}", echo()));
  ASSERT_TRUE(r.Handle("GET /f/a", echo()));
  ASSERT_TRUE(r.Handle("GET /q/{x}/{$}", echo()));
  EXPECT_EQ(serve(r, "GET", "/f/a").body, "GET /f/a");
  EXPECT_EQ(serve(r, "GET", "/f/z").body, "GET /f/{x} x=z");
  // {x} takes exactly one segment, so the two segments z/y leave only the remainder, which keeps
  // the slash between them in its value.
  EXPECT_EQ(serve(r, "GET", "/f/z/y").body, "GET /f/{rest...} rest=z/y");
  // Here the remainder is empty, so echo() prints the pattern alone. The row still needs the slash
  // after "f".
  EXPECT_EQ(serve(r, "GET", "/f/").body, "GET /f/{rest...}");
  EXPECT_EQ(serve(r, "GET", "/q/b/").body, "GET /q/{x}/{$} x=b");
  // The missing final slash is not supplied by a redirect: /q/b is already clean, and no row
  // matches it.
  EXPECT_EQ(serve(r, "GET", "/q/b").code, 404);
  // A wildcard never matches an empty segment, and {$} only the final slash.
  EXPECT_EQ(serve(r, "GET", "/f").code, 404);
  // {$} ends the pattern, so the row does not serve as a prefix for deeper paths.
  EXPECT_EQ(serve(r, "GET", "/q/b/c").code, 404);
}

// A HEAD request prefers a HEAD row and falls back to GET where none matches, as for /b. The GET
// request for /a is untouched by the HEAD row and still reaches the wildcard. The pair can be
// registered together because "HEAD /a" is narrower than "GET /{x}" in both method and path.
TEST(Router, HeadPatternWinsOverGetForHead) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /{x}", echo()));
  ASSERT_TRUE(r.Handle("HEAD /a", echo()));
  EXPECT_EQ(serve(r, "HEAD", "/a").body, "HEAD /a");
  EXPECT_EQ(serve(r, "HEAD", "/b").body, "GET /{x} x=b");
  EXPECT_EQ(serve(r, "GET", "/a").body, "GET /{x} x=a");
}

// Two patterns may overlap only if one matches a strict subset of the other's requests. Equal sets
// and partial overlaps are refused when the second one is registered.
TEST(Router, ConflictingRegistrationsAreRefused) {
  struct Case {
    const char* first;
    const char* second;
    const char* why;  // "" when the second is accepted.
  };
  // "GET /a/{x}" and "GET /{y}/b" both match /a/b, yet /a/c fits only the first and /c/b only the
  // second, so neither can win. "GET /x" and "HEAD /{y}" clash over HEAD /x: the first has the
  // narrower path, the second the narrower method. Wildcard names do not count, so {x} equals {y}.
  // "GET /a/{x}" and "GET /a/{$}" share no path, since {x} needs a segment that is not empty.
  const Case kCases[] = {
      {"GET /a", "GET /a", "match the same requests"},
      {"GET /{x}", "GET /{y}", "match the same requests"},
      {"GET /{x...}", "GET /{y...}", "match the same requests"},
      {"GET /a/{x}", "GET /{y}/b", "neither is more specific"},
      {"GET /a/{x}/c", "GET /a/b/{y}", "neither is more specific"},
      {"GET /a/{x...}", "GET /{y}/b/{z...}", "neither is more specific"},
      {"GET /x", "HEAD /{y}", "neither is more specific"},
      {"GET /a/{x...}", "GET /a/{$}", ""},
      {"GET /a/{x}", "GET /a/{$}", ""},
      {"GET /a", "GET /a/{$}", ""},
      {"GET /a", "POST /a", ""},
      {"GET /{x}", "HEAD /a", ""},
      {"GET /{x}/{y}", "GET /users/{y}", ""},
      {"GET /{o}/{r}/-/tree", "GET /{o}/{r}/-/tree/{path...}", ""},
  };
  for (const auto& c : kCases) {
    // A new router for each case: Err() keeps the first failure, so a shared one would carry a
    // refusal into the next case.
    Router r;
    ASSERT_TRUE(r.Handle(c.first, echo())) << c.first;
    Status s = r.Handle(c.second, echo());
    // The conversion to std::string compares the text; comparing the bare pointer with "" would
    // compare addresses.
    if (std::string(c.why).empty()) {
      // GoogleTest evaluates the streamed operands only when the check fails, so s.error() is read
      // only when there is an error.
      EXPECT_TRUE(s) << c.first << " / " << c.second << ": " << s.error().Text();
      EXPECT_TRUE(r.Err());
      continue;
    }
    // Fatal, because the lines below read s.error(), which needs a failed Status.
    ASSERT_FALSE(s) << c.first << " / " << c.second;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.why));
    // The message has to name the pattern that was there first, as the caller knows only the one
    // it just passed.
    EXPECT_THAT(s.error().Text(), HasSubstr(c.first));
    // A refusal is also kept in the router, so code that registers many rows and ignores each
    // result can check Err() once at the end.
    EXPECT_FALSE(r.Err());
  }
}

// The example path is built from the literals of both patterns: "a" from the first fills {y}, and
// "b" from the second fills {x}. The message shows it in quotes.
TEST(Router, OverlapMessageNamesAPathBothMatch) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{x}", echo()));
  Status s = r.Handle("GET /{y}/b", echo());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("\"/a/b\""));
}

TEST(Router, MalformedPatternsAreRefused) {
  // In order: no method, no leading slash, two that end in a bare slash (such a path is written
  // with {$} or a remainder), a remainder and a {$} that are not last, a wildcard that fills only
  // part of a segment, a repeated name, a name that starts with a digit, an empty segment, a bad
  // character in the method, an empty name, an unclosed brace and a broken percent escape.
  for (const char* p :
       {"/a", "GET a", "GET /a/", "GET /", "GET /{x...}/b", "GET /{$}/a", "GET /a{x}",
        "GET /{x}/{x}", "GET /{1x}", "GET /a//b", "G(T /a", "GET /{}", "GET /{x", "GET /a%zz"}) {
    // Each pattern gets an empty router, so a refusal can only come from the pattern itself and
    // not from a conflict with another row.
    Router r;
    Status s = r.Handle(p, echo());
    EXPECT_FALSE(s) << p;
    EXPECT_FALSE(r.Err()) << p;
  }
}

TEST(Router, FirstErrorIsKept) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a", echo()));
  EXPECT_FALSE(r.Handle("GET /a", echo()));
  // This one fails for another reason, as a malformed pattern and not a duplicate. The text
  // checked below would differ if the later error replaced the first.
  EXPECT_FALSE(r.Handle("GET /", echo()));
  ASSERT_FALSE(r.Err());
  EXPECT_THAT(r.Err().error().Text(), HasSubstr("match the same requests"));
}

// Find does the matching without running a handler, and its result holds the pattern and the
// values as name and value pairs.
TEST(Router, FindReportsPatternAndValues) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /{owner}/{repo}/-/blob/{path...}", echo()));
  // Asks with HEAD for a row registered with GET, so the fallback is part of the lookup itself and
  // not only of ServeHTTP.
  auto m = r.Find("HEAD", "/o/r/-/blob/x/y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern, "GET /{owner}/{repo}/-/blob/{path...}");
  // Fatal, since index 2 is read next. The values follow the order of the wildcards in the
  // pattern: owner, repo, path.
  ASSERT_EQ(m->values.size(), 3u);
  EXPECT_EQ(m->values[2].first, "path");
  EXPECT_EQ(m->values[2].second, "x/y");
  // The path would match, so it is the method that makes the lookup come back empty.
  EXPECT_FALSE(r.Find("POST", "/o/r/-/blob/x"));
}

}  // namespace
}  // namespace wendrix::http
