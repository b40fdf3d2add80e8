// Link previews in the real wendrix serve over repositories made by real pushes: the card
// picture with its cache, the oEmbed answer for every kind of page, the preview tags of a page,
// and what a link-preview crawler gets for a page it may not see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "card/tags.h"
#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/releases.h"
#include "store/stars.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sent with curl's -A. The tests below need the server to take this user agent for a link-preview
// crawler: the same request for a private page answers 200 with the locked page under it and 404
// without it.
constexpr const char* kCrawler = "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)";

class CardsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The order matters: repositories exist before they are pushed
  // to, the server runs before the pushes that go through it, and the commit id from the work tree
  // is needed by the pipeline and the releases made last.
  static void SetUpTestSuite() {
    site_ = new GitSite();
    GitSite& s = *site_;
    ann_ = s.User("ann");
    bob_ = s.User("bob");
    const store::User& ann = ann_;
    const store::User& bob = bob_;
    // This display name becomes the title of ann's user card, while the commit card still shows
    // the git author "Ann Example". Bob gets no profile, so his card falls back to the user name.
    EXPECT_TRUE(store::SetProfile(*s.db, Ctx(), ann.ID, "Ann Gardener", ""));
    garden_ = s.Repo(ann, "garden", "public");
    store::Repo hidden = s.Repo(ann, "hidden", "private");
    store::Repo rel = s.Repo(ann, "rel", "private");
    // The repository stays private while its releases are public: /ann/rel/-/releases must give a
    // real card where the releases of the hidden repository give the locked one.
    EXPECT_TRUE(store::SetReleaseVisibility(*s.db, Ctx(), rel.ID, "public"));
    // The "1 star" in every expected description of the garden repository.
    EXPECT_TRUE(store::SetStar(*s.db, Ctx(), bob.ID, garden_.ID, true));

    // A public group with one public and one private repository, and a private group.
    auto team =
        store::CreateGroup(*s.db, Ctx(), ann.ID, "Team", "team", "We grow things.", "developer");
    EXPECT_TRUE(team);
    // The update is what makes the group public. The "secret" group below gets no such update, and
    // its card is expected to be the locked one.
    EXPECT_TRUE(
        store::UpdateGroup(*s.db, Ctx(), team->ID, "We grow things.", "public", "developer"));
    // Of this public repository and the private one after it, the group's card counts just the
    // public one, hence "1 repository".
    EXPECT_TRUE(store::CreateRepo(*s.db, Ctx(), store::RepoOwner::kGroup, team->ID, "beds", "",
                                  "main", "public"));
    EXPECT_TRUE(store::CreateRepo(*s.db, Ctx(), store::RepoOwner::kGroup, team->ID, "shed", "",
                                  "main", "private"));
    EXPECT_TRUE(store::CreateGroup(*s.db, Ctx(), ann.ID, "Secret", "secret", "", "developer"));

    s.Start();
    std::string work = s.dir.Sub("work");
    EXPECT_EQ(s.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    // The paragraph under the heading, not the heading itself, opens the repository card's
    // description.
    CommitFile(s, work, "README.md", "# Garden\n\nSeeds and soil for everyone.\n",
               "Start the garden");
    std::string main;
    // Twenty lines are more than a file card shows, so both limits can be seen: eight lines
    // without a range and twelve with one.
    for (int i = 1; i <= 20; ++i) main += "// line " + std::to_string(i) + "\n";
    EXPECT_TRUE(base::WriteFileAtomic(work + "/main.go", main, 0644));
    EXPECT_TRUE(base::WriteFileAtomic(work + "/a<b>.go",
                                      "package a\n// two\n// three\n// four\nfunc f() {}\n", 0644));
    EXPECT_TRUE(base::WriteFileAtomic(work + "/run.sh", "echo hi\n", 0644));
    // The explicit length keeps the NUL byte and what follows it; built from the bare literal, the
    // string would end after "ab" and the file would be plain text.
    EXPECT_TRUE(base::WriteFileAtomic(work + "/bin.dat", std::string("ab\0cd", 5), 0644));
    // The commit card's numbers come from here: 20 lines of main.go, 5 of a<b>.go and 1 of run.sh
    // make +26, the binary file adds no lines, and the four files are all counted. The subject
    // becomes the title and the body opens the description.
    head_ = CommitAll(s, work, "Fill the garden\n\nEvery bed gets its seeds.");
    EXPECT_EQ(s.Git({"checkout", "-q", "-b", "feature"}, work).exit_code, 0);
    // Two added lines on top of main give the merge request card its "+2 −0". This commit's id is
    // not kept: head_ stays the tip of main.
    CommitFile(s, work, "feature.txt", "one\ntwo\n", "Add a feature");
    EXPECT_EQ(s.Git({"checkout", "-q", "main"}, work).exit_code, 0);
    std::string token = s.Token(ann);
    base::Output pushed =
        s.Git({"push", "-q", s.URL(garden_, "ann", token), "main", "feature"}, work);
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err << s.server->Out() << s.server->Err();
    EXPECT_EQ(s.Git({"push", "-q", s.URL(hidden, "ann", token), "main"}, work).exit_code, 0);

    // The rows of the detail cards.
    auto mr = store::CreateMergeRequest(*s.db, Ctx(), garden_.ID, ann.ID, "Add a feature",
                                        "A new **bed**.", "feature", "main");
    EXPECT_TRUE(mr);
    EXPECT_TRUE(store::SetDraft(*s.db, Ctx(), mr->ID, true));
    auto label = store::UpsertLabel(*s.db, Ctx(), garden_.ID, "weeds", "#00aa00");
    EXPECT_TRUE(label);
    // Issues are numbered in the order they are made: this one is 1 and the confidential one below
    // is 2, and the expected cards name them by those numbers.
    EXPECT_TRUE(store::CreateIssue(
        *s.db, Ctx(), garden_.ID, ann.ID,
        {.Title = "Weeds <everywhere>", .Description = "Pull them.", .LabelIDs = {label->ID}}));
    // Confidential inside a public repository: its page must give the locked card, not fall back
    // to the repository's card as a missing issue does.
    EXPECT_TRUE(store::CreateIssue(*s.db, Ctx(), garden_.ID, ann.ID,
                                   {.Title = "Secret compost", .Confidential = true}));
    auto pipe = store::CreatePipeline(*s.db, Ctx(), garden_.ID, head_, "refs/heads/main", "push",
                                      "ann", "Fill the garden", {store::NewJob{.Name = "test"}});
    EXPECT_TRUE(pipe);
    pipeline_ = *pipe;
    auto jobs = store::JobsByPipeline(*s.db, Ctx(), pipeline_);
    EXPECT_TRUE(jobs && jobs->size() == 1);
    // The job has to be running first, because the next call moves it from kRunning to kSuccess.
    // The pipeline's own status is then refreshed from its jobs, and that is what makes its card
    // say "passed".
    EXPECT_TRUE(store::MarkJobRunning(*s.db, Ctx(), jobs->front().ID));
    EXPECT_TRUE(store::FinishJob(*s.db, Ctx(), jobs->front().ID, store::JobStatus::kRunning,
                                 store::JobStatus::kSuccess, ""));
    EXPECT_TRUE(store::RefreshPipelineStatus(*s.db, Ctx(), pipeline_));
    EXPECT_TRUE(store::CreateRelease(*s.db, Ctx(), garden_.ID, "v1", head_, "Spring",
                                     "First *harvest*.", ann.ID, 0, {}));
    // No name and no notes, so the card's title is the tag alone, "2.0", where the release above
    // gives "v1 · Spring". Nothing is pushed to this repository; the commit id is the garden's.
    EXPECT_TRUE(store::CreateRelease(*s.db, Ctx(), rel.ID, "2.0", head_, "", "", ann.ID, 0, {}));
    // Stays false when an expectation above failed, and also when this line was never reached.
    ready_ = !::testing::Test::HasFailure();
  }
  // A fatal failure here makes googletest skip the test's body, so a broken fixture shows up as
  // one clear message per test and not as a row of misleading mismatches.
  void SetUp() override { ASSERT_TRUE(ready_) << "the fixture could not be made"; }
  // The site is held by a plain pointer so that it ends here, after the last test, and not during
  // the destruction of statics at program exit.
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // The site's origin without a trailing slash; callers add their own path. Inside this class the
  // name hides the namespace base for ordinary use, but base:: still finds the namespace, since a
  // name before :: is looked up among namespaces and types only.
  static std::string base() { return site_->URL(""); }
  // The path must already be percent-encoded. What is in extra goes to curl as further arguments,
  // such as -A for the user agent or -b for the session cookie.
  static CurlAnswer get(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Curl(site_->URL(path), extra);
  }
  // Escaping the whole address keeps its own ?, & and # inside the one url parameter. Without it,
  // curl would drop the "#L5" of a file link as a fragment and the server would never see the
  // line.
  static CurlAnswer oembedOf(const std::string& url) {
    return get("/api/v1/oembed?url=" + http::QueryEscape(url));
  }

  static GitSite* site_;
  static bool ready_;
  static store::User ann_, bob_;
  static store::Repo garden_;
  // The tip of main in both the garden and the hidden repository.
  static std::string head_;
  // The pipeline's database id, which its page address and card title both use; the tests read it
  // from here instead of assuming a number.
  static std::int64_t pipeline_;
};
GitSite* CardsTest::site_ = nullptr;
bool CardsTest::ready_ = false;
store::User CardsTest::ann_;
store::User CardsTest::bob_;
store::Repo CardsTest::garden_;
std::string CardsTest::head_;
std::int64_t CardsTest::pipeline_ = 0;

TEST_F(CardsTest, PictureMissThenHit) {
  CurlAnswer first = get("/-/card.png?path=%2Fann%2Fgarden");
  ASSERT_EQ(first.code, 200) << first.body;
  // The eight-byte signature that opens every PNG file.
  EXPECT_THAT(first.body, StartsWith("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(CurlHeader(first, "Content-Type"), "image/png");
  EXPECT_EQ(CurlHeader(first, "Cache-Control"), "public, max-age=300");
  EXPECT_EQ(CurlHeader(first, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(CurlHeader(first, "X-Card-Cache"), "miss");
  CurlAnswer again = get("/-/card.png?path=%2Fann%2Fgarden");
  EXPECT_EQ(CurlHeader(again, "X-Card-Cache"), "hit");
  // The cached picture must be byte for byte the one that was first drawn.
  EXPECT_EQ(again.body, first.body);

  // Another revision whose file card looks the same is the same picture.
  const std::string file = "/-/card.png?path=%2Fann%2Fgarden%2F-%2Fblob%2Fmain.go&L=3-5";
  // The miss shows that the line range gives a picture of its own; the hit below, under another
  // address, shows that the cache goes by what the card looks like and not by the query string.
  EXPECT_EQ(CurlHeader(get(file + "&rev=main"), "X-Card-Cache"), "miss");
  EXPECT_EQ(CurlHeader(get(file + "&rev=" + head_), "X-Card-Cache"), "hit");
}

TEST_F(CardsTest, PictureOfAPrivatePageIsTheLockedCard) {
  CurlAnswer hidden = get("/-/card.png?path=%2Fann%2Fhidden%2F-%2Ftree");
  ASSERT_EQ(hidden.code, 200);
  // This has to be the first locked card drawn on the shared server, or it would already be a hit.
  EXPECT_EQ(CurlHeader(hidden, "X-Card-Cache"), "miss");
  // Every locked card is drawn from the same document: one cache entry for all of them.
  CurlAnswer locked = get("/-/card.png?locked=1");
  EXPECT_EQ(locked.code, 200);
  EXPECT_EQ(CurlHeader(locked, "X-Card-Cache"), "hit");
  EXPECT_EQ(locked.body, hidden.body);
  // A private group and a private repository get the same picture, so it does not tell what kind
  // of page is behind it.
  EXPECT_EQ(CurlHeader(get("/-/card.png?path=%2Fgroups%2Fsecret"), "X-Card-Cache"), "hit");
}

TEST_F(CardsTest, PictureRefusals) {
  // No path, an empty one, one without a leading slash, one with a ".." segment and one with a
  // backslash; then values of locked other than exactly "1", which do not count as asking for the
  // locked card.
  const std::string kRefused[] = {
      "/-/card.png",
      "/-/card.png?path=",
      "/-/card.png?path=ann%2Fgarden",
      "/-/card.png?path=%2Fann%2F..%2Fx",
      "/-/card.png?path=%2Fann%5Cgarden",
      "/-/card.png?locked=true",
      "/-/card.png?locked=01",
      "/-/card.png?locked=yes&path=",
  };
  for (const std::string& path : kRefused) {
    CurlAnswer a = get(path);
    EXPECT_EQ(a.code, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

TEST_F(CardsTest, OEmbedOfAFileLinkOnAnotherHost) {
  // The host of the link plays no part; its path alone picks the page. The name is escaped a
  // second time on the way, so one decoding of the parameter leaves %3C and %3E as they were in
  // the link.
  CurlAnswer a = oembedOf("https://elsewhere.example/ann/garden/-/blob/a%3Cb%3E.go?L=2-4");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(CurlHeader(a, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(CurlHeader(a, "Cache-Control"), "no-store");
  EXPECT_EQ(a.body,
            "{\"description\":\"// two / // three / // four \u00b7 ann/garden \u00b7 Go \u00b7 "
            "L2-4\",\"provider_name\":\"Wendrix\",\"provider_url\":\"" +
                base() + "/\",\"thumbnail_height\":630,\"thumbnail_url\":\"" + base() +
                "/-/card.png?L=2-4\\u0026path=%2Fann%2Fgarden%2F-%2Fblob%2Fa%3Cb%3E.go\","
                "\"thumbnail_width\":1200,\"title\":\"a\\u003cb\\u003e.go\",\"type\":\"link\","
                "\"version\":\"1.0\"}\n");
}

TEST_F(CardsTest, OEmbedRefusalsAndFixedCards) {
  // No address, an empty one, one with a host but no path, and one that decodes to "/a%zz", whose
  // percent escape is malformed.
  for (const std::string& path : {std::string("/api/v1/oembed"), std::string("/api/v1/oembed?url="),
                                  std::string("/api/v1/oembed?url=http%3A%2F%2Fhost"),
                                  std::string("/api/v1/oembed?url=%2Fa%25zz")}) {
    CurlAnswer a = get(path);
    EXPECT_EQ(a.code, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
  auto json = [](const CurlAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); };
  auto site = json(oembedOf("/"));
  EXPECT_EQ(site["title"], "Wendrix");
  EXPECT_EQ(site["thumbnail_url"], base() + "/-/card.png?path=%2F");
  // The locked card needs no url parameter, and its picture address carries locked=1 in place of a
  // path, so neither names the page.
  auto locked = json(get("/api/v1/oembed?locked=1"));
  EXPECT_EQ(locked["title"], "Wendrix \u2013 inloggen vereist");
  EXPECT_EQ(locked["description"], "This page is not public.");
  EXPECT_EQ(locked["thumbnail_url"], base() + "/-/card.png?locked=1");
}

// The card of each kind of page, by the page's URL, through the oEmbed answer.
TEST_F(CardsTest, CardPerPage) {
  const std::string sha8 = head_.substr(0, 8);
  // The parts of a repository card in order: README paragraph, language, stars, then the short id
  // and subject of the newest commit on main. Many rows below expect it, because a page inside a
  // readable repository that has no card of its own, or cannot be found, falls back to it.
  const std::string repo =
      "Seeds and soil for everyone. \u00b7 Go \u00b7 1 star \u00b7 " + sha8 + " Fill the garden";
  const std::string pipe = std::to_string(pipeline_);
  struct Case {
    std::string name, url, title, description;
  };
  const std::vector<Case> kCases = {
      {"site", "/", "Wendrix", "Git hosting with merge requests, issues and pipelines."},
      {"blanks and slashes", " /// ", "Wendrix",
       "Git hosting with merge requests, issues and pipelines."},
      {"repository", "/ann/garden", "ann/garden", repo},
      {"trailing slash, other host", "https://x.example/ann/garden/", "ann/garden", repo},
      {".git name", "/ann/garden.git", "ann/garden", repo},
      {"folder", "/ann/garden/-/tree/src", "ann/garden", repo},
      {"settings", "/ann/garden/-/settings", "ann/garden", repo},
      {"issue list", "/ann/garden/-/issues", "ann/garden", repo},
      {"new merge request", "/ann/garden/-/merge-requests/new", "ann/garden", repo},
      {"file", "/ann/garden/-/blob/main.go", "main.go",
       "// line 1 / // line 2 / // line 3 / // line 4 / // line 5 / // line 6 / // line 7 / "
       "// line 8 \u00b7 ann/garden \u00b7 Go"},
      {"file, long range", "/ann/garden/-/blob/main.go?L=3-40", "main.go",
       "// line 3 / // line 4 / // line 5 / // line 6 / // line 7 / // line 8 / // line 9 / "
       "// line 10 / // line 11 / // line 12 / // line 13 / // line 14 \u00b7 ann/garden \u00b7 "
       "Go \u00b7 L3-14"},
      {"file, fragment", "/ann/garden/-/blob/main.go#L5", "main.go",
       "// line 5 \u00b7 ann/garden \u00b7 Go \u00b7 L5"},
      {"binary file", "/ann/garden/-/blob/bin.dat", "bin.dat", "Binary file \u00b7 ann/garden"},
      {"missing file", "/ann/garden/-/blob/gone.go?rev=feature", "ann/garden", repo},
      {"file of a missing revision", "/ann/garden/-/blob/main.go?rev=nowhere", "ann/garden", repo},
      {"file path with ..", "/ann/garden/-/blob/../README.md", "ann/garden", repo},
      {"commit", "/ann/garden/-/commit/" + head_, "Fill the garden",
       "Every bed gets its seeds. \u00b7 Ann Example \u00b7 " + sha8 +
           " \u00b7 +26 \u22120 \u00b7 4 files"},
      {"commit, short id", "/ann/garden/-/commit/" + head_.substr(0, 6), "ann/garden", repo},
      {"commit, not hexadecimal", "/ann/garden/-/commit/" + head_.substr(0, 7) + "g", "ann/garden",
       repo},
      {"commit that does not exist", "/ann/garden/-/commit/deadbeefdeadbeef", "ann/garden", repo},
      {"merge request", "/ann/garden/-/merge-requests/1", "!1 Add a feature",
       "A new bed. \u00b7 draft \u00b7 feature \u2192 main \u00b7 ann \u00b7 +2 \u22120"},
      {"missing merge request", "/ann/garden/-/merge-requests/9", "ann/garden", repo},
      {"merge request 0", "/ann/garden/-/merge-requests/0", "ann/garden", repo},
      {"issue", "/ann/garden/-/issues/1", "#1 Weeds <everywhere>",
       "Pull them. \u00b7 open \u00b7 weeds \u00b7 ann"},
      {"confidential issue", "/ann/garden/-/issues/2", "Wendrix \u2013 inloggen vereist",
       "This page is not public."},
      {"issue 0", "/ann/garden/-/issues/0", "ann/garden", repo},
      {"issue abc", "/ann/garden/-/issues/abc", "ann/garden", repo},
      {"pipeline", "/ann/garden/-/pipelines/" + pipe, "#" + pipe + " passed",
       "Fill the garden \u00b7 passed \u00b7 main \u00b7 Fill the garden \u00b7 ann"},
      {"negative pipeline", "/ann/garden/-/pipelines/-3", "ann/garden", repo},
      {"releases", "/ann/garden/-/releases", "v1 \u00b7 Spring",
       "First harvest. \u00b7 ann/garden \u00b7 v1"},
      {"private repository", "/ann/hidden", "Wendrix \u2013 inloggen vereist",
       "This page is not public."},
      {"private repository's releases", "/ann/hidden/-/releases", "Wendrix \u2013 inloggen vereist",
       "This page is not public."},
      {"public releases of a private repository", "/ann/rel/-/releases", "2.0",
       "ann/rel \u00b7 2.0"},
      {"missing repository", "/ann/nothing", "Wendrix",
       "Git hosting with merge requests, issues and pipelines."},
      {"group", "/groups/team/settings", "Team", "We grow things. \u00b7 1 repository"},
      {"private group", "/groups/secret", "Wendrix \u2013 inloggen vereist",
       "This page is not public."},
      {"missing group", "/groups/nope", "Wendrix",
       "Git hosting with merge requests, issues and pipelines."},
      {"user", "/users/ann/", "Ann Gardener", "Public profile \u00b7 1 repository"},
      {"user without display name", "/users/BOB", "bob", "Public profile \u00b7 0 repositories"},
      {"missing user", "/users/nobody", "Wendrix",
       "Git hosting with merge requests, issues and pipelines."},
      {"the site's own pages", "/-/card.png", "Wendrix",
       "Git hosting with merge requests, issues and pipelines."},
      {"one segment", "/help", "Wendrix", "Git hosting with merge requests, issues and pipelines."},
  };
  for (const Case& c : kCases) {
    CurlAnswer a = oembedOf(c.url);
    ASSERT_EQ(a.code, 200) << c.name << ": " << a.body;
    // Parsing without exceptions turns a broken answer into a value that is no object; the check
    // after it must come before value(), which throws on anything but an object.
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.name << ": " << a.body;
    EXPECT_EQ(doc.value("title", ""), c.title) << c.name;
    EXPECT_EQ(doc.value("description", ""), c.description) << c.name;
  }
}

TEST_F(CardsTest, PreviewTagsOfAPublicPage) {
  CurlAnswer a = get("/ann/garden?tab=x");
  ASSERT_EQ(a.code, 200) << a.body;
  // The query string stays in og:url and in the oEmbed link, but the picture's address below has
  // the path alone, so tabs of one page share a picture.
  const std::string page = base() + "/ann/garden?tab=x";
  const std::string image = base() + "/-/card.png?path=%2Fann%2Fgarden";
  // The page's address is escaped as a whole, as one parameter of the oEmbed address.
  const std::string oembed = base() + "/api/v1/oembed?url=" + http::QueryEscape(page);
  const std::string blurb = "Seeds and soil for everyone. \u00b7 Go \u00b7 1 star \u00b7 " +
                            head_.substr(0, 8) + " Fill the garden";
  // The whole block in its exact order. None of the addresses in it has a second parameter, so no
  // ampersand needs escaping inside an attribute.
  const std::string tags =
      "<meta name=\"theme-color\" content=\"#1f6feb\">\n"
      "<meta name=\"description\" content=\"" +
      blurb +
      "\">\n"
      "<meta property=\"og:site_name\" content=\"Wendrix\">\n"
      "<meta property=\"og:type\" content=\"website\">\n"
      "<meta property=\"og:title\" content=\"ann/garden\">\n"
      "<meta property=\"og:description\" content=\"" +
      blurb +
      "\">\n"
      "<meta property=\"og:url\" content=\"" +
      page +
      "\">\n"
      "<meta property=\"og:image\" content=\"" +
      image +
      "\">\n"
      "<meta property=\"og:image:type\" content=\"image/png\">\n"
      "<meta property=\"og:image:width\" content=\"1200\">\n"
      "<meta property=\"og:image:height\" content=\"630\">\n"
      "<meta name=\"twitter:card\" content=\"summary_large_image\">\n"
      "<meta name=\"twitter:title\" content=\"ann/garden\">\n"
      "<meta name=\"twitter:description\" content=\"" +
      blurb +
      "\">\n"
      "<meta name=\"twitter:image\" content=\"" +
      image +
      "\">\n"
      "<link rel=\"alternate\" type=\"application/json+oembed\" href=\"" +
      oembed +
      "\" title=\"Wendrix\">\n"
      "<link rel=\"icon\" href=\"/assets/logo.svg\" type=\"image/svg+xml\">";
  // Anchored to the end of the title element, so the tags must follow it directly with nothing in
  // between.
  EXPECT_THAT(a.body, HasSubstr("</title>\n" + tags)) << a.body.substr(0, 3000);

  // A private repository's page shows its members the locked card too.
  CurlAnswer own = get("/ann/hidden", {"-b", SessionOf(*site_, ann_).cookie});
  ASSERT_EQ(own.code, 200);
  EXPECT_THAT(own.body, HasSubstr("<meta property=\"og:title\" content=\"Wendrix \u2013 inloggen "
                                  "vereist\">\n"));
}

TEST_F(CardsTest, CrawlerGetsTheLockedPage) {
  CurlAnswer crawler = get("/ann/hidden/-/tree", {"-A", kCrawler});
  ASSERT_EQ(crawler.code, 200);
  // The expected page is built in the test process by the site's own function from the same
  // origin. A crawler gets it with status 200, where a visitor without a session gets 404.
  EXPECT_EQ(crawler.body, card::lockedPage(base()));
  EXPECT_EQ(CurlHeader(crawler, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(CurlHeader(crawler, "Cache-Control"), "no-store");
  EXPECT_EQ(CurlHeader(crawler, "X-Robots-Tag"), "noindex");
  // Its owner's session makes a crawler no reader.
  WebSession owner = SessionOf(*site_, ann_);
  EXPECT_EQ(get("/ann/hidden", {"-A", kCrawler, "-b", owner.cookie}).body,
            card::lockedPage(base()));

  // The same address without the crawler's user agent keeps its ordinary refusals: 404 for someone
  // not signed in, 403 for a signed-in user who is not a member.
  CurlAnswer visitor = get("/ann/hidden/-/tree");
  EXPECT_EQ(visitor.code, 404);
  CurlAnswer stranger = get("/ann/hidden/-/tree", {"-b", SessionOf(*site_, bob_).cookie});
  EXPECT_EQ(stranger.code, 403);
  EXPECT_EQ(CurlHeader(stranger, "X-Robots-Tag"), "");
  // A crawler asking for what does not exist learns just that.
  EXPECT_EQ(get("/ann/nothing", {"-A", kCrawler}).code, 404);
}

TEST_F(CardsTest, CrawlerWithASessionIsAVisitor) {
  WebSession s = SessionOf(*site_, ann_);
  // The page as ann sees it comes first: it proves that the token and the "me" class do appear for
  // a session, without which their absence below would prove nothing.
  CurlAnswer signed_in = get("/ann/garden", {"-b", s.cookie});
  ASSERT_EQ(signed_in.code, 200);
  EXPECT_THAT(signed_in.body, HasSubstr(s.csrf));
  EXPECT_THAT(signed_in.body, HasSubstr("class=\"me\""));

  // The same cookie with the crawler's user agent: the session must be ignored, so the page offers
  // the login link and holds no token, yet still carries the real card because the repository is
  // public.
  CurlAnswer crawler = get("/ann/garden", {"-b", s.cookie, "-A", kCrawler});
  ASSERT_EQ(crawler.code, 200);
  EXPECT_THAT(crawler.body, Not(HasSubstr(s.csrf)));
  EXPECT_THAT(crawler.body, Not(HasSubstr("name=\"csrf\"")));
  EXPECT_THAT(crawler.body, Not(HasSubstr("class=\"me\"")));
  EXPECT_THAT(crawler.body, HasSubstr("href=\"/login\""));
  EXPECT_THAT(crawler.body, HasSubstr("<meta property=\"og:title\" content=\"ann/garden\">"));
}

}  // namespace
}  // namespace wendrix::e2e
