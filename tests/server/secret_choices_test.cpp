// The secret names webhook forms offer and the values one delivery expands: the order of the
// choices, and hookSecrets with a repository secret over the group's, the protected flag,
// write-only secrets and a group hook that sees only the group's. Also the statuses of secret
// failures.
#include "server/settings/secret_choices.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "server/settings/secrets.h"
#include "site.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server::testing {
namespace {

using Values = std::map<std::string, std::string>;

// Each test starts with a group that holds the repository app and a user who holds mine, so a
// group secret can reach app but has no way to mine. The IDs of the rows made here serve as scope
// ids in the tests.
class SecretChoices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = store::UpsertUser(site.Store(), Ctx(), 1, "olga", "", false);
    ASSERT_TRUE(u) << u.error().Text();
    auto g = store::CreateGroup(site.Store(), Ctx(), u->ID, "The Team", "team", "", "");
    ASSERT_TRUE(g) << g.error().Text();
    team = *g;
    auto r = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kGroup, team.ID, "app", "",
                               "main", "private");
    ASSERT_TRUE(r) << r.error().Text();
    app = *r;
    auto own = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, u->ID, "own", "",
                                 "main", "private");
    ASSERT_TRUE(own) << own.error().Text();
    mine = *own;
  }

  // ASSERT_TRUE returns from this helper only: a failed insert marks the test as failed, but the
  // test body goes on without that secret.
  void add(store::ScopeKind kind, std::int64_t id, const std::string& name,
           const std::string& value, bool is_protected = false,
           store::SecretKind secret_kind = store::SecretKind::kVisible) {
    ASSERT_TRUE(
        store::CreateSecret(site.Store(), Ctx(), kind, id, name, value, is_protected, secret_kind));
  }

  // A function with a return value cannot use ASSERT, so a failed lookup is recorded by EXPECT and
  // gives an empty map. The caller's comparison then fails too, and no error is dereferenced.
  Values values(store::ScopeKind kind, std::int64_t id, bool protected_ref,
                const store::Repo& repo) {
    auto got = hookSecrets(site.srv, Ctx(), kind, id, protected_ref, repo);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : Values{};
  }

  Site site;
  store::Group team;
  store::Repo app, mine;
};

// Joins the choices into one string, so a single comparison covers order, scope and label. A
// repository's label has a slash of its own, as in ALPHA/repo/Repository team/app, so the result
// is for comparing and not for splitting.
std::string names(const std::vector<SecretChoice>& choices) {
  std::string out;
  for (const SecretChoice& c : choices) out += c.Name + "/" + c.Source + "/" + c.Label + ";";
  return out;
}

TEST_F(SecretChoices, GroupNamesFirst) {
  // Both scopes get their secrets against the alphabet, ZED before SHARED and SHARED before ALPHA,
  // so a list in insertion order would not match.
  add(store::ScopeKind::kGroup, team.ID, "ZED", "g");
  add(store::ScopeKind::kGroup, team.ID, "SHARED", "g");
  add(store::ScopeKind::kRepo, app.ID, "SHARED", "r");
  // Protected and write-only together do not keep a name off the list: a choice carries the name,
  // not the value.
  add(store::ScopeKind::kRepo, app.ID, "ALPHA", "r", true, store::SecretKind::kWriteOnly);
  add(store::ScopeKind::kRepo, mine.ID, "MINE", "m");
  auto r = http::Request::Make("GET", "/", {}, "");
  // Labels are translated for the request. The cookie fixes Dutch, so the table can expect "Groep
  // team".
  r.Header().Set("Cookie", "wendrix_lang=nl");
  r.SetContext(Ctx());

  struct Case {
    const char* name;
    std::vector<SecretChoice> got;
    std::string want;
  };
  const Case cases[] = {
      // A name in both scopes is offered once per scope; each scope in name order.
      {"a repository of a group", repoSecretChoices(site.srv, r, app),
       "SHARED/group/Groep team;ZED/group/Groep team;ALPHA/repo/Repository team/app;"
       "SHARED/repo/Repository team/app;"},
      {"a repository of a user", repoSecretChoices(site.srv, r, mine),
       "MINE/repo/Repository olga/own;"},
      {"a group", groupSecretChoices(site.srv, r, team),
       "SHARED/group/Groep team;ZED/group/Groep team;"},
      {"a scope without secrets", choicesFrom(site.srv, r, store::ScopeKind::kGroup, 999, "x"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.got), c.want) << c.name;
}

TEST_F(SecretChoices, DeliveryValues) {
  // SHARED gets a different value in each scope, so the value that comes back tells which scope
  // won.
  add(store::ScopeKind::kGroup, team.ID, "SHARED", "from-group");
  add(store::ScopeKind::kGroup, team.ID, "GUARDED", "g-protected", true);
  add(store::ScopeKind::kGroup, team.ID, "SEALED", "g-write-only", false,
      store::SecretKind::kWriteOnly);
  add(store::ScopeKind::kRepo, app.ID, "SHARED", "from-repo");
  add(store::ScopeKind::kRepo, app.ID, "OWN", "r-protected", true, store::SecretKind::kWriteOnly);
  add(store::ScopeKind::kRepo, mine.ID, "MINE", "m");

  struct Case {
    const char* name;
    store::ScopeKind kind;
    // The scope that owns the hook, which need not be the repository of the event: the group cases
    // pass team.ID here while repo stays app.
    std::int64_t id;
    bool protected_ref;
    const store::Repo* repo;
    Values want;
  };
  const Case cases[] = {
      {"a repository hook on an unprotected branch",
       store::ScopeKind::kRepo,
       app.ID,
       false,
       &app,
       {{"SEALED", "g-write-only"}, {"SHARED", "from-repo"}}},
      {"a repository hook on a protected branch",
       store::ScopeKind::kRepo,
       app.ID,
       true,
       &app,
       {{"GUARDED", "g-protected"},
        {"OWN", "r-protected"},
        {"SEALED", "g-write-only"},
        {"SHARED", "from-repo"}}},
      {"the group's hook keeps the group's value",
       store::ScopeKind::kGroup,
       team.ID,
       true,
       &app,
       {{"GUARDED", "g-protected"}, {"SEALED", "g-write-only"}, {"SHARED", "from-group"}}},
      {"the group's hook on an unprotected branch",
       store::ScopeKind::kGroup,
       team.ID,
       false,
       &app,
       {{"SEALED", "g-write-only"}, {"SHARED", "from-group"}}},
      {"a repository of a user", store::ScopeKind::kRepo, mine.ID, true, &mine, {{"MINE", "m"}}},
  };
  // Whole maps are compared, so an extra name fails just like a missing one. For the repository
  // hook on an unprotected branch, GUARDED and OWN drop out for their flag, SEALED comes from the
  // group and SHARED ends as from-repo.
  for (const Case& c : cases) {
    EXPECT_EQ(values(c.kind, c.id, c.protected_ref, *c.repo), c.want) << c.name;
  }
}

TEST_F(SecretChoices, DeliveryValuesFailWhole) {
  add(store::ScopeKind::kGroup, team.ID, "SHARED", "from-group");
  add(store::ScopeKind::kRepo, app.ID, "OWN", "r");
  // A value that does not open under the instance key: the delivery gets no map at all.
  ASSERT_TRUE(site.Store().Exec(
      Ctx(),
      "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, protected, invisible, "
      "created_at) VALUES ('group', ?, 'BROKEN', ?, ?, 0, 0, '2026-01-01T00:00:00Z')",
      {team.ID, store::Blob{std::string(32, 'x')}, store::Blob{std::string(12, 'n')}}));
  // BROKEN is not protected, so it counts on this unprotected ref as well. The repository's hook
  // meets it by inheritance and the group's hook directly, and one unreadable row fails both.
  EXPECT_FALSE(hookSecrets(site.srv, Ctx(), store::ScopeKind::kRepo, app.ID, false, app));
  EXPECT_FALSE(hookSecrets(site.srv, Ctx(), store::ScopeKind::kGroup, team.ID, false, app));
}

// A clash with what is stored gives 409, editing a write-only secret 403, and an error without a
// case of its own, such as the disk one, 400.
TEST(SecretStatus, Table) {
  struct Case {
    const char* name;
    Error err;
    int want;
  };
  // The wrapped row shows that context added to an error on its way up does not change the status.
  const Case cases[] = {
      {"not found", store::ErrNotFound, 404},
      {"not found, wrapped", Wrap("reveal", store::ErrNotFound), 404},
      {"a database failure", Error("disk I/O error"), 400},
      {"a taken name", Error::Localised("err.secretExists", {"A"}), 409},
      {"a visible one replaced", Error::Localised("err.secretVisible", {"A"}), 409},
      {"a write-only one edited", Error::Localised("err.secretHidden", {"A"}), 403},
      {"a blank value", Error::Localised("err.emptyValue"), 400},
      {"a body that is no JSON", Error::Localised("err.json"), 400},
  };
  for (const Case& c : cases) EXPECT_EQ(secretStatus(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::server::testing
