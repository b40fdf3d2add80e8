// Pages as a person meets them, in headless Chromium at 1400 and 700 pixels in English, Dutch,
// German and French: the account page's choices sit beside their texts, its buttons keep the
// width of their text and nothing runs off the page; the activity calendar opens at this
// week; the pipeline pages name stages and say why a pipeline file could not be used in the
// reader's language; the job page shows the runner's own lines in that language and the job's
// output as printed; webhook deliveries say what went wrong in that language; the group's
// member form has a proper caption; a review is an event in the past tense. One server and one
// browser serve every test of the suite; every page loads without console or content security
// policy problems and fits the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "httpclient.h"
#include "i18n/i18n.h"
#include "push_site.h"
#include "store/ci/jobs.h"
#include "store/groups.h"
#include "store/reviews.h"
#include "store/sshkeys.h"
#include "store/tokens.h"
#include "store/users.h"
#include "store/webhooks.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using ::testing::IsEmpty;

constexpr const char* kLanguages[] = {"en", "nl", "de", "fr"};
constexpr int kWidths[] = {1400, 700};

constexpr const char* kPipelineFile =
    "stages: [build, test]\n"
    "compile:\n  stage: build\n  image: busybox\n  script: [make]\n"
    "unit:\n  stage: test\n  image: busybox\n  script: [make test]\n";

// A text as JSON, which is how the browser answers with one and a script literal too.
std::string js(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// The installation every test walks: ann's repository with a pipeline whose first job ran,
// a branch whose pipeline file names a stage it does not list, a merge request on which rita
// asked for changes, a webhook with failed deliveries, ann's group, and ann's key and token.
struct Installation {
  Installation() {
    Site& s = push.site_;
    push.Commit({{"wend-ci-cd.yml", kPipelineFile}, {"README.md", "# site\n"}});
    push.Send("main");
    auto pipes = push.Pipelines();
    EXPECT_EQ(pipes.size(), 1u);
    if (pipes.empty()) return;
    good = pipes.front().ID;
    auto jobs = push.Jobs(good);
    EXPECT_FALSE(jobs.empty());
    if (jobs.empty()) return;
    job = jobs.front().ID;
    EXPECT_TRUE(store::MarkJobRunning(s.Store(), Ctx(), job));
    // The runner's own lines around the job's output, as the built-in runner writes them.
    EXPECT_TRUE(store::AppendJobLog(
        s.Store(), Ctx(), job,
        "2026-03-01T14:02:01Z\tsection_start:prepare:Preparing the docker executor\n"
        "2026-03-01T14:02:02Z\tUsing docker image busybox ...\n"
        "2026-03-01T14:02:03Z\tsection_end:prepare:done\t00:02\n"
        "2026-03-01T14:02:03Z\tsection_start:script:Running script\n"
        "2026-03-01T14:02:04Z\t$ make\n"
        "2026-03-01T14:02:05Z\tsection_end:script:Running script\n"));
    EXPECT_TRUE(store::FinishJob(s.Store(), Ctx(), job, store::JobStatus::kRunning,
                                 store::JobStatus::kCanceled,
                                 "2026-03-01T14:02:06Z\tcanceled by a user\n"));

    push.Feature("broken", {{"wend-ci-cd.yml",
                             "stages: [build]\n"
                             "compile:\n  stage: deploy\n  image: busybox\n"
                             "  script: [make]\n"}});
    for (const store::Pipeline& p : push.Pipelines())
      if (p.Ref == "refs/heads/broken") bad = p.ID;
    EXPECT_NE(bad, 0);

    push.Feature("feature", {{"README.md", "# site\n\nMore.\n"}});
    mr = push.Open("feature");
    auto rita = store::UpsertUser(s.Store(), Ctx(), 2, "rita", "", false);
    EXPECT_TRUE(rita);
    if (rita) {
      EXPECT_TRUE(store::UpsertReview(s.Store(), Ctx(), push.repo_.ID, mr.ID, rita->ID,
                                      store::ReviewStatus::kChanges));
    }

    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = push.repo_.ID;
    h.Name = "receiver";
    h.URLTemplate = "https://hooks.example.org/{{secret.PATH}}";
    h.Events = {"push"};
    auto hook = store::CreateWebhook(s.Store(), Ctx(), h);
    EXPECT_TRUE(hook);
    if (hook) {
      for (const char* error : {"webhook URL is invalid", "10.0.0.1 is in a blocked range",
                                "header name \"Bad Name\" is not valid"}) {
        EXPECT_TRUE(store::AddDelivery(s.Store(), Ctx(), *hook, "push", 0, error));
      }
    }

    EXPECT_TRUE(store::CreateGroup(s.Store(), Ctx(), push.owner_.ID, "Team", "team", "", ""));
    EXPECT_TRUE(store::AddSSHKey(s.Store(), Ctx(), push.owner_.ID, "laptop of ann at home",
                                 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHb2",
                                 "SHA256:J4kOtq4AM9t4eeHlebPzRpUyf6axvgYnKBUCziuWI/U"));
    EXPECT_TRUE(store::CreateToken(s.Store(), Ctx(), push.owner_.ID, "laptop"));
    session = s.SignIn("ann", base::Now() + std::chrono::hours(24));
    web = std::make_unique<Listening>(s.handler);
  }

  PushSite push;
  std::int64_t good = 0, job = 0, bad = 0;
  store::MergeRequest mr;
  store::Session session;
  std::unique_ptr<Listening> web;
};

class PagesBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!wendrix::testing::HaveChromium()) return;
    site_ = new Installation();
    auto started = wendrix::testing::Browser::Start();
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    browser_ = started->release();
    auto in = wendrix::testing::SetSessionCookie(*browser_, site_->web->URL("/healthz"),
                                                 site_->session.ID);
    EXPECT_TRUE(in) << in.error().Text();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!wendrix::testing::HaveChromium())
      GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
    ASSERT_NE(browser_, nullptr);
  }

  // Calls check once per language and width with the page loaded for ann in that language at
  // that width (loaded anew, so its scripts see the width); the page must load cleanly, fit the
  // window and is kept as a screenshot.
  void Walk(const std::string& path, const std::string& shot,
            const std::function<void(const i18n::Lang&)>& check) {
    wendrix::testing::Browser& b = *browser_;
    for (const char* code : kLanguages) {
      const i18n::Lang lang(code);
      ASSERT_TRUE(
          store::SetLanguage(site_->push.site_.Store(), Ctx(), site_->push.owner_.ID, code));
      for (int width : kWidths) {
        SCOPED_TRACE(path + " in " + code + " at " + std::to_string(width) + " px");
        ASSERT_TRUE(b.SetViewport(width, 900));
        auto problems = b.Load(site_->web->URL(path));
        ASSERT_TRUE(problems) << problems.error().Text();
        EXPECT_THAT(*problems, IsEmpty());
        EXPECT_EQ(Eval("document.documentElement.lang"), js(code));
        EXPECT_EQ(Eval("document.documentElement.scrollWidth <= "
                       "document.documentElement.clientWidth"),
                  "true")
            << "the page is wider than the window";
        check(lang);
        auto png = b.CapturePNG();
        ASSERT_TRUE(png) << png.error().Text();
        (void)base::WriteFileAtomic(shot + "-" + code + "-" + std::to_string(width) + ".png", *png,
                                    0644);
      }
    }
  }

  static std::string Eval(const std::string& expr) {
    auto got = browser_->Eval(expr);
    EXPECT_TRUE(got) << expr << ": " << got.error().Text();
    return got ? *got : "";
  }
  static std::string Text(const std::string& selector) {
    return Eval("(document.querySelector(" + js(selector) + ") || {}).textContent");
  }
  // The whitespace-trimmed text of the first element the selector finds, as a JSON string.
  static std::string Trimmed(const std::string& selector) {
    return Eval("((document.querySelector(" + js(selector) + ") || {}).textContent || '').trim()");
  }
  std::string Repo() const { return "/ann/site"; }

  static Installation* site_;
  static wendrix::testing::Browser* browser_;
};

Installation* PagesBrowser::site_ = nullptr;
wendrix::testing::Browser* PagesBrowser::browser_ = nullptr;

TEST_F(PagesBrowser, AccountChoicesSitBesideTheirTextAndButtonsKeepTheirWidth) {
  Walk("/settings", "account", [&](const i18n::Lang&) {
    // Each runner choice's box stands left of its text, on the text's line.
    EXPECT_EQ(Eval("[...document.querySelectorAll('input[name=pref]')].every(r => {"
                   " const box = r.getBoundingClientRect();"
                   " const range = document.createRange();"
                   " range.selectNodeContents(r.parentElement.lastChild);"
                   " const text = range.getClientRects()[0];"
                   " const mid = (box.top + box.bottom) / 2;"
                   " return box.right <= text.left && mid > text.top && mid < text.bottom; })"),
              "true");
    EXPECT_EQ(Eval("document.querySelectorAll('input[name=pref]').length"), "2");
    // No button of a form stretches across it.
    EXPECT_EQ(Eval("[...document.querySelectorAll('form.stack > button')].every(bt =>"
                   " bt.getBoundingClientRect().width < bt.parentElement.clientWidth / 2)"),
              "true");
    EXPECT_EQ(Eval("document.querySelectorAll('#ssh table.list tbody tr').length"), "1");
  });
}

TEST_F(PagesBrowser, ActivityCalendarOpensAtThisWeek) {
  Walk("/users/ann", "calendar", [&](const i18n::Lang&) {
    const std::string box = "document.querySelector('.heat-scroll')";
    EXPECT_EQ(Eval(box + ".scrollWidth - " + box + ".clientWidth - " + box + ".scrollLeft <= 1"),
              "true");
    if (Eval("window.innerWidth") == "700") {
      EXPECT_EQ(Eval(box + ".scrollWidth > " + box + ".clientWidth"), "true")
          << "the calendar fits: nothing to scroll";
    }
  });
}

TEST_F(PagesBrowser, PipelinesNameStagesAndSayWhyAFileCouldNotBeUsed) {
  const std::string list = Repo() + "/-/pipelines";
  const std::string bad = list + "/" + std::to_string(site_->bad);
  Walk(list, "pipelines", [&](const i18n::Lang& lang) {
    const std::string stage = i18n::T(lang, "pipe.stage");
    if (lang.Code() != "en") {
      EXPECT_NE(stage, "Stage");
    }
    EXPECT_EQ(Text("tr[data-pipe='" + std::to_string(site_->good) + "'] .stage-pop h4"),
              js(stage + ": build"));
    EXPECT_EQ(Trimmed("table.pipes th:last-child"), js(i18n::T(lang, "pipe.col.stages")));
    EXPECT_EQ(Text("tr[data-pipe='" + std::to_string(site_->bad) + "'] .pipe-error"),
              js(i18n::T(lang, "ci.err.stageUnknown", "compile", "deploy")));
    EXPECT_EQ(Eval("document.querySelectorAll('.pipe-error').length"), "1");
  });
  Walk(bad, "pipeline-bad", [&](const i18n::Lang& lang) {
    EXPECT_EQ(Text(".pipe-error"), js(i18n::T(lang, "ci.err.stageUnknown", "compile", "deploy")));
  });
}

TEST_F(PagesBrowser, JobPageShowsTheRunnersLinesInTheReadersLanguage) {
  const std::string page = Repo() + "/-/pipelines/" + std::to_string(site_->good) + "/jobs/" +
                           std::to_string(site_->job);
  Walk(page, "job", [&](const i18n::Lang& lang) {
    EXPECT_EQ(Eval("document.querySelector('.stagepick').firstChild.textContent.trim()"),
              js(i18n::T(lang, "pipe.stage")));
    EXPECT_EQ(Text(".logsec .sectitle"), js(i18n::T(lang, "pipe.log.prepare")));
    EXPECT_EQ(Text("[data-line='1'] code"), js(i18n::T(lang, "pipe.log.image", "busybox")));
    // The job's own section and output stay as written.
    EXPECT_EQ(Eval("document.querySelectorAll('.logsec .sectitle')[1].textContent"),
              js("Running script"));
    EXPECT_EQ(Text("[data-line='2'] code"), js("$ make"));
    EXPECT_EQ(Text("[data-line='3'] code"), js(i18n::T(lang, "pipe.log.canceledUser")));
  });
}

TEST_F(PagesBrowser, WebhookDeliveriesSayWhatWentWrongInTheReadersLanguage) {
  Walk(Repo() + "/-/settings?tab=webhooks", "webhooks", [&](const i18n::Lang& lang) {
    // Newest first.
    EXPECT_EQ(Text("tr.deliveries li:nth-child(1) .muted"),
              js(i18n::T(lang, "err.whHeaderName", "Bad Name")));
    EXPECT_EQ(Text("tr.deliveries li:nth-child(2) .muted"),
              js(i18n::T(lang, "err.whBlockedIP", "10.0.0.1")));
    EXPECT_EQ(Text("tr.deliveries li:nth-child(3) .muted"), js(i18n::T(lang, "err.whURL")));
  });
}

TEST_F(PagesBrowser, GroupMemberFormHasACaption) {
  Walk("/groups/team?tab=members", "group-members", [&](const i18n::Lang& lang) {
    EXPECT_EQ(Eval("document.querySelector('.memberform label').firstChild.textContent"),
              js(i18n::T(lang, "admin.col.user")));
    EXPECT_EQ(Eval("document.querySelector('.memberform input[name=username]').placeholder"),
              js(i18n::T(lang, "set.username")));
  });
}

TEST_F(PagesBrowser, AReviewIsAnEventInThePastTense) {
  Walk(Repo() + "/-/merge-requests/" + std::to_string(site_->mr.Number), "mr-review",
       [&](const i18n::Lang& lang) {
         EXPECT_EQ(Eval("document.querySelector('.tl-review .tlhead').textContent"
                        ".replace(/\\s+/g, ' ').includes(" +
                        js("rita " + i18n::T(lang, "rev.event.changes")) + ")"),
                   "true")
             << Text(".tl-review .tlhead");
       });
}

}  // namespace
}  // namespace wendrix::server::testing
