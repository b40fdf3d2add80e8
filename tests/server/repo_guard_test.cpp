// The repository guard's decisions for every kind of viewer, repository and required role; the
// page model's role and clone fields; the two path rules; the root aliases.
#include "server/repo/repo_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/request.h"
#include "http/response.h"
#include "server/core/pipeline.h"
#include "site.h"
#include "store/members.h"
#include "store/repos.h"

namespace wendrix::server {
namespace {

using testing::Ctx;
using ::testing::HasSubstr;
using testing::Site;

// A site with three repositories of ann: "pub" (public), "priv" (private) and "rel" (private
// with public releases), and the users none (no role), reader (readonly) and dev (developer)
// on each of them.
class GuardTest : public ::testing::Test {
 protected:
  // The owner is kept outside users_, so decide cannot sign in as ann. "none" gets an account but
  // no membership, which makes it the signed-in stranger of the tables.
  void SetUp() override {
    ann_ = user("ann");
    for (const char* name : {"none", "reader", "dev"}) users_[name] = user(name);
    repo("pub", "public");
    repo("priv", "private");
    repo("rel", "private");
    ASSERT_TRUE(store::SetReleaseVisibility(site_.Store(), Ctx(), repos_["rel"].ID, "public"));
    // The copy in the map was taken when the repository was created and does not follow the
    // database. It is changed by hand because the page model test passes this copy straight to
    // repoView.
    repos_["rel"].ReleaseVisibility = "public";
    for (const char* name : {"pub", "priv", "rel"}) {
      ASSERT_TRUE(store::SetMember(site_.Store(), Ctx(), store::ScopeKind::kRepo, repos_[name].ID,
                                   "reader", "readonly"));
      ASSERT_TRUE(store::SetMember(site_.Store(), Ctx(), store::ScopeKind::kRepo, repos_[name].ID,
                                   "dev", "developer"));
    }
  }

  store::User user(const std::string& name) {
    // Each account needs an outside id of its own, hence the counter; a repeated one could update
    // an earlier user instead of adding one. On failure the test is marked as failed and an empty
    // user keeps the setup going.
    auto u = store::UpsertUser(site_.Store(), Ctx(), ++authID_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : store::User{};
  }
  void repo(const std::string& name, const std::string& visibility) {
    auto r = store::CreateRepo(site_.Store(), Ctx(), store::RepoOwner::kUser, ann_.ID, name, "",
                               "main", visibility);
    // A failed assertion leaves only this helper, not SetUp, which then goes on with an empty
    // entry for the name.
    ASSERT_TRUE(r) << r.error().Text();
    repos_[name] = *r;
  }

  // The guard's decision as a word: "ok", the status, "card" for the locked card, or the
  // redirect's target.
  std::string decide(const std::string& viewer, const std::string& repo, const std::string& need,
                     const std::string& path_rest = "/-/tree/a",
                     const std::string& method = "GET") {
    http::Headers headers;
    bool crawler = viewer.starts_with("crawler");
    // A crawler is known by its User-Agent alone, so the header can be combined with any signed-in
    // user.
    if (crawler) headers.Add("User-Agent", "Mozilla/5.0 (compatible; Discordbot/2.0)");
    auto r = http::Request::Make(method, "/ann/" + repo + path_rest, headers);
    r.SetPathValue("owner", "ann");
    r.SetPathValue("repo", repo);
    // "crawler+dev" is a crawler that sends a developer's session: the header is set above, and
    // the user is looked up under "dev".
    std::string who_name = viewer == "crawler+dev" ? "dev" : viewer;
    // Names without an entry, such as "anonymous" and "crawler", send the request without a
    // principal. Using count first also keeps the lookup from adding empty users to the map.
    if (users_.count(who_name)) {
      principal p;
      p.User = users_[who_name];
      p.OK = true;
      setPrincipal(r, std::move(p));
    }
    http::Recorder w;
    Guarded g = guard(site_.srv, w, r, need);
    if (g.ok) {
      // The page's handler writes its answer after the guard, so a guard that says ok must not
      // have sent anything.
      EXPECT_FALSE(w.HeadersSent()) << "a guard that lets through has answered";
      return "ok";
    }
    // The card is a 200 like a normal page, but here the guard has refused, and the header
    // confirms what was sent. The texts of 404 and 403 are checked below for every case that ends
    // in them.
    if (w.Code() == 200 && w.SentHeaders().Get("X-Robots-Tag") == "noindex") return "card";
    if (w.Code() == 303) return "303 " + w.SentHeaders().Get("Location");
    if (w.Code() == 404) {
      EXPECT_EQ(w.Body(), "404 page not found\n");
    }
    if (w.Code() == 403) {
      EXPECT_EQ(w.Body(), "no access\n");
    }
    return std::to_string(w.Code());
  }

  Site site_;
  store::User ann_;
  std::map<std::string, store::User> users_;
  std::map<std::string, store::Repo> repos_;
  std::int64_t authID_ = 100;
};

TEST_F(GuardTest, DecisionTable) {
  struct Case {
    std::string viewer, repo, need, want;
  };
  // The path is the default one, a file below the root, so public releases change nothing for
  // "rel". The card replaces a refusal only where the crawler may not read: on "pub" it passes as
  // a reader and gets a plain 403 when more is needed.
  const Case kCases[] = {
      // A public repository: every reader passes "readonly"; only a developer passes more.
      {"anonymous", "pub", "readonly", "ok"},
      {"crawler", "pub", "readonly", "ok"},
      {"none", "pub", "readonly", "ok"},
      {"reader", "pub", "readonly", "ok"},
      {"dev", "pub", "readonly", "ok"},
      {"anonymous", "pub", "developer", "403"},
      {"crawler", "pub", "developer", "403"},
      {"none", "pub", "developer", "403"},
      {"reader", "pub", "developer", "403"},
      {"dev", "pub", "developer", "ok"},
      {"dev", "pub", "maintainer", "403"},
      // A private repository: members by rank, visitors 404, signed-in strangers 403, crawlers
      // the locked card even with a member's cookie.
      {"anonymous", "priv", "readonly", "404"},
      {"crawler", "priv", "readonly", "card"},
      {"crawler+dev", "priv", "readonly", "card"},
      {"none", "priv", "readonly", "403"},
      {"reader", "priv", "readonly", "ok"},
      {"dev", "priv", "readonly", "ok"},
      {"anonymous", "priv", "developer", "404"},
      {"reader", "priv", "developer", "403"},
      {"dev", "priv", "developer", "ok"},
      // Private with public releases, on a page below the root: as private.
      {"anonymous", "rel", "readonly", "404"},
      {"crawler", "rel", "readonly", "card"},
      {"none", "rel", "readonly", "403"},
      {"reader", "rel", "readonly", "ok"},
      {"dev", "rel", "readonly", "ok"},
      {"reader", "rel", "developer", "403"},
      {"dev", "rel", "developer", "ok"},
      // No such repository.
      {"dev", "nothing", "readonly", "404"},
      {"anonymous", "nothing", "readonly", "404"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decide(c.viewer, c.repo, c.need), c.want)
        << c.viewer << " on " << c.repo << " needing " << c.need;
  }
}

TEST_F(GuardTest, ReleaseOnlyViewersOfTheRootGoToTheReleases) {
  struct Case {
    std::string name, viewer, repo, rest, method, want;
  };
  // The redirect needs four things at once: the root or one of its aliases, GET or HEAD, public
  // releases, and a viewer without a role. The last five rows each break one of them and fall back
  // to the usual decision.
  const Case kCases[] = {
      {"anonymous GET", "anonymous", "rel", "", "GET", "303 /ann/rel/-/releases"},
      {"trailing slash", "anonymous", "rel", "/", "GET", "303 /ann/rel/-/releases"},
      {"dash", "anonymous", "rel", "/-", "GET", "303 /ann/rel/-/releases"},
      {"dash slash", "anonymous", "rel", "/-/", "HEAD", "303 /ann/rel/-/releases"},
      {"signed in without role", "none", "rel", "", "GET", "303 /ann/rel/-/releases"},
      {"crawler", "crawler", "rel", "", "GET", "303 /ann/rel/-/releases"},
      {"a POST", "anonymous", "rel", "", "POST", "404"},
      {"the tree page", "anonymous", "rel", "/-/tree", "GET", "404"},
      {"a raw file", "none", "rel", "/-/raw/a.txt", "GET", "403"},
      {"a member", "reader", "rel", "", "GET", "ok"},
      {"private releases", "anonymous", "priv", "", "GET", "404"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decide(c.viewer, c.repo, "readonly", c.rest, c.method), c.want) << c.name;
  }
}

TEST_F(GuardTest, DotGitNamesTheSameRepository) {
  auto r = http::Request::Make("GET", "/ann/pub.git");
  r.SetPathValue("owner", "ann");
  r.SetPathValue("repo", "pub.git");
  http::Recorder w;
  Guarded g = guard(site_.srv, w, r, "readonly");
  ASSERT_TRUE(g.ok);
  // The suffix is removed before the lookup, so the clone address opened in a browser finds the
  // same row.
  EXPECT_EQ(g.repo.ID, repos_["pub"].ID);

  // Without its suffix this name is empty. That must end in a 404 like any unknown repository.
  auto bare = http::Request::Make("GET", "/ann/.git");
  bare.SetPathValue("owner", "ann");
  bare.SetPathValue("repo", ".git");
  http::Recorder w2;
  EXPECT_FALSE(guard(site_.srv, w2, bare, "readonly").ok);
  EXPECT_EQ(w2.Code(), 404);
}

TEST_F(GuardTest, PageModelOfMembersAndReleaseOnlyViewers) {
  // The guard is left out and the role is passed in directly. Any viewer other than "dev"
  // therefore has an empty role, whatever the name.
  auto model = [&](const std::string& viewer, const std::string& repo, const std::string& rev) {
    auto r = http::Request::Make("GET", "/ann/" + repo + "?rev=" + rev);
    access::Role role;
    if (viewer == "dev") role = access::Role("developer");
    http::Recorder w;
    return repoView(site_.srv, w, r, repos_[repo], role, repo).ToValue();
  };
  tmpl::Value dev = model("dev", "priv", "feature/a");
  // A developer may write but not administer, so the two flags must come from different ranks.
  EXPECT_TRUE(dev.Get("CanWrite").AsBool());
  EXPECT_FALSE(dev.Get("CanAdmin").AsBool());
  EXPECT_EQ(dev.Get("Rev").Text(), "feature/a");
  EXPECT_EQ(dev.Get("CloneHTTP").Text(), "http://127.0.0.1:3000/ann/priv.git");
  EXPECT_TRUE(dev.Get("ShowReleases").AsBool());
  EXPECT_FALSE(dev.Get("ReleaseOnly").AsBool());

  // A revision that is not a plain name is replaced by the default branch, so the page never
  // repeats it.
  EXPECT_EQ(model("dev", "priv", "main~1").Get("Rev").Text(), "main");

  tmpl::Value visitor = model("anonymous", "rel", "main");
  EXPECT_TRUE(visitor.Get("ReleaseOnly").AsBool());
  EXPECT_TRUE(visitor.Get("ShowReleases").AsBool());
  // The request asked for "main", and still the revision, the clone address and the default branch
  // are blank. A release-only viewer must learn nothing about the code, while the name stays for
  // the heading.
  EXPECT_EQ(visitor.Get("Rev").Text(), "");
  EXPECT_EQ(visitor.Get("CloneHTTP").Text(), "");
  EXPECT_EQ(visitor.Get("Repo").Get("DefaultBranch").Text(), "");
  EXPECT_EQ(visitor.Get("Repo").Get("Name").Text(), "rel");

  // Neither repository has a release setting of its own, so both follow their visibility: hidden
  // for a viewer without a role on the private one, shown on the public one.
  EXPECT_FALSE(model("anonymous", "priv", "").Get("ShowReleases").AsBool());
  EXPECT_TRUE(model("anonymous", "pub", "").Get("ShowReleases").AsBool());
}

TEST(ReleaseOnlyCard, KeepsOnlyTheCardFieldsAndOneShortLine) {
  store::Repo repo;
  repo.ID = 4;
  repo.Name = "app";
  repo.OwnerPath = "ann";
  repo.DefaultBranch = "main";
  // Trimmed, the first line has 150 characters, over the limit of 140, so 139 of them and the
  // ellipsis remain. The ellipsis is one character but three bytes in UTF-8, so a cut has to count
  // characters.
  repo.Description = "  " + std::string(150, 'x') + "  \nsecond line";
  store::Repo card = releaseOnlyCard(repo);
  EXPECT_EQ(card.ID, 4);
  EXPECT_EQ(card.DefaultBranch, "");
  EXPECT_EQ(card.Description, std::string(139, 'x') + "\xE2\x80\xA6");
  repo.Description = " short \nmore";
  // A short line gets no ellipsis, even though a second line was dropped.
  EXPECT_EQ(releaseOnlyCard(repo).Description, "short");
}

TEST(CleanRel, Cases) {
  struct Case {
    std::string_view name, in;
    bool ok;
    std::string_view want;
  };
  // One leading slash is removed and the rest is returned as it came, not normalised. Two dots are
  // refused anywhere, even inside a name like "a..b", which is stricter than needed but leaves no
  // path to work out.
  const Case kCases[] = {
      {"root slash", "/", true, ""},
      {"root dot", ".", true, ""},
      {"empty", "", true, ""},
      {"plain", "docs/a.md", true, "docs/a.md"},
      {"one leading slash", "/docs/a.md", true, "docs/a.md"},
      {"not normalised", "./a//b/", true, "./a//b/"},
      {"two leading slashes", "//etc/passwd", false, ""},
      {"backslash", "a\\b", false, ""},
      {"parent", "../x", false, ""},
      {"dots inside a name", "docs/a..b", false, ""},
  };
  for (const Case& c : kCases) {
    auto got = cleanRel(c.in);
    // An empty result is valid and means the root, so a refusal can only be told by the missing
    // value.
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(SafeRev, Cases) {
  struct Case {
    std::string_view name, in, want;
  };
  // A bad value is replaced as a whole, not trimmed: "a*" gives "main" and not "a". A leading dash
  // matters because git would read it as an option, and the other characters have a meaning in
  // git's revision syntax or are not allowed in names.
  const Case kCases[] = {
      {"branch with slash", "feature/a", "feature/a"},
      {"tag", "v1.0", "v1.0"},
      {"empty", "", "main"},
      {"option", "-x", "main"},
      {"parent", "main~1", "main"},
      {"caret", "main^", "main"},
      {"range", "a..b", "main"},
      {"colon path", "main:secret", "main"},
      {"blank", "a b", "main"},
      {"tab", "a\tb", "main"},
      {"line feed", "a\nb", "main"},
      {"glob", "a*", "main"},
      {"question", "a?", "main"},
      {"bracket", "a[", "main"},
      {"backslash", "a\\b", "main"},
  };
  for (const Case& c : kCases) EXPECT_EQ(safeRev(c.in, "main"), c.want) << c.name;
}

TEST(IsRepoRootPath, Cases) {
  store::Repo repo;
  // The owner is a nested group, so the root cannot be found by counting slashes; the path has to
  // be compared with owner and name.
  repo.OwnerPath = "team/sub";
  repo.Name = "app";
  EXPECT_TRUE(isRepoRootPath("/team/sub/app", repo));
  EXPECT_TRUE(isRepoRootPath("/team/sub/app/", repo));
  EXPECT_TRUE(isRepoRootPath("/team/sub/app/-", repo));
  EXPECT_TRUE(isRepoRootPath("/team/sub/app/-/", repo));
  EXPECT_FALSE(isRepoRootPath("/team/sub/app.git", repo));
  EXPECT_FALSE(isRepoRootPath("/team/sub/app/-/tree", repo));
}

TEST_F(GuardTest, RootAliasesRedirectToTheOverview) {
  // These requests go through the whole site, unlike the direct calls of the guard above.
  for (const std::string target : {"/ann/pub/", "/ann/pub/-", "/ann/pub/-/"}) {
    auto w = site_.Do("GET", target);
    EXPECT_EQ(w->Code(), 303) << target;
    EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/pub") << target;
  }
  // A visitor gets the refusal instead of the redirect, which would reveal that the private
  // repository exists.
  EXPECT_EQ(site_.Do("GET", "/ann/priv/-")->Code(), 404);
}

}  // namespace
}  // namespace wendrix::server
