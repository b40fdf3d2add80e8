// The account, group, project and repository content rows of the JSON API against the real
// wendrix serve, called with curl: a table of cases per family (success, a token without the
// scope class, not found, refusals as JSON) and the paging headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/groups.h"
#include "store/members.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// One curl call: method, path, token (empty: none), body (empty: none).
struct Call {
  std::string method, path, token, body;
};

struct Case {
  const char* name;
  Call call;
  int status;
  std::string body;  // Exact, or (with a leading "~") a part of it.
};

class APIRows : public ::testing::Test {
 protected:
  void SetUp() override {
    root = site.User("root");  // The first user is the installation administrator.
    ann = site.User("ann");
    bob = site.User("bob");
    rootToken = site.Token(root);
    annToken = site.Token(ann);
    bobToken = site.Token(bob);
    annRead = site.Token(ann, "read_api");
  }

  CurlAnswer call(const Call& c) {
    std::vector<std::string> args = {"-X", c.method, "-b", "wendrix_lang=en"};
    if (!c.token.empty()) args.insert(args.end(), {"-H", "PRIVATE-TOKEN: " + c.token});
    if (!c.body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", c.body});
    return Curl(site.URL(c.path), args);
  }

  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      CurlAnswer a = call(c.call);
      EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
      if (c.body.starts_with("~")) {
        EXPECT_THAT(a.body, HasSubstr(c.body.substr(1))) << c.name;
      } else {
        EXPECT_EQ(a.body, c.body) << c.name;
      }
    }
  }

  static std::string msg(const std::string& text) { return "{\"message\":\"" + text + "\"}\n"; }

  static std::string header(const CurlAnswer& a, const std::string& name) {
    const std::string h = base::ToLower(a.headers);
    auto at = h.find("\n" + name + ":");
    if (at == std::string::npos) return "<absent>";
    auto start = at + name.size() + 2;
    auto end = h.find('\n', start);
    return base::Trim(a.headers.substr(start, end - start));
  }

  GitSite site;
  store::User root, ann, bob;
  std::string rootToken, annToken, bobToken, annRead;
};

TEST_F(APIRows, AccountRows) {
  site.Repo(ann, "open", "public");
  site.Repo(ann, "shut", "private");
  const std::string keyPath = site.dir.Sub("k1");
  testing::MakeClientKey(keyPath);
  const std::string pub = base::Trim(base::ReadFile(keyPath + ".pub").value_or(""));
  site.Start();

  const std::vector<Case> cases = {
      {"the caller in full",
       {"GET", "/api/v1/user", annToken, ""},
       200,
       "~\"instance_admin\":false,\"language\":\"en\""},
      {"a body that is no JSON", {"PUT", "/api/v1/user", annToken, "{"}, 400, msg("invalid json")},
      {"a key of the wrong type",
       {"PUT", "/api/v1/user", annToken, "{\"name\":5}"},
       400,
       msg("invalid json")},
      {"a read token may not change",
       {"PUT", "/api/v1/user", annRead, "{}"},
       403,
       msg("this token does not have the required scope")},
      {"a display name with a line break",
       {"PUT", "/api/v1/user", annToken, "{\"name\":\"a\\nb\"}"},
       400,
       msg("the display name is too long or contains a line break")},
      {"name and bio",
       {"PUT", "/api/v1/user", annToken, "{\"name\":\" Ann \",\"bio\":\"hi\"}"},
       200,
       "~\"bio\":\"hi\""},
      {"an empty bio clears it and keeps the name",
       {"PUT", "/api/v1/user", annToken, "{\"bio\":\"\"}"},
       200,
       "~\"bio\":\"\""},
      {"the name stayed", {"GET", "/api/v1/user", annToken, ""}, 200, "~\"name\":\"Ann\""},
      {"an unknown language stores en",
       {"PUT", "/api/v1/user", annToken, "{\"language\":\"xx\"}"},
       200,
       "~\"language\":\"en\""},
      {"the export", {"GET", "/api/v1/user/export", annToken, ""}, 200, "~\"ssh_keys\""},
      {"a profile without a token",
       {"GET", "/api/v1/users/ANN", "", ""},
       200,
       "~\"counts\":{\"contributions\":0,\"groups\":0,\"repos\":1}"},
      {"an unknown profile", {"GET", "/api/v1/users/nobody", "", ""}, 404, msg("not found")},
      {"the own profile in full",
       {"GET", "/api/v1/users/ann", annToken, ""},
       200,
       "~\"language\":\"en\""},
      {"a key that is no key",
       {"POST", "/api/v1/user/keys", annToken, "{\"name\":\"k\",\"key\":\"ssh-rsa nope\"}"},
       400,
       msg("that is not an OpenSSH public key")},
      {"a key without a name",
       {"POST", "/api/v1/user/keys", annToken, json{{"name", ""}, {"key", pub}}.dump()},
       201,
       "{\"name\":\"\"}\n"},
      {"the same key again",
       {"POST", "/api/v1/user/keys", bobToken, json{{"name", "x"}, {"key", pub}}.dump()},
       400,
       msg("this key is already registered")},
      {"the key is listed as sleutel",
       {"GET", "/api/v1/user/keys", annToken, ""},
       200,
       "~\"name\":\"sleutel\""},
      {"a key id that is no number",
       {"DELETE", "/api/v1/user/keys/x", annToken, ""},
       404,
       msg("not found")},
      {"a token with an unknown scope",
       {"POST", "/api/v1/user/tokens", annToken, "{\"name\":\"t\",\"scopes\":[\"bogus \"]}"},
       400,
       msg("unknown token scope bogus")},
      {"a token without a name",
       {"POST", "/api/v1/user/tokens", annToken, "{}"},
       400,
       msg("give the token a name")},
      {"an expiry without a time",
       {"POST", "/api/v1/user/tokens", annToken, "{\"name\":\"t\",\"expires_at\":\"2030-01-01\"}"},
       400,
       msg("token is expired")},
      {"an expiry in the past",
       {"POST", "/api/v1/user/tokens", annToken,
        "{\"name\":\"t\",\"expires_at\":\"2020-01-01T00:00:00Z\"}"},
       400,
       msg("token is expired")},
      {"a token id that is no number",
       {"DELETE", "/api/v1/user/tokens/abc", annToken, ""},
       404,
       msg("not found")},
      {"storage for a non-administrator",
       {"GET", "/api/v1/admin/storage", annToken, ""},
       403,
       msg("no access")},
      {"storage read",
       {"GET", "/api/v1/admin/storage", rootToken, ""},
       200,
       json{{"path", site.storage()}}.dump() + "\n"},
      {"a relative storage path",
       {"PUT", "/api/v1/admin/storage", rootToken, "{\"path\":\"rel/dir\"}"},
       400,
       msg("path must be absolute")},
      {"the state folder as storage",
       {"PUT", "/api/v1/admin/storage", rootToken, json{{"path", site.state()}}.dump()},
       400,
       msg("Choose the directory for the repositories.")},
  };
  run(cases);

  // The anonymous profile shows only the public repository, and no private keys.
  CurlAnswer prof = call({"GET", "/api/v1/users/ann", "", ""});
  EXPECT_THAT(prof.body, HasSubstr("\"path\":\"ann/open\""));
  EXPECT_THAT(prof.body, Not(HasSubstr("ann/shut")));
  EXPECT_THAT(prof.body, Not(HasSubstr("instance_admin")));
  EXPECT_THAT(prof.body, Not(HasSubstr("\"language\"")));
  EXPECT_THAT(call({"GET", "/api/v1/users/ann", annToken, ""}).body, HasSubstr("ann/shut"));

  // A token: its text only in the answer that creates it; scopes cleaned and sorted.
  CurlAnswer made = call({"POST", "/api/v1/user/tokens", annToken,
                          "{\"name\":\"ci\",\"scopes\":[\" write_repository\",\"api\",\"api\"]}"});
  ASSERT_EQ(made.code, 201) << made.body;
  json t = json::parse(made.body);
  EXPECT_EQ(t["scopes"], json({"api", "write_repository"}));
  EXPECT_TRUE(t["expires_at"].is_null());
  EXPECT_TRUE(t["last_used_at"].is_null());
  EXPECT_EQ(t["token"].get<std::string>().substr(0, 10), t["prefix"].get<std::string>());
  CurlAnswer listed = call({"GET", "/api/v1/user/tokens?per_page=100", annToken, ""});
  EXPECT_THAT(listed.body, Not(HasSubstr(t["token"].get<std::string>())));
  EXPECT_THAT(listed.body, HasSubstr("\"name\":\"ci\""));
  const std::string id = std::to_string(t["id"].get<std::int64_t>());
  EXPECT_EQ(call({"DELETE", "/api/v1/user/tokens/" + id, bobToken, ""}).code, 404);
  CurlAnswer gone = call({"DELETE", "/api/v1/user/tokens/" + id, annToken, ""});
  EXPECT_EQ(gone.code, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(call({"GET", "/api/v1/user", t["token"].get<std::string>(), ""}).code, 401);

  // Paging: bob has one token; four more make five, and page 3 of 2 holds the fifth alone.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(
        call({"POST", "/api/v1/user/tokens", bobToken, "{\"name\":\"t" + std::to_string(i) + "\"}"})
            .code,
        201);
  }
  CurlAnswer page = call({"GET", "/api/v1/user/tokens?page=3&per_page=2", bobToken, ""});
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(json::parse(page.body).size(), 1u) << page.body;
  EXPECT_EQ(header(page, "x-total"), "5");
  EXPECT_EQ(header(page, "x-next-page"), "");
  EXPECT_EQ(json::parse(call({"GET", "/api/v1/user/tokens?page=9", bobToken, ""}).body),
            json::array());

  // A key removed by its owner only.
  json keys = json::parse(call({"GET", "/api/v1/user/keys", annToken, ""}).body);
  ASSERT_EQ(keys.size(), 1u);
  const std::string kid = std::to_string(keys[0]["id"].get<std::int64_t>());
  EXPECT_EQ(call({"DELETE", "/api/v1/user/keys/" + kid, bobToken, ""}).code, 404);
  EXPECT_EQ(call({"DELETE", "/api/v1/user/keys/" + kid, annToken, ""}).code, 204);
  EXPECT_EQ(call({"GET", "/api/v1/user/keys", annToken, ""}).body, "[]\n");

  // Choosing the storage path in use again: not moved (or refused for lack of disk space).
  CurlAnswer same =
      call({"PUT", "/api/v1/admin/storage", rootToken, json{{"path", site.storage()}}.dump()});
  if (same.code == 200) {
    EXPECT_THAT(same.body, HasSubstr("\"moved\":false"));
  } else {
    EXPECT_EQ(same.code, 400);
    EXPECT_THAT(same.body, HasSubstr("not enough free space"));
  }
}

TEST_F(APIRows, GroupAndProjectRows) {
  const store::User cy = site.User("cy");
  const std::string cyToken = site.Token(cy);
  const store::User dee = site.User("dee");
  const std::string deeToken = site.Token(dee);
  site.Start();
  auto member = [&](const std::string& group, const std::string& name, const std::string& role) {
    auto g = store::GroupByPath(*site.db, Ctx(), group);
    ASSERT_TRUE(g);
    ASSERT_TRUE(store::SetMember(*site.db, Ctx(), "group", g->ID, name, role));
  };

  run({
      {"a group",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"Team\",\"description\":\"d\"}"},
       201,
       "{\"default_role\":\"developer\",\"description\":\"d\",\"id\":1,\"name\":\"Team\","
       "\"path\":\"team\",\"visibility\":\"private\"}\n"},
      {"a read token may not create",
       {"POST", "/api/v1/groups", annRead, "{\"name\":\"x\"}"},
       403,
       msg("this token does not have the required scope")},
      {"an unknown default role",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"other\",\"default_role\":\"boss\"}"},
       400,
       msg("unknown role \\\"boss\\\"")},
      {"a user's name",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"bob\"}"},
       400,
       msg("path bob is already a user")},
      {"a private group to a stranger",
       {"GET", "/api/v1/groups/team", bobToken, ""},
       404,
       msg("not found")},
      {"no such group", {"GET", "/api/v1/groups/none", annToken, ""}, 404, msg("not found")},
      {"the group to its owner",
       {"GET", "/api/v1/groups/team", annToken, ""},
       200,
       "~\"path\":\"team\""},
  });
  member("team", "bob", "maintainer");
  member("team", "cy", "developer");
  run({
      {"a developer may not change the group",
       {"PUT", "/api/v1/groups/team", cyToken, "{\"visibility\":\"public\"}"},
       403,
       msg("no access")},
      {"only a default role clears the rest",
       {"PUT", "/api/v1/groups/team", annToken, "{\"default_role\":\"reporter\"}"},
       200,
       "{\"default_role\":\"reporter\",\"description\":\"\",\"id\":1,\"name\":\"Team\","
       "\"path\":\"team\",\"visibility\":\"private\"}\n"},
      {"the member's groups", {"GET", "/api/v1/groups", cyToken, ""}, 200, "~\"path\":\"team\""},
      {"a project in the group",
       {"POST", "/api/v1/projects", annToken,
        "{\"name\":\"Web\",\"group\":\"team\",\"visibility\":\"PUBLIC\","
        "\"initialize_with_readme\":true}"},
       201,
       "{\"ci_paused\":false,\"default_branch\":\"master\",\"description\":\"\",\"id\":1,"
       "\"name\":\"web\",\"owner\":\"team\",\"path\":\"team/web\",\"release_visibility\":"
       "\"inherit\",\"visibility\":\"private\"}\n"},
      {"a public project of the caller",
       {"POST", "/api/v1/projects", annToken,
        "{\"name\":\"open\",\"group\":\"team\",\"visibility\":\"public\"}"},
       201,
       "~\"visibility\":\"public\""},
      {"a developer may not create in the group",
       {"POST", "/api/v1/projects", cyToken, "{\"name\":\"x\",\"group\":\"team\"}"},
       403,
       msg("no access")},
      {"an unknown group",
       {"POST", "/api/v1/projects", cyToken, "{\"name\":\"x\",\"group\":\"nope\"}"},
       404,
       msg("group not found")},
      {"a private project without a token",
       {"GET", "/api/v1/projects/team/web", "", ""},
       404,
       msg("not found")},
      {"a private project to a stranger",
       {"GET", "/api/v1/projects/team/web", deeToken, ""},
       404,
       msg("not found")},
      {"a private project to a member",
       {"GET", "/api/v1/projects/team/web", cyToken, ""},
       200,
       "~\"stale_manual_days\":-1"},
      {"a public project without a token",
       {"GET", "/api/v1/projects/team/open", "", ""},
       200,
       "~\"path\":\"team/open\""},
      {"a developer may not change the project",
       {"PUT", "/api/v1/projects/team/web", cyToken, "{}"},
       403,
       msg("no access")},
      {"stale days below -1",
       {"PUT", "/api/v1/projects/team/web", annToken, "{\"stale_manual_days\":-2}"},
       400,
       msg("enter a number of days from 0 to 3650 (empty in a project = use the instance "
           "setting)")},
      {"stale days above 3650",
       {"PUT", "/api/v1/projects/team/web", annToken, "{\"stale_manual_days\":3651}"},
       400,
       "~enter a number of days"},
      {"release visibility compared exactly",
       {"PUT", "/api/v1/projects/team/web", annToken, "{\"release_visibility\":\"Public\"}"},
       400,
       msg("Release visibility must be inherit, private or public.")},
      {"an empty change",
       {"PUT", "/api/v1/projects/team/web", annToken, "{}"},
       200,
       "~\"visibility\":\"private\""},
      {"an unknown default branch before the pause",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"ci_paused\":true,\"default_branch\":\"nope\"}"},
       400,
       msg("branch not found")},
      {"the pause was not stored",
       {"GET", "/api/v1/projects/team/web", annToken, ""},
       200,
       "~\"ci_paused\":false"},
      {"stale days and a description",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"stale_manual_days\":7,\"description\":\"site\"}"},
       200,
       "~\"description\":\"site\""},
      {"a star",
       {"POST", "/api/v1/projects/team/web/star", cyToken, ""},
       200,
       "{\"starred\":true}\n"},
      {"and off again",
       {"POST", "/api/v1/projects/team/web/star", cyToken, ""},
       200,
       "{\"starred\":false}\n"},
      {"a group delete with a wrong confirmation",
       {"DELETE", "/api/v1/groups/team", annToken, "{\"confirm\":\"nope\"}"},
       400,
       msg("type the group name or path to delete it")},
      {"a group still holding two projects",
       {"DELETE", "/api/v1/groups/team", annToken, "{\"confirm\":\" Team \"}"},
       409,
       msg("the group still has 2 repositories; move or delete them first")},
      {"a project delete in other letter case",
       {"DELETE", "/api/v1/projects/team/open", annToken, "{\"confirm\":\"OPEN\"}"},
       400,
       msg("type the repository name to delete it")},
      {"a developer may not delete",
       {"DELETE", "/api/v1/projects/team/open", cyToken, "{\"confirm\":\"open\"}"},
       403,
       msg("no access")},
  });
  EXPECT_THAT(call({"GET", "/api/v1/projects/team/web", annToken, ""}).body,
              HasSubstr("\"stale_manual_days\":7"));
  EXPECT_EQ(site.Rev(*store::RepoByPath(*site.db, Ctx(), "team", "web"), "master").size(), 40u);

  // A stranger sees the public group's public projects only; a member sees both.
  ASSERT_EQ(call({"PUT", "/api/v1/groups/team", annToken, "{\"visibility\":\"public\"}"}).code,
            200);
  CurlAnswer outside = call({"GET", "/api/v1/groups/team/projects", deeToken, ""});
  EXPECT_THAT(outside.body, HasSubstr("team/open"));
  EXPECT_THAT(outside.body, Not(HasSubstr("team/web")));
  CurlAnswer inside = call({"GET", "/api/v1/groups/team/projects?per_page=1", cyToken, ""});
  EXPECT_EQ(json::parse(inside.body).size(), 1u);
  EXPECT_EQ(header(inside, "x-total"), "2");
  EXPECT_EQ(header(inside, "x-next-page"), "2");
  CurlAnswer mine = call({"GET", "/api/v1/projects?sort=pushed", annToken, ""});
  EXPECT_EQ(mine.code, 200);
  EXPECT_EQ(json::parse(mine.body).size(), 2u) << mine.body;
  // The pushed project (the README commit) comes first.
  EXPECT_EQ(json::parse(mine.body)[0]["path"], "team/web");

  // Transfer of the group's ownership.
  run({
      {"a maintainer who is not the owner",
       {"POST", "/api/v1/groups/team/transfer", bobToken,
        "{\"username\":\"cy\",\"confirm\":\"cy\"}"},
       403,
       msg("Only the owner can transfer ownership.")},
      {"a confirmation in mixed case",
       {"POST", "/api/v1/groups/team/transfer", annToken,
        "{\"username\":\"Bob\",\"confirm\":\"Bob\"}"},
       400,
       msg("Type that username exactly.")},
      {"the owner hands over",
       {"POST", "/api/v1/groups/team/transfer", annToken,
        "{\"username\":\"Bob\",\"confirm\":\"bob\"}"},
       200,
       "{\"owner\":\"Bob\",\"path\":\"team\"}\n"},
      {"a project removed",
       {"DELETE", "/api/v1/projects/team/open", annToken, "{\"confirm\":\"open\"}"},
       204,
       ""},
      {"gone", {"GET", "/api/v1/projects/team/open", annToken, ""}, 404, msg("not found")},
  });
}

}  // namespace
}  // namespace wendrix::e2e
