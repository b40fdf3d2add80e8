// CI secrets against the real wendrix serve, with curl: the secret forms of a repository and a
// group for an owner, a maintainer through the group, a developer, a reporter and a visitor
// (outcomes as the one-shot messages of their redirects, reveal as JSON), and the token API of
// both scopes (tokens, scopes, roles, bodies, exact statuses and texts) with the inheritance of
// group secrets, in the list and in the gateway's paged route.
#include "store/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/groups.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The value a response's Set-Cookie gives the cookie, unescaped; "" when it sets none.
std::string cookieSet(const CurlAnswer& a, const std::string& name) {
  // The first matching header wins: if a response sets the same cookie twice, the later value is
  // not looked at.
  for (const std::string& line : base::Split(a.headers, "\r\n")) {
    const std::string lower = base::ToLower(line);
    // The line is lowered before matching, so the header name may come in any letter case; name
    // itself has to be passed in lower case or it can never match.
    if (!lower.starts_with("set-cookie: " + name + "=")) continue;
    // The value is cut from the original line, not the lowered one, so its letter case survives.
    // For wendrix_notice the cut starts at 12 + 14 + 1 = 27, just past the equals sign.
    std::string value = line.substr(std::string("set-cookie: ").size() + name.size() + 1);
    // Drops the cookie's attributes. Without a semicolon find gives npos, and substr then keeps
    // the whole rest.
    value = value.substr(0, value.find(';'));
    auto text = http::QueryUnescape(value);
    // A value that does not unescape is returned raw, so a failing comparison shows what the
    // server really sent.
    return text ? *text : value;
  }
  // A cookie that is absent and one set to an empty value look the same to the caller; the tests
  // use "" for "no message".
  return "";
}

// Seeds one cast of users for the tests below. Ann owns the private garden; olga creates the group
// team, which owns the private app; gus and gdev get their roles on the group, dev and rep theirs
// on app alone. SetUp leaves the server stopped, so a test can first write its own secrets to the
// store and then has to call site.Start() before it sends a request.
class Secrets : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes googletest skip the test body, so the tests can rely on the
  // group, the repository and the two group roles.
  void SetUp() override {
    root = site.User("root");  // The first user is the installation administrator.
    ann = site.User("ann");
    olga = site.User("olga");
    gus = site.User("gus");
    dev = site.User("dev");
    rep = site.User("rep");
    gdev = site.User("gdev");
    garden = site.Repo(ann, "garden", "private");
    auto g = store::CreateGroup(*site.db, Ctx(), olga.ID, "Team", "team", "", "");
    ASSERT_TRUE(g) << g.error().Text();
    team = *g;
    auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, team.ID, "app", "",
                               "main", "private");
    ASSERT_TRUE(r) << r.error().Text();
    app = *r;
    // Gus gets no role on app itself. Whatever he may do there comes through the group, which is
    // what the "maintainer through the group" cases check.
    ASSERT_TRUE(
        store::SetMember(*site.db, Ctx(), store::ScopeKind::kGroup, team.ID, "gus", "maintainer"));
    ASSERT_TRUE(
        store::SetMember(*site.db, Ctx(), store::ScopeKind::kGroup, team.ID, "gdev", "developer"));
    // These two roles end at the repository: dev counts as a stranger in the group cases, although
    // he is a developer of the group's app.
    site.Member(app, "dev", "developer");
    site.Member(app, "rep", "reporter");
  }

  // A form posted as the user (a visitor without one), with a fresh session and its token.
  CurlAnswer post(const store::User* u, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> form) {
    // Only a signed-in user goes through PostForm. The visitor's request below carries neither a
    // session cookie nor a form token, so the 404 wanted for him has to come without either.
    if (u) return PostForm(site, *u, path, form);
    http::Values v;
    for (const auto& [k, val] : form) v.Add(k, val);
    return Curl(site.URL(path), {"--data-binary", v.Encode(), "-H",
                                 "Content-Type: application/x-www-form-urlencoded"});
  }

  // Reads the store directly instead of asking the server, so the tests see what was kept and not
  // what a page says. It returns a value, which rules out ASSERT; on failure it records the error
  // and returns an empty list, and the caller's own checks go on from there.
  std::vector<store::SecretMeta> secrets(store::ScopeKind kind, std::int64_t id) {
    auto list = store::ListSecrets(*site.db, Ctx(), kind, id);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? *list : std::vector<store::SecretMeta>{};
  }

  GitSite site;
  // The form tables keep pointers to these members, so they have to stay in place while a test
  // runs.
  store::User root, ann, olga, gus, dev, rep, gdev;
  store::Repo garden, app;
  store::Group team;
};

// One form and what it must lead to: a redirect with exactly this notice or error, or a status
// with a plain-text body.
struct FormCase {
  const char* name;
  // Null stands for a visitor without a session; otherwise it points at a user of the fixture.
  const store::User* who;
  std::string path;
  std::vector<std::pair<std::string, std::string>> form;
  // Decides what is compared: 303 checks the Location and both message cookies, any other status
  // checks the exact body and that no notice was set.
  int status;
  std::string notice, error;  // For a 303.
  std::string body;           // For any other status.
};

// Runs the form table from top to bottom against one server, then compares the store with what the
// accepted forms should have left. The rows build on each other, so moving or dropping one changes
// what later rows and the final checks must expect.
TEST_F(Secrets, FormOutcomes) {
  site.Start();
  // Where a form leads back to, whether it succeeded or failed. The group's address ends in a
  // fragment, the repositories' addresses in a query.
  const std::string gardenBack = "/ann/garden/-/settings?tab=secrets";
  const std::string appBack = "/team/app/-/settings?tab=secrets";
  const std::string teamBack = "/groups/team?tab=settings#secrets";
  const std::string save = "/ann/garden/-/secrets";
  const std::string del = "/ann/garden/-/secrets/delete";
  // API_KEY is created as "one", refuses a second create and a replace, takes an update to
  // "$HOME/x" and is removed at the end. HIDDEN starts as "h1", refuses the update to "h2" and
  // takes the replace to "h3". The name of 81 letters is one over the limit of 80. Rows with a 303
  // leave out the body, which then stays empty and is not compared.
  const std::vector<FormCase> cases = {
      {"create", &ann, save, {{"name", "API_KEY"}, {"value", "one"}}, 303, "Secret saved", ""},
      {"a taken name",
       &ann,
       save,
       {{"name", "API_KEY"}, {"value", "two"}},
       303,
       "",
       "secret \"API_KEY\" already exists"},
      {"a write-only one, the name trimmed",
       &ann,
       save,
       {{"name", "  HIDDEN\t"}, {"value", "h1"}, {"invisible", "1"}, {"protected", "1"}},
       303,
       "Secret saved",
       ""},
      {"update of a write-only secret",
       &ann,
       save,
       {{"mode", "update"}, {"name", "HIDDEN"}, {"value", "h2"}},
       303,
       "",
       "secret \"HIDDEN\" is invisible and cannot be viewed or edited"},
      {"replace of a visible secret",
       &ann,
       save,
       {{"mode", "replace"}, {"name", "API_KEY"}, {"value", "two"}},
       303,
       "",
       "secret \"API_KEY\" is visible; edit it instead of replacing it"},
      {"replace of the write-only one",
       &ann,
       save,
       {{"mode", "replace"}, {"name", "HIDDEN"}, {"value", "h3"}, {"protected", "1"}},
       303,
       "Secret replaced",
       ""},
      {"a blank value",
       &ann,
       save,
       {{"name", "BLANK"}, {"value", " \t "}},
       303,
       "",
       "the value is empty"},
      {"a name too long",
       &ann,
       save,
       {{"name", std::string(81, 'N')}, {"value", "x"}},
       303,
       "",
       "a secret name must be 1 to 80 characters"},
      {"update of a missing name",
       &ann,
       save,
       {{"mode", "update"}, {"name", "NOPE"}, {"value", "x"}},
       303,
       "",
       "niet gevonden"},
      {"the expand box on",
       &ann,
       save,
       {{"mode", "update"}, {"name", "API_KEY"}, {"value", "$HOME/x"}, {"expand", "1"}},
       303,
       "Secret saved",
       ""},
      {"a maintainer through the group",
       &gus,
       "/team/app/-/secrets",
       {{"name", "APP"}, {"value", "a"}, {"expand", "1"}},
       303,
       "Secret saved",
       ""},
      {"the group's own maintainer",
       &olga,
       "/groups/team/secrets",
       {{"name", "SHARED"}, {"value", "g"}},
       303,
       "Secret saved",
       ""},
      {"a group maintainer member",
       &gus,
       "/groups/team/secrets",
       {{"name", "MORE"}, {"value", "m"}},
       303,
       "Secret saved",
       ""},
      // Refusals: the guards' and the maintainer check's own statuses, in plain text.
      {"a developer",
       &dev,
       "/team/app/-/secrets",
       {{"name", "X"}, {"value", "x"}},
       403,
       "",
       "",
       "only a maintainer\n"},
      {"a reporter",
       &rep,
       "/team/app/-/secrets",
       {{"name", "X"}, {"value", "x"}},
       403,
       "",
       "",
       "only a maintainer\n"},
      {"a reporter reveals",
       &rep,
       "/team/app/-/secrets/reveal",
       {{"name", "APP"}},
       403,
       "",
       "",
       "only a maintainer\n"},
      {"a reporter removes",
       &rep,
       "/team/app/-/secrets/delete",
       {{"name", "APP"}},
       403,
       "",
       "",
       "only a maintainer\n"},
      {"a visitor of a private repository",
       nullptr,
       "/team/app/-/secrets",
       {{"name", "X"}, {"value", "x"}},
       404,
       "",
       "",
       "404 page not found\n"},
      {"a visitor reveals",
       nullptr,
       "/team/app/-/secrets/reveal",
       {{"name", "APP"}},
       404,
       "",
       "",
       "404 page not found\n"},
      {"a stranger to a private repository",
       &ann,
       "/team/app/-/secrets/delete",
       {{"name", "APP"}},
       403,
       "",
       "",
       "no access\n"},
      {"a group developer",
       &gdev,
       "/groups/team/secrets",
       {{"name", "X"}, {"value", "x"}},
       403,
       "",
       "",
       "only a maintainer\n"},
      {"a stranger to a private group",
       &dev,
       "/groups/team/secrets/delete",
       {{"name", "SHARED"}},
       403,
       "",
       "",
       "no access\n"},
      {"a visitor of a private group",
       nullptr,
       "/groups/team/secrets/reveal",
       {{"name", "SHARED"}},
       404,
       "",
       "",
       "404 page not found\n"},
      // Removal, twice: the second finds nothing and says the same.
      {"remove", &ann, del, {{"name", "API_KEY"}}, 303, "Secret removed", ""},
      {"remove again", &ann, del, {{"name", "API_KEY"}}, 303, "Secret removed", ""},
      {"remove from the group",
       &olga,
       "/groups/team/secrets/delete",
       {{"name", "MORE"}},
       303,
       "Secret removed",
       ""},
  };
  for (const FormCase& c : cases) {
    CurlAnswer a = post(c.who, c.path, c.form);
    EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
    // A refusal is no redirect: its text is the body itself, compared in full with its line end,
    // and no success message may wait in a cookie for the next page.
    if (c.status != 303) {
      EXPECT_EQ(a.body, c.body) << c.name;
      EXPECT_EQ(cookieSet(a, "wendrix_notice"), "") << c.name;
      continue;
    }
    // The way back follows from the path's prefix, so a row need not repeat it:
    // "/team/app/-/secrets/delete" leads to appBack, and a path with neither prefix is taken for
    // garden.
    const std::string want = c.path.starts_with("/groups/") ? teamBack
                             : c.path.starts_with("/team/") ? appBack
                                                            : gardenBack;
    EXPECT_EQ(CurlHeader(a, "Location"), want) << c.name;
    // Both cookies are compared in each redirect row, with "" for the one that must stay unset, so
    // a success that also reports an error fails here.
    EXPECT_EQ(cookieSet(a, "wendrix_notice"), c.notice) << c.name;
    EXPECT_EQ(cookieSet(a, "wendrix_error"), c.error) << c.name;
  }

  // What the store holds afterwards: every refusal left it as it was.
  auto own = secrets(store::ScopeKind::kRepo, garden.ID);
  // API_KEY was removed again, and the blank value, the overlong name and the update of NOPE
  // created nothing, so only HIDDEN is left.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Name, "HIDDEN");
  // The replace form did not send "invisible", yet the secret is still write-only: replacing
  // changes the value without making it visible.
  EXPECT_TRUE(own[0].WriteOnly());
  EXPECT_TRUE(own[0].Protected);
  // Both flags are switched on because HIDDEN is protected as well as write-only and its value is
  // wanted here. The list above gives metadata only, so this is how the test sees that the last
  // replace was stored.
  auto hidden = store::SecretValues(*site.db, Ctx(), store::ScopeKind::kRepo, garden.ID,
                                    {.Protected = true, .WriteOnly = true});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->at("HIDDEN"), "h3");
  auto appOwn = secrets(store::ScopeKind::kRepo, app.ID);
  // APP alone means that the X of the developer, the reporter and the visitor was not stored, and
  // that the removals tried by rep and ann took nothing away.
  ASSERT_EQ(appOwn.size(), 1u);
  EXPECT_EQ(appOwn[0].Name, "APP");
  auto group = secrets(store::ScopeKind::kGroup, team.ID);
  // MORE was removed by olga and the refused X never arrived; SHARED outlived the removal that dev
  // tried.
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].Name, "SHARED");
}

// Follows the expand flag from the form into the store, then checks the reveal route's JSON
// answers and its refusal of a wrong form token. The secrets are written before the start, so
// nothing here depends on the create form.
TEST_F(Secrets, ExpandBoxAndReveal) {
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, garden.ID, "TOKEN",
                                  "<b>x</b> & y", false, store::SecretKind::kVisible));
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, garden.ID, "KEY", "k",
                                  false, store::SecretKind::kWriteOnly));
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kGroup, team.ID, "SHARED", "g",
                                  false, store::SecretKind::kVisible));
  site.Start();
  // Looks the flag up in the store again at each call, so it shows the effect of the latest save.
  auto expandOf = [&](const std::string& name) {
    for (const auto& s : secrets(store::ScopeKind::kRepo, garden.ID))
      if (s.Name == name) return s.Expand;
    ADD_FAILURE() << name << " is gone";
    // ADD_FAILURE does not leave the function, so a value is still needed; the test is already
    // marked as failed by then.
    return false;
  };
  const std::string save = "/ann/garden/-/secrets";
  // Every save sets the flag from the box: ticked turns it on, unticked off again.
  for (bool on : {true, true, false}) {
    // The box is ticked twice in a row before it is cleared, which tells setting the flag from
    // toggling it: a toggle would be off after the second save.
    std::vector<std::pair<std::string, std::string>> form = {
        {"mode", "update"}, {"name", "TOKEN"}, {"value", "<b>x</b> & y"}};
    // An unticked box is left out of the form altogether, as a browser does it, so a missing field
    // has to mean off.
    if (on) form.emplace_back("expand", "1");
    CurlAnswer a = post(&ann, save, form);
    EXPECT_EQ(cookieSet(a, "wendrix_notice"), "Secret saved");
    EXPECT_EQ(expandOf("TOKEN"), on);
  }
  // Only "1" counts as ticked.
  post(&ann, save, {{"mode", "replace"}, {"name", "KEY"}, {"value", "k2"}, {"expand", "on"}});
  // KEY was created with the flag off. "on" is what a browser sends for a ticked box without a
  // value of its own, so the form has to give its box the value "1".
  EXPECT_FALSE(expandOf("KEY"));

  struct RevealCase {
    const char* name;
    std::string path, secret;
    int status;
    std::string body;
  };
  // The name is sent as " TOKEN " to show that reveal trims it. The bodies are exact, with the
  // closing line end, and refusals come as a JSON object with an "error" member, unlike the plain
  // text of the token API.
  const std::vector<RevealCase> cases = {
      {"a visible secret", "/ann/garden/-/secrets/reveal", " TOKEN ", 200,
       "{\"value\":\"\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 y\"}\n"},
      {"a write-only secret", "/ann/garden/-/secrets/reveal", "KEY", 403,
       "{\"error\":\"secret \\\"KEY\\\" is invisible and cannot be viewed or edited\"}\n"},
      {"an unknown name", "/ann/garden/-/secrets/reveal", "NOPE", 404,
       "{\"error\":\"niet gevonden\"}\n"},
      {"a group secret", "/groups/team/secrets/reveal", "SHARED", 200, "{\"value\":\"g\"}\n"},
  };
  for (const RevealCase& c : cases) {
    // Ann has no role in the group, so its reveal is asked as olga; the garden cases are asked as
    // its owner.
    const store::User& who = c.path.starts_with("/groups/") ? olga : ann;
    CurlAnswer a = post(&who, c.path, {{"name", c.secret}});
    EXPECT_EQ(a.code, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    // Checked for the 403 and 404 too: the caller can parse the answer as JSON before it looks at
    // the status.
    EXPECT_EQ(CurlHeader(a, "Content-Type"), "application/json") << c.name;
    // Refusals must stay out of caches as well as values.
    EXPECT_EQ(CurlHeader(a, "Cache-Control"), "no-store") << c.name;
  }

  // A stale form token: 400 in plain text, which the panel's script shows as the error.
  WebSession s = SessionOf(site, ann);
  // Built by hand because PostForm would send the session's own token. The session cookie is ann's
  // real one, so the 400 comes from the form token and not from a missing login.
  CurlAnswer stale =
      Curl(site.URL("/ann/garden/-/secrets/reveal"),
           {"-b", s.cookie, "--data-binary", "csrf=" + std::string(64, '0') + "&name=TOKEN"});
  EXPECT_EQ(stale.code, 400);
  EXPECT_EQ(stale.body, "invalid form, reload the page\n");
  EXPECT_THAT(CurlHeader(stale, "Content-Type"), HasSubstr("text/plain"));
}

// One call of the token API.
struct APICase {
  const char* name;
  std::string method, path;
  // Whole header lines, handed to curl in this order, so a row can send two token headers at once.
  std::vector<std::string> headers;
  // An empty string sends no body and no Content-Type at all.
  std::string body;
  int status;
  std::string want;  // Exact, or (with a leading "~") a part of it.
};

// Runs a table of API calls in order against one server, then looks at inheritance in the lists,
// and last compares the answers for hidden and for absent repositories and groups. The table
// changes the store as it goes, so the later parts rely on what its rows leave behind.
TEST_F(Secrets, TokenAPI) {
  const std::string annAPI = site.Token(ann);
  // The same user as annAPI, so a row that differs only in this token tests the scope and not the
  // role.
  const std::string annRead = site.Token(ann, "read_api");
  const std::string gusAPI = site.Token(gus);
  const std::string devAPI = site.Token(dev);
  const std::string olgaAPI = site.Token(olga);
  const std::string gdevAPI = site.Token(gdev);
  // Created protected on purpose: the replace row sends no "protected" and must get false back,
  // which shows that a replace takes the flags from its own body instead of keeping the old ones.
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, garden.ID, "KEY", "k",
                                  true, store::SecretKind::kWriteOnly));
  // Only B_GROUP is protected, so the inherited list has one entry with the flag on. The name is
  // wrapped in a string_view because comparing two char pointers would compare addresses, not
  // text.
  for (const char* name : {"A_GROUP", "B_GROUP", "SHARED"}) {
    ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kGroup, team.ID, name, "g",
                                    std::string_view(name) == "B_GROUP",
                                    store::SecretKind::kVisible));
  }
  // Has the name of a group secret, so the inherited list has something to mark as overridden.
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, app.ID, "SHARED", "r",
                                  false, store::SecretKind::kVisible));
  site.Start();

  auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t; };
  auto priv = [](const std::string& t) { return "PRIVATE-TOKEN: " + t; };
  const std::string repo = "/api/v1/repos/ann/garden/secrets";
  const std::string group = "/api/v1/groups/team/secrets";
  // Two different 401 texts: "missing" also answers a job token and a session cookie, which do not
  // count as a token here, while "invalid" is for a personal token that was looked up and not
  // found.
  const std::string missing = "token is missing\n";
  const std::string invalid = "token is invalid\n";
  const std::string scope = "this token does not have the required scope\n";
  const std::string onlyAdmin = "only a maintainer\n";
  const std::string badJSON = "invalid json\n";
  const std::string jobToken = "wxj_" + std::string(64, 'a');
  const std::string unknown = "wx_" + std::string(64, 'b');
  const WebSession session = SessionOf(site, ann);

  // DEPLOY carries the middle of the table: created as "d1" with its name trimmed and text after
  // the object ignored, refused as "d2", set to "d3" by PUT, revealed, deleted, and gone at the
  // second delete. A null member counts as not given, while one of the wrong type makes the whole
  // body invalid. C_GROUP is created and deleted again, so the inherited list further down does
  // not show it.
  const std::vector<APICase> cases = {
      // Tokens.
      {"no token", "GET", repo, {}, "", 401, missing},
      {"a job token", "GET", repo, {bearer(jobToken)}, "", 401, missing},
      {"a job token as PRIVATE-TOKEN", "POST", group, {priv(jobToken)}, "{}", 401, missing},
      {"an unknown personal token", "GET", repo, {bearer(unknown)}, "", 401, invalid},
      {"a session is no token", "GET", repo, {"Cookie: " + session.cookie}, "", 401, missing},
      {"Basic falls back to PRIVATE-TOKEN",
       "GET",
       repo,
       {"Authorization: Basic YTpi", priv(annAPI)},
       "",
       200,
       "~\"name\":\"KEY\""},
      // The API's token sources in their one order: PRIVATE-TOKEN, then a bearer value.
      {"PRIVATE-TOKEN wins over Bearer",
       "GET",
       repo,
       {bearer(devAPI), priv(annAPI)},
       "",
       200,
       "~\"secrets\""},
      {"the scheme in any case, blanks around",
       "GET",
       repo,
       {"Authorization: bEaReR   " + annAPI + "  "},
       "",
       200,
       "~\"secrets\""},
      {"read_api lists", "GET", repo, {priv(annRead)}, "", 200, "~\"secrets\""},
      {"read_api may not create",
       "POST",
       repo,
       {priv(annRead)},
       "{\"name\":\"N\",\"value\":\"v\"}",
       403,
       scope},
      {"read_api may not update",
       "PUT",
       repo + "/KEY",
       {priv(annRead)},
       "{\"value\":\"v\"}",
       403,
       scope},
      {"read_api may not replace",
       "POST",
       repo + "/KEY/replace",
       {priv(annRead)},
       "{\"value\":\"v\"}",
       403,
       scope},
      {"read_api may not delete", "DELETE", repo + "/KEY", {priv(annRead)}, "", 403, scope},
      // Scopes and roles.
      {"an unknown repository",
       "GET",
       "/api/v1/repos/ann/nope/secrets",
       {priv(annAPI)},
       "",
       404,
       "404 page not found\n"},
      {"an unknown group",
       "GET",
       "/api/v1/groups/nope/secrets",
       {priv(annAPI)},
       "",
       404,
       "404 page not found\n"},
      {"a developer", "GET", "/api/v1/repos/team/app/secrets", {priv(devAPI)}, "", 403, onlyAdmin},
      // A private repository stays unknown to those who may not read it.
      {"no role on a private repository",
       "GET",
       "/api/v1/repos/team/app/secrets",
       {priv(annAPI)},
       "",
       404,
       "404 page not found\n"},
      {"a group developer", "GET", group, {priv(gdevAPI)}, "", 403, onlyAdmin},
      {"a maintainer through the group",
       "GET",
       "/api/v1/repos/team/app/secrets",
       {priv(gusAPI)},
       "",
       200,
       "~{\"secrets\":[{\"name\":\"SHARED\",\"protected\":false,\"invisible\":false,"
       "\"expand\":false,\"created_at\":\"20"},
      // Bodies.
      {"an empty body", "POST", repo, {priv(annAPI)}, "", 400, badJSON},
      {"a body that is no object", "POST", repo, {priv(annAPI)}, "[1]", 400, badJSON},
      {"a member of the wrong type",
       "POST",
       repo,
       {priv(annAPI)},
       "{\"name\":\"N\",\"value\":\"v\",\"protected\":\"yes\"}",
       400,
       badJSON},
      {"a body cut short", "POST", repo, {priv(annAPI)}, "{\"name\":\"N\"", 400, badJSON},
      {"a name with blanks",
       "POST",
       repo,
       {priv(annAPI)},
       "{\"name\":\"  DEPLOY \",\"value\":\"d1\"} trailing",
       201,
       "~{\"name\":\"DEPLOY\",\"protected\":false,\"invisible\":false,\"expand\":false,"
       "\"created_at\":\"20"},
      {"a second create",
       "POST",
       repo,
       {priv(annAPI)},
       "{\"name\":\"DEPLOY\",\"value\":\"d2\"}",
       409,
       "secret \"DEPLOY\" already exists\n"},
      {"member names in any letter case",
       "POST",
       repo,
       {priv(annAPI)},
       "{\"NAME\":\"CASED\",\"Value\":\"c\",\"Invisible\":true,\"EXPAND\":true,\"protected\":null}",
       201,
       "~{\"name\":\"CASED\",\"protected\":false,\"invisible\":true,\"expand\":true,"},
      {"a blank value",
       "POST",
       repo,
       {priv(annAPI)},
       "{\"name\":\"E\",\"value\":\"  \"}",
       400,
       "the value is empty\n"},
      {"PUT ignores the body's name",
       "PUT",
       repo + "/DEPLOY",
       {bearer(annAPI)},
       "{\"name\":\"OTHER\",\"value\":\"d3\",\"protected\":true}",
       200,
       "~{\"name\":\"DEPLOY\",\"protected\":true,"},
      {"the path's secret took the value",
       "GET",
       repo + "/DEPLOY",
       {priv(annAPI)},
       "",
       200,
       "{\"name\":\"DEPLOY\",\"value\":\"d3\"}\n"},
      {"no secret of the body's name",
       "GET",
       repo + "/OTHER",
       {priv(annAPI)},
       "",
       404,
       "niet gevonden\n"},
      {"update of a write-only secret",
       "PUT",
       repo + "/KEY",
       {priv(annAPI)},
       "{\"value\":\"v\"}",
       403,
       "secret \"KEY\" is invisible and cannot be viewed or edited\n"},
      {"replace of a visible secret",
       "POST",
       repo + "/DEPLOY/replace",
       {priv(annAPI)},
       "{\"value\":\"v\"}",
       409,
       "secret \"DEPLOY\" is visible; edit it instead of replacing it\n"},
      {"replace of a write-only secret",
       "POST",
       repo + "/KEY/replace",
       {priv(annAPI)},
       "{\"value\":\"k2\",\"expand\":true}",
       200,
       "~{\"name\":\"KEY\",\"protected\":false,\"invisible\":true,\"expand\":true,"},
      {"reveal of a write-only secret",
       "GET",
       repo + "/KEY",
       {priv(annRead)},
       "",
       403,
       "secret \"KEY\" is invisible and cannot be viewed or edited\n"},
      {"read_api reveals",
       "GET",
       repo + "/DEPLOY",
       {priv(annRead)},
       "",
       200,
       "{\"name\":\"DEPLOY\",\"value\":\"d3\"}\n"},
      {"delete", "DELETE", repo + "/DEPLOY", {priv(annAPI)}, "", 204, ""},
      {"delete of an unknown name",
       "DELETE",
       repo + "/DEPLOY",
       {priv(annAPI)},
       "",
       404,
       "niet gevonden\n"},
      // A group: no inherited member.
      {"a group's list",
       "GET",
       group,
       {priv(olgaAPI)},
       "",
       200,
       "~\"name\":\"SHARED\",\"protected\":false,\"invisible\":false,\"expand\":false,"},
      {"a group create",
       "POST",
       group,
       {priv(gusAPI)},
       "{\"name\":\"C_GROUP\",\"value\":\"c\"}",
       201,
       "~{\"name\":\"C_GROUP\""},
      {"a group reveal",
       "GET",
       group + "/A_GROUP",
       {priv(olgaAPI)},
       "",
       200,
       "{\"name\":\"A_GROUP\",\"value\":\"g\"}\n"},
      {"a group update",
       "PUT",
       group + "/A_GROUP",
       {priv(olgaAPI)},
       "{\"value\":\"g2\"}",
       200,
       "~{\"name\":\"A_GROUP\""},
      {"a group delete", "DELETE", group + "/C_GROUP", {priv(olgaAPI)}, "", 204, ""},
  };
  for (const APICase& c : cases) {
    std::vector<std::string> args = {"-X", c.method};
    for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
    // Without this test the "empty body" row would send a Content-Type with its request; as it is,
    // curl gets the method and the headers only.
    if (!c.body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", c.body});
    CurlAnswer a = Curl(site.URL(c.path), args);
    EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
    // Rows that return metadata contain a creation time that differs per run, so they compare a
    // part that stops at "created_at":"20. The leading "~" is cut off before the search.
    if (c.want.starts_with("~")) {
      EXPECT_THAT(a.body, HasSubstr(c.want.substr(1))) << c.name;
    } else {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
    if (c.status >= 400) {
      EXPECT_EQ(CurlHeader(a, "Content-Type"), "text/plain; charset=utf-8") << c.name;
    } else if (c.status != 204) {
      // A 204 has no content, so its Content-Type is not looked at.
      EXPECT_EQ(CurlHeader(a, "Content-Type"), "application/json") << c.name;
      // Only the reveal carries a value, and only it stays out of caches.
      const bool reveal = c.method == "GET" && !c.path.ends_with("/secrets");
      // A reveal is a GET with a name after "/secrets": repo + "/DEPLOY" has to say no-store,
      // while the list at repo and the answers to PUT and POST must not carry the header.
      EXPECT_EQ(CurlHeader(a, "Cache-Control"), reveal ? "no-store" : "") << c.name;
    }
  }
  // The group's list has no "inherited"; a repository of a user an empty one.
  auto list = [&](const std::string& path, const std::string& token) {
    CurlAnswer a = Curl(site.URL(path), {"-H", "PRIVATE-TOKEN: " + token});
    EXPECT_EQ(a.code, 200) << path << ": " << a.body;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing out
    // of the test.
    return json::parse(a.body, nullptr, false);
  };
  // Asks for the member itself, since an empty array would also be wrong for a group.
  EXPECT_FALSE(list(group, olgaAPI).contains("inherited"));
  // The member has to be there and be an empty array; a missing one would read as null and fail
  // the comparison.
  EXPECT_EQ(list(repo, annAPI)["inherited"], json::array());

  // The repository's own SHARED overrides the group's, in the list and in the inherited route.
  json appList = list("/api/v1/repos/team/app/secrets", gusAPI);
  // Array order counts in this comparison, so the entries must come sorted by name. They carry the
  // name of the group and no value; SHARED stays in the list with "overridden" set instead of
  // being left out.
  EXPECT_EQ(appList["inherited"],
            json::parse(R"([{"name":"A_GROUP","group":"team","protected":false,"overridden":false},
                            {"name":"B_GROUP","group":"team","protected":true,"overridden":false},
                            {"name":"SHARED","group":"team","protected":false,"overridden":true}])"));

  // Every API family answers ann, who has no role on the private team/app nor in the private
  // group team, exactly as it answers for a repository or group that does not exist, whichever
  // of the API's token sources carries her token.
  ASSERT_TRUE(
      site.db->Exec(Ctx(), "UPDATE groups SET visibility = 'private' WHERE id = ?", {team.ID}));
  // {r} stands for a repository path and {g} for a group; a pattern holds one of the two. A new
  // API family that can name a private repository or group belongs in this list.
  const std::string kFamilies[] = {
      "/api/v1/repos/{r}/secrets",
      "/api/v1/repos/{r}/webhook-secrets",
      "/api/v1/repos/{r}/issues",
      "/api/v1/repos/{r}/jobs/1/log",
      "/api/v1/repos/{r}/commits/abcdef1/diff",
      "/api/v1/projects/{r}",
      "/api/v1/projects/{r}/releases",
      "/api/v1/projects/{r}/merge_requests",
      "/api/v1/groups/{g}/secrets",
      "/api/v1/groups/{g}/webhook-secrets",
      "/api/v1/groups/{g}",
  };
  auto at = [](std::string path, const std::string& r, const std::string& g) {
    // Replaces the three characters of the placeholder and skips one that is not there:
    // "/api/v1/repos/{r}/issues" with "team/app" becomes "/api/v1/repos/team/app/issues".
    if (auto i = path.find("{r}"); i != std::string::npos) path.replace(i, 3, r);
    if (auto i = path.find("{g}"); i != std::string::npos) path.replace(i, 3, g);
    return path;
  };
  for (const std::string& family : kFamilies) {
    for (const std::string& header : {bearer(annAPI), priv(annAPI)}) {
      CurlAnswer hidden = Curl(site.URL(at(family, "team/app", "team")), {"-H", header});
      // The same request for a name that does not exist, as the yardstick. The repository keeps
      // the real group in its path, so only its last part differs. This variable hides the text of
      // the same name above.
      CurlAnswer missing = Curl(site.URL(at(family, "team/nothere", "nothere")), {"-H", header});
      EXPECT_EQ(hidden.code, 404) << family << " " << header << ": " << hidden.body;
      // Status, body and type are checked because a difference in any of them would tell ann that
      // the private name exists.
      EXPECT_EQ(hidden.body, missing.body) << family;
      EXPECT_EQ(CurlHeader(hidden, "Content-Type"), CurlHeader(missing, "Content-Type")) << family;
    }
  }
}

// Checks the paged route for inherited secrets: the slices, the paging headers, and the refusals
// for a developer and for a call without a token.
TEST_F(Secrets, InheritedRoute) {
  const std::string gusAPI = site.Token(gus);
  const std::string devAPI = site.Token(dev);
  const std::string gusRead = site.Token(gus, "read_api");
  for (const char* name : {"A_GROUP", "B_GROUP", "SHARED"}) {
    ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kGroup, team.ID, name, "g",
                                    false, store::SecretKind::kVisible));
  }
  // Protected and write-only, unlike the group's SHARED. The expected entry still says
  // "protected":false, so the route reports the flags of the group's secret and takes only
  // "overridden" from this one.
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, app.ID, "SHARED", "r",
                                  true, store::SecretKind::kWriteOnly));
  site.Start();
  const std::string route = "/api/v1/projects/team/app/secrets/inherited";
  struct Case {
    const char* name;
    std::string token, query;
    int status;
    // A body of "~" means that it is not compared. An empty string in the other four means that
    // the response must not give that header a value.
    std::string body, total, page, per, next;
  };
  // Three secrets at two per page give a page of two with next page "2", then a page of one with
  // no next page. Page 9 is past the end and still answers 200 with an empty array and the total
  // of 3; without per_page the size is 20. Refused calls carry no paging headers.
  const std::vector<Case> cases = {
      {"the first page", gusRead, "?per_page=2", 200,
       R"([{"name":"A_GROUP","group":"team","protected":false,"overridden":false},)"
       R"({"name":"B_GROUP","group":"team","protected":false,"overridden":false}])"
       "\n",
       "3", "1", "2", "2"},
      {"the last page", gusRead, "?per_page=2&page=2", 200,
       R"([{"name":"SHARED","group":"team","protected":false,"overridden":true}])"
       "\n",
       "3", "2", "2", ""},
      {"past the end", gusRead, "?page=9", 200, "[]\n", "3", "9", "20", ""},
      {"a developer", devAPI, "", 403, "{\"message\":\"no access\"}\n", "", "", "", ""},
      {"no token", "", "", 401, "~", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Fixes the language of the answer, because the developer's refusal is compared word for word
    // in English.
    std::vector<std::string> args = {"-b", "wendrix_lang=en"};
    // The row without a token sends no header at all, which is not the same as sending an empty
    // one.
    if (!c.token.empty()) args.insert(args.end(), {"-H", "PRIVATE-TOKEN: " + c.token});
    CurlAnswer a = Curl(site.URL(route + c.query), args);
    EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
    if (c.body != "~") {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    EXPECT_EQ(CurlHeader(a, "X-Total"), c.total) << c.name;
    EXPECT_EQ(CurlHeader(a, "X-Page"), c.page) << c.name;
    EXPECT_EQ(CurlHeader(a, "X-Per-Page"), c.per) << c.name;
    EXPECT_EQ(CurlHeader(a, "X-Next-Page"), c.next) << c.name;
    // Holds for the refusals too, so no answer of this route may be kept by a cache.
    EXPECT_EQ(CurlHeader(a, "Cache-Control"), "no-store") << c.name;
  }
}

}  // namespace
}  // namespace wendrix::e2e
