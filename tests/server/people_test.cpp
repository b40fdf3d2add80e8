// The people pages and commit authors: the short address and trailing-slash redirects, what a
// profile shows to whom, its calendar, and how commit rows find their author.
#include "server/people/people.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server/code/commit_rows.h"
#include "site.h"
#include "store/contributions.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/pushers.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks profile pages, commit rows, author lookup by e-mail and generated avatars against a
// running Site. SetUp signs in ann and bob and gives ann one public and one private repository
// plus two groups, so a test can compare what different viewers see. Page tests go through page(),
// which sends a real request with or without a session cookie, while the commit tests call the row
// functions directly on site_.srv. gtest builds a new fixture object for each test, so site_ and
// the sessions are constructed anew. The avatar test needs no site and stands outside the fixture.
class People : public ::testing::Test {
 protected:
  void SetUp() override {
    ann_ = site_.SignIn("ann", base::Now() + std::chrono::hours(24));
    bob_ = site_.SignIn("bob", base::Now() + std::chrono::hours(24));
    store::Store& st = site_.Store();
    auto pub = store::CreateRepo(st, Ctx(), store::RepoOwner::kUser, ann_.UserID, "open-garden", "",
                                 "main", "public");
    auto priv = store::CreateRepo(st, Ctx(), store::RepoOwner::kUser, ann_.UserID, "secret-shed",
                                  "", "main", "private");
    // Checked before the results are dereferenced; a fatal failure in SetUp also keeps the test
    // body from running.
    ASSERT_TRUE(pub && priv);
    pub_ = *pub;
    auto pg = store::CreateGroup(st, Ctx(), ann_.UserID, "Open Club", "openclub", "", "");
    auto hg = store::CreateGroup(st, Ctx(), ann_.UserID, "Hidden Club", "hiddenclub", "", "");
    ASSERT_TRUE(pg && hg);
    // Only openclub is made public. hiddenclub keeps what CreateGroup gave it, and the profile
    // test relies on that hiding it from visitors.
    ASSERT_TRUE(store::UpdateGroup(st, Ctx(), pg->ID, "", "public", "developer"));
  }

  // A null session sends no cookie, so the request is a visitor's. A wrong status is a non-fatal
  // failure and the body is still returned, so the caller's own checks report too.
  std::string page(const std::string& path, const store::Session* s = nullptr, int want = 200) {
    http::Headers h;
    if (s) h.Add("Cookie", "wendrix_session=" + s->ID);
    auto w = site_.Do("GET", path, h);
    EXPECT_EQ(w->Code(), want) << path;
    return w->Body();
  }

  Site site_;
  store::Session ann_, bob_;
  store::Repo pub_;
};

TEST_F(People, ShortAddressAndTrailingSlashes) {
  struct Case {
    std::string name, path;
    int code;
    std::string location;
  };
  // The short address answers 302 and a surplus slash 301. Only the slash goes: the group's query
  // "?tab=x&y=1" must come through unchanged.
  const Case kCases[] = {
      {"capitals", "/ANN", 302, "/users/ann"},
      {"with a slash", "/ann/", 302, "/users/ann"},
      {"nobody of that name", "/carol", 404, ""},
      {"not a user name", "/-bad-", 404, ""},
      {"profile with a slash", "/users/ann/", 301, "/users/ann"},
      {"group with a slash and a query", "/groups/openclub/?tab=x&y=1", 301,
       "/groups/openclub?tab=x&y=1"},
      {"unknown profile", "/users/carol", 404, ""},
  };
  for (const Case& c : kCases) {
    auto w = site_.Do("GET", c.path);
    EXPECT_EQ(w->Code(), c.code) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    // The whole body is compared, so an unknown name and a malformed one must answer exactly
    // alike.
    if (c.code == 404) {
      EXPECT_EQ(w->Body(), "404 page not found\n") << c.name;
    }
  }
}

TEST_F(People, ProfileShowsWhatTheViewerMaySee) {
  struct Case {
    std::string name;
    const store::Session* viewer;
    bool private_parts;
    bool own;
  };
  const Case kCases[] = {
      {"visitor", nullptr, false, false},
      {"another user", &bob_, false, false},
      {"the user", &ann_, true, true},
  };
  for (const Case& c : kCases) {
    std::string body = page("/users/ann", c.viewer);
    EXPECT_THAT(body, HasSubstr("open-garden")) << c.name;
    EXPECT_THAT(body, HasSubstr("Open Club")) << c.name;
    // Comparing two booleans tests both directions: for bob the text must be absent (false equals
    // false), for ann present.
    EXPECT_EQ(body.find("secret-shed") != std::string::npos, c.private_parts) << c.name;
    EXPECT_EQ(body.find("Hidden Club") != std::string::npos, c.private_parts) << c.name;
    EXPECT_EQ(body.find("Edit profile") != std::string::npos, c.own) << c.name;
    EXPECT_THAT(body, HasSubstr("<h1>ann</h1>")) << c.name;
    EXPECT_THAT(body, HasSubstr("http://127.0.0.1:3000/users/ann")) << c.name;
  }
  // A member of the hidden group sees it on the owner's profile.
  auto hidden = store::GroupByPath(site_.Store(), Ctx(), "hiddenclub");
  ASSERT_TRUE(hidden);
  // Must come after the loop, whose "another user" case expects bob not to see this group yet.
  ASSERT_TRUE(store::SetMember(site_.Store(), Ctx(), store::ScopeKind::kGroup, hidden->ID, "bob",
                               "reporter"));
  EXPECT_THAT(page("/users/ann", &bob_), HasSubstr("Hidden Club"));
}

TEST_F(People, ProfileCalendarCountsVisibleContributions) {
  // Three commits on one repository but only two by ann, so a count of 3 would mean bob's was
  // added to her profile.
  ASSERT_TRUE(store::AddContributions(site_.Store(), Ctx(),
                                      {{ann_.UserID, pub_.ID, "commit", "c1", base::Now()},
                                       {ann_.UserID, pub_.ID, "commit", "c2", base::Now()},
                                       {bob_.UserID, pub_.ID, "commit", "c3", base::Now()}}));
  // Without a bare repository the back-fill fails and the repository stays unmarked, but the
  // rows recorded by pushes count all the same.
  std::string body = page("/users/ann");
  EXPECT_THAT(body, HasSubstr("2 contributions in the last 12 months"));
  EXPECT_THAT(body, HasSubstr("<strong>2</strong> Contributions"));
  EXPECT_THAT(body, HasSubstr("heat-day l1"));
  // The star reads the stored flag; without it the check would only ask whether the lookup worked.
  EXPECT_FALSE(*store::ContributionSynced(site_.Store(), Ctx(), pub_.ID));
}

TEST_F(People, CommitRowsFindTheirAuthor) {
  store::Store& st = site_.Store();
  ASSERT_TRUE(store::SetProfile(st, Ctx(), ann_.UserID, " Ann Smith ", ""));
  // Only s2 and s3 get a pusher, so s1 has to be matched by its e-mail and s4 by nothing at all.
  ASSERT_TRUE(store::RememberPushers(
      st, Ctx(), pub_.ID, bob_.UserID,
      {{"s2", "Robot", "robot@ci.example"}, {"s3", "BOB", "bob-laptop@example.org"}}));
  std::vector<gitrepo::Commit> commits = {
      {.SHA = "s1",
       .Short = "s1",
       .Author = "whoever",
       .Email = " ANN@elsewhere.example ",
       .Unix = 1},
      {.SHA = "s2", .Short = "s2", .Author = "Robot", .Email = "robot@ci.example", .Unix = 1},
      {.SHA = "s3", .Short = "s3", .Author = "BOB", .Email = "bob-laptop@example.org", .Unix = 1},
      {.SHA = "s4", .Short = "s4", .Author = " Stranger ", .Email = "x@y.example", .Unix = 1},
  };
  auto rows = presentCommits(site_.srv, Ctx(), pub_.ID, commits, "en");
  // Fatal because the checks below index up to rows[3].
  ASSERT_EQ(rows.size(), 4u);
  // Matched by the e-mail's local part in another letter case.
  EXPECT_EQ(rows[0].Author, "ann");
  EXPECT_EQ(rows[0].Who, "Ann Smith");
  EXPECT_EQ(rows[0].WhoURL, "/users/ann");
  EXPECT_EQ(rows[0].Ident, "");
  // No user of that name: the pusher, with the commit's own name beside it.
  EXPECT_EQ(rows[1].Author, "bob");
  EXPECT_EQ(rows[1].UserURL, "/users/bob");
  // The name shown is Robot's, not bob's, so it carries no profile link even though UserURL still
  // leads to bob.
  EXPECT_EQ(rows[1].WhoURL, "");
  EXPECT_EQ(rows[1].RawName, "Robot");
  EXPECT_EQ(rows[1].PushedBy, "bob");
  EXPECT_EQ(rows[1].Who, "Robot");
  EXPECT_THAT(rows[1].Ident, HasSubstr("<svg class=\"avatar ident\""));
  // The pusher's own name in other letters: no mark.
  EXPECT_EQ(rows[2].Author, "bob");
  // "BOB" equals "bob" once case is ignored, so the fields that set row 1 apart stay empty here.
  EXPECT_EQ(rows[2].RawName, "");
  EXPECT_EQ(rows[2].PushedBy, "");
  // Nobody: the commit's own trimmed name and an identicon of the e-mail.
  EXPECT_EQ(rows[3].Author, " Stranger ");
  EXPECT_EQ(rows[3].Who, "Stranger");
  EXPECT_EQ(rows[3].UserURL, "");
  EXPECT_EQ(rows[3].Ident, identiconSVG("x@y.example"));
  // Taken from the trimmed name; the raw " Stranger " would give a blank.
  EXPECT_EQ(rows[3].Initial, "S");
}

TEST_F(People, OneLookupPerEmail) {
  EmailCache cache;
  EmailMisses misses;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(userForEmail(site_.srv, Ctx(), " Carol@Example.org", cache, misses));
  }
  // Ten calls leave one entry, since a repeated address finds the miss already recorded.
  EXPECT_EQ(misses.size(), 1u);
  // A user of that name appearing later is not looked up again within the same call.
  ASSERT_TRUE(store::UpsertUser(site_.Store(), Ctx(), 99, "carol", "", false));
  EXPECT_FALSE(userForEmail(site_.srv, Ctx(), "carol@example.org", cache, misses));
  EmailMisses fresh;
  // An empty set of misses forces a new lookup, which now finds carol.
  EXPECT_TRUE(userForEmail(site_.srv, Ctx(), "carol@example.org", cache, fresh));
  // Only the successful lookup is in the cache; the failed ones went to the misses.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Identicon, MirroredCellsInOneColour) {
  std::string svg = identiconSVG(" Someone@Example.org ");
  EXPECT_EQ(svg, identiconSVG("someone@example.org"));
  EXPECT_TRUE(svg.starts_with(
      R"(<svg class="avatar ident" viewBox="0 0 5 5" aria-hidden="true"><rect width="5" height="5" fill="#eef2f7"/>)"));
  EXPECT_TRUE(svg.ends_with("</svg>"));
  // Every filled cell left of the middle has its mirror image.
  for (int y = 0; y < 5; ++y) {
    // Columns 0 and 1 pair with 4 and 3. Column 2 is its own mirror image and needs no check.
    for (int x = 0; x < 2; ++x) {
      std::string left = "x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"";
      std::string right = "x=\"" + std::to_string(4 - x) + "\" y=\"" + std::to_string(y) + "\"";
      EXPECT_EQ(svg.find(left) != std::string::npos, svg.find(right) != std::string::npos);
    }
  }
  EXPECT_NE(identiconSVG("a"), identiconSVG("b"));
}

}  // namespace
}  // namespace wendrix::server::testing
