// The merge-request pages in headless Chromium: the new form's branch choice reloads it and its
// Preview tab shows the server's rendering; on the merge request's page a drag across the
// gutter picks consecutive lines (deleted rows passed over, a hunk break ending the pick) and
// fills the line form with a suggestion block, the comment then shows under its line, and
// ticking it opens the apply dialog whose commit lands on the source branch; a reply button
// prepares the comment form. No console or content security policy problems at two widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "httpclient.h"
#include "push_site.h"
#include "support/browser.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string numbered(int n, int changed_a, int changed_b) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += (i == changed_a || i == changed_b ? "new " : "line ") + std::to_string(i) + "\n";
  }
  return out;
}

bool waitEval(wendrix::testing::Browser& b, const std::string& expr) {
  return wendrix::testing::WaitFor([&] { return b.Eval(expr).value_or("") == "true"; },
                                   std::chrono::seconds(20));
}

void shot(wendrix::testing::Browser& b, int width, const std::string& name) {
  ASSERT_TRUE(b.SetViewport(width, 900));
  auto png = b.CapturePNG();
  ASSERT_TRUE(png) << png.error().Text();
  (void)base::WriteFileAtomic(name, *png, 0644);
}

// Dispatches a mouse event of that type on the first element the selector finds.
std::string mouse(const std::string& type, const std::string& selector) {
  return "(() => { const el = document.querySelector('" + selector +
         "'); el.dispatchEvent(new MouseEvent('" + type +
         "', {bubbles: true, cancelable: true, button: 0})); return true; })()";
}

TEST(MRBrowser, PickCommentApplyAndReply) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  PushSite push;
  push.Commit({{"a.txt", numbered(40, 0, 0)}});
  push.Send("main");
  // Line 10 and line 30 change: two hunks, 7-13 and 27-33.
  push.Feature("feat", {{"a.txt", numbered(40, 10, 30)}});
  store::MergeRequest mr = push.Open("feat");
  store::Session s = push.site_.SignIn("ann", base::Now() + std::chrono::hours(1));
  Listening web(push.site_.handler);
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), s.ID));
  const std::string page = "/ann/site/-/merge-requests/" + std::to_string(mr.Number);

  // The new form: a changed select reloads it; Preview shows the rendered text.
  auto problems = b.Load(web.URL("/ann/site/-/merge-requests/new"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  shot(b, 1400, "newmr-1400.png");
  shot(b, 700, "newmr-700.png");
  ASSERT_TRUE(
      b.Eval("(() => { const sel = document.querySelector('[data-mr-pick] select[name=target]');"
             " sel.value = 'feat'; sel.dispatchEvent(new Event('change')); return true; })()"));
  ASSERT_TRUE(waitEval(b, "location.search.includes('target=feat')"));
  ASSERT_TRUE(b.Load(web.URL("/ann/site/-/merge-requests/new")));
  ASSERT_TRUE(b.Eval("document.querySelector('textarea[name=description]').value = '**bold**'"));
  ASSERT_TRUE(b.Eval("document.querySelector('[data-md-tab=preview]').click()"));
  ASSERT_TRUE(waitEval(
      b,
      "document.querySelector('[data-md-preview]').innerHTML.includes('<strong>bold</strong>')"));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-md-preview]').hidden"), "false");
  EXPECT_EQ(
      *b.Eval("document.querySelector('[data-md-tab=preview]').getAttribute('aria-selected')"),
      "\"true\"");

  // The Changes tab alone; a wrongly cased tab shows the overview.
  problems = b.Load(web.URL(page + "?tab=Changes"));
  ASSERT_TRUE(problems);
  EXPECT_EQ(*b.Eval("document.getElementById('tab-overview').hidden"), "false");
  problems = b.Load(web.URL(page + "?tab=changes"));
  ASSERT_TRUE(problems);
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("document.getElementById('tab-overview').hidden"), "true");
  EXPECT_EQ(*b.Eval("document.getElementById('tab-changes').hidden"), "false");
  shot(b, 1400, "mr-changes-1400.png");
  shot(b, 700, "mr-changes-700.png");
  ASSERT_TRUE(b.SetViewport(1400, 900));

  // A drag from line 9 to line 28 picks 9 to 13: the deleted row of line 10 is passed over and
  // the hunk break ends the pick.
  const std::string row = ".difffile[data-path=\"a.txt\"] table.inline tr[data-line=\"";
  ASSERT_TRUE(b.Eval(mouse("mousedown", row + "9\"] .gutter")));
  ASSERT_TRUE(b.Eval(mouse("mouseover", row + "28\"] .code")));
  ASSERT_TRUE(b.Eval(mouse("mouseup", "body")));
  EXPECT_EQ(*b.Eval("[...document.querySelectorAll('tr.picked')].map(r => r.dataset.line).join()"),
            "\"9,10,11,12,13\"");
  ASSERT_TRUE(b.Eval("document.querySelector('[data-bubble]').click()"));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line-form] textarea').value"),
            "\"```suggestion\\nline 9\\nnew 10\\nline 11\\nline 12\\nline 13\\n```\\n\"");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line-form] [name=line_start]').value + '-' + "
                    "document.querySelector('[data-line-form] [name=line_end]').value"),
            "\"9-13\"");
  EXPECT_EQ(*b.Eval("document.activeElement === document.querySelector('[data-line-form] "
                    "textarea')"),
            "true");
  // Cancel clears it all.
  ASSERT_TRUE(b.Eval("document.querySelector('[data-line-cancel]').click()"));
  EXPECT_EQ(*b.Eval("document.querySelectorAll('tr.picked').length"), "0");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line-form]').hidden"), "true");

  // Again, with a replacement, and posted: the comment shows under line 11.
  ASSERT_TRUE(b.Eval(mouse("mousedown", row + "11\"] .gutter")));
  ASSERT_TRUE(b.Eval(mouse("mouseover", row + "11\"] .code")));
  ASSERT_TRUE(b.Eval(mouse("mouseup", "body")));
  ASSERT_TRUE(b.Eval("document.querySelector('[data-bubble]').click()"));
  ASSERT_TRUE(
      b.Eval("document.querySelector('[data-line-form] textarea').value = "
             "'```suggestion\\nbetter 11\\n```\\n'"));
  problems = b.Click("[data-line-form] button[type=submit]");
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  ASSERT_TRUE(b.Load(web.URL(page + "?tab=changes")));
  EXPECT_EQ(
      *b.Eval("!!document.querySelector('" + row + "11\"] + tr.linenotes [data-suggestion]')"),
      "true");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-apply-bar]').hidden"), "true");
  ASSERT_TRUE(
      b.Eval("(() => { const box = document.querySelector('[data-suggestion]');"
             " box.checked = true; box.dispatchEvent(new Event('change', {bubbles: true}));"
             " return true; })()"));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-apply-bar]').hidden"), "false");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-apply-count]').textContent"), "\"1\"");
  ASSERT_TRUE(b.Eval("document.querySelector('[data-apply-open]').click()"));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-apply-dialog]').open"), "true");
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[data-apply-ids] input[name=id]').length"), "1");
  problems = b.Click("[data-apply-dialog] button[type=submit]");
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_THAT(wendrix::testing::Git({"-C", push.bare_, "show", "feat:a.txt"}),
              HasSubstr("better 11\nline 12"));

  // A reply button fills and focuses the comment form.
  ASSERT_TRUE(b.Load(web.URL(page)));
  ASSERT_TRUE(b.Eval("document.querySelector('[data-reply]').click()"));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-reply-parent]').value !== ''"), "true");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-reply-label]').textContent"), "\"ann\"");
  EXPECT_EQ(*b.Eval("document.activeElement === document.querySelector('#comment-form textarea')"),
            "true");
  auto late = b.Problems();
  ASSERT_TRUE(late);
  EXPECT_THAT(*late, IsEmpty());
}

}  // namespace
}  // namespace wendrix::server::testing
