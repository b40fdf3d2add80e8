// The overview, folder and file pages in the real wendrix serve over a repository made by a
// real push (a README with relative links and a picture, nested folders, a binary, a large
// text file, a branch and a tag): what each page shows and refuses over HTTP, and the pages in
// headless Chromium at two widths, without console or content security policy errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gitsite.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An 8 by 8 PNG.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00"
    "\x00\x08\x08\x02\x00\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63"
    "\x38\x11\xa0\x81\x15\x31\x0c\x2d\x09\x00\x6a\x99\x50\x01\xcf\xce\x70\xa0\x00\x00\x00\x00"
    "\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// The tests share one server and its three repositories, built once in SetUpTestSuite; afterwards
// they only read pages. The counts, sizes and names they expect follow from the files and commits
// made there, so a change to the fixture means working those numbers out again.
class PagesTest : public ::testing::Test {
 protected:
  // The server has to run before the pushes, because the content reaches the repositories through
  // it. The steps use EXPECT, so a failing one is recorded and the rest still run; ready_ sums
  // them up at the end.
  static void SetUpTestSuite() {
    site_ = new GitSite();
    store::User ann = site_->User("ann");
    store::Repo garden = site_->Repo(ann, "garden", "public");
    store::Repo hidden = site_->Repo(ann, "hidden", "private");
    store::Repo wide = site_->Repo(ann, "wide", "public");
    site_->Start();
    std::string work = site_->dir.Sub("work");
    EXPECT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    // Names are relative to the work tree. Parent folders are made first, so a nested name such as
    // docs/deep/a/b/c.txt needs no step of its own.
    auto put = [&](const std::string& name, const std::string& content) {
      std::string path = work + "/" + name;
      EXPECT_TRUE(base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(path, content, 0644));
    };
    // Stages whatever changed in the work tree, so all files put since the last commit land in one
    // commit.
    auto commit = [&](const std::string& message) {
      EXPECT_EQ(site_->Git({"add", "-A"}, work).exit_code, 0);
      EXPECT_EQ(site_->Git({"commit", "-q", "-m", message}, work).exit_code, 0);
    };
    put("README.md",
        "# Garden\n\nRead [the guide](docs/guide.md); here is the logo:\n\n"
        "![logo](img/logo.png)\n\n- [x] plant\n- [ ] water\n");
    put("LICENSE", "Free to use.\n");
    put("docs/guide.md", "# Guide\n\nBack to [the start](../README.md).\n");
    put("docs/deep/a/b/c.txt", "deep\n");
    commit("Start the garden");
    // The tag stays on the first commit, where feature.txt does not exist yet; the ?rev=v1 case
    // below counts on that.
    EXPECT_EQ(site_->Git({"tag", "v1"}, work).exit_code, 0);
    EXPECT_EQ(site_->Git({"checkout", "-q", "-b", "feature"}, work).exit_code, 0);
    put("feature.txt", "on a branch\n");
    commit("A feature");
    // Going back to main takes feature.txt out of the work tree again, so the next commit does not
    // contain it.
    EXPECT_EQ(site_->Git({"checkout", "-q", "main"}, work).exit_code, 0);
    put("img/logo.png", kPNG);
    // Text under a picture's name: the file page has to go by the content to show it as text.
    put("fake.png", "not a picture\n");
    // The length is given because the content holds a zero byte; without it the string would end
    // there, after two bytes.
    put("bin/data.bin", std::string("\x01\x02\0\x03", 4));
    put("src/main.c", "/* entry */\nint main(void) { return 0; }\n");
    std::string big;
    while (big.size() < 300000) big += "line of a large text file\n";
    // A line is 26 bytes, so the loop ends after 11539 lines at 300014 bytes. Divided by 1024 that
    // is 292.98, which the file page shows as 293.0 KiB.
    put("big.txt", big);
    // The name holds HTML's special characters, so a page that prints it unescaped would contain a
    // real tag.
    put("<x>&y.txt", "hostile name\n");
    commit("Fill the garden");
    // Each branch has a commit the other lacks, so this commit gets two parents and the graph
    // needs two lanes. From here main reaches four commits: the start, the feature, the filling
    // and the merge.
    EXPECT_EQ(
        site_->Git({"merge", "-q", "--no-ff", "-m", "Merge feature", "feature"}, work).exit_code,
        0);
    std::string token = site_->Token(ann);
    base::Output pushed =
        site_->Git({"push", "-q", site_->URL(garden, "ann", token), "main", "feature", "v1"}, work);
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err << site_->server->Out() << site_->server->Err();
    // The private repository gets the same content, so a 404 for it comes from who is asking and
    // not from an empty repository.
    EXPECT_EQ(site_->Git({"push", "-q", site_->URL(hidden, "ann", token), "main"}, work).exit_code,
              0);
    // A tree larger than a page's side tree: 21 folders of 100 files.
    const std::string many = site_->dir.Sub("wide");
    EXPECT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", many}).exit_code, 0);
    // The bounds give w00 to w20 and f000.txt to f099.txt. The browser test uses names from both
    // ranges and the totals: 21 folders and 2100 files.
    for (int d = 0; d <= 20; ++d) {
      const std::string folder = many + base::Sprintf("/w%02d", d);
      EXPECT_TRUE(base::MakeDirs(folder, 0755));
      for (int f = 0; f < 100; ++f)
        EXPECT_TRUE(base::WriteFileAtomic(folder + base::Sprintf("/f%03d.txt", f), "x\n", 0644));
    }
    EXPECT_EQ(site_->Git({"add", "-A"}, many).exit_code, 0);
    EXPECT_EQ(site_->Git({"commit", "-q", "-m", "Many files"}, many).exit_code, 0);
    EXPECT_EQ(site_->Git({"push", "-q", site_->URL(wide, "ann", token), "main"}, many).exit_code,
              0);
    // During suite set-up HasFailure reports the failures recorded in this function, those inside
    // put and commit included.
    ready_ = !::testing::Test::HasFailure();
  }
  // A fixture that could not be made fails every test instead of skipping it.
  void SetUp() override { ASSERT_TRUE(ready_) << "the fixture repository could not be made"; }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // Sends no cookie or token, so the answers are those for an anonymous visitor.
  static CurlAnswer get(const std::string& path) { return Curl(site_->URL(path)); }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and not renewed
  // between tests.
  static GitSite* site_;
  // Starts as false, so a set-up that breaks off before its last line also counts as failed.
  static bool ready_;
};
GitSite* PagesTest::site_ = nullptr;
bool PagesTest::ready_ = false;

TEST_F(PagesTest, Overview) {
  CurlAnswer a = get("/ann/garden");
  ASSERT_EQ(a.code, 200) << a.body;
  // The README, with its relative link placed at the revision.
  EXPECT_THAT(a.body, HasSubstr("<h1"));
  EXPECT_THAT(a.body, HasSubstr("Garden"));
  EXPECT_THAT(a.body, HasSubstr("/ann/garden/-/blob/docs/guide.md"));
  // Folders before files, the licence linked, the counts, the graph with the merge.
  EXPECT_LT(a.body.find(">bin</a>"), a.body.find(">big.txt</a>"));
  EXPECT_THAT(a.body, HasSubstr("/ann/garden/-/blob/LICENSE?rev=main"));
  EXPECT_THAT(a.body, HasSubstr("class=\"commitgraph-svg\""));
  // The feature commit and the one made on main meanwhile lie side by side until the merge, hence
  // two lanes.
  EXPECT_THAT(a.body, HasSubstr("commitgraph-slot lanes-2"));
  EXPECT_THAT(a.body, HasSubstr("Merge feature"));
  EXPECT_THAT(a.body, HasSubstr("&lt;x&gt;&amp;y.txt"));
  // Looks at the whole page, so one unescaped use of the name fails it even where another use is
  // escaped.
  EXPECT_THAT(a.body, Not(HasSubstr("<x>")));
}

TEST_F(PagesTest, FolderAndFilePages) {
  // The path is sent as written, already percent-encoded. All strings in has must occur in the
  // body and none of those in hasNot.
  struct Case {
    std::string name, path;
    int code;
    std::vector<std::string> has, hasNot;
  };
  // In the parent path case the slash is written %2F, so the client sees no ".." segment to fold
  // away and the server receives the path as it stands. The guide's link ../README.md must come
  // out as README.md at the root, since it starts from docs. HEAD~1 is not accepted as a revision
  // here and falls back to main with a 200, while the raw view does resolve it. The private rows
  // expect the same 404 text as a missing file.
  const Case kCases[] = {
      {"root folder", "/ann/garden/-/tree", 200, {">docs</a>", "README.md"}, {}},
      {"nested folder", "/ann/garden/-/tree/docs", 200, {">deep</a>", ">guide.md</a>"}, {}},
      {"a file is no folder", "/ann/garden/-/tree/README.md", 404, {"404 page not found"}, {}},
      {"missing folder", "/ann/garden/-/tree/nothing", 404, {"404 page not found"}, {}},
      {"parent path", "/ann/garden/-/tree/docs/..%2F..", 404, {"404 page not found"}, {}},
      {"missing file", "/ann/garden/-/blob/nothing.txt", 404, {"404 page not found"}, {}},
      {"empty file path", "/ann/garden/-/blob/", 404, {"404 page not found"}, {}},
      {"highlighted code",
       "/ann/garden/-/blob/src/main.c",
       200,
       {"class=\"hl-c\"", "id=\"L2\""},
       {}},
      {"markdown rendered with its source",
       "/ann/garden/-/blob/docs/guide.md",
       200,
       {"class=\"mdsource\"", "/ann/garden/-/blob/README.md"},
       {}},
      {"large text cut", "/ann/garden/-/blob/big.txt", 200, {"afgekapt", "293.0 KiB"}, {}},
      {"a picture",
       "/ann/garden/-/blob/img/logo.png",
       200,
       {"imgpreview"},
       {"Binary file; no preview."}},
      {"text named .png", "/ann/garden/-/blob/fake.png", 200, {"not a picture"}, {"imgpreview"}},
      {"binary",
       "/ann/garden/-/blob/bin/data.bin",
       200,
       {"Binary file; no preview."},
       {"imgpreview"}},
      {"a tag first in the picker",
       "/ann/garden/-/tree?rev=v1",
       200,
       {"<option value=\"v1\" selected>"},
       {">feature.txt</a>"}},
      {"a refused revision shows the default branch",
       "/ann/garden?rev=HEAD~1",
       200,
       {"<option value=\"main\" selected>"},
       {}},
      {"private, anonymous", "/ann/hidden", 404, {"404 page not found"}, {}},
      {"private tree, anonymous", "/ann/hidden/-/tree", 404, {"404 page not found"}, {}},
      {"private tree rows, anonymous",
       "/ann/hidden/-/tree-rows?dir=",
       404,
       {"404 page not found"},
       {}},
      {"private tree matches, anonymous",
       "/ann/hidden/-/tree-rows?q=a",
       404,
       {"404 page not found"},
       {}},
  };
  // The checks are EXPECT with the case's name, so one wrong row does not hide the others.
  for (const Case& c : kCases) {
    CurlAnswer a = get(c.path);
    EXPECT_EQ(a.code, c.code) << c.name;
    for (const std::string& s : c.has) EXPECT_THAT(a.body, HasSubstr(s)) << c.name;
    for (const std::string& s : c.hasNot) EXPECT_THAT(a.body, Not(HasSubstr(s))) << c.name;
  }
  // The tag's picker lists it before the branches.
  CurlAnswer tag = get("/ann/garden/-/tree?rev=v1");
  EXPECT_LT(tag.body.find("value=\"v1\""), tag.body.find("value=\"main\""));
}

TEST_F(PagesTest, InTheBrowser) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  auto browser = testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  // The first star takes the value out of the result, the second follows the pointer in it. b
  // refers to what browser holds, so browser must stay in scope.
  auto& b = **browser;

  // Load fails only the call when the page cannot be loaded, which ends the test; the problems of
  // a page that did load come back as a list, and the test goes on after reporting them.
  auto problems = b.Load(site_->URL("/ann/garden"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  // The README's picture loads lazily: ask for it and wait.
  auto readme = b.Eval(
      "document.querySelector('.readme h1') !== null && new Promise(done => {"
      " const img = document.querySelector('.readme img'); img.loading = 'eager';"
      " if (img.complete && img.naturalWidth) return done(img.naturalWidth);"
      " img.addEventListener('load', () => done(img.naturalWidth));"
      " img.addEventListener('error', () => done(-1)); })");
  ASSERT_TRUE(readme) << readme.error().Text();
  // The script yields the picture's natural width, 8 for the fixture's PNG. A picture that fails
  // to load gives -1 and a README without a heading gives false, so both show up as a different
  // value.
  EXPECT_EQ(*readme, "8");
  auto nodes = b.Eval("document.querySelectorAll('svg.commitgraph-svg a.commitgraph-node').length");
  ASSERT_TRUE(nodes);
  // One node for each of the four commits that main reaches, the merge included.
  EXPECT_EQ(*nodes, "4");
  // The repository's contribution calendar: a year of days with the day texts as tips.
  auto calendar = b.Eval(
      "document.querySelectorAll('.heat .heat-day:not(.off)').length >= 365 && "
      "document.querySelectorAll('.heat .heat-day[title]:not(.off)').length === "
      "document.querySelectorAll('.heat .heat-day:not(.off)').length");
  ASSERT_TRUE(calendar) << calendar.error().Text();
  // True needs both halves: at least 365 days that are not marked off, and as many of those with a
  // title as there are in total.
  EXPECT_EQ(*calendar, "true");
  // The default branch glows in the graph.
  auto glowing = b.Eval("document.querySelectorAll('.commitgraph .is-glow').length > 0");
  ASSERT_TRUE(glowing);
  EXPECT_EQ(*glowing, "true");

  problems = b.Load(site_->URL("/ann/garden/-/blob/src/main.c"));
  ASSERT_TRUE(problems);
  EXPECT_THAT(*problems, IsEmpty());
  auto highlighted = b.Eval("document.querySelectorAll('table.code .hl-c').length");
  ASSERT_TRUE(highlighted);
  // The comment at the top of main.c is the one piece of the file that gets this class.
  EXPECT_EQ(*highlighted, "1");

  // The side tree opens the way to the file and hides the rest of closed folders.
  problems = b.Load(site_->URL("/ann/garden/-/blob/docs/deep/a/b/c.txt"));
  ASSERT_TRUE(problems);
  EXPECT_THAT(*problems, IsEmpty());
  auto open = b.Eval(
      "['docs','docs/deep','docs/deep/a','docs/deep/a/b'].map(p => document.querySelector("
      "'.tree-row[data-path=\"' + p + '\"]').getAttribute('data-open')).join('') + ' ' + "
      "document.querySelector('.tree-row[data-path=\"src/main.c\"]').hidden");
  ASSERT_TRUE(open);
  // Four ones, one for each folder on the way to c.txt, then true because the row of src/main.c is
  // hidden while src is closed. Eval answers in JSON, so a string comes back in quotes and a
  // number without.
  EXPECT_EQ(*open, "\"1111 true\"");

  // Of a tree larger than its share the page says how many entries it left out; a folder's rows
  // arrive as it opens, and a filter finds what the page does not hold.
  problems = b.Load(site_->URL("/ann/wide/-/tree"));
  ASSERT_TRUE(problems);
  EXPECT_THAT(*problems, IsEmpty());
  auto notice = b.Eval("document.querySelector('.tree-notice').textContent");
  ASSERT_TRUE(notice);
  // The tree has 2121 entries. The page holds the 21 folders, which leaves the 2100 files.
  EXPECT_EQ(*notice,
            "\"2100 entries are not listed here: open their folders or search for them.\"");
  // Goes at the end of a promise's body that has already defined want and has done as its
  // resolver, since poll runs at once. want returns null until its condition holds; it is asked
  // again every 50 ms, and after 20 seconds the promise ends with 'timeout', which then shows in
  // the failed comparison.
  const std::string poll =
      "const t = Date.now(); (function poll() { const v = want(); if (v !== null) return done(v);"
      " if (Date.now() - t > 20000) return done('timeout'); setTimeout(poll, 50); })();";
  auto opened = b.Eval(
      "new Promise(done => { document.querySelector('.tree-row[data-path=\"w05\"]').click();"
      " const want = () => { const r = document.querySelector("
      "'.tree-row[data-path=\"w05/f050.txt\"]'); return r ? String(!r.hidden) + ' ' + "
      "document.querySelectorAll('.tree-row[data-path^=\"w05/\"]').length : null; }; " +
      poll + " })");
  ASSERT_TRUE(opened) << opened.error().Text();
  // The row of f050.txt is visible, and all 100 files of w05 have arrived with it.
  EXPECT_EQ(*opened, "\"true 100\"");
  // Setting value from a script fires no event, so the input event is sent by hand. The capital F
  // shows that the search ignores case.
  auto searched = b.Eval(
      "new Promise(done => { const f = document.querySelector('.tree-filter'); f.value = 'F077';"
      " f.dispatchEvent(new Event('input')); const found = document.querySelector('.tree-found');"
      " const want = () => !found.hidden && found.querySelector('.tree-row') ? "
      "found.querySelectorAll('.tree-row').length + ' ' + "
      "!!found.querySelector('[data-path=\"w20/f077.txt\"]') + ' ' + "
      "document.querySelector('.tree-rows').hidden : null; " +
      poll + " })");
  ASSERT_TRUE(searched) << searched.error().Text();
  // Each of the 21 folders has one f077.txt, and the folders are listed along with their matches:
  // 42 rows. w20 was never opened, so its match cannot come from rows already on the page. The
  // normal tree is hidden meanwhile.
  EXPECT_EQ(*searched, "\"42 true true\"");
  // Read straight after the event without polling: emptying the filter has to bring the tree back
  // at once.
  auto cleared = b.Eval(
      "(() => { const f = document.querySelector('.tree-filter'); f.value = '';"
      " f.dispatchEvent(new Event('input')); return document.querySelector('.tree-found').hidden"
      " + ' ' + document.querySelector('.tree-rows').hidden; })()");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, "\"true false\"");

  // The picture preview is enlarged without smoothing.
  problems = b.Load(site_->URL("/ann/garden/-/blob/img/logo.png"));
  ASSERT_TRUE(problems);
  EXPECT_THAT(*problems, IsEmpty());
  auto width = b.Eval("document.querySelector('.imgpreview img').width");
  ASSERT_TRUE(width);
  // The width as laid out, not the picture's own: 8 pixels enlarged 16 times.
  EXPECT_EQ(*width, "128");

  const std::string dir = ::testing::TempDir();
  for (int w : {1400, 700}) {
    for (const std::string& page :
         {std::string("/ann/garden"), std::string("/ann/garden/-/blob/src/main.c")}) {
      // "/ann/garden" has 11 characters, so it gives repo-1400.png, while the longer file page
      // gives repo-1400-file.png. Without the suffix the second page would overwrite the first.
      std::string file =
          dir + "/repo-" + std::to_string(w) + (page.size() > 12 ? "-file" : "") + ".png";
      auto shot = testing::Screenshot(site_->URL(page), file, w, 900);
      ASSERT_TRUE(shot) << shot.error().Text();
      // A file that cannot be read becomes "", which fails the check as well.
      EXPECT_TRUE(base::ReadFile(file).value_or("").starts_with("\x89PNG"));
    }
  }
}

// The clone menu names the scheme of the address it shows: an installation whose base address
// is plain http is not labelled "HTTPS", one behind TLS is.
TEST(CloneMenu, LabelFollowsTheScheme) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  auto browser = testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto& b = **browser;
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    // A new site for each scheme, because the base address is set in the config before the start.
    // The browser is shared by both rounds.
    GitSite site;
    store::User ann = site.User("ann");
    site.Repo(ann, "plot", "public");
    const std::string base = scheme + "://127.0.0.1:" + std::to_string(site.port);
    auto config = base::ReadFile(site.config);
    ASSERT_TRUE(config);
    std::string text = *config;
    const std::string was = "base_url: http://127.0.0.1:" + std::to_string(site.port);
    // Without this check a config written differently would make replace throw on the position
    // npos instead of showing the text.
    ASSERT_NE(text.find(was), std::string::npos) << text;
    text.replace(text.find(was), was.size(), "base_url: " + base);
    ASSERT_TRUE(base::WriteFileAtomic(site.config, text, 0644));
    site.Start();
    auto problems = b.Load(site.URL("/ann/plot"));
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty());
    // The menu must be open before the label is read: innerText leaves out text that is not
    // rendered.
    auto opened = b.Eval("document.querySelector('details.clonemenu summary').click()");
    ASSERT_TRUE(opened) << opened.error().Text();
    // Picks the first address that has a scheme, passing over inputs without "://". The label is
    // the text of the element around that input.
    auto label = b.Eval(
        "(() => { const i = [...document.querySelectorAll('.clonebox input')].find("
        "i => i.value.includes('://')); return [i.parentElement.innerText.trim(), i.value,"
        " i.checkVisibility()]; })()");
    ASSERT_TRUE(label) << label.error().Text();
    const std::string want = scheme == "https" ? "HTTPS" : "HTTP";
    // The final true is checkVisibility, which shows that the click really opened the menu.
    EXPECT_EQ(*label, "[\"" + want + "\",\"" + base + "/ann/plot.git\",true]");
    // The page leaves before its site stops, so that none of its late requests fails into the
    // next site's load.
    ASSERT_TRUE(b.Load("about:blank"));
  }
}

}  // namespace
}  // namespace wendrix::e2e
