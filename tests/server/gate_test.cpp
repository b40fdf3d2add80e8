/*
 * Checks what the server answers while no storage path is set, and that requests reach the
 * ordinary routes once there is one. Two tests build a Site without storage, send requests through
 * Do and compare status, body and Location. Git and API calls get 503 with a fixed text, the
 * administrator is sent to /setup, and visitors and other users still see pages. A further test
 * asks the two path predicates directly, without a Site.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "server/core/pipeline.h"
#include "site.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;

// Compared with the whole body, so the two closing line feeds count as well.
const char* kNoStorage =
    "Storage is not set up yet. An administrator chooses a path in the web interface.\n\n";

TEST(Gate, WithoutStorage) {
  Site site({.storage = ""});
  auto admin = site.SignIn("ann", base::Now() + hours(24));  // The first user administers.
  auto user = site.SignIn("bob", base::Now() + hours(24));
  // The table depends on these roles: asAdmin is redirected to /setup where asUser is not, so a
  // wrong role would make later rows fail misleadingly.
  ASSERT_TRUE(admin.User.InstanceAdmin);
  ASSERT_FALSE(user.User.InstanceAdmin);
  const std::string asAdmin = "wendrix_session=" + admin.ID;
  const std::string asUser = "wendrix_session=" + user.ID;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string cookie;
    int status;
    const char* location;  // Null: not checked.
  };
  // The git and API rule comes before the redirect: the administrator gets 503 on
  // /api/v1/projects, not 302.
  const Case cases[] = {
      {"git refs", "GET", "/ann/garden/info/refs?service=git-upload-pack", "", 503, nullptr},
      {"git push", "POST", "/ann/garden/git-receive-pack", "", 503, nullptr},
      {"git under any prefix", "POST", "/a/b/c/git-upload-pack", "", 503, nullptr},
      {"API", "GET", "/api/v1/projects", "", 503, nullptr},
      {"API for the administrator too", "GET", "/api/v1/projects", asAdmin, 503, nullptr},
      {"health passes", "GET", "/healthz", asAdmin, 200, nullptr},
      {"OpenAPI document passes", "GET", "/api/v1/openapi.json", "", 200, nullptr},
      {"storage API passes", "GET", "/api/v1/admin/storage", "", 401, nullptr},
      {"assets pass", "GET", "/assets/style.css", asAdmin, 200, nullptr},
      {"setup passes", "GET", "/setup", asAdmin, 200, nullptr},
      // Signed in already, the sign-in page sends the administrator home, not to the setup.
      {"sign-in passes", "GET", "/login", asAdmin, 302, "/"},
      {"administrator sent to setup", "GET", "/", asAdmin, 302, "/setup"},
      {"POST too", "POST", "/setup/cache", asAdmin, 302, "/setup"},
      {"the language switch too", "POST", "/-/lang", asAdmin, 302, "/setup"},
      {"visitors see pages", "GET", "/", "", 200, nullptr},
      {"visitor's language switch works", "POST", "/-/lang", "", 303, "/"},
      {"other users see pages", "GET", "/help", asUser, 200, nullptr},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // An empty cookie stands for a visitor, who sends no Cookie header at all.
    if (!c.cookie.empty()) h.Add("Cookie", c.cookie);
    auto w = site.Do(c.method, c.target, h);
    EXPECT_EQ(w->Code(), c.status) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(w->Body(), kNoStorage) << c.name;
    }
    if (c.location) {
      EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    }
  }
}

TEST(Gate, NoStorageTextInThePageLanguage) {
  Site site({.storage = ""});
  auto w = site.Do("GET", "/api/v1/projects", {{"Cookie", "wendrix_lang=cuneiform"}});
  EXPECT_EQ(w->Code(), 503);
  // Asks only for a different text with the same two closing line feeds, so rewording the
  // translation does not break the test.
  EXPECT_NE(w->Body(), kNoStorage);
  EXPECT_TRUE(w->Body().ends_with("\n\n"));
}

TEST(Gate, WithStorageEverythingPasses) {
  Site site;
  // 404 and 401 come from the routes behind the gate; without storage both paths would give 503.
  EXPECT_EQ(site.Do("GET", "/ann/garden/info/refs")->Code(), 404);
  EXPECT_EQ(site.Do("GET", "/api/v1/projects")->Code(), 401);  // The gateway wants a token.
}

TEST(Gate, PathRules) {
  struct Case {
    const char* path;
    bool allowed;
    bool git;
  };
  // The closing slash decides: /assets/ is allowed but /assets is not, and /x/info/refs is a git
  // path but /x/info/refs/ is not.
  const Case cases[] = {
      {"/assets/logo.svg", true, false}, {"/assets/", true, false},
      {"/assets", false, false},         {"/setup/cache", false, false},
      {"/api/v1/ci/spec", true, false},  {"/api/v1/ci/presets/x", false, false},
      {"/x/info/refs", false, true},     {"/info/refs", false, true},
      {"/x/info/refs/", false, false},   {"/x/git-receive-pack", false, true},
      {"/healthz/", false, false},       {"/-/info", true, false},
  };
  for (const auto& c : cases) {
    auto r = http::Request::Make("GET", c.path);
    EXPECT_EQ(allowsWithoutStorage(r), c.allowed) << c.path;
    EXPECT_EQ(isGitPath(c.path), c.git) << c.path;
  }
}

}  // namespace
}  // namespace wendrix::server::testing
