// Webhook management for scripts and the copy dialog, through the whole request chain: the
// webhook token API (its token check, scope and rights, the order of its refusals, create and
// replace, secret choices), the gateway's patch and copy of one webhook, the copy form and the
// copy dialog's targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "create_site.h"
#include "http/form.h"
#include "server/core/pipeline.h"
#include "server/settings/draft_from.h"
#include "server/settings/hook_targets.h"
#include "server/settings/op_create_webhook.h"
#include "server/settings/save_webhook_record.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/tokens.h"
#include "store/webhooks.h"

namespace wendrix::server {
namespace {

using json = nlohmann::json;
using testing::CreateSite;
using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SetCookieOf;

constexpr auto kRepo = store::ScopeKind::kRepo;
constexpr auto kGroup = store::ScopeKind::kGroup;

// The one-shot message a response set, decoded.
std::string flashOf(const http::Recorder& w, const std::string& cookie) {
  // The value starts after the cookie's name and its "=" and ends before the first ";". For
  // "wendrix_error=a%20b; Path=/" the name has 13 characters, so the value starts at 14, the ";"
  // is at 19, and 19 - 13 - 1 = 5 characters are taken. Without a ";" the count is huge and substr
  // stops at the end of the line.
  std::string line = SetCookieOf(w, cookie);
  // A cookie that was not set reads as an empty message, so the caller's comparison fails with a
  // readable difference. Without this return, substr would throw on a start past the end of the
  // empty string.
  if (line.empty()) return "";
  std::string value = line.substr(cookie.size() + 1, line.find(';') - cookie.size() - 1);
  auto text = http::QueryUnescape(value);
  return text ? *text : value;
}

// A group "team" of olga with the private repository team/app, where dev is a developer and
// gus (a maintainer of the group) maintains through the group; ann's private ann/garden,
// which olga also maintains; stranger has no role anywhere.
class WebhookAPI : public ::testing::Test {
 protected:
  // The order matters. The accounts come first because the group, the repositories and the
  // memberships refer to them; the group comes before app, which needs its id; the tokens are
  // issued last. A fatal ASSERT here makes gtest skip the test body, so no test runs on a
  // half-built site.
  void SetUp() override {
    // The whole session is kept for olga and dev because the form tests post through it. The
    // others act through tokens or are only looked up, so their user is enough.
    olgaSession = site.As("olga");
    olga = olgaSession.User;
    ann = site.As("ann").User;
    devSession = site.As("dev");
    dev = devSession.User;
    gus = site.As("gus").User;
    stranger = site.As("stranger").User;
    auto g = store::CreateGroup(site.st(), Ctx(), olga.ID, "Team", "team", "", "");
    ASSERT_TRUE(g) << g.error().Text();
    team = *g;
    app = repo(store::RepoOwner::kGroup, team.ID, "app");
    garden = repo(store::RepoOwner::kUser, ann.ID, "garden");
    ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kGroup, team.ID, "gus", "maintainer"));
    ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kRepo, app.ID, "dev", "developer"));
    ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kRepo, garden.ID, "olga", "maintainer"));
    // Both tokens belong to olga and differ only in scope, so a request refused with olgaRead and
    // accepted with olgaKey is refused for the scope and not for her rights.
    olgaKey = token(olga, "api");
    olgaRead = token(olga, "read_api");
  }

  // Creates a private repository. It uses EXPECT because a gtest ASSERT returns without a value
  // and so compiles only in a void function; on failure the test is marked failed and goes on with
  // an empty Repo.
  store::Repo repo(store::RepoOwner kind, std::int64_t owner, const std::string& name) {
    auto r = store::CreateRepo(site.st(), Ctx(), kind, owner, name, "", "main", "private");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Repo{};
  }
  // Returns the token's text, ready for call(). A failed issue gives "", which call() sends as no
  // token at all, so later requests would then be answered as anonymous ones.
  std::string token(const store::User& u, const std::string& scopes) {
    auto t = store::IssueToken(site.st(), Ctx(), u.ID, store::TokenRequest{"t", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }
  // The ASSERT leaves only this helper when it fails. The calling test is marked failed but
  // carries on without the secret.
  void secret(store::ScopeKind kind, std::int64_t id, const std::string& name,
              const std::string& value) {
    ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), kind, id, name, value, false,
                                    store::SecretKind::kVisible));
  }
  // Sends one request through the whole site with a PRIVATE-TOKEN header. An empty key or body
  // leaves its header out altogether, which is how the table cases express "no token" and "an
  // empty body". Tests that need other headers call Do directly.
  std::unique_ptr<http::Recorder> call(const std::string& method, const std::string& target,
                                       const std::string& key, const std::string& body = "") {
    http::Headers h;
    if (!key.empty()) h.Add("PRIVATE-TOKEN", key);
    if (!body.empty()) h.Add("Content-Type", "application/json");
    return site.site->Do(method, target, h, body);
  }
  // Reads the rows from the store and not through the API, so that a count or a flag is checked
  // apart from what a response claims. A failed read is recorded as a failure and then looks like
  // an empty list.
  std::vector<store::Webhook> hooks(store::ScopeKind kind, std::int64_t id) {
    auto list = store::ListWebhooks(site.st(), Ctx(), kind, id);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? *list : std::vector<store::Webhook>{};
  }
  // Finds a webhook only under the scope it is asked for. If the lookup fails the test is marked
  // failed and gets a default Webhook, on which a later Headers.at() would throw.
  store::Webhook hook(store::ScopeKind kind, std::int64_t scope, std::int64_t id) {
    auto h = store::WebhookByID(site.st(), Ctx(), kind, scope, id);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : store::Webhook{};
  }
  // A webhook saved as the form saves it.
  std::int64_t saved(store::ScopeKind kind, std::int64_t scope, const std::string& name,
                     const WebhookDef& def) {
    // The 0 stands where an existing webhook's id would go, so a new one is made and its id
    // returned. No user is passed, so this sets up webhooks without going through the routes'
    // token and rights checks. It also stores the typed input in Fields, which opCreateWebhook
    // does not do.
    auto id = saveWebhookRecord(site.srv(), Ctx(), kind, scope, 0, name, def);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }

  // gtest builds a new fixture object for each test, so each one gets its own CreateSite and SetUp
  // starts again from there.
  CreateSite site;
  store::Session olgaSession, devSession;
  store::User olga, ann, dev, gus, stranger;
  store::Group team;
  store::Repo app, garden;
  std::string olgaKey, olgaRead;
};

// A plain TEST without the fixture: draftFrom works on a row built by hand and needs no site or
// store.
TEST(WebhookDraft, StoredInputFirstElseTheTemplates) {
  store::Webhook h;
  h.ID = 7;
  h.Name = "n";
  h.URLTemplate = "https://t.example/{{secret.K}}";
  h.BodyTemplate = "body";
  h.Headers = {{"X-B", "2"}, {"Content-Type", "text/plain"}, {"A", "1"}};
  h.Events = {"push", "issue_closed", "pipeline_failure"};
  // No stored input: the templates are the inputs; an empty preset and method show defaults.
  HookDraft d = draftFrom(h);
  EXPECT_EQ(d.Preset, "custom");
  EXPECT_EQ(d.Method, "POST");
  EXPECT_EQ(d.URL, h.URLTemplate);
  EXPECT_EQ(d.Body, "body");
  // The headers were given as X-B, Content-Type, A and come back in name order, one "Name: value"
  // per line with no newline at the end. Content-Type stays in this text and also fills CType.
  EXPECT_EQ(d.Headers, "A: 1\nContent-Type: text/plain\nX-B: 2");
  EXPECT_EQ(d.CType, "text/plain");
  // The three stored events are split up: push and pipeline_failure show in their own flags, while
  // issue_closed is found in the Extra list.
  EXPECT_TRUE(d.OnPush);
  EXPECT_TRUE(d.OnFail);
  EXPECT_FALSE(d.OnMR);
  // Extra lists all six further events, whether on or off, so the form can show a box for each.
  // The size check is fatal because the next lines index into the list. The key is "set.ev."
  // followed by the event's name.
  ASSERT_EQ(d.Extra.size(), 6u);
  EXPECT_EQ(d.Extra[1].Name, "issue_closed");
  EXPECT_EQ(d.Extra[1].Key, "set.ev.issue_closed");
  EXPECT_TRUE(d.Extra[1].On);
  EXPECT_FALSE(d.Extra[0].On);
  // Stored input wins; its empty method leaves the row's.
  h.Preset = "gotify";
  h.Method = "PUT";
  // The stored input holds only a token and a server. The draft must not fill the gaps from the
  // templates: URL comes back empty although URLTemplate is still set. The method is the
  // exception, as "PUT" is taken from the row.
  h.Fields = inputFieldsJSON({.Token = "K", .Server = "https://g.example"});
  d = draftFrom(h);
  EXPECT_EQ(d.Token, "K");
  EXPECT_EQ(d.Server, "https://g.example");
  EXPECT_EQ(d.URL, "");
  EXPECT_EQ(d.Method, "PUT");
  // Input that does not read as strings counts as none.
  h.Fields = R"({"url":5})";
  EXPECT_EQ(draftFrom(h).URL, h.URLTemplate);
  EXPECT_EQ(headerLines({}), "");
}

// A valid definition, so that a refusal must come from the caller, the path or the scope's state.
// The blanks around the name are deliberate: a webhook made from it must be stored as "Ping".
const std::string kGeneric =
    R"({"name":" Ping ","preset":"generic","events":["push"],"url":"https://example.com/h"})";

// The point is which check speaks first. Many cases carry more than one fault, and the status and
// text show which one was reported, so moving a check in the server changes the outcome here.
TEST_F(WebhookAPI, TokenAPIRefusesInTheOrderOfItsChecksAndStoresNothing) {
  const std::string devKey = token(dev, "api");
  const std::string strangerKey = token(stranger, "api");
  const std::int64_t groupHook =
      saved(kGroup, team.ID, "g", {"generic", "", {"push"}, {.URL = "https://example.com/g"}});
  // A well-formed id of a webhook that exists, but reached through the repository while it belongs
  // to the group. It must count as not there. The text differs from that for a malformed id: "niet
  // gevonden" here, "not found" there.
  const std::string groupHookPath = "/api/v1/repos/team/app/webhooks/" + std::to_string(groupHook);
  struct Case {
    const char* name;
    std::string method, target, key, body;
    int status;
    std::string text;
  };
  // The rows go from the token (401) and its scope (403) to the target (404), the caller's right
  // (403), the id (404) and the body (400). Id zero comes with the broken body "{" and still gets
  // 404, so the id is read before the JSON. Then one body is wrong in preset, filter and events;
  // each following row mends one fault and meets the next message. A stranger gets the same answer
  // as for a missing repository, which does not reveal that the private one exists.
  const std::vector<Case> cases = {
      {"no token", "POST", "/api/v1/repos/team/app/webhooks", "", kGeneric, 401,
       "token is missing"},
      {"a job token", "POST", "/api/v1/repos/team/app/webhooks", "wxj_abcdef", kGeneric, 401,
       "token is missing"},
      {"an unknown token", "POST", "/api/v1/repos/team/app/webhooks", "wx_unknown", kGeneric, 401,
       "token is invalid"},
      {"read_api on a write", "POST", "/api/v1/repos/team/app/webhooks", olgaRead, kGeneric, 403,
       "this token does not have the required scope"},
      {"a missing repository", "POST", "/api/v1/repos/team/nope/webhooks", olgaKey, kGeneric, 404,
       "404 page not found"},
      {"a stranger to the private repository", "POST", "/api/v1/repos/team/app/webhooks",
       strangerKey, kGeneric, 404, "404 page not found"},
      {"a stranger to the private group", "GET", "/api/v1/groups/team/webhook-secrets", strangerKey,
       "", 404, "404 page not found"},
      {"a developer", "POST", "/api/v1/repos/team/app/webhooks", devKey, kGeneric, 403,
       "only a maintainer"},
      {"a developer, before the id", "PUT", "/api/v1/repos/team/app/webhooks/x", devKey, "", 403,
       "only a maintainer"},
      {"id zero, before the body", "PUT", "/api/v1/repos/team/app/webhooks/0", olgaKey, "{", 404,
       "not found"},
      {"a negative id", "PUT", "/api/v1/repos/team/app/webhooks/-3", olgaKey, kGeneric, 404,
       "not found"},
      {"an id that is no number", "PUT", "/api/v1/groups/team/hooks/1x", olgaKey, kGeneric, 404,
       "not found"},
      {"an empty body", "POST", "/api/v1/repos/team/app/webhooks", olgaKey, "", 400,
       "invalid json"},
      {"not an object", "POST", "/api/v1/repos/team/app/webhooks", olgaKey, "[1]", 400,
       "invalid json"},
      {"a name that is a number", "POST", "/api/v1/repos/team/app/webhooks", olgaKey,
       R"({"name":5,"preset":"generic","events":["push"],"url":"https://example.com/h"})", 400,
       "invalid json"},
      {"another scope's webhook", "PUT", groupHookPath, olgaKey, kGeneric, 404, "niet gevonden"},
      {"preset before filter and events", "POST", "/api/v1/repos/team/app/webhooks", olgaKey,
       R"({"preset":"Discord","branch_filter":"re:(","events":[]})", 400, "unknown preset"},
      {"filter before events", "POST", "/api/v1/repos/team/app/webhooks", olgaKey,
       R"({"preset":"generic","branch_filter":"re:(","events":[]})", 400, "branchfilter: "},
      {"events before the preset's input", "POST", "/api/v1/repos/team/app/webhooks", olgaKey,
       R"({"preset":"generic","events":[]})", 400, "choose at least one event"},
      {"the preset's input", "POST", "/api/v1/groups/team/hooks", olgaKey,
       R"({"preset":"generic","events":["push"],"url":"ftp://x"})", 400, "webhook URL is invalid"},
      {"a replace without events", "PUT", "/api/v1/groups/team/hooks/" + std::to_string(groupHook),
       olgaKey, R"({"name":"g2","preset":"generic","url":"https://example.com/g"})", 400,
       "choose at least one event"},
  };
  // Besides status and text, every refusal must be plain text ending in a newline, unlike the JSON
  // of a success. Each check prints the case's name, since one failing row does not stop the
  // others.
  for (const Case& c : cases) {
    auto w = call(c.method, c.target, c.key, c.body);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    EXPECT_THAT(w->Body(), HasSubstr(c.text)) << c.name;
    EXPECT_TRUE(w->Body().ends_with("\n")) << c.name;
    EXPECT_THAT(w->SentHeaders().Get("Content-Type"), HasSubstr("text/plain")) << c.name;
  }
  // The repository has gained nothing and the group still holds only its first webhook under its
  // old name, so the refused replace, which asked for "g2", left no partial change.
  EXPECT_THAT(hooks(kRepo, app.ID), IsEmpty());
  ASSERT_EQ(hooks(kGroup, team.ID).size(), 1u);
  EXPECT_EQ(hooks(kGroup, team.ID)[0].Name, "g");
}

TEST_F(WebhookAPI, TokenAPICreatesAndReplacesAsTheFormSaves) {
  // The API's token sources in their one order: a blank PRIVATE-TOKEN falls through to the
  // bearer value. gus maintains the repository through the group.
  const std::string gusKey = token(gus, "api");
  // The scheme is in mixed case with extra blanks around the token, and all of that must be
  // accepted or the answer would be 401. The body tests tidying in the same way: blanks around
  // name and filter, a lower-case method, and an unknown member that is ignored.
  auto w = site.site->Do("POST", "/api/v1/repos/team/app/webhooks",
                         {{"Authorization", "bEaReR  " + gusKey + " "},
                          {"PRIVATE-TOKEN", "  "},
                          {"Content-Type", "application/json"}},
                         R"({"name":" Deploy ","preset":"custom","branch_filter":" main ",
                             "events":["push","issue_opened"],"url":"https://example.com/d",
                             "method":"put","headers":"X-Key: {{secret.KEY}}","body":"hi",
                             "unknown":1})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "");
  const json made = json::parse(w->Body());
  ASSERT_TRUE(made.contains("id"));
  // The answer holds the id alone. The saved definition is therefore checked from the store below.
  EXPECT_EQ(made.size(), 1u);
  const std::int64_t id = made["id"].get<std::int64_t>();
  store::Webhook h = hook(kRepo, app.ID, id);
  EXPECT_EQ(h.Name, "Deploy");
  EXPECT_EQ(h.BranchFilter, "main");
  EXPECT_EQ(h.Method, "PUT");
  EXPECT_EQ(h.URLTemplate, "https://example.com/d");
  // The placeholder is stored as written. No secret named KEY exists in this test, so saving a
  // webhook does not require its secrets to be there.
  EXPECT_EQ(h.Headers.at("X-Key"), "{{secret.KEY}}");
  EXPECT_EQ(h.BodyTemplate, "hi");
  EXPECT_THAT(h.Events, ElementsAre("push", "issue_opened"));
  EXPECT_TRUE(h.Active);
  const json fields = json::parse(h.Fields);
  // The typed input is stored with all of its fields, also those the request left out, such as
  // username. The method is kept as typed, "put", while the row itself holds "PUT". A new input
  // field changes this count.
  EXPECT_EQ(fields.size(), 15u);
  EXPECT_EQ(fields["method"], "put");
  EXPECT_EQ(fields["username"], "");

  // Replace: the whole definition, the id of the path, the active flag as it was. An
  // Authorization header of another scheme falls back to PRIVATE-TOKEN.
  ASSERT_TRUE(store::SetWebhookActive(site.st(), Ctx(), kRepo, app.ID, id, false));
  // A replace starts from nothing: the body has no branch_filter, so the "main" saved above must
  // be gone afterwards. A PATCH would have kept it. Only the active flag, switched off just
  // before, survives its absence.
  w = site.site->Do("PUT", "/api/v1/repos/team/app/webhooks/" + std::to_string(id),
                    {{"Authorization", "Basic Zm9vOmJhcg=="},
                     {"PRIVATE-TOKEN", olgaKey},
                     {"Content-Type", "application/json"}},
                    R"({"name":"Other","preset":"generic","events":["release_published"],
                        "url":"https://example.com/o"})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // The whole body is compared, including the closing newline, and the id is the one from the
  // path, so the row was replaced and no second webhook was made.
  EXPECT_EQ(w->Body(), "{\"id\":" + std::to_string(id) + "}\n");
  h = hook(kRepo, app.ID, id);
  EXPECT_EQ(h.Name, "Other");
  EXPECT_EQ(h.Preset, "generic");
  EXPECT_EQ(h.BranchFilter, "");
  EXPECT_THAT(h.Events, ElementsAre("release_published"));
  EXPECT_FALSE(h.Active);
  EXPECT_EQ(hooks(kRepo, app.ID).size(), 1u);

  // The group's routes say "hooks".
  w = call("POST", "/api/v1/groups/team/hooks", gusKey, kGeneric);
  ASSERT_EQ(w->Code(), 201) << w->Body();
  ASSERT_EQ(hooks(kGroup, team.ID).size(), 1u);
  EXPECT_EQ(hooks(kGroup, team.ID)[0].Name, "Ping");
}

// Every road that defines a webhook reads "active" by one rule: a boolean sets the flag with
// the definition, absent keeps it (a new webhook is active), anything else is refused as the
// mistyped member it is and changes nothing.
TEST_F(WebhookAPI, EveryRoadTakesTheActiveFlagByOneRule) {
  // Only the members, without the braces, so that each request below can append its own "active"
  // member. The name has to stay first, because the second create cuts it off at the first comma.
  const std::string def =
      R"("name":"A","preset":"generic","events":["push"],"url":"https://example.com/a")";
  struct Road {
    const char* name;
    std::string method, target;  // a replace or patch names the webhook made first
    store::ScopeKind kind;
  };
  // The targets of PUT and PATCH end in a slash because the id of a webhook made in the loop is
  // appended to them. Those of POST are complete.
  const std::vector<Road> roads = {
      {"token create, repository", "POST", "/api/v1/repos/team/app/webhooks", kRepo},
      {"token create, group", "POST", "/api/v1/groups/team/hooks", kGroup},
      {"token replace, repository", "PUT", "/api/v1/repos/team/app/webhooks/", kRepo},
      {"token replace, group", "PUT", "/api/v1/groups/team/hooks/", kGroup},
      {"gateway create, repository", "POST", "/api/v1/projects/team/app/webhooks", kRepo},
      {"gateway create, group", "POST", "/api/v1/groups/team/webhooks", kGroup},
      {"gateway patch, repository", "PATCH", "/api/v1/projects/team/app/webhooks/", kRepo},
      {"gateway patch, group", "PATCH", "/api/v1/groups/team/webhooks/", kGroup},
  };
  for (const Road& road : roads) {
    const std::int64_t scope = road.kind == kRepo ? app.ID : team.ID;
    // Several roads share a scope, so what the previous road left is deleted first. The counts
    // below rely on starting from zero.
    for (const auto& h : hooks(road.kind, scope))
      ASSERT_TRUE(store::DeleteWebhook(site.st(), Ctx(), road.kind, scope, h.ID));
    const bool makes = road.method == "POST";
    std::string target = road.target;
    std::int64_t id = 0;
    if (!makes) {
      // The webhook already equals the definition that is sent, and it starts active. The flag is
      // then the only thing a request can change.
      id = saved(road.kind, scope, "A", {"generic", "", {"push"}, {.URL = "https://example.com/a"}});
      target += std::to_string(id);
    }
    // Refused values leave everything as it was: no webhook made, the flag unchanged.
    for (const char* bad : {R"("no")", "0", "1", "[]", "{}"}) {
      auto w = call(road.method, target, olgaKey, "{" + def + R"(,"active":)" + bad + "}");
      EXPECT_EQ(w->Code(), 400) << road.name << " " << bad << ": " << w->Body();
      EXPECT_THAT(w->Body(), HasSubstr("invalid json")) << road.name << " " << bad;
      EXPECT_EQ(hooks(road.kind, scope).size(), makes ? 0u : 1u) << road.name << " " << bad;
      if (!makes) {
        EXPECT_TRUE(hook(road.kind, scope, id).Active) << road.name << " " << bad;
      }
    }
    // false switches off (or makes an inactive webhook), absent keeps, true switches on.
    auto w = call(road.method, target, olgaKey, "{" + def + R"(,"active":false})");
    ASSERT_EQ(w->Code(), makes ? 201 : 200) << road.name << ": " << w->Body();
    if (makes) id = json::parse(w->Body())["id"].get<std::int64_t>();
    EXPECT_FALSE(hook(road.kind, scope, id).Active) << road.name;
    if (!makes) {
      w = call(road.method, target, olgaKey, "{" + def + "}");
      ASSERT_EQ(w->Code(), 200) << road.name << ": " << w->Body();
      EXPECT_FALSE(hook(road.kind, scope, id).Active) << road.name << ", absent";
      w = call(road.method, target, olgaKey, "{" + def + R"(,"active":true})");
      ASSERT_EQ(w->Code(), 200) << road.name << ": " << w->Body();
      EXPECT_TRUE(hook(road.kind, scope, id).Active) << road.name << ", true";
    } else {
      // Cutting the definition after its first comma drops "name":"A" and leaves the rest, so the
      // body is {"name":"B","preset":"generic",...} without an active member. This makes a second
      // webhook, which must be active by default although the first was made inactive.
      w = call(road.method, target, olgaKey, R"({"name":"B",)" + def.substr(def.find(',') + 1) + "}");
      ASSERT_EQ(w->Code(), 201) << road.name << ": " << w->Body();
      const auto made = json::parse(w->Body())["id"].get<std::int64_t>();
      EXPECT_TRUE(hook(road.kind, scope, made).Active) << road.name << ", absent";
    }
  }
}

TEST_F(WebhookAPI, EveryRoadRefusesAWebhookOverTheScopesBound) {
  std::int64_t kept = 0;
  // Fills both scopes exactly to the bound, and each of these saves must still succeed. kept ends
  // up as the id of the repository's last webhook, used as the source of the copies and for the
  // update at the end.
  for (std::size_t i = 0; i < store::kWebhooksPerScope; ++i) {
    kept = saved(kRepo, app.ID, "r", {"generic", "", {"push"}, {.URL = "https://example.com/r"}});
    saved(kGroup, team.ID, "g", {"generic", "", {"push"}, {.URL = "https://example.com/g"}});
  }
  // The number 20 is written out here while the loop counts to kWebhooksPerScope, so the two have
  // to agree when the bound changes.
  const std::string full = "a repository or group holds at most 20 webhooks";
  const std::string copy = "/api/v1/projects/team/app/webhooks/" + std::to_string(kept) + "/copy";
  struct Case {
    std::string name, path, body;
  };
  // Each request is valid and olga may make it, so the full scope is the only ground for refusal.
  // The copies take their source from the full repository, but it is the target's count that
  // decides.
  const Case kAPI[] = {
      {"the repository's token API", "/api/v1/repos/team/app/webhooks", kGeneric},
      {"the group's token API", "/api/v1/groups/team/hooks", kGeneric},
      {"the repository's API", "/api/v1/projects/team/app/webhooks", kGeneric},
      {"the group's API", "/api/v1/groups/team/webhooks", kGeneric},
      {"a copy into the repository", copy, R"({"target_type":"repo","target":"team/app"})"},
      {"a copy into the group", copy, R"({"target_type":"group","target":"team"})"},
  };
  for (const Case& c : kAPI) {
    auto w = call("POST", c.path, olgaKey, c.body);
    EXPECT_EQ(w->Code(), 400) << c.name << ": " << w->Body();
    EXPECT_THAT(w->Body(), HasSubstr(full)) << c.name;
  }
  const testing::Fields form = {{"name", "Ping"},
                                {"preset", "generic"},
                                {"url", "https://example.com/f"},
                                {"event_push", "1"}};
  // The forms refuse in another manner than the APIs: a redirect with 303, and the message in the
  // error cookie. That message must be exactly the sentence, with nothing around it.
  for (const char* path : {"/team/app/-/webhooks", "/groups/team/webhooks"}) {
    auto w = site.Post(&olgaSession, path, form);
    EXPECT_EQ(w->Code(), 303) << path;
    EXPECT_EQ(flashOf(*w, "wendrix_error"), full) << path;
  }
  EXPECT_EQ(hooks(kRepo, app.ID).size(), store::kWebhooksPerScope);
  EXPECT_EQ(hooks(kGroup, team.ID).size(), store::kWebhooksPerScope);

  // At the bound a webhook is still changed in place.
  testing::Fields update = form;
  // The name is changed by its position, so it must remain the first field of the form. The added
  // id turns the same post from a create into an update, which adds no row and so is not held back
  // by the bound.
  update[0].second = "Renamed";
  update.emplace_back("id", std::to_string(kept));
  auto w = site.Post(&olgaSession, "/team/app/-/webhooks", update);
  EXPECT_EQ(flashOf(*w, "wendrix_notice"), "Webhook saved");
  EXPECT_EQ(hook(kRepo, app.ID, kept).Name, "Renamed");
}

TEST_F(WebhookAPI, SecretChoicesListTheGroupFirstAndNeverNull) {
  auto w = call("GET", "/api/v1/repos/team/app/webhook-secrets", olgaRead);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // Without secrets the member must still be an empty array and not null, so a caller can loop
  // over it without a check.
  EXPECT_EQ(w->Body(), "{\"secrets\":[]}\n");
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json");
  // The names are chosen against the order: sorted by name, A_REPO would come first. Only listing
  // the group before the repository gives the expected answer.
  secret(kRepo, app.ID, "A_REPO", "1");
  secret(kGroup, team.ID, "Z_GROUP", "2");
  w = call("GET", "/api/v1/repos/team/app/webhook-secrets", olgaRead);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(json::parse(w->Body()), json::parse(R"({"secrets":[
              {"name":"Z_GROUP","source":"group","label":"Group team"},
              {"name":"A_REPO","source":"repo","label":"Repository team/app"}]})"));
  // The group sees its own secret only. Inheritance runs from group to repository and not back, so
  // A_REPO must be absent here.
  w = call("GET", "/api/v1/groups/team/webhook-secrets", olgaKey);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(json::parse(w->Body())["secrets"].size(), 1u);
  // No value of a secret is ever part of the answer.
  EXPECT_THAT(w->Body(), ::testing::Not(HasSubstr("\"2\"")));
}

TEST_F(WebhookAPI, PatchChangesOnlyWhatTheBodyNames) {
  // The token is the name of a secret and not its value. It is kept in the stored input, where
  // fieldsOf reads it back from the store after each request.
  const std::int64_t id =
      saved(kRepo, app.ID, "Notify",
            {"gotify", "main", {"push"}, {.Token = "GOTIFY_KEY", .Server = "https://g.example"}});
  const std::string path = "/api/v1/projects/team/app/webhooks/" + std::to_string(id);
  auto fieldsOf = [&] { return json::parse(hook(kRepo, app.ID, id).Fields); };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string name_after, filter_after, token_after;
    bool active_after;
  };
  // The rows run in order on one webhook, and the expected columns give its state after all rows
  // so far. The filter cleared in the fifth row, for instance, stays "" to the end, so rows cannot
  // be reordered or removed freely. An empty filter clears while a blank name or token keeps the
  // old one. Refused rows often pair a bad member with a good one, as in a numeric name with token
  // OTHER, to show that a refusal applies neither.
  const std::vector<Case> cases = {
      {"an empty body saves again", "", 200, "Notify", "main", "GOTIFY_KEY", true},
      {"an empty object too", "{}", 200, "Notify", "main", "GOTIFY_KEY", true},
      {"a blank token keeps the secret", R"({"token":"  "})", 200, "Notify", "main", "GOTIFY_KEY",
       true},
      {"a blank name keeps the name", R"({"name":" "})", 200, "Notify", "main", "GOTIFY_KEY", true},
      {"an empty filter clears it", R"({"branch_filter":""})", 200, "Notify", "", "GOTIFY_KEY",
       true},
      {"a name that is a number", R"({"name":5,"token":"OTHER"})", 400, "Notify", "", "GOTIFY_KEY",
       true},
      {"active as a string is refused like any mistyped member",
       R"({"active":"no","name":" Renamed "})", 400, "Notify", "", "GOTIFY_KEY", true},
      {"a name with blanks around it", R"({"name":" Renamed "})", 200, "Renamed", "", "GOTIFY_KEY",
       true},
      {"an empty event list", R"({"events":[],"name":"X"})", 400, "Renamed", "", "GOTIFY_KEY",
       true},
      {"events that are not strings", R"({"events":[1]})", 400, "Renamed", "", "GOTIFY_KEY", true},
      {"a preset input the preset refuses", R"({"server":"ftp://x"})", 400, "Renamed", "",
       "GOTIFY_KEY", true},
      {"switched off", R"({"active":false,"token":"OTHER"})", 200, "Renamed", "", "OTHER", false},
      {"not an object", "[]", 400, "Renamed", "", "OTHER", false},
  };
  for (const Case& c : cases) {
    auto w = call("PATCH", path, olgaKey, c.body);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    store::Webhook h = hook(kRepo, app.ID, id);
    EXPECT_EQ(h.Name, c.name_after) << c.name;
    EXPECT_EQ(h.BranchFilter, c.filter_after) << c.name;
    EXPECT_EQ(fieldsOf()["token"], c.token_after) << c.name;
    EXPECT_EQ(h.Active, c.active_after) << c.name;
    // A refusal here is JSON with a message, unlike the token API's plain text. There is no
    // webhook in that body, so the comparison below is skipped.
    if (c.status != 200) {
      EXPECT_THAT(w->Body(), HasSubstr("\"message\":")) << c.name;
      continue;
    }
    const json got = json::parse(w->Body());
    // The whole object is compared, so an extra member would fail the test too; the answer thus
    // never repeats the token input. The URL is not one that was typed but is built by the preset:
    // the server plus "/message".
    EXPECT_EQ(got, json({{"id", id},
                         {"name", h.Name},
                         {"preset", "gotify"},
                         {"url", "https://g.example/message"},
                         {"method", "POST"},
                         {"events", {"push"}},
                         {"branch_filter", h.BranchFilter},
                         {"active", h.Active}}))
        << c.name;
  }
  // The changed token must have reached the generated header as well. This shows that a patch
  // builds the templates again from the merged input and does not only update Fields.
  EXPECT_EQ(hook(kRepo, app.ID, id).Headers.at("X-Gotify-Key"), "{{secret.OTHER}}");
  // An empty username clears what the form typed.
  const std::int64_t discord =
      saved(kRepo, app.ID, "D",
            {"discord", "", {"push"}, {.URL = "https://d.example/x", .Username = "bot"}});
  auto w = call("PATCH", "/api/v1/projects/team/app/webhooks/" + std::to_string(discord), olgaKey,
                R"({"username":""})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // For this field an empty string is a real value, unlike the blank token above. The body has to
  // be generated again without the old user name.
  EXPECT_THAT(hook(kRepo, app.ID, discord).BodyTemplate, ::testing::Not(HasSubstr("bot")));
}

TEST_F(WebhookAPI, PatchOfAWebhookWithoutStoredInputRebuildsItFromItsTemplates) {
  // This road is used instead of saved() because it fills the templates but leaves Fields empty,
  // which the check below confirms. The patch then has only the templates to start from.
  auto id = opCreateWebhook(
      site.srv(), Ctx(), kRepo, app.ID,
      {olga, "D", {"discord", "", {"push"}, {.URL = "https://d.example/x", .Username = "bot"}}});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_THAT(hook(kRepo, app.ID, *id).BodyTemplate, HasSubstr("bot"));
  EXPECT_EQ(hook(kRepo, app.ID, *id).Fields, "");
  // The user name lived only inside the generated body: a patch that does not send it again
  // loses it.
  auto w = call("PATCH", "/api/v1/projects/team/app/webhooks/" + std::to_string(*id), olgaKey,
                R"({"name":"D2"})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  store::Webhook h = hook(kRepo, app.ID, *id);
  EXPECT_EQ(h.Name, "D2");
  // The URL survives because the draft takes it from URLTemplate when there is no stored input.
  EXPECT_EQ(h.URLTemplate, "https://d.example/x");
  EXPECT_THAT(h.BodyTemplate, ::testing::Not(HasSubstr("bot")));
}

TEST_F(WebhookAPI, PatchAndCopyRefuseWhatTheCallerMayNotReach) {
  const std::int64_t repoHook =
      saved(kRepo, app.ID, "r", {"generic", "", {"push"}, {.URL = "https://example.com/r"}});
  const std::int64_t groupHook =
      saved(kGroup, team.ID, "g", {"generic", "", {"push"}, {.URL = "https://example.com/g"}});
  const std::string devKey = token(dev, "api");
  const std::string annKey = token(ann, "api");
  const std::string copyBody = R"({"target_type":"repo","target":"ann/garden"})";
  struct Case {
    const char* name;
    std::string method, target, key, body;
    int status;
    std::string text;
  };
  // olga, dev and ann stand for three positions. dev sees the repository but does not manage it
  // and gets 403; ann has no role there and gets 404, as if it did not exist. A target that olga
  // only develops is "not found" as well. The read_api row has an empty text, which every body
  // contains, so only its status is tested.
  const std::vector<Case> cases = {
      {"patch: an id that is no number", "PATCH", "/api/v1/projects/team/app/webhooks/abc", olgaKey,
       "{}", 404, "not found"},
      {"patch: a developer", "PATCH",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook), devKey, "{}", 403,
       "no access"},
      {"patch: the group's webhook through the project", "PATCH",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(groupHook), olgaKey, "{}", 404,
       "not found"},
      {"patch: read_api", "PATCH", "/api/v1/groups/team/webhooks/" + std::to_string(groupHook),
       olgaRead, "{}", 403, ""},
      {"copy: a developer of the source", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", devKey, copyBody,
       403, "no access"},
      {"copy: an empty body", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", olgaKey, "", 400,
       "target_type must be"},
      {"copy: no target_type", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", olgaKey,
       R"({"target":"ann/garden"})", 400, "target_type must be"},
      {"copy: another type", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", olgaKey,
       R"({"target_type":"user","target":"ann"})", 400, "target_type must be"},
      {"copy: a repository without owner", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", olgaKey,
       R"({"target_type":"repo","target":"/garden"})", 404, "not found"},
      {"copy: a target the caller only develops", "POST",
       "/api/v1/groups/team/webhooks/" + std::to_string(groupHook) + "/copy", olgaKey,
       R"({"target_type":"project","target":"dev/own"})", 404, "not found"},
      {"copy: an empty event list", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", olgaKey,
       R"({"target_type":"repo","target":"ann/garden","events":[]})", 400,
       "choose at least one event"},
      {"copy: a name of the wrong type", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", olgaKey,
       R"({"target_type":"repo","target":"ann/garden","name":[]})", 400, "invalid json"},
      {"copy: ann may not manage the source", "POST",
       "/api/v1/projects/team/app/webhooks/" + std::to_string(repoHook) + "/copy", annKey, copyBody,
       404, "not found"},
  };
  // Made after the table is built but before it runs; the table only names it as "dev/own".
  // Without this repository and olga's role in it, that row would pass merely because the target
  // is missing.
  store::Repo own = repo(store::RepoOwner::kUser, dev.ID, "own");
  ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kRepo, own.ID, "olga", "developer"));
  for (const Case& c : cases) {
    auto w = call(c.method, c.target, c.key, c.body);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    EXPECT_THAT(w->Body(), HasSubstr(c.text)) << c.name;
  }
  // Neither possible target received a webhook and the source keeps its name, so no refused copy
  // or patch took effect in part.
  EXPECT_THAT(hooks(kRepo, garden.ID), IsEmpty());
  EXPECT_THAT(hooks(kRepo, own.ID), IsEmpty());
  EXPECT_EQ(hook(kRepo, app.ID, repoHook).Name, "r");
}

TEST_F(WebhookAPI, CopyTakesTheSecretsAlongSealed) {
  // The webhook refers to a secret of the repository, one of the group, one held by both
  // (the repository's wins) and one nobody holds.
  secret(kRepo, app.ID, "REPO_KEY", "repo-value");
  secret(kRepo, app.ID, "BOTH", "from-repo");
  secret(kGroup, team.ID, "BOTH", "from-group");
  secret(kGroup, team.ID, "GROUP_KEY", "group-value");
  // The placeholders stand in each place that must be searched: the URL, a header's value, a
  // header's name and the body. One of them has blanks inside its braces and must be found all the
  // same.
  const std::int64_t id = saved(kRepo, app.ID, "Custom",
                                {"custom",
                                 "",
                                 {"push"},
                                 {.URL = "https://example.com/{{secret.REPO_KEY}}",
                                  .Headers = "X-A: {{ secret.BOTH }}\nX-{{secret.GROUP_KEY}}: 1",
                                  .Body = "{{secret.GONE}}"}});
  // Switched off so that the copies can show that they take over the flag instead of starting
  // active.
  ASSERT_TRUE(store::SetWebhookActive(site.st(), Ctx(), kRepo, app.ID, id, false));
  const std::string path = "/api/v1/projects/team/app/webhooks/" + std::to_string(id) + "/copy";

  // The target is given untidily on purpose: blanks, a capital, slashes at both ends, and
  // "project" for a repository. The answer calls the scope "repo" whatever word was sent. The
  // events in the body replace those of the source in the copy.
  auto w = call("POST", path, olgaKey,
                R"({"target_type":" Project ","target":" /ann/garden/ ","events":["issue"]})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  json got = json::parse(w->Body());
  EXPECT_EQ(got["scope"], "repo");
  EXPECT_EQ(got["name"], "Custom");
  EXPECT_EQ(got["active"], false);
  EXPECT_EQ(got["events"], json({"issue"}));
  // Secrets are reported by name in alphabetical order, not as they occur: REPO_KEY comes first in
  // the webhook but last here. GONE does not stop the copy; it is only reported as missing.
  EXPECT_EQ(got["copied_secrets"], json({"BOTH", "GROUP_KEY", "REPO_KEY"}));
  EXPECT_EQ(got["missing_secrets"], json({"GONE"}));
  auto copied = hook(kRepo, garden.ID, got["id"].get<std::int64_t>());
  // The reference is copied as written, blanks included. The copy works because a secret of the
  // same name was created in the target.
  EXPECT_EQ(copied.Headers.at("X-A"), "{{ secret.BOTH }}");
  EXPECT_FALSE(copied.Active);
  // BOTH existed twice in the source's reach. The value now held by ann/garden itself shows that
  // the repository's one was chosen over the group's.
  auto value = store::RevealSecret(site.st(), Ctx(), kRepo, garden.ID, "BOTH");
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ(*value, "from-repo");
  EXPECT_EQ(*store::RevealSecret(site.st(), Ctx(), kRepo, garden.ID, "GROUP_KEY"), "group-value");
  EXPECT_THAT(w->Body(), ::testing::Not(HasSubstr("value")));

  // Into its own scope: " (2)" each time, or the name asked for.
  for (int i = 0; i < 2; ++i) {
    w = call("POST", path, olgaKey, R"({"target_type":"repo","target":"team/app"})");
    ASSERT_EQ(w->Code(), 201) << w->Body();
    got = json::parse(w->Body());
    EXPECT_EQ(got["name"], "Custom (2)");
    EXPECT_EQ(got["copied_secrets"], json::array());
    EXPECT_EQ(got["missing_secrets"], json({"GONE"}));
    EXPECT_EQ(got["events"], json({"push"}));
  }
  w = call("POST", path, olgaKey, R"({"target_type":"repo","target":"team/app","name":" Mine "})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  EXPECT_EQ(json::parse(w->Body())["name"], "Mine");

  // Into the group, which sees its own secrets already.
  w = call("POST", path, olgaKey, R"({"target_type":"GROUP","target":"team"})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  got = json::parse(w->Body());
  EXPECT_EQ(got["scope"], "group");
  EXPECT_EQ(got["copied_secrets"], json({"REPO_KEY"}));
  EXPECT_EQ(*store::RevealSecret(site.st(), Ctx(), kGroup, team.ID, "BOTH"), "from-group");
}

TEST_F(WebhookAPI, AGroupSecretStaysInTheGroupForAnActorWhoDoesNotManageIt) {
  // ann maintains team/app and her own garden, but not the group.
  ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kRepo, app.ID, "ann", "maintainer"));
  secret(kGroup, team.ID, "GROUP_KEY", "group-value");
  const std::int64_t id =
      saved(kRepo, app.ID, "G",
            {"generic", "", {"push"}, {.URL = "https://example.com/{{secret.GROUP_KEY}}"}});
  auto w = call("POST", "/api/v1/projects/team/app/webhooks/" + std::to_string(id) + "/copy",
                token(ann, "api"), R"({"target_type":"repo","target":"ann/garden"})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  const json got = json::parse(w->Body());
  // The copy still succeeds, but the secret is listed as missing although it exists, since ann
  // does not manage the group that holds it. The list read below confirms that nothing was stored
  // in her repository either.
  EXPECT_EQ(got["copied_secrets"], json::array());
  EXPECT_EQ(got["missing_secrets"], json({"GROUP_KEY"}));
  auto list = store::ListSecrets(site.st(), Ctx(), kRepo, garden.ID);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

TEST_F(WebhookAPI, CopyFormRedirectsToTheWebhookList) {
  const store::Session& s = olgaSession;
  secret(kRepo, app.ID, "REPO_KEY", "v");
  // Two references directly after each other, one to a secret that is held and one to a secret
  // that is not. The notice must name only GONE.
  const std::int64_t id = saved(
      kRepo, app.ID, "Hook",
      {"generic", "", {"push"}, {.URL = "https://example.com/{{secret.REPO_KEY}}{{secret.GONE}}"}});
  const std::int64_t groupHook =
      saved(kGroup, team.ID, "g", {"generic", "", {"push"}, {.URL = "https://example.com/g"}});
  // The form sends the target as one value, the kind and the path joined by a colon, the same
  // shape that hookTargets gives. An empty name counts as no name, so the source's is used.
  auto w = site.Post(&s, "/team/app/-/webhooks/copy",
                     {{"id", std::to_string(id)}, {"target", "project:ann/garden"}, {"name", ""}});
  ASSERT_EQ(w->Code(), 303) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/team/app/-/settings?tab=webhooks");
  EXPECT_EQ(flashOf(*w, "wendrix_notice"),
            "Webhook copied to ann/garden. These secrets were not found and still need to be "
            "added in the target: GONE.");
  ASSERT_EQ(hooks(kRepo, garden.ID).size(), 1u);

  w = site.Post(&s, "/groups/team/webhooks/copy",
                {{"id", std::to_string(groupHook)}, {"target", "group:team"}});
  ASSERT_EQ(w->Code(), 303) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/groups/team?tab=settings#webhooks");
  // Without missing secrets the notice is only the first sentence. Copying into the webhook's own
  // scope adds " (2)", and back() relies on the list ending with the newest webhook.
  EXPECT_EQ(flashOf(*w, "wendrix_notice"), "Webhook copied to team.");
  EXPECT_EQ(hooks(kGroup, team.ID).back().Name, "g (2)");

  // Failures come back to the list as the one-shot error.
  w = site.Post(&s, "/team/app/-/webhooks/copy", {{"id", "x"}, {"target", "project:ann/garden"}});
  ASSERT_EQ(w->Code(), 303);
  EXPECT_EQ(flashOf(*w, "wendrix_error"), "not found");
  // The value has no "kind:" in front, so it cannot be split into a kind and a path and is refused
  // for its scope.
  w = site.Post(&s, "/team/app/-/webhooks/copy", {{"id", std::to_string(id)}, {"target", "ann"}});
  EXPECT_EQ(flashOf(*w, "wendrix_error"), "scope must be repo or group");
  // The guards and the form token answer themselves.
  const store::Session& d = devSession;
  // These two are answered with a plain status instead of a redirect with a message: dev is no
  // maintainer, and a wrong form token stops the post before its fields matter. The count at the
  // end still covers only the first copy.
  EXPECT_EQ(site.Post(&d, "/team/app/-/webhooks/copy", {{"id", std::to_string(id)}})->Code(), 403);
  EXPECT_EQ(site.Post(&s, "/team/app/-/webhooks/copy", {{"csrf", "wrong"}})->Code(), 400);
  EXPECT_EQ(hooks(kRepo, garden.ID).size(), 1u);
}

TEST_F(WebhookAPI, CopyTargetsAreTheScopesTheUserMaintains) {
  // Builds the request of one user, or of nobody for nullptr, and flattens each target to
  // "value|label", with "|g" for groups, so that one comparison covers order, text and kind.
  auto targets = [&](const store::User* u) {
    auto r = http::Request::Make("GET", "/team/app/-/settings");
    if (u) setPrincipal(r, principal{*u, {}, true});
    std::vector<std::string> out;
    for (const HookTarget& t : hookTargets(site.srv(), r)) {
      out.push_back(t.Value + "|" + t.Label + (t.Group ? "|g" : ""));
    }
    return out;
  };
  auto g = store::CreateGroup(site.st(), Ctx(), olga.ID, "Alpha", "alpha", "", "");
  ASSERT_TRUE(g);
  repo(store::RepoOwner::kGroup, g->ID, "zeta");
  // dev is now a developer of both the group and the repository, and must still get no targets:
  // being a member is not enough.
  ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kGroup, team.ID, "dev", "developer"));
  EXPECT_THAT(targets(nullptr), IsEmpty());
  EXPECT_THAT(targets(&stranger), IsEmpty());
  EXPECT_THAT(targets(&dev), IsEmpty());
  // Groups come first, then repositories, each in order of their path. The list joins what olga
  // reaches in different ways: her two groups, the repositories inside them, and ann/garden
  // through her own membership.
  EXPECT_THAT(
      targets(&olga),
      ElementsAre("group:alpha|alpha|g", "group:team|team|g", "project:alpha/zeta|alpha/zeta",
                  "project:ann/garden|ann/garden", "project:team/app|team/app"));
}

}  // namespace
}  // namespace wendrix::server
