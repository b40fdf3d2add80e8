// Who a commit is shown as, in headless Chromium at 1400 and 700 px against the real wendrix
// serve: a commit whose author is nobody here, pushed by a user, shows the pusher's name linked
// to the pusher's page with the pusher's picture, the author's own name beside it and the
// "pushed by" mark, on the commit list, the commit page, the overview's head commit and a
// merge request's commits; without the mark when the names differ only in letter case; and a
// commit of a user by that user's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/merge_requests.h"
#include "store/pushers.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using ::testing::IsEmpty;

// A commit of the work tree with the author given.
std::string commitAs(GitSite& site, const std::string& work, const std::string& author,
                     const std::string& file, const std::string& message) {
  EXPECT_TRUE(base::WriteFileAtomic(work + "/" + file, message + "\n", 0644));
  EXPECT_EQ(site.Git({"add", "-A"}, work).exit_code, 0);
  auto made = site.Git({"commit", "-q", "--author", author, "-m", message}, work);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return base::Trim(site.Git({"rev-parse", "HEAD"}, work).out);
}

// What the author part of one commit shows, read from the element the selector finds: the
// linked name and its address, the name beside it, the mark, whether the picture is the
// identicon, and whether the mark and the name beside it lie inside the viewport and inside
// the selector's element.
const char* const kShown = R"JS(
  (sel => {
    const box = document.querySelector(sel);
    if (!box) return null;
    const who = box.querySelector('.commit-by > :first-child');
    const raw = box.querySelector('.commit-rawname');
    const mark = box.querySelector('.pushedby');
    const inside = el => {
      if (!el) return true;
      const r = el.getBoundingClientRect(), b = box.getBoundingClientRect();
      return el.checkVisibility() && r.width > 0 && r.left >= b.left - 1 && r.right <= b.right + 1
          && r.right <= document.documentElement.clientWidth;
    };
    return {
      who: who ? who.textContent.trim() : '',
      href: who && who.tagName === 'A' ? who.getAttribute('href') : '',
      raw: raw ? raw.textContent.trim() : '',
      mark: mark ? mark.textContent.trim() : '',
      ident: !!box.querySelector('.ident'),
      fits: inside(raw) && inside(mark),
    };
  })
)JS";

TEST(PushedByMark, PusherBesideAnAuthorWhoIsNobodyHere) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  GitSite site;
  store::User u1 = site.User("u1");
  store::Repo repo = site.Repo(u1, "proj", "public");
  site.Start();
  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  // The e-mail's local part names the user u1: a commit of u1's.
  const std::string own = commitAs(site, work, "Ulla <u1@company.example>", "a.txt", "Weed");
  // Nobody here, but by the pusher's name in other letters.
  const std::string cased = commitAs(site, work, "U1 <someone@elsewhere.example>", "b.txt", "Sow");
  const std::string ext =
      commitAs(site, work, "Ext Contributor <ext@contrib.example>", "c.txt", "Plant");
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "topic"}, work).exit_code, 0);
  const std::string topic =
      commitAs(site, work, "Ext Contributor <ext@contrib.example>", "d.txt", "Prune");
  auto pushed =
      site.Git({"push", "-q", site.URL(repo, "u1", site.Token(u1)), "main", "topic"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  ASSERT_TRUE(testing::WaitFor([&] {
    auto p = store::PushersBySHA(*site.db, Ctx(), repo.ID, {own, cased, ext, topic});
    return p && p->size() == 4;
  })) << "the pushes' pushers are remembered";
  auto mr =
      store::CreateMergeRequest(*site.db, Ctx(), repo.ID, u1.ID, "Prune", "", "topic", "main");
  ASSERT_TRUE(mr) << mr.error().Text();

  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  auto load = [&](const std::string& url) {
    auto problems = b.Load(url);
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty()) << url;
  };
  auto shown = [&](const std::string& selector) {
    auto out = b.Eval(std::string(kShown) + "(" + nlohmann::json(selector).dump() + ")");
    EXPECT_TRUE(out) << selector << ": " << (out ? "" : out.error().Text());
    return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
  };
  auto shot = [&](const std::string& name, int width) {
    auto png = b.CapturePNG();
    ASSERT_TRUE(png);
    (void)base::WriteFileAtomic("commit-authors-" + name + "-" + std::to_string(width) + ".png",
                                *png, 0644);
  };
  const nlohmann::json pushedBy = {
      {"who", "u1"},    {"href", "/users/u1"}, {"raw", "Ext Contributor"}, {"mark", "pushed by u1"},
      {"ident", false}, {"fits", true}};
  const nlohmann::json sameName = {{"who", "u1"}, {"href", "/users/u1"}, {"raw", ""},
                                   {"mark", ""},  {"ident", false},      {"fits", true}};
  const std::string home = site.URL("/u1/proj");
  for (int width : {1400, 700}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(b.SetViewport(width, 900));
    load(home + "/-/commits");
    EXPECT_EQ(shown("[data-commit='" + ext + "'] .commitmain"), pushedBy);
    EXPECT_EQ(shown("[data-commit='" + cased + "'] .commitmain"), sameName);
    EXPECT_EQ(shown("[data-commit='" + own + "'] .commitmain"), sameName);
    shot("list", width);
    load(home + "/-/commit/" + ext);
    EXPECT_EQ(shown(".commithead"), pushedBy);
    shot("commit", width);
    load(home + "/-/commit/" + cased);
    EXPECT_EQ(shown(".commithead"), sameName);
    load(home);
    EXPECT_EQ(shown(".headbar"), pushedBy);
    shot("overview", width);
    load(home + "/-/merge-requests/" + std::to_string(mr->Number) + "?tab=commits");
    nlohmann::json row = shown(".commitlist li");
    row.erase("ident");  // The list shows no pictures.
    nlohmann::json want = pushedBy;
    want.erase("ident");
    EXPECT_EQ(row, want);
  }
}

}  // namespace
}  // namespace wendrix::e2e
