// Installation administrators on the web (over real HTTP) and through the API's handlers, the
// audit line of every change, and the transfer of a group to another member.
#include "server/admin/admin_users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient.h"
#include "i18n/i18n.h"
#include "server/core/errors.h"
#include "store/admins.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/tokens.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture with one site, an administrator (ann), an ordinary user (bob) and an HTTP listener.
// Requests over HTTP and direct calls of the handlers work on the same store, so a change made one
// way shows up the other way.
class Admins : public ::testing::Test {
 protected:
  // The logger is set before the sign-ins. Their order matters: if bob signed in first, he would
  // be the administrator and the tests would start from the wrong roles.
  Admins() {
    site.srv.Log = &logger;
    ann = site.SignIn("ann", base::Now() + hours(24));  // The first user administers.
    bob = site.SignIn("bob", base::Now() + hours(24));
    web = std::make_unique<Listening>(site.handler);
  }

  // Posts the role form with the session's cookie and its CSRF token. The admin value is a plain
  // string, so a test can also send something other than 0 or 1. The answer is the redirect
  // itself; Follow turns it into a page.
  Answer Role(const store::Session& as, const std::string& id, const std::string& admin) {
    return web->Do("POST", "/admin/users/role", "wendrix_session=" + as.ID,
                   {{"csrf", as.CSRF}, {"id", id}, {"admin", admin}});
  }
  // Checks that the answer redirects to the user list, then loads that list with the cookies the
  // answer set, since the message about the change travels in them. A plain GET with the session
  // cookie alone would not carry it.
  std::string Follow(const store::Session& as, const Answer& a) {
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.location, "/admin/users");
    return web->Do("GET", "/admin/users", WithCookies(as.ID, a)).body;
  }
  // Reads the store anew at each call, so a test sees the flag as the last request left it. An
  // unknown name fails the test but still returns an empty user, because ASSERT cannot be used in
  // a function that returns a value.
  store::User User(const std::string& name) {
    auto u = store::UserByUsername(site.Store(), Ctx(), name);
    EXPECT_TRUE(u) << name;
    return u ? *u : store::User{};
  }

  // The order of the members matters: the logger appends to log, the site holds a pointer to the
  // logger, and web serves the site's handler. Destruction runs backwards, so the listener goes
  // first and the string last.
  std::string log;
  base::Logger logger{[this](std::string_view line) { log += line; }};
  Site site;
  store::Session ann, bob;
  std::unique_ptr<Listening> web;
};

// The administration tabs lead only to pages that are there: without CI the runner's page only
// says that CI is off, so its tab is left out.
TEST_F(Admins, TheRunnerTabOnlyWithCI) {
  // The setting is switched on the running site, without a new listener, so the page has to look
  // at it on each request.
  for (const bool ci : {false, true}) {
    site.srv.Cfg.CI.Enabled = ci;
    const std::string page = web->Do("GET", "/admin/users", "wendrix_session=" + ann.ID).body;
    // The search is limited to the tab bar, from this mark to the next closing nav, so a link
    // elsewhere on the page does not count. The ASSERT stops a missing mark from reaching substr,
    // which would throw for npos.
    const std::size_t at = page.find("admintabs");
    ASSERT_NE(at, std::string::npos);
    const std::string tabs = page.substr(at, page.find("</nav>", at) - at);
    // One comparison covers both rounds: the link must be absent when ci is false and present when
    // it is true.
    EXPECT_EQ(tabs.find("href=\"/admin/runner\"") != std::string::npos, ci) << tabs;
    EXPECT_THAT(tabs, HasSubstr("href=\"/admin/pipelines\""));
  }
}

TEST_F(Admins, TheUserList) {
  auto page = web->Do("GET", "/admin/users", "wendrix_session=" + ann.ID);
  EXPECT_EQ(page.status, 200);
  // Both users by name; ann's own row has the pill and no revoke form, bob's a grant form.
  EXPECT_THAT(page.body,
              HasSubstr("<a href=\"/users/ann\">ann</a> <span class=\"pill\">you</span>"));
  EXPECT_THAT(
      page.body,
      HasSubstr("disabled title=\"You cannot remove your own admin rights; another admin can.\""));
  EXPECT_THAT(
      page.body,
      HasSubstr("data-confirm=\"Make bob an admin? They can then manage the whole site.\""));
  // A hidden id field means that the row has a role form. The closing quote is part of the search,
  // so id 1 does not match a value of 10.
  EXPECT_THAT(page.body, HasSubstr("name=\"id\" value=\"" + std::to_string(bob.User.ID) + "\""));
  EXPECT_THAT(page.body,
              Not(HasSubstr("name=\"id\" value=\"" + std::to_string(ann.User.ID) + "\"")));
  // If ann's row were missing, find would give npos, the largest value, and the comparison would
  // fail. That bob's row exists is already shown by the checks above.
  EXPECT_LT(page.body.find(">ann</a>"), page.body.find(">bob</a>"));
  // The administrator tabs, with the users tab current.
  EXPECT_THAT(page.body,
              HasSubstr("<a href=\"/admin/users\" class=\"on\" aria-current=\"page\">Users</a>"));
}

TEST_F(Admins, GrantingAndRevokingOnTheWeb) {
  const std::string annID = std::to_string(ann.User.ID);
  const std::string bobID = std::to_string(bob.User.ID);
  struct Case {
    const char* name;
    std::string id;
    const char* admin;
    const char* shown;
    bool bobAdmin;  // Afterwards.
  };
  // The rows run in this order on one site, each starting from the state the one before left. The
  // third takes back the grant of the first two, so bob has no rights during the refused rows.
  const Case cases[] = {
      {"grant", bobID, "1", "bob is now an admin.", true},
      {"grant again changes nothing", bobID, "1", "bob is now an admin.", true},
      {"only 1 grants: true revokes", bobID, "true", "bob is no longer an admin.", false},
      {"revoking oneself", annID, "0", "You cannot remove your own admin rights.", false},
      {"an id that is no number", "x1", "1", "That user does not exist.", false},
      {"an unknown id", "999", "1", "That user does not exist.", false},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that an audit line from an earlier row cannot satisfy this row's
    // check or spoil a refused one.
    log.clear();
    std::string page = Follow(ann, Role(ann, c.id, c.admin));
    EXPECT_THAT(page, HasSubstr(c.shown)) << c.name;
    EXPECT_EQ(User("bob").InstanceAdmin, c.bobAdmin) << c.name;
    EXPECT_TRUE(User("ann").InstanceAdmin) << c.name;
    // The ending tells success from refusal: "bob is now an admin." matches, while "You cannot
    // remove your own admin rights." and "That user does not exist." do not. The repeated grant
    // counts as a success and is audited although it changes nothing.
    if (std::string(c.shown).ends_with("admin.")) {
      EXPECT_THAT(log, HasSubstr(std::string("msg=\"admin audit\" action=") +
                                 (std::string(c.admin) == "1" ? "grant_admin" : "revoke_admin") +
                                 " by=ann target=bob"))
          << c.name << ": " << log;
    } else {
      EXPECT_THAT(log, Not(HasSubstr("admin audit"))) << c.name;
    }
  }

  // With two administrators, one revokes the other; the one left cannot revoke themselves.
  ASSERT_TRUE(Follow(ann, Role(ann, bobID, "1")).size() > 0);
  // Bob's session dates from before his grant and ann's from when she was an administrator, yet
  // bob may now revoke and ann is refused below. The flag is therefore looked up per request and
  // not fixed at sign-in.
  EXPECT_THAT(Follow(bob, Role(bob, annID, "0")), HasSubstr("ann is no longer an admin."));
  EXPECT_THAT(Follow(bob, Role(bob, bobID, "0")),
              HasSubstr("You cannot remove your own admin rights."));
  // ann is no administrator any more: the pages refuse her.
  EXPECT_EQ(web->Do("GET", "/admin/users", "wendrix_session=" + ann.ID).status, 403);
}

// Calls the handlers directly, with the caller passed in as a user. The two users are read once
// here, and the last step relies on annUser keeping its flag after the store has changed.
TEST_F(Admins, TheAPI) {
  const store::User annUser = User("ann");
  const store::User bobUser = User("bob");
  // The list: every user by name, members in alphabetical order.
  auto list = adminUsersJSON(site.srv, Ctx(), annUser);
  ASSERT_TRUE(list) << list.error().Text();
  // The whole text is compared, so an added, renamed or reordered member fails here, as does any
  // whitespace.
  EXPECT_EQ(*list, "[{\"admin\":true,\"created_at\":\"" + base::FormatRFC3339(annUser.CreatedAt) +
                       "\",\"id\":" + std::to_string(annUser.ID) +
                       ",\"username\":\"ann\"},{\"admin\":false,\"created_at\":\"" +
                       base::FormatRFC3339(bobUser.CreatedAt) +
                       "\",\"id\":" + std::to_string(bobUser.ID) + ",\"username\":\"bob\"}]");
  auto refused = adminUsersJSON(site.srv, Ctx(), bobUser);
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.error()), 403);
  EXPECT_EQ(refused.error().Text(), "no access");

  struct Case {
    const char* name;
    store::User caller;
    const char* username;
    const char* body;
    int status;  // 200: success.
    const char* text;
  };
  // A null or missing admin must give 400 and not be taken for false, which would silently revoke.
  // The grant comes last because the 409 check below needs bob as an administrator; the rows
  // before it leave his flag alone.
  const Case cases[] = {
      {"not an administrator", bobUser, "ann", R"({"admin": false})", 403, "no access"},
      {"empty body", annUser, "bob", "", 400, R"(Send {"admin": true} or {"admin": false}.)"},
      {"admin null", annUser, "bob", R"({"admin": null})", 400, nullptr},
      {"admin missing", annUser, "bob", R"({"other": true})", 400, nullptr},
      {"admin not a boolean", annUser, "bob", R"({"admin": "yes"})", 400, nullptr},
      {"not JSON", annUser, "bob", "admin=1", 400, nullptr},
      {"unknown user", annUser, "carol", R"({"admin": true})", 404, "That user does not exist."},
      {"revoking oneself", annUser, "ann", R"({"admin": false})", 403,
       "You cannot remove your own admin rights."},
      {"grant with blanks around the name", annUser, " bob ", R"({"admin": true})", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto got = adminUserRoleJSON(site.srv, Ctx(), c.caller, c.username, c.body);
    if (c.status == 200) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_THAT(*got, HasSubstr("\"admin\":true,")) << c.name;
      EXPECT_THAT(*got, HasSubstr("\"username\":\"bob\"")) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(statusOf(got.error()), c.status) << c.name;
    // Rows without a text check the status alone. The others translate the error for a bare
    // request, which names no language, and expect the English wording.
    if (c.text) {
      EXPECT_EQ(trErr(http::Request::Make("GET", "/"), got.error()), c.text) << c.name;
    }
  }
  EXPECT_TRUE(User("bob").InstanceAdmin);

  // The last administrator stays: bob removed ann's flag meanwhile, and ann's request, made
  // while she still was one, would take bob's: 409.
  ASSERT_TRUE(store::SetInstanceAdmin(site.Store(), Ctx(), bobUser.ID, annUser.ID,
                                      store::AdminChange::kRevoke));
  // The annUser copy still says administrator, so the call gets past the check of the caller that
  // gives 403. What refuses it is the rule on the last administrator, judged by the current state
  // of the store.
  auto last = adminUserRoleJSON(site.srv, Ctx(), annUser, "bob", R"({"admin": false})");
  ASSERT_FALSE(last);
  EXPECT_EQ(statusOf(last.error()), 409);
  EXPECT_EQ(trErr(http::Request::Make("GET", "/"), last.error()),
            "There must always be at least one admin.");
  EXPECT_TRUE(User("bob").InstanceAdmin);
}

// The two rows through the real gateway: the token, its scope class and the caller's flag.
TEST_F(Admins, TheAPIOverHTTP) {
  // Issues a token and returns the complete header line. If that fails, the test is marked failed
  // and the header has an empty token.
  auto token = [&](const store::Session& s, const std::string& scopes) {
    auto t =
        store::IssueToken(site.Store(), Ctx(), s.User.ID, store::TokenRequest{"t", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return "Authorization: Bearer " + (t ? t->Token : "");
  };
  // Three keys separate the two reasons for a 403: annRead belongs to an administrator but lacks
  // the scope, while bobKey has the scope but its user lacks the flag.
  const std::string annKey = token(ann, "api");
  const std::string annRead = token(ann, "read_api");
  const std::string bobKey = token(bob, "api");
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string key;
    const char* body;
    int status;
    const char* text;  // In the answer.
  };
  // The backslashes in the expected hint are real: here the message arrives inside a JSON string,
  // where its quotes are escaped. The rows run in order, and the final revoke undoes the grant
  // before it.
  const Case cases[] = {
      {"list without token", "GET", "/api/v1/admin/users", "", "", 401, nullptr},
      {"list with a read-only token", "GET", "/api/v1/admin/users", annRead, "", 403, nullptr},
      {"list as a user", "GET", "/api/v1/admin/users", bobKey, "", 403,
       "{\"message\":\"no access\"}"},
      {"list", "GET", "/api/v1/admin/users", annKey, "", 200, "\"admin\":false,"},
      {"change as a user", "PUT", "/api/v1/admin/users/bob/admin", bobKey, R"({"admin":true})", 403,
       "no access"},
      {"empty body", "PUT", "/api/v1/admin/users/bob/admin", annKey, "", 400,
       R"(Send {\"admin\": true} or {\"admin\": false}.)"},
      {"admin null", "PUT", "/api/v1/admin/users/bob/admin", annKey, R"({"admin":null})", 400,
       nullptr},
      {"malformed", "PUT", "/api/v1/admin/users/bob/admin", annKey, "{", 400, "Send {"},
      {"unknown user", "PUT", "/api/v1/admin/users/nobody/admin", annKey, R"({"admin":true})", 404,
       "That user does not exist."},
      {"revoking oneself", "PUT", "/api/v1/admin/users/ann/admin", annKey, R"({"admin":false})",
       403, "You cannot remove your own admin rights."},
      {"grant", "PUT", "/api/v1/admin/users/bob/admin", annKey, R"({"admin":true})", 200,
       "\"admin\":true,"},
      {"revoke", "PUT", "/api/v1/admin/users/bob/admin", annKey, R"({"admin":false})", 200,
       "\"username\":\"bob\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {json};
    // Without a key no Authorization header is sent at all, which is what the 401 row needs.
    if (!c.key.empty()) headers.push_back(c.key);
    auto a = web->Send(c.method, c.path, headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.text) {
      EXPECT_THAT(a.body, HasSubstr(c.text)) << c.name;
    }
  }
  EXPECT_FALSE(User("bob").InstanceAdmin);
  // The log is not cleared between the rows, but this line can come just from the final revoke:
  // ann's refused attempt on herself would name ann as the target.
  EXPECT_THAT(log, HasSubstr("msg=\"admin audit\" action=revoke_admin by=ann target=bob"));
}

// Adds a group to the administrators' site, with one user for each standing: ann owns it, dave is
// a maintainer, bob a developer and carol no member.
class GroupTransfer : public Admins {
 protected:
  GroupTransfer() {
    carol = site.SignIn("carol", base::Now() + hours(24));
    dave = site.SignIn("dave", base::Now() + hours(24));
    auto g = store::CreateGroup(site.Store(), Ctx(), ann.User.ID, "Team", "team", "", "");
    EXPECT_TRUE(g) << g.error().Text();
    // A failed EXPECT does not end the constructor, so the result is tested again before it is
    // read.
    if (g) group = *g;
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kGroup, group.ID, "bob",
                                 "developer"));
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kGroup, group.ID, "dave",
                                 "maintainer"));
  }
  // A null session stands for a visitor: neither cookie nor CSRF field is sent. The name and its
  // confirmation are separate, so that a test can make them differ.
  Answer Transfer(const store::Session* as, const std::string& path, const std::string& name,
                  const std::string& confirm) {
    Form form = {{"username", name}, {"confirm", confirm}};
    if (as) form.emplace_back("csrf", as->CSRF);
    return web->Do("POST", "/groups/" + path + "/owner", as ? "wendrix_session=" + as->ID : "",
                   form);
  }
  // Asks the store each time, since the group member keeps the owner from its creation. The group
  // must exist.
  std::int64_t Owner() { return store::GroupByID(site.Store(), Ctx(), group.ID)->OwnerID; }

  store::Session carol, dave;
  store::Group group;
};

TEST_F(GroupTransfer, Cases) {
  // The table keeps pointers into this string, so it has to outlive the rows and stay unchanged.
  const std::string back = "/groups/team?tab=settings";
  struct Case {
    const char* name;
    const store::Session* as;
    const char* path;
    const char* username;
    const char* confirm;
    int status;
    const char* where;  // Location of a redirect, or a text of the body.
    const char* error;  // The one-shot error, for a redirect back.
  };
  // "Bob" confirmed by "Bob" is refused, whereas " BOB " confirmed by "bob" succeeds below: blanks
  // and case are forgiven in the username, but case counts in the confirmation. An unknown user
  // and a non-member get the same error.
  const Case cases[] = {
      {"visitor", nullptr, "team", "bob", "bob", 302, "/login", nullptr},
      {"unknown group", &ann, "nope", "bob", "bob", 404, "404 page not found", nullptr},
      {"below maintainer", &bob, "team", "bob", "bob", 403, "no access", nullptr},
      {"a maintainer who does not own it", &dave, "team", "dave", "dave", 403,
       "Only the owner can transfer ownership.", nullptr},
      {"confirmation differs in case", &ann, "team", "Bob", "Bob", 303, back.c_str(),
       "err.ownerConfirm"},
      {"confirmation missing", &ann, "team", "bob", "", 303, back.c_str(), "err.ownerConfirm"},
      {"unknown user", &ann, "team", "erin", "erin", 303, back.c_str(), "err.ownerMember"},
      {"not a member", &ann, "team", "carol", "carol", 303, back.c_str(), "err.ownerMember"},
      {"oneself", &ann, "team", "ann", "ann", 303, back.c_str(), "err.ownerSame"},
  };
  for (const auto& c : cases) {
    auto a = Transfer(c.as, c.path, c.username, c.confirm);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 302 || c.status == 303) {
      EXPECT_EQ(a.location, c.where) << c.name;
    } else {
      EXPECT_THAT(a.body, HasSubstr(c.where)) << c.name;
    }
    if (c.error) {
      EXPECT_EQ(CookieText(a, "wendrix_error"), i18n::T(i18n::Lang("en"), c.error)) << c.name;
    }
    // Checked after each refusal, so a request that answers with an error but still moves the
    // group is caught at its own row.
    EXPECT_EQ(Owner(), ann.User.ID) << c.name;
  }

  // The successful transfer comes after the refusals, because they all expect ann to be the owner.
  auto done = Transfer(&ann, "team", " BOB ", "bob");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.location, back);
  EXPECT_EQ(CookieText(done, "wendrix_notice"), "Ownership transferred.");
  EXPECT_EQ(Owner(), bob.User.ID);
  // Ownership and role are separate: ann stays on as a maintainer, and bob rises from developer to
  // maintainer. So ann's next attempt fails for not being the owner, not for too low a role.
  EXPECT_EQ(store::GroupRole(site.Store(), Ctx(), group.ID, ann.User.ID)->Value(), "maintainer");
  EXPECT_EQ(store::GroupRole(site.Store(), Ctx(), group.ID, bob.User.ID)->Value(), "maintainer");
  // The former owner can no longer hand it on.
  EXPECT_EQ(Transfer(&ann, "team", "dave", "dave").status, 403);
}

}  // namespace
}  // namespace wendrix::server::testing
