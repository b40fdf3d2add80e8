// Link previews in process: how oEmbed reads a page URL, logos as card avatars, the card of a
// page without a store or a repository, every page's preview in its model, and the bound on
// cards drawn at once.
#include "server/cards/social.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/files.h"
#include "http/request.h"
#include "http/response.h"
#include "server/cards/card_builders.h"
#include "server/cards/card_pages.h"
#include "server/cards/cards_area.h"
#include "server/core/view.h"
#include "site.h"
#include "store/groups.h"
#include "store/repos.h"

namespace wendrix::server {
namespace {

using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An 8 by 8 PNG.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00"
    "\x00\x08\x08\x02\x00\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63"
    "\x38\x11\xa0\x81\x15\x31\x0c\x2d\x09\x00\x6a\x99\x50\x01\xcf\xce\x70\xa0\x00\x00\x00\x00"
    "\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

TEST(ParsePageURL, Cases) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<PageURL> want;
  };
  // A colon is judged by where it stands. In "a:b/c" it ends a scheme and the rest has no leading
  // slash, so no path is left; "o:/r" gives the path "/r"; in "/o/r:x" it follows a slash and is
  // part of the path. "o r:x/y" is refused, since a space cannot be in a scheme.
  const Case kCases[] = {
      {"absolute", "https://x.example/o/r/-/blob/a.go?L=2-4#L3",
       PageURL{"/o/r/-/blob/a.go", "L=2-4", "L3"}},
      {"relative", "/o/r?tab=x", PageURL{"/o/r", "tab=x", ""}},
      {"no leading slash", "o/r", PageURL{"o/r", "", ""}},
      {"escapes decoded in path and fragment, not in the query",
       "http://h/o/r/-/blob/a%3Cb%3E%20c.go?q=%3C#x%20y",
       PageURL{"/o/r/-/blob/a<b> c.go", "q=%3C", "x y"}},
      {"a plus stays a plus in the path", "/o/a+b", PageURL{"/o/a+b", "", ""}},
      {"host only", "https://x.example", PageURL{"", "", ""}},
      {"host and query", "https://x.example?a=1", PageURL{"", "a=1", ""}},
      {"opaque", "mailto:ann@example.org", PageURL{"", "", ""}},
      {"empty", "", PageURL{"", "", ""}},
      {"bad escape", "/o/%zz", std::nullopt},
      {"bad escape in the fragment", "/o/r#%4", std::nullopt},
      {"control character", "/o/r\n", std::nullopt},
      {"colon in a first relative segment", "a:b/c", PageURL{"", "", ""}},
      {"missing scheme", "://x/o/r", std::nullopt},
      {"colon after a slash", "/o/r:x", PageURL{"/o/r:x", "", ""}},
      {"colon in a relative segment", "o:/r", PageURL{"/r", "", ""}},
      {"relative with a colon and a space", "o r:x/y", std::nullopt},
  };
  for (const Case& c : kCases) {
    std::optional<PageURL> got = parsePageURL(c.url);
    // Must be an ASSERT: past the continue below, both optionals are known to hold a value and
    // c.want can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.name;
    EXPECT_EQ(got->raw_query, c.want->raw_query) << c.name;
    EXPECT_EQ(got->fragment, c.want->fragment) << c.name;
  }
}

class CardsSite : public ::testing::Test {
 protected:
  // Ann is stored with auth id 1, which is also the first id Site::SignIn hands out, so a test
  // that signs somebody in through the site would meet her id.
  CardsSite() {
    site_.srv.StateDir = state_.path();
    auto ann = store::UpsertUser(site_.Store(), Ctx(), 1, "ann", "", false);
    EXPECT_TRUE(ann);
    ann_ = *ann;
  }
  store::Repo repo(store::RepoOwner kind, std::int64_t owner, const std::string& name) {
    auto r = store::CreateRepo(site_.Store(), Ctx(), kind, owner, name, "", "main", "public");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Repo{};
  }
  // A logo file and its type in the owner's row.
  void logo(std::string_view kind, std::int64_t id, const std::string& bytes,
            const std::string& mime) {
    // The file is named by kind and id without an extension, such as "logos/group-1"; its type is
    // kept only in the owner's row. Both halves are needed for a logo to be found.
    EXPECT_TRUE(base::MakeDirs(state_.Sub("logos"), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(
        state_.Sub("logos/" + std::string(kind) + "-" + std::to_string(id)), bytes));
    EXPECT_TRUE(store::SetLogoMIME(site_.Store(), Ctx(), kind, id, mime));
  }
  // logo() changes the row in the store, not the Repo values a test already holds, so these must
  // be fetched again before the avatar is asked for.
  store::Repo reread(const store::Repo& r) {
    auto got = store::RepoByID(site_.Store(), Ctx(), r.ID);
    EXPECT_TRUE(got);
    return got ? *got : r;
  }

  // Declared before site_, whose server is given this path, so the folder outlives the server.
  wendrix::testing::TempDir state_;
  testing::Site site_{{.storage = ""}};
  store::User ann_;
};

// Four repositories walk the fallback: "own" has no logo and a user as owner, so nothing; "beds"
// takes its group's; "drawn" has an SVG, which is passed over for the group's; "broken" has bytes
// that are no PNG and no group to fall back on.
TEST_F(CardsSite, LogosAsAvatars) {
  auto group = store::CreateGroup(site_.Store(), Ctx(), ann_.ID, "Team", "team", "", "developer");
  ASSERT_TRUE(group);
  store::Repo own = repo(store::RepoOwner::kUser, ann_.ID, "own");
  store::Repo inGroup = repo(store::RepoOwner::kGroup, group->ID, "beds");
  store::Repo drawn = repo(store::RepoOwner::kGroup, group->ID, "drawn");
  store::Repo broken = repo(store::RepoOwner::kUser, ann_.ID, "broken");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

  logo("group", group->ID, kPNG, "image/png");
  logo("repo", drawn.ID, svg, "image/svg+xml");
  logo("repo", broken.ID, "not a picture", "image/png");
  Server& s = site_.srv;
  EXPECT_EQ(avatarForRepo(s, Ctx(), reread(own)), "") << "no logo, and a user's avatar never";
  EXPECT_THAT(avatarForRepo(s, Ctx(), reread(inGroup)), StartsWith("\x89PNG"))
      << "the group's logo";
  EXPECT_THAT(avatarForRepo(s, Ctx(), reread(drawn)), StartsWith("\x89PNG"))
      << "an SVG logo leaves room for the group's";
  EXPECT_EQ(readLogo(s, "repo", drawn.ID, "image/svg+xml"), "") << "an SVG is not read";
  EXPECT_EQ(avatarForRepo(s, Ctx(), reread(broken)), "") << "a logo that does not decode";

  logo("repo", own.ID, kPNG, "image/png");
  EXPECT_THAT(avatarForRepo(s, Ctx(), reread(own)), StartsWith("\x89PNG"));
  // The row still says PNG and the file is still on disk; only the server's knowledge of the
  // folder is taken away.
  s.StateDir.clear();
  EXPECT_EQ(avatarForRepo(s, Ctx(), reread(own)), "") << "no state directory";
}

TEST_F(CardsSite, CardOfAPathWithoutStorage) {
  Server& s = site_.srv;
  const std::string base = "http://127.0.0.1:3000";
  struct Case {
    const char* name;
    std::string path, query, title, url, image;
  };
  // The page address keeps its query as given, while the picture's keeps only what changes the
  // drawing, in key order: "tab=x&L=3&rev=v1" becomes "L=3&path=%2Fann%2Fown&rev=v1". Blanks and
  // outer slashes are trimmed, so "///" ends as "/".
  const Case kCases[] = {
      {"empty", "", "", "Wendrix", base + "/", base + "/-/card.png?path=%2F"},
      {"blanks", "  \t ", "", "Wendrix", base + "/", base + "/-/card.png?path=%2F"},
      {"slashes", "///", "x=1", "Wendrix", base + "/?x=1", base + "/-/card.png?path=%2F"},
      {"user", " /users/ann/ ", "tab=x", "ann", base + "/users/ann?tab=x",
       base + "/-/card.png?path=%2Fusers%2Fann"},
      {"repository without storage", "/ann/own/", "tab=x&L=3&rev=v1", "ann/own",
       base + "/ann/own?tab=x&L=3&rev=v1", base + "/-/card.png?L=3&path=%2Fann%2Fown&rev=v1"},
      {"missing repository", "/ann/none", "", "Wendrix", base + "/ann/none",
       base + "/-/card.png?path=%2Fann%2Fnone"},
  };
  // Only "own" exists. "/ann/none" therefore gets the site's title but keeps its own address.
  repo(store::RepoOwner::kUser, ann_.ID, "own");
  for (const Case& c : kCases) {
    card::Render card = cardForPath(s, Ctx(), c.path, c.query, "");
    EXPECT_EQ(card.Title, c.title) << c.name;
    EXPECT_EQ(card.URL, c.url) << c.name;
    EXPECT_EQ(card.Image, c.image) << c.name;
    EXPECT_EQ(card.OEmbed, base + "/api/v1/oembed?url=" + http::QueryEscape(c.url)) << c.name;
  }
  // Without storage the repository card leaves out what git would tell.
  card::Render own = cardForPath(s, Ctx(), "/ann/own", "", "");
  // Stars are counted in the store, so they remain.
  EXPECT_EQ(own.Facts, std::vector<std::string>{"0 stars"});

  store::Store* kept = s.Store;
  s.Store = nullptr;
  card::Render none = cardForPath(s, Ctx(), "/ann/own", "", "");
  // Put back before the checks; the Site owns the store, so the null pointer loses nothing.
  s.Store = kept;
  EXPECT_EQ(none.Kind, "site") << "no store: the site card";
  EXPECT_EQ(none.URL, base + "/ann/own");
}

TEST_F(CardsSite, EveryPageCarriesItsCard) {
  repo(store::RepoOwner::kUser, ann_.ID, "own");
  // The query holds an encoded "<b>", which must reach og:url still encoded.
  auto w = site_.Do("GET", "/users/ann?x=%3Cb%3E");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_THAT(w->Body(), HasSubstr("<meta property=\"og:title\" content=\"ann\">\n"));
  EXPECT_THAT(w->Body(), HasSubstr("<meta property=\"og:url\" "
                                   "content=\"http://127.0.0.1:3000/users/ann?x=%3Cb%3E\">\n"));
  EXPECT_THAT(w->Body(), HasSubstr("<meta name=\"description\" content=\"Public profile \u00b7 1 "
                                   "repository\">\n"));

  auto r = http::Request::Make("GET", "/ann/own");
  http::Recorder rec;
  // Builds the model directly, without rendering a page.
  View v = site_.srv.view(rec, r, "");
  // The kind is asserted first because the reads below look up keys in a map.
  ASSERT_EQ(v.Social.kind(), tmpl::Kind::kMap);
  EXPECT_EQ(v.Social.Get("Title").Text(), "ann/own");
  EXPECT_EQ(v.Social.Get("Kind").Text(), "repository");
  EXPECT_EQ(v.Social.Get("Blurb").Text(), "0 stars");
}

TEST_F(CardsSite, CardsWaitTheirTurn) {
  // Every slot taken: a card request whose client gives up waiting gets 503 and no card.
  CardsArea& area = cardsArea(site_.srv);
  // Each lease holds its slot for as long as it lives, so the vector keeps the drawing full
  // through the loop.
  std::vector<base::Slots::Lease> held;
  for (std::size_t i = 0; i < area.Drawing.capacity(); ++i) {
    auto lease = area.Drawing.Acquire(Ctx(), std::chrono::seconds(1));
    ASSERT_TRUE(lease);
    held.push_back(std::move(*lease));
  }
  for (const char* target : {"/-/card.png?path=%2Fusers%2Fann", "/-/card.png?locked=1",
                             "/api/v1/oembed?url=%2Fusers%2Fann"}) {
    // No slot comes free during the loop, so this deadline is what ends the wait.
    auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::milliseconds(50));
    auto r = http::Request::Make("GET", target);
    r.SetContext(ctx);
    http::Recorder w;
    // The handlers are called directly because Site::Do makes its own request and leaves no way to
    // set a context.
    if (std::string_view(target).starts_with("/-/")) {
      cardPNG(site_.srv, w, r);
    } else {
      oembed(site_.srv, w, r);
    }
    cancel();
    EXPECT_EQ(w.Code(), 503) << target;
    EXPECT_EQ(w.SentHeaders().Get("Retry-After"), "10") << target;
    const std::string busy = "the server is busy with other pictures; try again in a few seconds";
    // The same sentence goes out as JSON from the API and as plain text from the picture route,
    // both ending in a newline.
    EXPECT_EQ(w.Body(), std::string_view(target).starts_with("/api/")
                            ? "{\"message\":\"" + busy + "\"}\n"
                            : busy + "\n")
        << target;
  }
  EXPECT_EQ(area.Pictures.Hits(), 0);

  // Destroying the leases frees every slot, so the next request can draw.
  held.clear();
  auto r = http::Request::Make("GET", "/-/card.png?locked=1");
  http::Recorder w;
  cardPNG(site_.srv, w, r);
  EXPECT_EQ(w.Code(), 200);
  // The same target was refused above; a miss shows that the refusal left nothing in the cache.
  EXPECT_EQ(w.SentHeaders().Get("X-Card-Cache"), "miss");
  EXPECT_EQ(area.Drawing.InUse(), 0u) << "the turn is given back";
}

}  // namespace
}  // namespace wendrix::server
