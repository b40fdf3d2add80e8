// The API rows of what the settings pages manage, through the gateway: members, project
// secrets, webhooks, approval rules, logos and protected patterns, each on the group and the
// project side where it has one, with their answers, pages and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "create_site.h"
#include "logo/logo.h"
#include "store/approvals.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/patterns.h"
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
using ::testing::Not;

constexpr auto kRepo = store::ScopeKind::kRepo;
constexpr auto kGroup = store::ScopeKind::kGroup;

// One request and the answer it should get. Rows are filled by position, so a new field in the
// middle would shift the ones after it. The key is a pointer to one of the fixture's tokens, and
// null means that the request goes out without one. An empty want matches whatever body comes
// back.
struct Case {
  const char* name;
  std::string method, target;
  std::string* key;
  std::string body;
  int status;
  std::string want;  // Part of the body.
};

// olga's group "team" with the private team/app; dev is a developer of both; stranger has no
// role; ann's public ann/open.
class ScopeAPI : public ::testing::Test {
 protected:
  // Builds the world in order of dependence: the accounts first, then the group that needs olga's
  // id, then the project that needs the group's id. Each result is checked before it is
  // dereferenced, and a failed ASSERT in SetUp keeps GoogleTest from running the test body on
  // half-made data.
  void SetUp() override {
    olga = site.As("olga").User;
    dev = site.As("dev").User;
    stranger = site.As("stranger").User;
    ann = site.As("ann").User;
    auto g = store::CreateGroup(site.st(), Ctx(), olga.ID, "Team", "team", "", "");
    ASSERT_TRUE(g) << g.error().Text();
    team = *g;
    auto r = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kGroup, team.ID, "app", "",
                               "main", "private");
    ASSERT_TRUE(r) << r.error().Text();
    app = *r;
    r = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kUser, ann.ID, "open", "", "main",
                          "public");
    ASSERT_TRUE(r) << r.error().Text();
    open = *r;
    // dev gets the role on both the group and the project, so a 403 for devKey means that the role
    // is too low. The stranger, who has no role, is answered 404 on the same private project.
    ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kGroup, team.ID, "dev", "developer"));
    ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kRepo, app.ID, "dev", "developer"));
    olgaKey = token(olga, "api");
    devKey = token(dev, "api");
    strangerKey = token(stranger, "api");
  }

  // Uses EXPECT because ASSERT does not compile in a function that returns a value. A failed issue
  // gives an empty string, which call() sends as a request without a token, so the test goes on to
  // fail on its status codes too.
  std::string token(const store::User& u, const std::string& scopes) {
    auto t = store::IssueToken(site.st(), Ctx(), u.ID, store::TokenRequest{"t", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }
  // An empty key or an empty body also leaves out its header: key "" is an anonymous request, with
  // no blank PRIVATE-TOKEN, and body "" carries no Content-Type. The caller owns the recorder, so
  // assigning a new answer to w frees the previous one.
  std::unique_ptr<http::Recorder> call(const std::string& method, const std::string& target,
                                       const std::string& key, const std::string& body = "") {
    http::Headers h;
    if (!key.empty()) h.Add("PRIVATE-TOKEN", key);
    if (!body.empty()) h.Add("Content-Type", "application/json");
    return site.site->Do(method, target, h, body);
  }
  // Posts data as olga in a form with the single file field "logo". The layout is exact: "--" and
  // the boundary open the part, a blank line ends its headers, and the boundary with "--" on both
  // sides closes the form. The part is declared as octet-stream under a file name with no
  // extension, whatever the data is, so neither tells the server the picture's type.
  std::unique_ptr<http::Recorder> upload(const std::string& target, const std::string& data) {
    const std::string b = "wxboundary42";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"l\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       data + "\r\n--" + b + "--\r\n";
    return site.site->Do(
        "POST", target,
        {{"Content-Type", "multipart/form-data; boundary=" + b}, {"PRIVATE-TOKEN", olgaKey}}, body);
  }

  // Sends the rows in order against the same site, so what one row changes is there for the next.
  // The checks are EXPECTs, which lets the remaining rows run after a failure, with the row's name
  // in the message to tell them apart.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto w = call(c.method, c.target, c.key ? *c.key : "", c.body);
      EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
      EXPECT_THAT(w->Body(), HasSubstr(c.want)) << c.name;
    }
  }

  // GoogleTest makes a new fixture object for each TEST_F, so accounts, tokens and ids are set up
  // again for each test and do not carry over.
  CreateSite site;
  store::User olga, dev, stranger, ann;
  store::Group team;
  store::Repo app, open;
  std::string olgaKey, devKey, strangerKey;
};

// The refusals run first and must leave no member behind, since the list read later is compared
// whole. The empty body is answered with the missing role, not with a JSON error: no body counts
// as a body without members.
TEST_F(ScopeAPI, MembersOfBothSides) {
  run({
      {"an empty body", "POST", "/api/v1/groups/team/members", &olgaKey, "", 400,
       "role is missing"},
      {"a developer may not add", "POST", "/api/v1/projects/team/app/members", &devKey,
       R"({"username":"x","role":"reporter"})", 403, "no access"},
      {"a stranger sees nothing", "GET", "/api/v1/projects/team/app/members", &strangerKey, "", 404,
       "not found"},
      {"a username of the wrong type", "POST", "/api/v1/groups/team/members", &olgaKey,
       R"({"username":1})", 400, "invalid json"},
      {"an unknown role", "POST", "/api/v1/projects/team/app/members", &olgaKey,
       R"({"username":"ann","role":"boss"})", 400, "unknown role"},
      {"the owner stays a maintainer", "POST", "/api/v1/groups/team/members", &olgaKey,
       R"({"username":"olga","role":"developer"})", 400, "The owner stays a maintainer"},
      {"nor leaves", "DELETE", "/api/v1/groups/team/members/olga", &olgaKey, "", 400,
       "The owner stays a maintainer"},
  });
  // The answer repeats the body; the store keeps the role trimmed and in lower case.
  auto w = call("POST", "/api/v1/projects/team/app/members", olgaKey,
                R"({"username":"ann","role":" Reporter "})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->Body(), "{\"role\":\" Reporter \",\"username\":\"ann\"}\n");
  // No account is called "later", yet the call succeeds: the name is kept as pending, and the list
  // shows it with user_id 0.
  w = call("POST", "/api/v1/projects/team/app/members", olgaKey,
           R"({"username":"later","role":"developer"})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // A developer reads the list: accounts by name (the group's owner came with the
  // repository), then pending names.
  w = call("GET", "/api/v1/projects/team/app/members", devKey);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // Both sides are parsed, so the order of keys within an entry does not matter, while the order
  // of the entries does. The ids come from the fixture instead of being written out. ann's role,
  // sent as " Reporter ", comes back as "reporter".
  EXPECT_EQ(json::parse(w->Body()), json::parse(R"([
      {"pending":false,"role":"reporter","user_id":)" +
                                                std::to_string(ann.ID) +
                                                R"(,"username":"ann"},
      {"pending":false,"role":"developer","user_id":)" +
                                                std::to_string(dev.ID) +
                                                R"(,"username":"dev"},
      {"pending":false,"role":"maintainer","user_id":)" +
                                                std::to_string(olga.ID) +
                                                R"(,"username":"olga"},
      {"pending":true,"role":"developer","user_id":0,"username":"later"}])"));
  // Three accounts and one pending name: pending entries count towards the total.
  EXPECT_EQ(w->SentHeaders().Get("X-Total"), "4");
  // Pages past the end, however large, are empty.
  for (const char* query : {"?page=5&per_page=1", "?page=9223372036854775807"}) {
    w = call("GET", std::string("/api/v1/projects/team/app/members") + query, devKey);
    ASSERT_EQ(w->Code(), 200) << query;
    EXPECT_EQ(w->Body(), "[]\n") << query;
    EXPECT_EQ(w->SentHeaders().Get("X-Total"), "4") << query;
  }
  // A page size above the bound is cut to 100 and the request still served, not refused.
  w = call("GET", "/api/v1/projects/team/app/members?per_page=500", devKey);
  EXPECT_EQ(w->SentHeaders().Get("X-Per-Page"), "100");
  // Removal: 204, also for a name that is no member.
  for (const char* name : {"ann", "ann", "nobody"}) {
    w = call("DELETE", std::string("/api/v1/projects/team/app/members/") + name, olgaKey);
    EXPECT_EQ(w->Code(), 204) << name;
    EXPECT_EQ(w->Body(), "") << name;
  }
  EXPECT_EQ(call("GET", "/api/v1/groups/team/members", devKey)->Code(), 200);
}

// A maintainer of ann's repository who is not ann can neither lower nor remove her there.
TEST_F(ScopeAPI, TheOwnerOfAPersonalRepositoryStaysItsMaintainer) {
  // The role is set through the store, so dev really is a maintainer here. The 400s below then
  // come from the rule about the owner and not from a lack of rights, which would be a 403.
  ASSERT_TRUE(store::SetMember(site.st(), Ctx(), kRepo, open.ID, "dev", "maintainer"));
  const std::string stays = "The owner stays a maintainer of their own repository.";
  run({
      {"lowered", "POST", "/api/v1/projects/ann/open/members", &devKey,
       R"({"username":"ann","role":"readonly"})", 400, stays},
      {"removed", "DELETE", "/api/v1/projects/ann/open/members/ann", &devKey, "", 400, stays},
  });
  auto w = call("GET", "/api/v1/projects/ann/open/members", devKey);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // ann owns the repository without an entry in its member list, and the refused calls must not
  // have made one. The quotes are part of the search, so only a whole JSON string "ann" would
  // match.
  EXPECT_THAT(w->Body(), Not(HasSubstr("\"ann\"")));
}

TEST_F(ScopeAPI, ProjectSecretsNeverShowAValue) {
  run({
      {"a developer may not list", "GET", "/api/v1/projects/team/app/secrets", &devKey, "", 403,
       "no access"},
      {"a stranger gets 404", "GET", "/api/v1/projects/team/app/secrets", &strangerKey, "", 404,
       "not found"},
      {"a blank value", "POST", "/api/v1/projects/team/app/secrets", &olgaKey,
       R"({"name":"A","value":"  "})", 400, "the value is empty"},
      {"a name with a digit first", "POST", "/api/v1/projects/team/app/secrets", &olgaKey,
       R"({"name":"1A","value":"v"})", 400, "must match"},
      {"expand of the wrong type", "POST", "/api/v1/projects/team/app/secrets", &olgaKey,
       R"({"name":"A","value":"v","expand":"yes"})", 400, "invalid json"},
  });
  // The name is sent with blanks around it and both flags on, to give the later saves something to
  // keep or to drop. The answer repeats the name as it was sent and holds nothing else, so the
  // value does not come back.
  auto w = call("POST", "/api/v1/projects/team/app/secrets", olgaKey,
                R"({"name":" TOKEN ","value":"s3cret","protected":true,"expand":true})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->Body(), "{\"name\":\" TOKEN \"}\n");
  // Set again without "expand": the flag stays; with false it goes.
  w = call("POST", "/api/v1/projects/team/app/secrets", olgaKey,
           R"({"name":"TOKEN","value":"other"})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // Fetches the list anew at each call, so each check sees the state after the latest write. It
  // uses olga's token because a developer is refused here.
  auto list = [&] {
    return json::parse(call("GET", "/api/v1/projects/team/app/secrets", olgaKey)->Body());
  };
  json got = list();
  // One entry after two saves: " TOKEN " was trimmed when stored, so "TOKEN" replaced it instead
  // of adding a second secret.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["name"], "TOKEN");
  EXPECT_EQ(got[0]["expand"], true);
  // The two flags differ when a save leaves them out. The second save sent neither: expand stayed
  // true, while protected went from true back to false.
  EXPECT_EQ(got[0]["protected"], false);
  EXPECT_TRUE(got[0]["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(got[0].contains("value"));
  EXPECT_FALSE(got[0].contains("invisible"));
  ASSERT_EQ(call("POST", "/api/v1/projects/team/app/secrets", olgaKey,
                 R"({"name":"TOKEN","value":"v","expand":false})")
                ->Code(),
            200);
  EXPECT_EQ(list()[0]["expand"], false);
  ASSERT_EQ(
      call("POST", "/api/v1/projects/team/app/secrets", olgaKey, R"({"name":"NEW","value":"v"})")
          ->Code(),
      200);
  EXPECT_EQ(list()[0]["expand"], false);
  EXPECT_EQ(list().dump().find("other"), std::string::npos);
  // The second round deletes a name that is already gone and still gets 204. NEW is then the one
  // secret left, and the developer's attempt on it below is a 403.
  for (const char* name : {"TOKEN", "TOKEN"}) {
    EXPECT_EQ(
        call("DELETE", std::string("/api/v1/projects/team/app/secrets/") + name, olgaKey)->Code(),
        204);
  }
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/v1/projects/team/app/secrets/NEW", devKey)->Code(), 403);
}

TEST_F(ScopeAPI, WebhooksForMaintainersOnly) {
  // Several bodies break more than one rule, and the message shows which check comes first. An
  // empty preset with no events is told about the preset; "generic" with no events and no URL is
  // told about the events; only once an event is chosen does the URL count.
  run({
      {"a developer of the group may not list", "GET", "/api/v1/groups/team/webhooks", &devKey, "",
       403, "no access"},
      {"preset before events", "POST", "/api/v1/groups/team/webhooks", &olgaKey,
       R"({"preset":"","events":[]})", 400, "unknown preset"},
      {"events before the input", "POST", "/api/v1/projects/team/app/webhooks", &olgaKey,
       R"({"preset":"generic","events":[]})", 400, "choose at least one event"},
      {"the preset's input", "POST", "/api/v1/projects/team/app/webhooks", &olgaKey,
       R"({"preset":"generic","events":["push"]})", 400, "webhook URL is invalid"},
      {"an id that is no number", "DELETE", "/api/v1/groups/team/webhooks/x", &olgaKey, "", 404,
       "not found"},
  });
  auto w = call("POST", "/api/v1/projects/team/app/webhooks", olgaKey,
                R"({"name":" Chat ","preset":"discord","events":["push"],
                    "url":"https://d.example/x","username":"bot"})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  json made = json::parse(w->Body());
  // The id is taken from the answer itself, as the test cannot know it beforehand; all other
  // members must match exactly. An extra member would fail the comparison too, so this also shows
  // that the "username" sent above is not given back.
  EXPECT_EQ(made, json({{"id", made["id"]},
                        {"name", "Chat"},
                        {"preset", "discord"},
                        {"url", "https://d.example/x"},
                        {"method", "POST"},
                        {"events", {"push"}},
                        {"branch_filter", ""},
                        {"active", true}}));
  const std::int64_t id = made["id"].get<std::int64_t>();
  // No form input is kept: the form shows the templates.
  EXPECT_EQ(store::WebhookByID(site.st(), Ctx(), kRepo, app.ID, id)->Fields, "");
  w = call("GET", "/api/v1/projects/team/app/webhooks", olgaKey);
  ASSERT_EQ(w->Code(), 200);
  EXPECT_EQ(json::parse(w->Body()), json::array({made}));
  EXPECT_EQ(w->SentHeaders().Get("X-Total"), "1");
  // Deleting another scope's id or a missing one changes nothing.
  EXPECT_EQ(call("DELETE", "/api/v1/groups/team/webhooks/" + std::to_string(id), olgaKey)->Code(),
            204);
  EXPECT_EQ(call("DELETE", "/api/v1/projects/team/app/webhooks/99", olgaKey)->Code(), 204);
  EXPECT_EQ(store::ListWebhooks(site.st(), Ctx(), kRepo, app.ID)->size(), 1u);
  EXPECT_EQ(
      call("DELETE", "/api/v1/projects/team/app/webhooks/" + std::to_string(id), devKey)->Code(),
      403);
  EXPECT_EQ(
      call("DELETE", "/api/v1/projects/team/app/webhooks/" + std::to_string(id), olgaKey)->Code(),
      204);
  EXPECT_THAT(*store::ListWebhooks(site.st(), Ctx(), kRepo, app.ID), IsEmpty());

  // The active flag is a boolean on both roads: a new hook may start disabled, and a flag of
  // another type is refused like any mistyped member, with nothing saved.
  const std::string hook = R"({"name":"Off","preset":"discord","events":["push"],)"
                           R"("url":"https://d.example/x","active":)";
  w = call("POST", "/api/v1/groups/team/webhooks", olgaKey, hook + R"("no"})");
  EXPECT_EQ(w->Code(), 400);
  EXPECT_EQ(w->Body(), "{\"message\":\"invalid json\"}\n");
  EXPECT_THAT(*store::ListWebhooks(site.st(), Ctx(), kGroup, team.ID), IsEmpty());
  w = call("POST", "/api/v1/groups/team/webhooks", olgaKey, hook + "false}");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  EXPECT_EQ(json::parse(w->Body())["active"], false);
  const std::string at =
      "/api/v1/groups/team/webhooks/" + std::to_string(json::parse(w->Body())["id"].get<int>());
  // A string, a number and an object, none of them a boolean. Each PATCH also carries a new name,
  // so a save that applied part of the body before refusing the flag would show up below as
  // "Changed" instead of "Off".
  for (const char* flag : {R"("no")", "1", R"({"on":true})"}) {
    w = call("PATCH", at, olgaKey, std::string(R"({"name":"Changed","active":)") + flag + "}");
    EXPECT_EQ(w->Code(), 400) << flag;
    EXPECT_EQ(w->Body(), "{\"message\":\"invalid json\"}\n") << flag;
  }
  auto kept = store::ListWebhooks(site.st(), Ctx(), kGroup, team.ID);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().Name, "Off");
  EXPECT_FALSE(kept->front().Active);
  // A PATCH may send the flag alone: the hook that began disabled is switched on without repeating
  // its name, preset or URL.
  w = call("PATCH", at, olgaKey, R"({"active":true})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(json::parse(w->Body())["active"], true);
}

TEST_F(ScopeAPI, ApprovalRulesAndTheGroupsLock) {
  // What a read answers before anything has been saved: the defaults, with configured false and
  // one approval required.
  const json unset = json::parse(
      R"({"configured":false,"developers_approve":false,"locked_by":"","maintainer_required":false,"required_count":1})");
  auto w = call("GET", "/api/v1/projects/team/app/approvals", devKey);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(json::parse(w->Body()), unset);
  // dev may read the rules but not save them, even with an empty object. The next call shows that
  // a count in quotes is refused although its digits would be in range.
  EXPECT_EQ(call("PUT", "/api/v1/projects/team/app/approvals", devKey, "{}")->Code(), 403);
  EXPECT_EQ(call("PUT", "/api/v1/projects/team/app/approvals", olgaKey, R"({"required_count":"2"})")
                ->Code(),
            400);

  // What a save answers is what a read then shows: the count is one of 1..100, or the save is
  // refused with the rule and changes nothing.
  struct Count {
    // The raw JSON text of the number, pasted into the body as it is so that forms such as 5.0 and
    // 1e1 reach the parser unchanged. Empty means that the member is left out.
    std::string sent;
    int stored;  // 0: refused.
  };
  // The first row must be accepted with 3, because each refused row then expects to read 3 again.
  // 4294967297 is 2^32 + 1 and would become an allowed 1 if it were cut to 32 bits before the
  // range check. The empty row stores 1 although 3 was saved before it: a count left out goes back
  // to the default.
  for (const Count& c :
       {Count{"3", 3}, Count{"0", 0}, Count{"-3", 0}, Count{"101", 0}, Count{"500", 0},
        Count{"4294967297", 0}, Count{"1", 1}, Count{"100", 100}, Count{"", 1},
        // A whole number in a number's other forms is read; any other number breaks the rule.
        Count{"5.0", 5}, Count{"1e1", 10}, Count{"2.5", 0}, Count{"1e300", 0}, Count{"-0.5", 0},
        Count{"100.0", 100}, Count{"100.5", 0}}) {
    // The comma belongs to the optional piece, so the body is valid either way:
    // {"maintainer_required":true} without a count,
    // {"maintainer_required":true,"required_count":1e1} with one.
    const std::string count = c.sent.empty() ? "" : R"(,"required_count":)" + c.sent;
    w = call("PUT", "/api/v1/projects/team/app/approvals", olgaKey,
             R"({"maintainer_required":true)" + count + "}");
    // Read after the save but before the branch, since both outcomes need it: a refusal must leave
    // the old count, and a success must answer exactly what the read shows.
    const json read =
        json::parse(call("GET", "/api/v1/projects/team/app/approvals", olgaKey)->Body());
    if (c.stored == 0) {
      EXPECT_EQ(w->Code(), 400) << c.sent << ": " << w->Body();
      EXPECT_EQ(w->Body(),
                "{\"message\":\"Required approvals must be a whole number from 1 to 100.\"}\n")
          << c.sent;
      EXPECT_EQ(read["required_count"], 3) << c.sent << ": nothing changed";
      continue;
    }
    ASSERT_EQ(w->Code(), 200) << c.sent << ": " << w->Body();
    json got = json::parse(w->Body());
    EXPECT_EQ(got, read) << c.sent;
    EXPECT_EQ(got["required_count"], c.stored) << c.sent;
    EXPECT_EQ(got["configured"], true);
    EXPECT_EQ(got["locked_by"], "");
    EXPECT_EQ(got["maintainer_required"], true);
    // Back to 3 for the next refusal.
    ASSERT_EQ(call("PUT", "/api/v1/projects/team/app/approvals", olgaKey,
                   R"({"maintainer_required":true,"required_count":3})")
                  ->Code(),
              200);
  }

  // HEAD goes through the reading rows and changes nothing, even with a read-only token.
  const std::string readKey = token(olga, "read_api");
  for (const char* path :
       {"/api/v1/projects/team/app/approvals", "/api/v1/groups/team/approvals",
        "/api/v1/groups/team/members", "/api/v1/projects/team/app/protected_branches"}) {
    EXPECT_EQ(call("HEAD", path, readKey)->Code(), 200) << path;
  }
  EXPECT_EQ(json::parse(call("GET", "/api/v1/projects/team/app/approvals", olgaKey)
                            ->Body())["maintainer_required"],
            true);
  EXPECT_FALSE(store::GetApproval(site.st(), Ctx(), kGroup, team.ID)->Configured);

  // The group's rules, once saved, apply to its projects and lock theirs.
  for (const char* count : {"0", "101"}) {
    // These refusals come before the group's first successful save, so Configured must still be
    // false after them. A rejected count must not turn the group's rules on, as that would lock
    // the projects below it.
    w = call("PUT", "/api/v1/groups/team/approvals", olgaKey,
             std::string(R"({"developers_approve":true,"required_count":)") + count + "}");
    EXPECT_EQ(w->Code(), 400) << count << ": " << w->Body();
  }
  EXPECT_FALSE(store::GetApproval(site.st(), Ctx(), kGroup, team.ID)->Configured);
  w = call("PUT", "/api/v1/groups/team/approvals", olgaKey,
           R"({"developers_approve":true,"required_count":2})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  w = call("GET", "/api/v1/groups/team/approvals", devKey);
  EXPECT_EQ(json::parse(w->Body()), json::parse(R"({"configured":true,"developers_approve":true,
      "locked_by":"","maintainer_required":false,"required_count":2})"));
  // The project still had its own count of 3 from the loop above, yet the read gives the group's 2
  // and names the group that holds the lock.
  w = call("GET", "/api/v1/projects/team/app/approvals", devKey);
  EXPECT_EQ(json::parse(w->Body())["locked_by"], "team");
  EXPECT_EQ(json::parse(w->Body())["required_count"], 2);
  // 5 lies within 1 to 100, so the refusal can only be about the lock, as the message confirms.
  w = call("PUT", "/api/v1/projects/team/app/approvals", olgaKey, R"({"required_count":5})");
  EXPECT_EQ(w->Code(), 400);
  EXPECT_EQ(w->Body(),
            "{\"message\":\"These rules come from the group and cannot be changed here.\"}\n");
}

TEST_F(ScopeAPI, LogosUploadedAndServed) {
  // Nothing uploaded yet: plain text, not a JSON error. A public project's logo needs no
  // token; a group's does.
  auto w = call("GET", "/api/v1/projects/ann/open/logo", "");
  EXPECT_EQ(w->Code(), 404);
  EXPECT_EQ(w->Body(), "404 page not found\n");
  EXPECT_EQ(call("GET", "/api/v1/groups/team/logo", "")->Code(), 401);

  // Three million bytes of "x" are not a picture either, but the answer speaks of the size: that
  // limit is applied before the content is judged.
  EXPECT_EQ(upload("/api/v1/groups/team/logo", std::string(3'000'000, 'x'))->Body(),
            "{\"message\":\"the file is too large\"}\n");
  w = upload("/api/v1/groups/team/logo", "not a picture");
  EXPECT_EQ(w->Code(), 400);
  EXPECT_EQ(w->Body(), "{\"message\":\"use a PNG, JPEG, GIF or SVG\"}\n");
  // Sent directly, because upload() builds a well-formed form and this request must not be one.
  w = site.site->Do("POST", "/api/v1/groups/team/logo",
                    {{"Content-Type", "text/plain"}, {"PRIVATE-TOKEN", olgaKey}}, "x");
  EXPECT_EQ(w->Code(), 400);
  EXPECT_EQ(w->Body(), "{\"message\":\"invalid form\"}\n");

  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" "
      "height=\"4\"/></svg>";
  w = upload("/api/v1/groups/team/logo", svg);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->Body(), "{\"logo\":true}\n");
  w = call("GET", "/api/v1/groups/team/logo", devKey);
  ASSERT_EQ(w->Code(), 200);
  // The type served is that of the picture, not the octet-stream that upload() declared.
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "private, max-age=60");
  EXPECT_THAT(w->Body(), HasSubstr("<svg"));
  // The request has no form in it at all, and the answer is still 403 and not "invalid form":
  // rights are checked before the body.
  EXPECT_EQ(call("POST", "/api/v1/projects/team/app/logo", devKey, "")->Code(), 403);

  // A raster picture that finds no turn at the decode gate: 503, come back later; the stored
  // logo stays.
  logo::Image img{4, 4, std::vector<std::uint8_t>(64, 200)};
  auto png = logo::EncodePNG(img);
  ASSERT_TRUE(png);
  logo::Gate gate(1, 64 << 20, std::chrono::milliseconds(0));
  // Both this object and the entry below need a name that lasts to the end of the test; as
  // temporaries they would be gone before the upload. Locals are destroyed in reverse order, so
  // the entry and then this object go before the gate they refer to.
  logo::UseGate use(gate);
  // The test itself takes the gate's turn and keeps it, so the upload below finds it occupied
  // without the need for a second thread or any timing.
  auto other = gate.Enter(base::Context::Background(), 0);
  ASSERT_TRUE(other);
  w = upload("/api/v1/groups/team/logo", *png);
  EXPECT_EQ(w->Code(), 503);
  EXPECT_EQ(w->Body(),
            "{\"message\":\"the server is busy with other pictures; try again in a few "
            "seconds\"}\n");
  EXPECT_EQ(w->SentHeaders().Get("Retry-After"), "10");
  EXPECT_EQ(call("GET", "/api/v1/groups/team/logo", devKey)->SentHeaders().Get("Content-Type"),
            "image/svg+xml");
}

TEST_F(ScopeAPI, ProtectedPatternsAddedListedAndRemoved) {
  // Returns the raw body, so callers compare the order of the patterns and the closing newline as
  // well. It reads as dev, which shows on each use that a developer may list what only others may
  // change.
  auto list = [&](const std::string& kind) {
    auto w = call("GET", "/api/v1/projects/team/app/protected_" + kind, devKey);
    EXPECT_EQ(w->Code(), 200) << w->Body();
    return w->Body();
  };
  const std::string base = "/api/v1/projects/team/app/protected_branches";
  // The bound is tested on branches and on tags, once far beyond it and once at 1025 bytes, the
  // first length refused. The long bodies are joined from the opening {"pattern":", the filler and
  // the closing "}. The DELETE with an empty body names no pattern in path, query or body, which
  // is an error, unlike naming one that is not protected.
  run({
      {"a developer may not protect", "POST", base, &devKey, R"({"pattern":"x"})", 403,
       "no access"},
      {"a blank inside", "POST", base, &olgaKey, R"({"pattern":"a b"})", 400, "cannot be used"},
      {"two dots", "POST", base, &olgaKey, R"({"pattern":"a..b"})", 400, "cannot be used"},
      {"no pattern anywhere", "DELETE", base, &olgaKey, "", 400, "not found"},
      {"a body of the wrong type", "DELETE", base, &olgaKey, R"({"pattern":1})", 400,
       "invalid json"},
      // The hook gets the patterns in one environment value: one this long stops every push.
      {"a pattern of 200,000 characters", "POST", base, &olgaKey,
       R"({"pattern":")" + std::string(200000, 'x') + R"("})", 400,
       "a protected pattern holds at most 1024 bytes"},
      {"a tag pattern one byte past the bound", "POST", "/api/v1/projects/team/app/protected_tags",
       &olgaKey, R"({"pattern":")" + std::string(1025, 'v') + R"("})", 400,
       "a protected pattern holds at most 1024 bytes"},
  });
  // "main" was not added by this test: the project was created with it as its default branch and
  // has it protected from the start.
  EXPECT_EQ(list("branches"), "[\"main\"]\n") << "a refused pattern is not stored";
  // Adding the same pattern twice answers 201 both times and leaves one entry. The answer repeats
  // the blanks that were sent, while the list below has the pattern trimmed.
  for (int i = 0; i < 2; ++i) {
    auto w = call("POST", base, olgaKey, R"({"pattern":" release/* "})");
    EXPECT_EQ(w->Code(), 201) << w->Body();
    EXPECT_EQ(w->Body(), "{\"pattern\":\" release/* \"}\n");
  }
  ASSERT_EQ(call("POST", base, olgaKey, R"({"pattern":"hot/fix"})")->Code(), 201);
  ASSERT_EQ(call("POST", base, olgaKey, R"({"pattern":"old"})")->Code(), 201);
  ASSERT_EQ(call("POST", "/api/v1/projects/team/app/protected_tags", olgaKey, R"({"pattern":"v*"})")
                ->Code(),
            201);
  EXPECT_EQ(list("branches"), "[\"hot/fix\",\"main\",\"old\",\"release/*\"]\n");
  EXPECT_EQ(list("tags"), "[\"v*\"]\n");

  // By path, by a query with its slash encoded twice, by body; a pattern not protected is no
  // error.
  EXPECT_EQ(call("DELETE", base + "/old", olgaKey)->Code(), 204);
  // Reading the query turns %252F into %2F, and a second decoding of the pattern turns that into
  // the slash. A JSON body is not URL-decoded on the way in, so the next call needs the slash
  // encoded just once.
  EXPECT_EQ(call("DELETE", base + "?pattern=hot%252Ffix", olgaKey)->Code(), 204);
  EXPECT_EQ(call("DELETE", base, olgaKey, R"({"pattern":"release%2F*"})")->Code(), 204);
  EXPECT_EQ(call("DELETE", base + "/never", olgaKey)->Code(), 204);
  // The refused call must leave the tag pattern in place; olga then removes it by query, and the
  // list of tags ends up empty.
  EXPECT_EQ(call("DELETE", "/api/v1/projects/team/app/protected_tags/v*", devKey)->Code(), 403);
  EXPECT_EQ(call("DELETE", "/api/v1/projects/team/app/protected_tags?pattern=v*", olgaKey)->Code(),
            204);
  EXPECT_EQ(list("branches"), "[\"main\"]\n");
  EXPECT_EQ(list("tags"), "[]\n");
}

}  // namespace
}  // namespace wendrix::server
