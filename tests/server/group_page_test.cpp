// The group page through the whole handler: who sees which repositories and tabs in a public
// and a private group, search and sort, the settings and deletion forms, and the members tab
// with its pills, forms and transfer candidates.
#include "server/settingspages/group_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "create_site.h"
#include "http/form.h"
#include "server/repo/activity.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"

namespace wendrix::server {
namespace {

using testing::CreateSite;
using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetCookieOf;

// Reads a one-time message from the response's cookie line, undoing its query escaping. With
// cookie "wendrix_notice" (14 characters) and the line "wendrix_notice=Saved; Path=/", the value
// starts at 15 and runs 20 - 14 - 1 = 5 characters, giving "Saved". A value that cannot be
// unescaped is returned raw, so a failed comparison still shows what was sent.
std::string flashText(const http::Recorder& w, const std::string& cookie) {
  std::string line = SetCookieOf(w, cookie);
  // Without the cookie the substr below would start past the end of an empty string and throw;
  // returning "" makes the caller's comparison fail instead.
  if (line.empty()) return "";
  std::string value = line.substr(cookie.size() + 1, line.find(';') - cookie.size() - 1);
  auto text = http::QueryUnescape(value);
  return text ? *text : value;
}

// The repository names the list shows, in order.
std::string listed(const std::string& body) {
  std::string out;
  const std::string mark = "<li class=\"repocard\">";
  // Searching on from at + 1 finds the next card. A page without cards yields "", which the tests
  // use as the sign that the list is not shown.
  for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    // From the card's start, finds its first link to a site path, then the end of that opening
    // tag; the + 2 steps over the quote and bracket, so the text up to the closing tag is the
    // repository name.
    const auto link = body.find("\">", body.find("<a href=\"/", at)) + 2;
    if (!out.empty()) out += ",";
    out += body.substr(link, body.find("</a>", link) - link);
  }
  return out;
}

// Gives each test a fresh site with a public group "open" and a private group "closed", holding
// the same members and the same repositories. Any difference between their pages therefore comes
// from the group's visibility or the reader's role. nina belongs to neither group.
class GroupPage : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = site.As("olga");
    reader = site.As("rob");
    dev = site.As("dana");
    stranger = site.As("nina");
    // A failed ASSERT in here ends SetUp, and googletest then skips the test body, so the tests
    // can rely on both groups being complete.
    for (auto [name, path, vis] :
         {std::tuple{"Open", "open", "public"}, std::tuple{"Closed", "closed", "private"}}) {
      auto g = store::CreateGroup(site.st(), Ctx(), owner.UserID, name, path,
                                  "About " + std::string(name), "");
      ASSERT_TRUE(g) << g.error().Text();
      // Both sides are C strings, so one is wrapped in std::string to compare text rather than
      // pointers. UpdateGroup takes description, visibility and default role together, so the
      // current description and role are passed back unchanged.
      if (std::string(vis) == "public") {
        ASSERT_TRUE(store::UpdateGroup(site.st(), Ctx(), g->ID, g->Description, "public",
                                       g->DefaultRole.Value()));
      }
      ASSERT_TRUE(
          store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, g->ID, "rob", "readonly"));
      ASSERT_TRUE(
          store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, g->ID, "dana", "developer"));
      // The public pair is created first, while the tests expect "priv-a,priv-b,pub-a,pub-b". The
      // listing order must thus come from sorting by path, not from the order of creation.
      for (auto [repo, rvis] : {std::pair{"pub-a", "public"}, std::pair{"pub-b", "public"},
                                std::pair{"priv-a", "private"}, std::pair{"priv-b", "private"}}) {
        auto r = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kGroup, g->ID, repo, "",
                                   "main", rvis);
        ASSERT_TRUE(r) << r.error().Text();
      }
    }
  }

  CreateSite site;
  // Filled by SetUp. The case tables hold pointers to these members, with null for a request
  // without a session.
  store::Session owner, reader, dev, stranger;
};

TEST_F(GroupPage, WhoSeesWhat) {
  const http::Headers crawler = {{"User-Agent", "Slackbot-LinkExpanding 1.0"}};
  struct Case {
    const char* name;
    const store::Session* who;
    bool crawl;
    const char* path;
    // A closed group answers 403 to a signed-in stranger but 404 to a visitor.
    int status;
    const char* repos;  // Listed in the default order (never pushed: by path).
    bool members;       // "?tab=members" shows the members.
    // Also decides the add form on the members tab and the runners section, as all of these are
    // expected for maintainers only.
    bool settings;      // "?tab=settings" shows the settings.
  };
  const Case cases[] = {
      {"owner, open", &owner, false, "open", 200, "priv-a,priv-b,pub-a,pub-b", true, true},
      {"reader, open", &reader, false, "open", 200, "priv-a,priv-b,pub-a,pub-b", true, false},
      {"developer, open", &dev, false, "open", 200, "priv-a,priv-b,pub-a,pub-b", true, false},
      {"stranger, open", &stranger, false, "open", 200, "pub-a,pub-b", false, false},
      {"visitor, open", nullptr, false, "open", 200, "pub-a,pub-b", false, false},
      {"crawler, open", nullptr, true, "open", 200, "pub-a,pub-b", false, false},
      {"owner, closed", &owner, false, "closed", 200, "priv-a,priv-b,pub-a,pub-b", true, true},
      {"reader, closed", &reader, false, "closed", 200, "priv-a,priv-b,pub-a,pub-b", true, false},
      {"stranger, closed", &stranger, false, "closed", 403, "", false, false},
      {"visitor, closed", nullptr, false, "closed", 404, "", false, false},
  };
  // Each row asks for the plain page, the members tab and the settings tab. A tab the reader may
  // not open is still requested, to check that its content stays out of the answer.
  for (const Case& c : cases) {
    const std::string base = std::string("/groups/") + c.path;
    auto w = site.Get(c.who, base, c.crawl ? crawler : http::Headers{});
    ASSERT_EQ(w->Code(), c.status) << c.name;
    // The remaining columns describe page content, which a refused request does not have.
    if (c.status != 200) continue;
    EXPECT_EQ(listed(w->Body()), c.repos) << c.name;
    EXPECT_THAT(w->Body(), HasSubstr("About ")) << c.name;
    auto m = site.Get(c.who, base + "?tab=members", c.crawl ? crawler : http::Headers{});
    // Comparing the search result with the expected flag checks presence in some rows and absence
    // in the others.
    EXPECT_EQ(m->Body().find("class=\"memberlist\"") != std::string::npos, c.members) << c.name;
    EXPECT_EQ(m->Body().find("action=\"" + base + "/members\"") != std::string::npos, c.settings)
        << c.name << ": only maintainers get the add form";
    auto s = site.Get(c.who, base + "?tab=settings", c.crawl ? crawler : http::Headers{});
    EXPECT_EQ(s->Body().find("action=\"" + base + "/settings\"") != std::string::npos, c.settings)
        << c.name;
    EXPECT_EQ(s->Body().find("action=\"" + base + "/runners/token\"") != std::string::npos,
              c.settings)
        << c.name << ": the group's runners section";
    // The settings tab replaces the repository list, so an empty list goes with settings being
    // true. A reader without access to the tab gets the list in its place.
    EXPECT_EQ(listed(s->Body()).empty(), c.settings) << c.name << ": otherwise the list";
  }
  // A crawler of a private group gets the locked card, which names nothing.
  auto locked = site.Get(nullptr, "/groups/closed", crawler);
  EXPECT_EQ(locked->Code(), 200);
  EXPECT_THAT(locked->Body(), Not(HasSubstr("pub-a")));
  // The match is case-sensitive: it looks for the group's name "Closed" and would not notice the
  // path "closed", which the request itself already contains.
  EXPECT_THAT(locked->Body(), Not(HasSubstr("Closed")));
}

// Calls the sort function directly, without a site, so push times can be set by hand.
TEST(GroupSort, Orders) {
  // Seconds after a fixed moment, so a higher number is a later push. A default-constructed time
  // stands for never pushed.
  auto at = [](int s) { return base::Time(std::chrono::seconds(1700000000 + s)); };
  auto repo = [](std::int64_t id, const char* owner, const char* name, base::Time pushed) {
    store::Repo r;
    r.ID = id;
    r.OwnerPath = owner;
    r.Name = name;
    r.PushedAt = pushed;
    return r;
  };
  // Under "pushed", 3 leads with time 20. Then 5, 4 and 1 share time 10 and follow as g/delta,
  // g/gamma, g/zeta, and 2 and 6 close as never pushed. The capital owner "G" of 4 would put it
  // ahead of 5 if case counted.
  const std::vector<store::Repo> repos = {
      repo(1, "g", "Zeta", at(10)),  repo(2, "g", "alpha", {}),     repo(3, "g", "beta", at(20)),
      repo(4, "G", "Gamma", at(10)), repo(5, "g", "delta", at(10)), repo(6, "g", "Omega", {})};
  struct Case {
    const char* sort;
    const char* dir;
    std::vector<std::int64_t> want;
  };
  // The direction has no effect on "pushed", and only the exact lower-case "desc" reverses "name".
  const Case cases[] = {
      // The latest push first; equal times by lower-cased path; never pushed last.
      {"pushed", "asc", {3, 5, 4, 1, 2, 6}}, {"pushed", "desc", {3, 5, 4, 1, 2, 6}},
      {"name", "asc", {2, 3, 5, 4, 6, 1}},   {"name", "desc", {1, 6, 4, 5, 3, 2}},
      {"name", "DESC", {2, 3, 5, 4, 6, 1}},
  };
  for (const Case& c : cases) {
    // The sort works in place, so each case starts from its own copy.
    std::vector<store::Repo> got = repos;
    sortGroupRepos(got, c.sort, c.dir);
    std::vector<std::int64_t> ids;
    for (const store::Repo& r : got) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want) << c.sort << " " << c.dir;
  }
}

TEST_F(GroupPage, SearchSortAndCalendar) {
  auto g = store::GroupByPath(site.st(), Ctx(), "open");
  ASSERT_TRUE(g);
  auto api = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kGroup, g->ID, "my-api", "",
                               "main", "public");
  ASSERT_TRUE(api);
  auto pubA = store::RepoByPath(site.st(), Ctx(), "open", "pub-a");
  ASSERT_TRUE(pubA);
  // One contribution in each of two repositories lets the calendar's total show which repositories
  // it counts: 2 on the full page, 1 when the search leaves only my-api.
  recordContribution(site.srv(), owner.UserID, api->ID, "commit", "refs/heads/main");
  recordContribution(site.srv(), owner.UserID, pubA->ID, "commit", "refs/heads/main");
  auto all = site.Get(nullptr, "/groups/open")->Body();
  EXPECT_THAT(all, HasSubstr("2 contributions in the last 12 months"));
  // The query decodes to " API ". It must be trimmed, as the search field shows "API", and matched
  // without regard to case to find "my-api".
  auto found = site.Get(nullptr, "/groups/open?q=+API+")->Body();
  EXPECT_EQ(listed(found), "my-api");
  EXPECT_THAT(found, HasSubstr("1 contribution in the last 12 months"));
  EXPECT_THAT(found, HasSubstr("value=\"API\""));
  // The search text reaches the sort links escaped, and the star form returns to the search.
  auto odd = site.Get(&owner, "/groups/open?q=pub%26x%3D1")->Body();
  EXPECT_THAT(odd, HasSubstr("href=\"/groups/open?q=pub%26x%3D1&amp;sort=pushed\""));
  auto starred = site.Get(&owner, "/groups/open?q=pub&dir=desc")->Body();
  EXPECT_THAT(starred, HasSubstr("name=\"back\" value=\"/groups/open?q=pub&amp;dir=desc\""));
  struct Case {
    const char* query;
    const char* want;
  };
  // "Name" with a capital is not a known sort, so the default order applies and desc does nothing;
  // had it been accepted, pub-b would come first.
  const Case cases[] = {
      {"?sort=name&dir=desc", "pub-b,pub-a,my-api"},
      {"?sort=name", "my-api,pub-a,pub-b"},
      {"?sort=Name&dir=desc", "my-api,pub-a,pub-b"},
      {"?sort=pushed&dir=asc", "my-api,pub-a,pub-b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed(site.Get(nullptr, std::string("/groups/open") + c.query)->Body()), c.want)
        << c.query;
  }
}

TEST_F(GroupPage, SettingsAndDeletion) {
  auto g = store::GroupByPath(site.st(), Ctx(), "closed");
  ASSERT_TRUE(g);
  // Starts from an empty description and the role "reporter", so the checks below can tell a kept
  // value from a saved one.
  ASSERT_TRUE(store::UpdateGroup(site.st(), Ctx(), g->ID, "", "private", "reporter"));
  // A visibility is "public" or "private"; anything else is refused and changes nothing.
  auto capitals =
      site.Post(&owner, "/groups/closed/settings",
                {{"description", "Other words"}, {"visibility", "Public"}, {"default_role", " "}});
  EXPECT_EQ(flashText(*capitals, "wendrix_error"), "visibility must be public or private");
  // The description in the refused form was valid, yet it must not be stored: a form is saved
  // whole or not at all.
  EXPECT_EQ(store::GroupByPath(site.st(), Ctx(), "closed")->Description, "");
  auto saved =
      site.Post(&owner, "/groups/closed/settings",
                {{"description", "New words"}, {"visibility", "private"}, {"default_role", " "}});
  EXPECT_EQ(saved->SentHeaders().Get("Location"), "/groups/closed?tab=settings");
  EXPECT_EQ(flashText(*saved, "wendrix_notice"), "Saved");
  auto after = store::GroupByPath(site.st(), Ctx(), "closed");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Description, "New words");
  EXPECT_EQ(after->Visibility, "private");
  // The blank default_role in the form leaves the stored role as it was.
  EXPECT_EQ(after->DefaultRole.Value(), "reporter");
  auto long_text = site.Post(&owner, "/groups/closed/settings",
                             {{"description", std::string(2001, 'd')}, {"visibility", "public"}});
  EXPECT_EQ(flashText(*long_text, "wendrix_error"), "the description is too long");
  EXPECT_EQ(store::GroupByPath(site.st(), Ctx(), "closed")->Description, "New words");
  // A signed-in member below maintainer is refused with 403, while a visitor is sent to the login
  // page.
  EXPECT_EQ(site.Post(&dev, "/groups/closed/settings", {{"description", "x"}})->Code(), 403);
  auto visitor = site.Post(nullptr, "/groups/closed/settings", {{"description", "x"}});
  EXPECT_EQ(visitor->Code(), 302);
  EXPECT_EQ(visitor->SentHeaders().Get("Location"), "/login");

  // Four repositories, two of them private: the panel counts them all and deletion is refused.
  auto page = site.Get(&owner, "/groups/open?tab=settings")->Body();
  EXPECT_THAT(page, HasSubstr("This group still has 4 repositories. Move or delete them first."));
  // The confirmation matches the group's name, so the refusal comes from the repositories.
  auto refused = site.Post(&owner, "/groups/open/delete", {{"confirm", "Open"}});
  EXPECT_EQ(refused->SentHeaders().Get("Location"), "/groups/open?tab=settings");
  EXPECT_EQ(flashText(*refused, "wendrix_error"),
            "the group still has 4 repositories; move or delete them first");
  EXPECT_TRUE(store::GroupByPath(site.st(), Ctx(), "open"));

  auto empty =
      store::CreateGroup(site.st(), Ctx(), owner.UserID, "Empty Shelf", "empty-shelf", "", "");
  ASSERT_TRUE(empty);
  auto panel = site.Get(&owner, "/groups/empty-shelf?tab=settings")->Body();
  EXPECT_THAT(panel, HasSubstr("data-group-name=\"Empty Shelf\" data-group-path=\"empty-shelf\""));
  // Confirms with the path instead of the name "Empty Shelf"; the path is accepted too.
  auto done = site.Post(&owner, "/groups/empty-shelf/delete", {{"confirm", "empty-shelf"}});
  EXPECT_EQ(done->SentHeaders().Get("Location"), "/");
  EXPECT_EQ(flashText(*done, "wendrix_notice"), "Group deleted");
  EXPECT_FALSE(store::GroupByPath(site.st(), Ctx(), "empty-shelf"));
}

TEST_F(GroupPage, MembersAndTransfer) {
  auto open = store::GroupByPath(site.st(), Ctx(), "open");
  ASSERT_TRUE(open);
  ASSERT_TRUE(store::UpdateGroup(site.st(), Ctx(), open->ID, "", "public", "reporter"));
  ASSERT_TRUE(
      site.Post(&owner, "/groups/open/members", {{"username", "later"}, {"role", "reporter"}}));
  auto page = site.Get(&owner, "/groups/open?tab=members")->Body();
  // The owner carries the pill and no remove form; neither does the pending entry.
  EXPECT_THAT(page, HasSubstr("olga</a>\n    <span class=\"muted\">Maintainer</span> <span "
                              "class=\"pill\">Owner</span>"));
  EXPECT_THAT(page, Not(HasSubstr("name=\"username\" value=\"olga\"")));
  EXPECT_THAT(page, Not(HasSubstr("name=\"username\" value=\"later\"")));
  // Shows that the pattern does match a removable member, which gives the two absence checks above
  // their meaning.
  EXPECT_THAT(page, HasSubstr("name=\"username\" value=\"rob\""));
  // The group's default role is preselected in the add form.
  EXPECT_THAT(page, HasSubstr("<option value=\"reporter\" selected>"));

  auto settings = site.Get(&owner, "/groups/open?tab=settings")->Body();
  const auto transfer = settings.find("action=\"/groups/open/owner\"");
  // Without the form, the substr below would start at npos and throw.
  ASSERT_NE(transfer, std::string::npos);
  // Cuts out the transfer form alone, so that names elsewhere on the settings page do not affect
  // the candidate checks.
  const std::string form = settings.substr(transfer, settings.find("</form>", transfer) - transfer);
  EXPECT_THAT(form, HasSubstr("<option value=\"rob\">"));
  EXPECT_THAT(form, HasSubstr("<option value=\"dana\">"));
  EXPECT_THAT(form, Not(HasSubstr("value=\"olga\"")));
  EXPECT_THAT(form, Not(HasSubstr("value=\"later\"")));

  // A lone owner is told to add a member first; a maintainer who is not the owner sees no
  // transfer at all.
  ASSERT_TRUE(store::CreateGroup(site.st(), Ctx(), owner.UserID, "Solo", "solo", "", ""));
  EXPECT_THAT(site.Get(&owner, "/groups/solo?tab=settings")->Body(),
              HasSubstr("Add another member before transferring ownership."));
  auto g = store::GroupByPath(site.st(), Ctx(), "open");
  // Raises dana from developer to maintainer. A developer does not get the settings tab at all, so
  // without this the missing transfer form would say nothing about ownership.
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, g->ID, "dana", "maintainer"));
  EXPECT_THAT(site.Get(&dev, "/groups/open?tab=settings")->Body(),
              Not(HasSubstr("/groups/open/owner")));
}

}  // namespace
}  // namespace wendrix::server
