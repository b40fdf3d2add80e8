// Every number field of the site in headless Chromium, one table, one browser: a value the
// browser's number input takes in exponent form ("5e1", "1e3", "1e1") is sent as typed, and the
// server reads it as the number it is, stores that number and says it saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "create_site.h"
#include "httpclient.h"
#include "runner/runner.h"
#include "server/ci/ci_area.h"
#include "store/approvals.h"
#include "store/ci/stale_manual.h"
#include "store/repo_stale.h"
#include "store/repos.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace number_fields {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

TEST(NumberFieldsBrowser, ExponentFormsAreReadAsTheirNumbers) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  CreateSite site;
  auto ann = site.As("ann");  // The first user administers the installation.
  ASSERT_EQ(site.Post(&ann, "/new/repo", {{"name", "app"}})->Code(), 303);
  auto repo = store::RepoByPath(site.st(), Ctx(), "ann", "app");
  ASSERT_TRUE(repo) << repo.error().Text();
  // The built-in runner, for its panel.
  auto ci = std::make_shared<runner::Runner>();
  ci->Store = &site.st();
  ci->Jobs = std::make_shared<runnercfg::Tracker>();
  ciArea(site.srv()).Runner = ci;
  const std::string cacheDir = site.dir.Sub("cache");
  const std::string state = site.srv().StateDir;
  Listening web(site.site->handler);

  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), ann.ID));

  auto fileHas = [](const std::string& path, const std::string& part) {
    const std::string text = base::ReadFile(path).value_or("");
    return text.find(part) != std::string::npos;
  };
  struct Field {
    std::string name;
    std::string page;     // Where the form is.
    std::string form;     // The form's selector.
    std::string field;    // The number field's name.
    std::string typed;    // What the person types.
    std::string landing;  // The page the form leads to.
    std::function<bool()> stored;
    std::string before;  // Script run before typing, to fill the other fields.
  };
  const Field kFields[] = {
      {"approvals of a repository", "/ann/app/-/settings?tab=approvals",
       "form[action='/ann/app/-/approvals']", "required_count", "5e1", "/ann/app/-/settings",
       [&] {
         auto p = store::GetApproval(site.st(), Ctx(), store::ScopeKind::kRepo, repo->ID);
         return p && p->RequiredCount == 50;
       }},
      {"stale days of a repository", "/ann/app/-/settings", "form[action='/ann/app/-/settings']",
       "stale_manual_days", "1e1", "/ann/app/-/settings",
       [&] {
         auto days = store::RepoStaleManualDays(site.st(), Ctx(), repo->ID);
         return days && *days == 10;
       }},
      {"stale days of the installation", "/admin/pipelines", ".stale-form", "stale_manual_days",
       "2e1", "/admin/pipelines",
       [&] {
         auto days = store::StaleManualDays(site.st(), Ctx());
         return days && *days == 20;
       }},
      {"read cache size", "/setup", "form[action='/setup/cache']", "max_mb", "1e3", "/setup",
       [&] { return fileHas(state + "/cache.json", "\"max_mb\":1000"); },
       "document.getElementById('cache-path').value = " + quoted(cacheDir)},
      {"jobs at the same time of the runner", "/admin/runner", "form.rui-form", "concurrency",
       "1e1", "/admin/runner",
       [&] { return fileHas(state + "/runner-settings.json", "\"concurrency\": 10"); }},
      {"pipeline to show", "/ann/app/-/pipelines", "details.pipeshow form", "show", "1e1",
       "/ann/app/-/pipelines/10", [] { return true; }},
  };
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    auto problems = b.Load(web.URL(f.page));
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty());
    if (!f.before.empty()) {
      ASSERT_TRUE(b.Eval(f.before));
    }
    const std::string input = f.form + " input[name=" + f.field + "]";
    // The browser takes the value as typed, as a valid number.
    auto typed = b.Eval("(() => { const i = document.querySelector(" + quoted(input) +
                        "); i.value = " + quoted(f.typed) +
                        "; return i.value + ' ' + i.validity.valid; })()");
    ASSERT_TRUE(typed) << typed.error().Text();
    ASSERT_EQ(*typed, quoted(f.typed + " true"));
    problems = b.Click(f.form + " button[type=submit]");
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_EQ(*b.Eval("location.pathname"), quoted(f.landing));
    if (f.field != "show") {
      EXPECT_THAT(*problems, IsEmpty());
      auto shown = b.Eval(
          "(() => { const n = document.querySelector('.flash-notice') || "
          "document.querySelector('.rui > .flash:not(.bad)'); "
          "const e = document.querySelector('.flash-error, .rui > .flash.bad'); "
          "return (n ? n.textContent : '') + '|' + (e ? e.textContent : ''); })()");
      ASSERT_TRUE(shown) << shown.error().Text();
      EXPECT_THAT(*shown, HasSubstr("aved")) << "a notice that it saved";
      EXPECT_THAT(*shown, ::testing::EndsWith("|\"")) << "and no error";
    }
    EXPECT_TRUE(f.stored()) << "the number as typed is what was stored";
  }
}

}  // namespace
}  // namespace number_fields
}  // namespace wendrix::server::testing
