// The releases page in headless Chromium: a maintainer's page with its delete forms, which ask
// before they send and take the browser back to the release, and the same page for a visitor to
// whom only the releases are public, with the home page that lists it. Every page loads
// without console or content security policy problems; the screenshots land in the test's
// folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "httpclient.h"
#include "release_site.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The ASSERT macros return from this helper alone, so a failed screenshot marks the test as failed
// while its remaining steps still run. A bare file name is written relative to the working
// directory.
void shoot(wendrix::testing::Browser& b, const std::string& file) {
  auto shot = b.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  ASSERT_TRUE(base::WriteFileAtomic(file, *shot, 0644));
}

// Both halves share one server and one repository, so order matters: the visitor sees what the
// maintainer's deletions left, release v1.0.0 with a single file.
TEST(ReleasesBrowser, MaintainerAndReleaseOnlyVisitor) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  ReleaseSite s;
  // The code is private and only the releases are public, which is what sets the two views apart.
  // The description has two lines so that the visitor's exact text comparisons fail if the second
  // one ever shows.
  store::Repo repo = s.Repo("tool", "private", "public",
                            "A small tool that sorts photos by date\nSecond line stays private.");
  // Both tags name the same commit. Its hash is kept for the check that the visitor's page doesn't
  // reveal it.
  const std::string commit = s.Tags(repo, {"v1.0.0", "v1.1.0"});
  // The creation order counts, because the page is expected to list v1.1.0, made second, first.
  // Two files in each release give the four delete forms counted below.
  s.Release(repo, "v1.0.0", commit, {"tool-linux-amd64.tar.gz", "tool-windows.zip"});
  s.Release(repo, "v1.1.0", commit, {"checksums.txt", "tool-linux-amd64.tar.gz"});
  // Declared after the fixture whose handler it serves, so it is destroyed before it.
  Listening web(s.site.site->handler);

  {
    auto started = wendrix::testing::Browser::Start();
    ASSERT_TRUE(started) << started.error().Text();
    auto& b = **started;
    // The cookie has to be in place before the releases page loads, or the page would come back as
    // a visitor's, without delete forms.
    auto signedIn = wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), s.people["ann"].ID);
    ASSERT_TRUE(signedIn) << signedIn.error().Text();

    auto problems = b.Load(web.URL("/ann/tool/-/releases"));
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty());
    // Eval hands back the value as JSON text, hence the quotes inside each expected string.
    EXPECT_EQ(*b.Eval("[...document.querySelectorAll('article.release')].map(a => a.id)"),
              "[\"v1.1.0\",\"v1.0.0\"]");
    EXPECT_EQ(*b.Eval("document.querySelector('.sidenav .on').textContent"), "\"Releases\"");
    EXPECT_EQ(*b.Eval("document.querySelectorAll('.releasecommit').length"), "2");
    EXPECT_EQ(*b.Eval("document.querySelectorAll('form.assetdelete').length"), "4");
    EXPECT_EQ(*b.Eval("document.querySelectorAll('[style]').length"), "0");
    shoot(b, "releases-maintainer.png");
    // The dots in the id need a CSS escape, or \".1\" would be read as the start of a class. Four
    // backslashes here become two in the script and one in the selector.
    ASSERT_TRUE(
        b.Eval("document.querySelector('#v1\\\\.1\\\\.0 form.releasedelete')"
               ".scrollIntoView({block: 'center'})"));
    shoot(b, "releases-forms.png");

    // A file's delete form asks first; cancelling sends nothing.
    const std::string file = s.AssetPath(repo, "v1.0.0", "tool-windows.zip");
    // A script fragment, not a result: each Eval that uses it looks the form up afresh in the
    // current page. The end of the action address tells the release's two files apart.
    const std::string pick =
        "[...document.querySelectorAll('#v1\\\\.0\\\\.0 form.assetdelete')]"
        ".find(f => f.action.endsWith('/tool-windows.zip/delete'))";
    // The comma operator clicks first and then yields the array, so the values describe the page
    // with the dialog open. The unchanged path shows that the form has not been sent.
    EXPECT_EQ(*b.Eval(pick + ".querySelector('button').click(),"
                             "[document.querySelector('dialog.modal').open,"
                             " document.querySelector('.modal-question').textContent,"
                             " location.pathname]"),
              "[true,\"Delete file tool-windows.zip from this release? The tag and source code "
              "stay.\",\"/ann/tool/-/releases\"]");
    shoot(b, "releases-confirm.png");
    EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal .secondary').click(),"
                      "document.querySelector('dialog.modal').open"),
              "false");
    EXPECT_TRUE(base::Exists(file));

    // Confirmed, the file goes and the browser is back at its release.
    ASSERT_TRUE(b.Eval(pick + ".querySelector('button').click()"));
    // Confirming sends the form and loads a new page, so the problems of that load are checked as
    // after Load.
    problems = b.Click("dialog.modal .modal-actions .button:not(.secondary)");
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty());
    // The release outlives its file, so the address ends in its anchor. After a whole release is
    // deleted, the address below has none.
    EXPECT_EQ(*b.Eval("location.pathname + location.hash"), "\"/ann/tool/-/releases#v1.0.0\"");
    EXPECT_EQ(*b.Eval("document.querySelector('.flash-notice').textContent"), "\"File deleted.\"");
    EXPECT_FALSE(base::Exists(file));
    EXPECT_TRUE(base::Exists(s.AssetPath(repo, "v1.0.0", "tool-linux-amd64.tar.gz")));

    // The release with its tag, after the same question.
    ASSERT_TRUE(b.Eval("document.querySelector('#v1\\\\.1\\\\.0 input[name=delete_tag]').click()"));
    // With the tag box ticked, the question promises only that the source code stays, unlike the
    // file's question, which also keeps the tag.
    EXPECT_EQ(*b.Eval("document.querySelector('#v1\\\\.1\\\\.0 form.releasedelete button').click(),"
                      "document.querySelector('.modal-question').textContent"),
              "\"Delete release v1.1.0 and all its files? The source code stays.\"");
    problems = b.Click("dialog.modal .modal-actions .button:not(.secondary)");
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty());
    EXPECT_EQ(*b.Eval("location.pathname + location.hash"), "\"/ann/tool/-/releases\"");
    EXPECT_EQ(*b.Eval("document.querySelector('.flash-notice').textContent"),
              "\"Release deleted.\"");
    EXPECT_EQ(*b.Eval("[...document.querySelectorAll('article.release')].map(a => a.id)"),
              "[\"v1.0.0\"]");
    // The release and its tag must both go, while v1.0.0 keeps its tag although it points to the
    // same commit.
    EXPECT_FALSE(s.HasRelease(repo, "v1.1.0"));
    EXPECT_FALSE(s.HasTag(repo, "v1.1.0"));
    EXPECT_TRUE(s.HasTag(repo, "v1.0.0"));
    shoot(b, "releases-deleted.png");
  }

  // A visitor: the home page lists the repository, which leads to its releases alone.
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  // No session cookie is set in this second browser, so the server treats it as a visitor.
  auto problems = b.Load(web.URL("/"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  // The whole item is compared, so it proves that a private repository is listed for its releases
  // and that only the first description line appears.
  EXPECT_EQ(*b.Eval("document.querySelector('.releaserepos li').textContent.trim()"),
            "\"T ann/tool releases only A small tool that sorts photos by date\"");
  shoot(b, "releases-home.png");

  problems = b.Click(".releaserepos a");
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("location.pathname"), "\"/ann/tool/-/releases\"");
  EXPECT_EQ(*b.Eval("document.querySelector('.releasenote').textContent"),
            "\"A small tool that sorts photos by date · Only the releases of this project are "
            "public.\"");
  // Forms are counted inside main only; others elsewhere on the page don't matter here.
  EXPECT_EQ(*b.Eval("document.querySelectorAll('main .releasecommit, main form').length"), "0");
  EXPECT_EQ(*b.Eval("[...document.querySelectorAll('.sidenav a')].map(a => a.textContent)"),
            "[\"Releases\"]");
  // Seven digits catch the shortened hash as well as the full one, anywhere in the page's text.
  EXPECT_THAT(*b.Eval("document.body.textContent"), Not(HasSubstr(commit.substr(0, 7))));
  // The first link is now tool-linux-amd64.tar.gz of v1.0.0, the one file left. Eval waits for the
  // promise, so the array holds the finished response's status and header.
  shoot(b, "releases-visitor.png");

  // The file downloads from the page.
  EXPECT_EQ(*b.Eval("fetch(document.querySelector('.assets a').href).then(r => "
                    "[r.status, r.headers.get('Content-Disposition')])"),
            "[200,\"attachment; filename=\\\"tool-linux-amd64.tar.gz\\\"\"]");
  // The fetch ran after the last page load was checked, so problems are collected once more.
  auto after = b.Problems();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_THAT(*after, IsEmpty());
}

}  // namespace
}  // namespace wendrix::server::testing
