// The settings pages in headless Chromium: every tab of a repository's settings page and the
// group page's list, members and settings tabs load without console or content security policy
// problems at 1400 and 700 pixels; the webhook form posts only the chosen preset's inputs (and,
// as served without scripts, the generic URL, the custom inputs and the secret select); the
// secret picker sets the native select; the group deletion and ownership transfer buttons wait
// for the typed name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "create_site.h"
#include "httpclient.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/webhooks.h"
#include "support/browser.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::IsEmpty;

bool waitTrue(wendrix::testing::Browser& b, const std::string& expr) {
  return wendrix::testing::WaitFor([&] { return b.Eval(expr).value_or("") == "true"; },
                                   std::chrono::seconds(30));
}

TEST(SettingsBrowser, PagesAndForms) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  CreateSite site;
  auto ann = site.As("ann");
  auto g = store::CreateGroup(site.st(), Ctx(), ann.UserID, "Team", "team", "Our team", "");
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, g->ID, "later", "reporter"));
  site.As("bert");
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, g->ID, "bert", "developer"));
  auto repo = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kGroup, g->ID, "app", "The app",
                                "main", "private");
  ASSERT_TRUE(repo) << repo.error().Text();
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), store::ScopeKind::kGroup, g->ID, "BOT_TOKEN",
                                  "t", false, store::SecretKind::kWriteOnly));
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), store::ScopeKind::kRepo, repo->ID, "CHAT_TOKEN",
                                  "c", false, store::SecretKind::kVisible));
  auto empty = store::CreateGroup(site.st(), Ctx(), ann.UserID, "Empty", "empty", "", "");
  ASSERT_TRUE(empty);

  Listening web([&](http::ResponseWriter& w, http::Request& r) { site.site->handler(w, r); });
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), ann.ID));

  // A webhook first, so the list and its edit link are on the pages too.
  auto saved = site.Post(&ann, "/team/app/-/webhooks",
                         {{"name", "Chat"},
                          {"preset", "telegram"},
                          {"token", "BOT_TOKEN"},
                          {"chat", "-100"},
                          {"event_push", "1"}});
  ASSERT_EQ(saved->Code(), 303);
  const std::vector<std::string> pages = {
      "/team/app/-/settings",
      "/team/app/-/settings?tab=members",
      "/team/app/-/settings?tab=branches",
      "/team/app/-/settings?tab=tags",
      "/team/app/-/settings?tab=secrets",
      "/team/app/-/settings?tab=webhooks",
      "/team/app/-/settings?tab=webhooks&hook=1",
      "/team/app/-/settings?tab=approvals",
      "/groups/team",
      "/groups/team?tab=members",
      "/groups/team?tab=settings",
      "/groups/empty?tab=settings",
  };
  for (const std::string& page : pages) {
    auto problems = b.Load(web.URL(page));
    ASSERT_TRUE(problems) << page << ": " << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty()) << page;
    for (int width : {700, 1400}) {
      ASSERT_TRUE(b.SetViewport(width, 900));
      // Nothing sticks out sideways at either width.
      EXPECT_EQ(*b.Eval("document.documentElement.scrollWidth <= window.innerWidth"), "true")
          << page << " at " << width;
    }
    auto later = b.Problems();
    ASSERT_TRUE(later);
    EXPECT_THAT(*later, IsEmpty()) << page;
  }
  for (auto [page, name] : {std::pair{"/team/app/-/settings?tab=webhooks", "webhooks"},
                            std::pair{"/groups/team?tab=settings", "group-settings"}}) {
    ASSERT_TRUE(b.Load(web.URL(page)));
    for (int width : {1400, 700}) {
      ASSERT_TRUE(b.SetViewport(width, 900));
      auto png = b.CapturePNG();
      ASSERT_TRUE(png) << png.error().Text();
      (void)base::WriteFileAtomic(std::string(name) + "-" + std::to_string(width) + ".png", *png,
                                  0644);
    }
  }
  ASSERT_TRUE(b.SetViewport(1400, 900));

  // As served, before any script runs: the generic URL, the custom inputs and the secret
  // select are what a form posts.
  ASSERT_TRUE(b.Load(web.URL("/team/app/-/settings?tab=webhooks")));
  EXPECT_EQ(*b.Eval("fetch(location.href).then(r => r.text()).then(t => {"
                    "  const d = new DOMParser().parseFromString(t, 'text/html');"
                    "  return [...new FormData(d.querySelector('form.wh')).keys()].join();"
                    "})"),
            "\"csrf,name,preset,url,token,method,content_type,headers,body,branch_filter\"");
  // The maintainer has copy targets: the dialog is there and offers this repository.
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[data-hookcopy-dialog]').length"), "1");
  EXPECT_EQ(*b.Eval("!!document.querySelector('[data-hookcopy-dialog] "
                    "option[value=\"project:team/app\"]')"),
            "true");

  // A custom body typed, then Discord chosen: the body is no longer posted.
  ASSERT_TRUE(b.Eval(R"(
    const f = document.querySelector('form.wh');
    f.querySelector('[name=name]').value = 'Chat room';
    f.querySelector('textarea[name=body]').value = 'CUSTOM BODY';
    const s = f.querySelector('[data-preset-select]');
    s.value = 'discord';
    s.dispatchEvent(new Event('change'));
    f.querySelector('.for-discord input[name=url]').value = 'https://discord.example.test/api/x';
    f.querySelector('[name=event_push]').checked = true;
    true)"));
  EXPECT_EQ(*b.Eval("document.querySelector('form.wh').dataset.preset"), "\"discord\"");
  EXPECT_EQ(*b.Eval("[...new FormData(document.querySelector('form.wh')).keys()].join()"),
            "\"csrf,name,preset,url,username,avatar,branch_filter,event_push\"");
  auto clicked = b.Click("form.wh button[type=submit]");
  ASSERT_TRUE(clicked) << clicked.error().Text();
  EXPECT_THAT(*clicked, IsEmpty());
  EXPECT_EQ(*b.Eval("document.querySelector('.flash-notice').textContent"), "\"Webhook saved\"");
  auto hooks = store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, repo->ID);
  ASSERT_TRUE(hooks);
  ASSERT_EQ(hooks->size(), 2u);
  EXPECT_EQ(hooks->back().Preset, "discord");
  EXPECT_THAT(hooks->back().Fields, ::testing::Not(::testing::HasSubstr("CUSTOM BODY")));
  EXPECT_EQ(hooks->back().BodyTemplate.find("CUSTOM BODY"), std::string::npos);

  // The secret picker: the menu filters, Enter takes the one match, the native select follows.
  ASSERT_TRUE(b.Load(web.URL("/team/app/-/settings?tab=webhooks&hook=1")));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-secret-button]').textContent"),
            "\"BOT_TOKEN · Group team\"");
  ASSERT_TRUE(b.Eval("document.querySelector('[data-secret-button]').click(); true"));
  EXPECT_EQ(*b.Eval("document.querySelector('[data-secret-menu]').hidden"), "false");
  ASSERT_TRUE(b.Eval(R"(
    const q = document.querySelector('[data-secret-filter]');
    q.value = '  chat ';
    q.dispatchEvent(new Event('input'));
    q.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    true)"));
  EXPECT_EQ(*b.Eval("document.querySelector('select[name=token]').value"), "\"CHAT_TOKEN\"");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-secret-menu]').hidden"), "true");

  // The ownership transfer button waits for the chosen member's name, as the server wants it.
  ASSERT_TRUE(b.Load(web.URL("/groups/team?tab=settings")));
  const std::string transfer =
      "document.querySelector('form[data-transfer] [type=submit]').disabled";
  EXPECT_EQ(*b.Eval(transfer), "true");
  for (auto [typed, disabled] : {std::pair{"bert", "false"}, std::pair{"Bert", "true"},
                                 std::pair{" bert", "true"}, std::pair{"", "true"}}) {
    ASSERT_TRUE(b.Eval(std::string("{ const i = document.querySelector('form[data-transfer] "
                                   "[name=confirm]'); i.value = '") +
                       typed + "'; i.dispatchEvent(new Event('input')); } true"));
    EXPECT_EQ(*b.Eval(transfer), disabled) << typed;
  }

  // The empty group's deletion button waits for its name or path.
  ASSERT_TRUE(b.Load(web.URL("/groups/empty?tab=settings")));
  const std::string button = "document.querySelector('[data-group-delete-button]').disabled";
  EXPECT_EQ(*b.Eval(button), "true");
  for (auto [typed, disabled] :
       {std::pair{" empty ", "false"}, std::pair{"Emp", "true"}, std::pair{"Empty", "false"}}) {
    ASSERT_TRUE(b.Eval(std::string("{ const i = document.querySelector('[data-group-name]');"
                                   "i.value = '") +
                       typed + "'; i.dispatchEvent(new Event('input')); } true"));
    EXPECT_EQ(*b.Eval(button), disabled) << typed;
  }
  ASSERT_TRUE(waitTrue(b, "document.readyState === 'complete'"));
}

}  // namespace
}  // namespace wendrix::server::testing
