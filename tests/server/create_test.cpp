// The creation forms, stars, logos, the scope guards, the dashboard and the slug preview,
// through the whole request chain with form tokens.
#include "server/people/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "create_site.h"
#include "http/form.h"
#include "logo/logo.h"
#include "names/names.h"
#include "server/admin/admin_ops.h"
#include "server/people/dashboard.h"
#include "server/repo/stars.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "tmpl/tmpl.h"

namespace wendrix::server {
namespace {

using testing::CookiesFrom;
using testing::CreateSite;
using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetCookieOf;

// The one-shot message a response set, decoded.
std::string flashOf(const http::Recorder& w, const std::string& cookie) {
  // Skips the cookie's name and the equals sign, then stops at the first semicolon. For
  // "wendrix_notice=Logo%20saved; Path=/" the name is 14 long, so the value starts at 15; the
  // semicolon is at 27, which gives 27 - 14 - 1 = 12 characters. A line without a semicolon gives
  // a huge length, which substr cuts at the end of the line.
  std::string line = SetCookieOf(w, cookie);
  if (line.empty()) return "";
  std::string value = line.substr(cookie.size() + 1, line.find(';') - cookie.size() - 1);
  auto text = http::QueryUnescape(value);
  // A value that does not decode is returned raw, so the failing comparison prints what was really
  // sent.
  return text ? *text : value;
}

int count(const std::string& body, const std::string& part) {
  int n = 0;
  // The search moves on by one character, not by the length of the part, so overlapping finds
  // would count separately ("aa" is found twice in "aaa"). The list entry counted below cannot
  // overlap itself.
  for (auto at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) ++n;
  return n;
}

// Each test gets a fresh site with two signed-in users and one group. ann makes the group "Garden
// Club" (path garden-club) and dev is a developer in it; dev has no role in repositories that ann
// makes under her own name. Many expected statuses below rest on these two roles.
class Pages : public ::testing::Test {
 protected:
  Pages() {
    ann = site.As("ann");
    dev = site.As("dev");
    auto g = opCreateGroup(site.srv(), Ctx(), "Garden Club", "", "", ann.User);
    // EXPECT and not ASSERT: a failing ASSERT returns from the function with a value expression
    // that a constructor cannot hold.
    EXPECT_TRUE(g);
    group = *g;
    EXPECT_TRUE(
        store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, group.ID, "dev", "developer"));
  }

  // Makes a repository under ann's own name, private unless told otherwise. The path is the slug
  // of the name, so "Plan" is reached as /ann/plan.
  store::Repo repo(const std::string& name, const std::string& visibility = "private") {
    auto r = opCreateRepo(site.srv(), Ctx(), name, "", "", ann.User, visibility, Readme::kNone);
    // ASSERT works only in functions that return void, so a failure is recorded here and the test
    // goes on with a blank row. The error text is read only when the expectation fails.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Repo{};
  }

  // A multipart upload of one file "logo" with the session's token, from the given browser.
  std::unique_ptr<http::Recorder> upload(const store::Session* s, const std::string& target,
                                         const std::string& data, const std::string& agent = "") {
    // The boundary must not occur in the uploaded data. The line break before each delimiter
    // belongs to the delimiter and not to the file, so the data arrives byte for byte, which
    // LogoUploadAndServing compares.
    const std::string b = "wxboundary42";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
                       (s ? s->CSRF : "") + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"l\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       data + "\r\n--" + b + "--\r\n";
    http::Headers h{{"Content-Type", "multipart/form-data; boundary=" + b}};
    if (s) h.Add("Cookie", "wendrix_session=" + s->ID);
    if (!agent.empty()) h.Add("User-Agent", agent);
    // Sent through the inner Site, because CreateSite::Post always builds a URL-encoded body and
    // has no way to carry a file.
    return site.site->Do("POST", target, h, body);
  }

  // `site.site` is the request-pipeline Site inside this helper. Tests use it directly when Post
  // and Get would shape the request in the wrong way, as for crawlers, uploads and token calls.
  CreateSite site;
  store::Session ann, dev;
  store::Group group;
};

TEST_F(Pages, CreateRepoForm) {
  // The slug turns the space into a hyphen, and the exclamation mark at the end leaves none
  // behind: "Mijn Project!" becomes mijn-project. A plain form is answered with a redirect and a
  // one-shot message in a cookie.
  auto w = site.Post(&ann, "/new/repo", {{"name", "Mijn Project!"}, {"visibility", "public"}});
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/mijn-project");
  EXPECT_EQ(flashOf(*w, "wendrix_notice"), "Repository created");
  auto made = store::RepoByPath(site.st(), Ctx(), "ann", "mijn-project");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Visibility, "public");

  // The X-Wendrix header asks for the same creation answered as JSON: the page's script gets the
  // address to go to instead of a redirect.
  auto modal = site.Post(&ann, "/new/repo", {{"name", "Second"}}, {{"X-Wendrix", "modal"}});
  EXPECT_EQ(modal->Code(), 200);
  EXPECT_EQ(modal->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, so the order of the keys and the closing newline are part of what
  // is held fixed.
  EXPECT_EQ(modal->Body(), "{\"error\":\"\",\"ok\":true,\"url\":\"/ann/second\"}\n");
  EXPECT_EQ(store::RepoByPath(site.st(), Ctx(), "ann", "second")->Visibility, "private")
      << "no visibility given: private";
}

// A new group is private unless the form or call asks for "public"; it is what was asked.
TEST_F(Pages, CreateGroupVisibility) {
  EXPECT_EQ(site.Post(&ann, "/new/group", {{"name", "Shut"}})->Code(), 303);
  EXPECT_EQ(site.Post(&ann, "/new/group", {{"name", "Open"}, {"visibility", "public"}})->Code(),
            303);
  EXPECT_EQ(site.Post(&ann, "/new/group", {{"name", "Kept"}, {"visibility", "private"}})->Code(),
            303);
  // The status cannot prove the creation, since a refused plain form is answered 303 as well (see
  // CreateFormFailures). The stored rows decide.
  EXPECT_EQ(store::GroupByPath(site.st(), Ctx(), "shut")->Visibility, "private");
  EXPECT_EQ(store::GroupByPath(site.st(), Ctx(), "open")->Visibility, "public");
  EXPECT_EQ(store::GroupByPath(site.st(), Ctx(), "kept")->Visibility, "private");
}

TEST_F(Pages, CreateFormFailures) {
  // Takes the path taken-b beforehand: the space and "<" together become one hyphen and the
  // trailing ">&" is dropped. The first three cases then ask for the same name again.
  ASSERT_TRUE(opCreateGroup(site.srv(), Ctx(), "Taken <b>&", "", "", ann.User));
  // A null `as` sends the request as a visitor, with neither cookie nor form token. `headers`
  // carries the modal header where a case needs it.
  struct Case {
    std::string name, target;
    const store::Session* as;
    testing::Fields form;
    http::Headers headers;
    int status;
    std::string location, body_has;
  };
  // The three taken-name cases differ only in the header: exactly "modal" gets 400 with JSON,
  // while none or "Modal" gets the plain form's 303 back to /new. A missing role answers 403
  // either way. The length cases are one past their limits: 2,001 against 2,000 characters and 201
  // against 200. The wrong token survives because Post fills in the session's own only when the
  // form has no csrf field.
  const Case cases[] = {
      {"taken group name, modal",
       "/new/group",
       &ann,
       {{"name", "Taken <b>&"}},
       {{"X-Wendrix", "modal"}},
       400,
       "",
       "{\"error\":\"path taken-b is already a group\",\"ok\":false,\"url\":\"\"}\n"},
      {"taken group name, plain form",
       "/new/group",
       &ann,
       {{"name", "Taken <b>&"}},
       {},
       303,
       "/new",
       ""},
      {"modal in another letter case",
       "/new/group",
       &ann,
       {{"name", "Taken <b>&"}},
       {{"X-Wendrix", "Modal"}},
       303,
       "/new",
       ""},
      {"no usable slug, modal",
       "/new/repo",
       &ann,
       {{"name", "!!!"}},
       {{"X-Wendrix", "modal"}},
       400,
       "",
       "\"error\":\"This name cannot be used.\""},
      {"developer of the group",
       "/new/repo",
       &dev,
       {{"name", "x"}, {"group", "garden-club"}},
       {},
       403,
       "",
       "no access"},
      {"developer of the group, modal",
       "/new/repo",
       &dev,
       {{"name", "x"}, {"group", "garden-club"}},
       {{"X-Wendrix", "modal"}},
       403,
       "",
       "no access"},
      {"bad form token",
       "/new/repo",
       &ann,
       {{"name", "x"}, {"csrf", "wrong"}},
       {{"X-Wendrix", "modal"}},
       400,
       "",
       "invalid form, reload the page"},
      {"visitor", "/new/group", nullptr, {{"name", "x"}}, {}, 302, "/login", ""},
      {"repository description over 2,000 characters, modal",
       "/new/repo",
       &ann,
       {{"name", "long"}, {"description", std::string(2001, 'd')}},
       {{"X-Wendrix", "modal"}},
       400,
       "",
       "{\"error\":\"the description is too long\",\"ok\":false,\"url\":\"\"}\n"},
      {"group description over 2,000 characters",
       "/new/group",
       &ann,
       {{"name", "long"}, {"description", std::string(2001, 'd')}},
       {},
       303,
       "/new",
       ""},
      {"group name over 200 characters, modal",
       "/new/group",
       &ann,
       {{"name", std::string(201, 'n')}},
       {{"X-Wendrix", "modal"}},
       400,
       "",
       "\"error\":\"the group name is too long\""},
  };
  for (const Case& c : cases) {
    // Post takes the headers by value, so the cookie it adds does not end up in the table.
    auto w = site.Post(c.as, c.target, c.form, c.headers);
    EXPECT_EQ(w->Code(), c.status) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    EXPECT_THAT(w->Body(), HasSubstr(c.body_has)) << c.name;
  }
  // The table does not look at cookies, so the plain form is sent once more to read its message.
  // It is the same text the modal case gets in its JSON.
  auto plain = site.Post(&ann, "/new/group", {{"name", "Taken <b>&"}});
  EXPECT_EQ(flashOf(*plain, "wendrix_error"), "path taken-b is already a group");
  // Nothing was made by the refused requests.
  EXPECT_FALSE(store::RepoByPath(site.st(), Ctx(), "garden-club", "x"));
  // The over-long descriptions were sent with the name "long", once for a repository and once for
  // a group, so both kinds are looked up.
  EXPECT_FALSE(store::RepoByPath(site.st(), Ctx(), "ann", "long"));
  EXPECT_FALSE(store::GroupByPath(site.st(), Ctx(), "long"));
}

TEST_F(Pages, ModalTextsAreEscapedForHTML) {
  EXPECT_EQ(tmpl::JSONString("a<b>&\"\\\n\xe2\x80\xa8\xff"),
            "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u2028\xef\xbf\xbd\"");
}

TEST_F(Pages, CreationWithoutStorage) {
  // The fixture was built with storage and its group already exists; the storage is taken from the
  // running server only now.
  site.srv().AdoptStorage("");
  // ann is the instance administrator, whom the gate sends to the setup page.
  auto w = site.Post(&dev, "/new/repo", {{"name", "Plan"}}, {{"X-Wendrix", "modal"}});
  EXPECT_EQ(w->Code(), 400);
  EXPECT_THAT(w->Body(), HasSubstr("Storage is not set up yet."));
  // The fixture makes no repository of its own, so a row here could only come from the refused
  // request.
  auto all = store::AllRepos(site.st(), Ctx());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(Pages, StarToggleAndItsWayBack) {
  store::Repo r = repo("Plan", "public");
  struct Case {
    std::string name, back, location;
  };
  // Only a path on this site is followed; everything else falls back to the repository's page. Two
  // leading slashes name another host, and browsers read a backslash as a slash and drop tabs, so
  // the last two cases would turn into the same thing. A scheme is refused even inside the query,
  // where it would lead nowhere by itself.
  const Case cases[] = {
      {"group page with its search", "/groups/garden-club?q=plan", "/groups/garden-club?q=plan"},
      {"two slashes", "//evil.example/x", "/ann/plan"},
      {"scheme", "https://evil.example/", "/ann/plan"},
      {"no leading slash", "ann/plan", "/ann/plan"},
      {"empty", "", "/ann/plan"},
      {"scheme in the query", "/groups/garden-club?next=http://x", "/ann/plan"},
      {"a backslash after the slash", "/\\evil.example", "/ann/plan"},
      {"a tab after the slash", "/\t/evil.example", "/ann/plan"},
  };
  for (const Case& c : cases) {
    // The star is toggled whether or not `back` is accepted; a refused value changes only the
    // redirect.
    auto w = site.Post(&dev, "/ann/plan/-/star", {{"back", c.back}});
    EXPECT_EQ(w->Code(), 303) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    EXPECT_EQ(flashOf(*w, "wendrix_notice"), "Star updated") << c.name;
  }
  // Eight toggles leave the star off.
  EXPECT_EQ(starState(site.srv(), Ctx(), dev.User.ID, r.ID).Count, 0);
  // The ninth toggle, so the star is on. This counts on an even number of cases above: adding a
  // single one would turn both results round.
  site.Post(&dev, "/ann/plan/-/star", {});
  StarState s = starState(site.srv(), Ctx(), dev.User.ID, r.ID);
  EXPECT_EQ(s.Count, 1);
  EXPECT_TRUE(s.Starred);

  EXPECT_EQ(site.Post(nullptr, "/ann/plan/-/star", {{"csrf", "x"}})->Code(), 400);
  repo("Secret");
  EXPECT_EQ(site.Post(&dev, "/ann/secret/-/star", {})->Code(), 403);
  // The same made-up token got 400 on the public repository and gets 404 here, so whether the
  // visitor may see the repository is settled before the token. The signed-in dev is told 403
  // instead.
  EXPECT_EQ(site.Post(nullptr, "/ann/secret/-/star", {{"csrf", "x"}})->Code(), 404);
}

TEST_F(Pages, RepoCards) {
  store::Repo a = repo("Alpha", "public");
  store::Repo b = repo("Beta", "public");
  ASSERT_TRUE(opToggleStar(site.srv(), Ctx(), dev.User, b));
  // The list is given in the reverse of the order of creation, to show that the cards keep the
  // order they are handed. Only Beta was starred, so a star credited to the wrong card would show.
  auto cards = repoCards(site.srv(), Ctx(), dev.User.ID, {b, a}, i18n::Lang("en"));
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Repo.Name, "beta");
  EXPECT_EQ(cards[0].Stars, 1);
  EXPECT_TRUE(cards[0].Starred);
  EXPECT_EQ(cards[0].URL, "http://127.0.0.1:3000/ann/beta");
  EXPECT_EQ(cards[0].Pushed, "No pushes yet");
  EXPECT_EQ(cards[1].Stars, 0);
  EXPECT_FALSE(cards[1].Starred);
  EXPECT_TRUE(repoCards(site.srv(), Ctx(), dev.User.ID, {}, i18n::Lang("en")).empty());
}

TEST_F(Pages, LogoSizeLimit) {
  repo("Plan");
  // 2097152 is 2 * 1024 * 1024, the largest file allowed. The request itself is longer because of
  // the multipart parts around the file, so the limit must be measured on the file and not on the
  // body.
  auto exact = upload(&ann, "/ann/plan/-/logo", std::string(2097152, 'x'));
  EXPECT_EQ(exact->Code(), 303);
  EXPECT_EQ(exact->SentHeaders().Get("Location"), "/ann/plan/-/settings");
  // Past the size check: the bytes are no picture.
  EXPECT_EQ(flashOf(*exact, "wendrix_error"), "use a PNG, JPEG, GIF or SVG");
  // One byte more. Both uploads answer 303, and only the message tells the two refusals apart.
  auto over = upload(&ann, "/ann/plan/-/logo", std::string(2097153, 'x'));
  EXPECT_EQ(over->Code(), 303);
  EXPECT_EQ(flashOf(*over, "wendrix_error"), "the file is too large");
}

TEST_F(Pages, LogoUploadAndServing) {
  store::Repo r = repo("Plan");
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
      "<rect width=\"10\" height=\"10\" fill=\"#0a0\"/></svg>";
  auto w = upload(&ann, "/ann/plan/-/logo", svg);
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(flashOf(*w, "wendrix_notice"), "Logo saved");
  // The file is named after the row's id and has no extension, so its type has to come from the
  // row's LogoMIME. An SVG is stored as it was sent.
  std::string file = site.srv().StateDir + "/logos/repo-" + std::to_string(r.ID);
  EXPECT_EQ(*base::ReadFile(file), svg);
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  auto got = site.Get(&ann, "/ann/plan/-/logo");
  EXPECT_EQ(got->Code(), 200);
  EXPECT_EQ(got->Body(), svg);
  EXPECT_EQ(got->SentHeaders().Get("Content-Type"), "image/svg+xml");
  // An SVG can carry scripts and outside references. This policy loads nothing, allows inline
  // styles only, and the sandbox runs no scripts even when the logo is opened as a page of its
  // own.
  EXPECT_EQ(got->SentHeaders().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(got->SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  // The logo of a private repository depends on who asks, so shared caches may not keep it; the
  // browser may reuse it for a minute.
  EXPECT_EQ(got->SentHeaders().Get("Cache-Control"), "private, max-age=60");

  // A raster picture replaces it as PNG.
  logo::Image img{4, 4, std::vector<std::uint8_t>(64, 200)};
  // The picture is 4 by 4 pixels at four bytes each, hence the 64 bytes above.
  auto png = logo::EncodePNG(img);
  ASSERT_TRUE(png);
  // The answer is not checked here; the row's new type in the next line shows that the upload was
  // stored.
  upload(&ann, "/ann/plan/-/logo", *png);
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), r.ID)->LogoMIME, "image/png");
  EXPECT_EQ(site.Get(&ann, "/ann/plan/-/logo")->SentHeaders().Get("Content-Type"), "image/png");

  // Only maintainers upload; the earlier logo stays.
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kRepo, r.ID, "dev", "developer"));
  // dev may now see the repository but not change it, so the answer is 403. The visitor may not
  // even learn that it exists and gets 404.
  EXPECT_EQ(upload(&dev, "/ann/plan/-/logo", svg)->Code(), 403);
  EXPECT_EQ(upload(nullptr, "/ann/plan/-/logo", svg)->Code(), 404);
  EXPECT_EQ(upload(&ann, "/ann/plan/-/logo", "")->Code(), 303);
  // A refused upload by a maintainer redirects just as a stored one does, so the row is what shows
  // that the PNG is still the logo.
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), r.ID)->LogoMIME, "image/png");

  // A row without a logo type answers 404 although the file is still there.
  ASSERT_TRUE(store::SetLogoMIME(site.st(), Ctx(), "repo", r.ID, ""));
  EXPECT_EQ(site.Get(&ann, "/ann/plan/-/logo")->Code(), 404);
}

TEST_F(Pages, LogoUploadWithoutATurnAtTheDecodeGate) {
  store::Repo r = repo("Plan");
  logo::Image img{4, 4, std::vector<std::uint8_t>(64, 200)};
  auto png = logo::EncodePNG(img);
  ASSERT_TRUE(png);
  // A gate of the test's own that does not wait, its one slot taken by another decode.
  logo::Gate gate(1, 64 << 20, std::chrono::milliseconds(0));
  // Declared after the gate, so it is destroyed before the gate it refers to. Keep this order.
  logo::UseGate use(gate);
  // Holds the only slot for as long as `other` keeps its pass. With a wait of zero the uploads
  // below are turned away at once, so the test does not depend on timing.
  auto other = gate.Enter(Ctx(), 0);
  ASSERT_TRUE(other);
  // Repository and group logos must be refused in the same way: a plain 503 with a time to retry,
  // not the redirect with a message that a bad picture gets.
  for (const char* target : {"/ann/plan/-/logo", "/groups/garden-club/logo"}) {
    auto w = upload(&ann, target, *png);
    EXPECT_EQ(w->Code(), 503) << target;
    EXPECT_EQ(w->Body(), "the server is busy with other pictures; try again in a few seconds\n")
        << target;
    EXPECT_EQ(w->SentHeaders().Get("Retry-After"), "10") << target;
  }
  // A refusal must come before anything is written: neither the row nor the file may have changed.
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), r.ID)->LogoMIME, "");
  EXPECT_FALSE(base::Exists(site.srv().StateDir + "/logos/repo-" + std::to_string(r.ID)));
  // Once the slot is free the same upload is stored.
  *other = logo::Gate::Pass();
  // The gate still has one slot and no wait, so this upload succeeds only if the two refused ones
  // did not keep a place.
  EXPECT_EQ(flashOf(*upload(&ann, "/ann/plan/-/logo", *png), "wendrix_notice"), "Logo saved");
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), r.ID)->LogoMIME, "image/png");
}

TEST_F(Pages, LogoOfReleaseOnlyRepositories) {
  store::Repo r = repo("Plan");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"3\"/></svg>";
  ASSERT_EQ(upload(&ann, "/ann/plan/-/logo", svg)->Code(), 303);
  EXPECT_EQ(site.Get(nullptr, "/ann/plan/-/logo")->Code(), 404);  // Release visibility inherit.
  EXPECT_EQ(site.Get(&dev, "/ann/plan/-/logo")->Code(), 403);
  ASSERT_TRUE(store::SetReleaseVisibility(site.st(), Ctx(), r.ID, "public"));
  // The repository itself is still private. Public releases alone open the logo, both to the
  // visitor who got 404 and to the signed-in user who got 403.
  EXPECT_EQ(site.Get(nullptr, "/ann/plan/-/logo")->Code(), 200);
  EXPECT_EQ(site.Get(&dev, "/ann/plan/-/logo")->Code(), 200);
}

TEST_F(Pages, GroupGuards) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"3\"/></svg>";
  // The group is private, as a new one is by default, and it has a logo, so the refusals below
  // cannot come from a missing picture.
  ASSERT_EQ(upload(&ann, "/groups/garden-club/logo", svg)->Code(), 303);
  store::Session stranger = site.As("stranger");
  const std::string bot = "Slackbot-LinkExpanding 1.0";
  // A crawler is a visitor, even with the owner's session.
  http::Headers crawler{{"User-Agent", bot}, {"Cookie", "wendrix_session=" + ann.ID}};
  http::Headers lone_crawler{{"User-Agent", bot}};
  // The requests differ too much for plain data, so each case holds a function that sends its own.
  // They capture by reference and run in the loop below, while the locals they use are alive.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<http::Recorder>()> send;
    int status;
    std::string location;
    bool card = false;  // The locked preview card, which names nothing.
  };
  // Reading a private group's logo gives a visitor 404, a stranger 403 and a crawler the locked
  // card. Posting differs from the repository route: a visitor is sent to /login, not told 404. A
  // crawler that carries ann's session is sent there too, so the session gains it nothing in
  // either direction.
  const Case cases[] = {
      {"member reads", [&] { return site.Get(&dev, "/groups/garden-club/logo"); }, 200, ""},
      {"visitor, private group", [&] { return site.Get(nullptr, "/groups/garden-club/logo"); }, 404,
       ""},
      {"non-member", [&] { return site.Get(&stranger, "/groups/garden-club/logo"); }, 403, ""},
      {"crawler with a session",
       [&] { return site.site->Do("GET", "/groups/garden-club/logo", crawler); }, 200, "", true},
      {"crawler without a session",
       [&] { return site.site->Do("GET", "/groups/garden-club/logo", lone_crawler); }, 200, "",
       true},
      {"crawler, unknown group",
       [&] { return site.site->Do("GET", "/groups/nope/logo", lone_crawler); }, 404, ""},
      {"unknown group", [&] { return site.Get(&ann, "/groups/nope/logo"); }, 404, ""},
      {"visitor posts to a maintainer route",
       [&] { return upload(nullptr, "/groups/garden-club/logo", svg); }, 302, "/login"},
      {"crawler with the owner's session posts",
       [&] { return upload(&ann, "/groups/garden-club/logo", svg, bot); }, 302, "/login"},
      {"developer posts", [&] { return upload(&dev, "/groups/garden-club/logo", svg); }, 403, ""},
      {"maintainer posts", [&] { return upload(&ann, "/groups/garden-club/logo", svg); }, 303,
       "/groups/garden-club?tab=settings"},
  };
  for (const Case& c : cases) {
    auto w = c.send();
    EXPECT_EQ(w->Code(), c.status) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    // Compared with the flag both ways: the card must carry noindex, and no other answer in the
    // table may.
    EXPECT_EQ(w->SentHeaders().Get("X-Robots-Tag") == "noindex", c.card) << c.name;
    if (c.card) {
      EXPECT_THAT(w->Body(), HasSubstr("<meta property=\"og:title\" content=\"Wendrix \u2013 "
                                       "inloggen vereist\">"))
          << c.name;
      // The path garden-club and the circle of the uploaded SVG must both stay out of the card.
      EXPECT_THAT(w->Body(), Not(HasSubstr("garden"))) << c.name;
      EXPECT_THAT(w->Body(), Not(HasSubstr("<circle"))) << c.name;
    }
  }
  // This has to come after the table, whose cases count on a private group. The logo served from
  // here on is the one the last case uploaded again.
  ASSERT_TRUE(opUpdateGroup(site.srv(), Ctx(), "", "public", "", ann.User, group));
  EXPECT_EQ(site.Get(nullptr, "/groups/garden-club/logo")->Code(), 200);
  EXPECT_EQ(site.Get(&stranger, "/groups/garden-club/logo")->Code(), 200);
  // A public group's logo is the logo, for a crawler too.
  auto open = site.site->Do("GET", "/groups/garden-club/logo", crawler);
  EXPECT_EQ(open->Code(), 200);
  EXPECT_THAT(open->Body(), HasSubstr("<circle"));
}

TEST_F(Pages, LandingPage) {
  // The slug of this name is open-garden, so the link can be looked for without the escaped
  // brackets of the title.
  repo("Open <Garden>", "public");
  repo("Hidden");
  auto w = site.Get(nullptr, "/");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_THAT(w->Body(), HasSubstr("href=\"/ann/open-garden\""));
  EXPECT_THAT(w->Body(), Not(HasSubstr("/ann/hidden")));
  EXPECT_THAT(w->Body(), HasSubstr("href=\"/login\""));
  EXPECT_THAT(w->Body(), HasSubstr("<title>Wendrix</title>"));
}

TEST_F(Pages, DashboardTabsAndPaging) {
  // 120 repositories of dev's own, straight in the store.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kUser, dev.User.ID,
                                  "r" + std::to_string(i), "", "main", "private"));
  }
  struct Case {
    std::string name, target;
    int entries;
    std::vector<std::string> has, lacks;
  };
  // One such list item stands for each repository without a push, and none of the 120 has one, so
  // counting it counts the rows shown.
  const std::string entry = "<li title=\"No pushes yet\">";
  // With 50 rows a page, 120 repositories fill pages of 50, 50 and 20. The overview lists 10 and
  // leaves out 110. Page numbers are brought into range: 0, -4 and a word give page 1, and 9 gives
  // page 3, the last. The tab's name is matched exactly, so "Repos" shows the overview.
  const Case cases[] = {
      {"overview: card, calendar and the short lists",
       "/",
       10,
       {"Show all (110 more)", "href=\"/?tab=repos\"", "class=\"card profilecard\"",
        "class=\"heat-scroll\""},
       {"Page 1 of"}},
      {"other letter case of the tab", "/?tab=Repos", 10, {"Show all (110 more)"}, {}},
      {"page 3", "/?tab=repos&page=3", 20, {"Page 3 of 3", "page=2\""}, {"page=4", "heat-scroll"}},
      {"page 0", "/?tab=repos&page=0", 50, {"Page 1 of 3", "page=2\""}, {}},
      {"negative page", "/?tab=repos&page=-4", 50, {"Page 1 of 3"}, {}},
      {"a word", "/?tab=repos&page=two", 50, {"Page 1 of 3"}, {}},
      {"past the end", "/?tab=repos&page=9", 20, {"Page 3 of 3"}, {}},
      {"groups tab", "/?tab=groups", 0, {"garden-club"}, {"Page 1 of"}},
  };
  for (const Case& c : cases) {
    auto w = site.Get(&dev, c.target);
    EXPECT_EQ(w->Code(), 200) << c.name;
    EXPECT_EQ(count(w->Body(), entry), c.entries) << c.name;
    for (const auto& s : c.has) EXPECT_THAT(w->Body(), HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(w->Body(), Not(HasSubstr(s))) << c.name;
  }
  // `all=repos` is redirected to the repositories tab; another value is ignored and the overview
  // is shown.
  auto all = site.Get(&dev, "/?all=repos");
  EXPECT_EQ(all->Code(), 303);
  EXPECT_EQ(all->SentHeaders().Get("Location"), "/?tab=repos");
  EXPECT_EQ(site.Get(&dev, "/?all=other")->Code(), 200);

  // ann has the group's repository list empty and none of her own: no pager, the empty text.
  auto empty = site.Get(&ann, "/?tab=repos");
  EXPECT_THAT(empty->Body(), HasSubstr("No repositories yet."));
  EXPECT_THAT(empty->Body(), Not(HasSubstr("Page 1 of")));
}

TEST_F(Pages, OverviewLinkOnlyWhenSomethingIsLeftOut) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kUser, dev.User.ID,
                                  "r" + std::to_string(i), "", "main", "private"));
  }
  // Exactly 10 repositories fill the short list, so nothing is left out and there is no link. The
  // eleventh makes it "1 more".
  EXPECT_THAT(site.Get(&dev, "/")->Body(), Not(HasSubstr("Show all")));
  ASSERT_TRUE(store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kUser, dev.User.ID, "r10", "",
                                "main", "private"));
  EXPECT_THAT(site.Get(&dev, "/")->Body(), HasSubstr("Show all (1 more)"));
}

TEST_F(Pages, NewPage) {
  auto w = site.Get(&ann, "/new");
  EXPECT_EQ(w->Code(), 200);
  // ann may create in the group she made, so the form offers it as an owner. The form also carries
  // her own token and has the developer role chosen beforehand.
  EXPECT_THAT(w->Body(), HasSubstr("value=\"garden-club\""));
  EXPECT_THAT(w->Body(), HasSubstr("name=\"csrf\" value=\"" + ann.CSRF + "\""));
  EXPECT_THAT(w->Body(), HasSubstr("<option value=\"developer\" selected>"));
  EXPECT_EQ(site.Get(nullptr, "/new")->SentHeaders().Get("Location"), "/login");
}

TEST_F(Pages, SlugPreview) {
  repo("My Project");
  store::Session stranger = site.As("stranger");
  struct Case {
    std::string name;
    const store::Session* as;
    std::string query, body;
  };
  // The answer whenever no name can be made of the input. It is still a 200, as for any other
  // preview.
  const std::string zero = "{\"name\":\"\",\"url\":\"\",\"available\":false}\n";
  // A name is taken per owner: my-project exists under ann but is free in garden-club. A stranger
  // who asks for a group without a role in it gets a preview under the stranger's own name, not an
  // error. Users and groups share their paths, so "Dev" is not free as a group because of the user
  // dev.
  const Case cases[] = {
      {"blank name", &ann, "kind=repo&name=%20%20", zero},
      {"unknown kind", &ann, "kind=user&name=x", zero},
      {"no slug", &ann, "kind=repo&name=%21%21", zero},
      {"taken repository", &ann, "kind=repo&name=My+Project",
       "{\"name\":\"my-project\",\"url\":\"127.0.0.1:3000/ann/my-project\",\"available\":false}\n"},
      {"free repository", &ann, "kind=repo&name=Mijn+Project%21",
       "{\"name\":\"mijn-project\",\"url\":\"127.0.0.1:3000/ann/"
       "mijn-project\",\"available\":true}\n"},
      {"group owner", &ann, "kind=repo&name=My+Project&owner=garden-club",
       "{\"name\":\"my-project\",\"url\":\"127.0.0.1:3000/garden-club/my-project\","
       "\"available\":true}\n"},
      {"group without a role", &stranger, "kind=repo&name=x&owner=garden-club",
       "{\"name\":\"x\",\"url\":\"127.0.0.1:3000/stranger/x\",\"available\":true}\n"},
      {"group path taken by a user", &ann, "kind=group&name=Dev",
       "{\"name\":\"dev\",\"url\":\"127.0.0.1:3000/groups/dev\",\"available\":false}\n"},
      {"group free", &ann, "kind=group&name=Tool+Shed",
       "{\"name\":\"tool-shed\",\"url\":\"127.0.0.1:3000/groups/tool-shed\",\"available\":true}\n"},
  };
  for (const Case& c : cases) {
    // The Host header names another site, yet the expected addresses do not contain it: they must
    // be built from the server's own base address.
    auto w = site.Get(c.as, "/new/slug?" + c.query, {{"Host", "attacker.example"}});
    EXPECT_EQ(w->Code(), 200) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(w->Body(), c.body) << c.name;
  }
  EXPECT_EQ(site.Get(nullptr, "/new/slug?kind=repo&name=x")->Code(), 302);
}

// Names in other scripts than Latin: their letters are separators, so a name made only of them
// has no slug ("This name cannot be used." on the page), and no repository or group is ever
// named after the low bytes of their code points. The preview, the API and Slug agree.
TEST_F(Pages, NamesInOtherScripts) {
  auto token = store::IssueToken(site.st(), Ctx(), ann.User.ID, {"t", "api", {}});
  ASSERT_TRUE(token) << token.error().Text();
  struct Case {
    std::string kind, name;
    std::string want;  // "" when the name gives no slug.
  };
  // The letter š is U+0161, whose low byte 61 is "a", so cutting code points short would give "aa"
  // for the fourth case. Accented letters such as ó, í and ý do count, as o, i and y, while ř, š,
  // ž and ů separate. Separators in a row give one hyphen and those at the ends none: "Łódź" loses
  // its first and last letter and leaves "od".
  const Case cases[] = {
      {"repo", "тест", ""},
      {"repo", "Новый проект", ""},
      {"group", "Новый проект", ""},
      {"repo", "šš", ""},
      {"repo", "مشروع", ""},
      {"repo", "Łódź", "od"},
      {"repo", "Příliš žluťoučký kůň", "p-ili-lu-ou-ky-k"},
      {"repo", "日本語 2", "2"},
      {"group", "Ελληνικά docs", "docs"},
  };
  for (const Case& c : cases) {
    const std::string label = c.kind + " " + c.name;
    auto slug = names::Slug(c.kind, c.name);
    EXPECT_EQ(slug.value_or(""), c.want) << label;

    // The preview has to be asked before the POST below really creates the name, or it would
    // answer that the name is taken. For the same reason no two cases of one kind may share a
    // slug.
    auto preview =
        site.Get(&ann, "/new/slug?kind=" + c.kind + "&name=" + http::QueryEscape(c.name));
    EXPECT_EQ(preview->Code(), 200) << label;
    const std::string url =
        c.kind == "repo" ? "127.0.0.1:3000/ann/" + c.want : "127.0.0.1:3000/groups/" + c.want;
    EXPECT_EQ(preview->Body(), c.want.empty() ? "{\"name\":\"\",\"url\":\"\",\"available\":false}\n"
                                              : "{\"name\":\"" + c.want + "\",\"url\":\"" + url +
                                                    "\",\"available\":true}\n")
        << label;

    auto made =
        site.site->Do("POST", c.kind == "repo" ? "/api/v1/projects" : "/api/v1/groups",
                      {{"PRIVATE-TOKEN", token->Token}, {"Content-Type", "application/json"}},
                      "{\"name\":" + tmpl::JSONString(c.name) + "}");
    if (c.want.empty()) {
      EXPECT_EQ(made->Code(), 400) << label << made->Body();
      EXPECT_EQ(made->Body(), "{\"message\":\"This name cannot be used.\"}\n") << label;
    } else {
      EXPECT_EQ(made->Code(), 201) << label << made->Body();
      // The API gives a repository's slug as "name" and a group's as "path".
      EXPECT_THAT(made->Body(),
                  HasSubstr((c.kind == "repo" ? "\"name\":\"" : "\"path\":\"") + c.want + "\""))
          << label;
    }
  }
}

TEST(PublicHost, Cases) {
  struct Case {
    std::string_view name, base, want;
  };
  // The scheme, the user before the @, the path and surrounding spaces are dropped, and a port is
  // kept. Text without a host gives no host, not the text itself.
  const Case cases[] = {
      {"with port", "http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"with path", " https://git.example.org/wendrix/ ", "git.example.org"},
      {"with user", "https://me@git.example.org", "git.example.org"},
      {"no host", "not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(publicHost(c.base), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::server
