// Expiry of manual jobs on the web layer's side: the log lines of the sweeper's runs and of the
// expiry a new pipeline causes (with the clock handed in), and the administration page and API
// rows of the installation's day count over real HTTP with curl.
#include "server/ci/stale_manual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "httpclient.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/ci/stale_manual.h"
#include "store/repo_stale.h"
#include "store/repos.h"
#include "store/tokens.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks that waiting manual jobs expire by age or by a newer pipeline, and that the
// installation's day count can be read and changed by administrators only. The fixture signs in
// two users, makes one private repository and starts a real HTTP listener on the site. Tests seed
// pipelines with waiting(), trigger expiry by a direct call or a request, and then read the jobs
// table and the captured log. The log is one growing string shared by the whole test, so a test
// clears it before a step whose lines must not mix with earlier ones.
class StaleManualSite : public ::testing::Test {
 protected:
  StaleManualSite() {
    // The site keeps a pointer to the fixture's logger, so it is set before the sign-ins and
    // requests that may log.
    site.srv.Log = &logger;
    ann = site.SignIn("ann", base::Now() + hours(24));  // The first user administers.
    bob = site.SignIn("bob", base::Now() + hours(24));
    auto r = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.User.ID, "web", "",
                               "main", "private");
    EXPECT_TRUE(r) << r.error().Text();
    repo = *r;
    // Started last because it needs the finished site's handler; the pointer allows that delay,
    // since a plain member would be built before this body runs.
    web = std::make_unique<Listening>(site.handler);
  }

  // A pipeline on the ref whose one job waits for a person, created the given time before now.
  std::int64_t waiting(const std::string& sha, const std::string& ref, hours age = hours(0)) {
    store::NewJob deploy;
    deploy.Name = "deploy";
    deploy.Stage = "deploy";
    deploy.Image = "alpine:3.20";
    deploy.Script = "ship";
    // "manual" is what makes the job wait; the expiry under test looks for such jobs.
    deploy.When = "manual";
    auto p = store::OpenPipeline(site.Store(), Ctx(), {repo.ID, sha, ref, "push", 0, ""}, "ann",
                                 "t", {deploy});
    EXPECT_TRUE(p) << p.error().Text();
    EXPECT_TRUE(store::RefreshPipelineStatus(site.Store(), Ctx(), p->ID));
    // The call that opens the pipeline is given no creation time, so the row is changed
    // afterwards. An age of hours(24 * 8) stores a moment 192 hours back, in the RFC 3339 text
    // form.
    EXPECT_TRUE(site.Store().Exec(Ctx(), "UPDATE pipelines SET created_at = ? WHERE id = ?",
                                  {base::FormatRFC3339(base::Now() - age), p->ID}));
    return p->ID;
  }
  // Reads a single row, which is unambiguous because waiting() gives its pipeline exactly one job.
  // If the query fails, the error text is returned in place of a status, so the failed comparison
  // prints the reason.
  std::string jobStatus(std::int64_t pipeline_id) {
    auto row = site.Store().QueryRow(Ctx(), "SELECT status FROM jobs WHERE pipeline_id = ?",
                                     {pipeline_id});
    return row ? row->Text(0) : row.error().Text();
  }
  std::string token(const store::User& u) {
    auto t = store::IssueToken(site.Store(), Ctx(), u.ID, store::TokenRequest{"t", "api", {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }
  // A failed read gives -100, which lies outside the accepted range of 0 to 3650 and so can never
  // equal an expected day count.
  std::int64_t instanceDays() {
    auto d = store::StaleManualDays(site.Store(), Ctx());
    EXPECT_TRUE(d);
    return d ? *d : -100;
  }

  // The order of these members matters. The logger's lambda writes to log, and the site points at
  // the logger. Members are destroyed in reverse order, so the listener goes first, then the site,
  // then the logger, and the string last.
  std::string log;
  base::Logger logger{[this](std::string_view line) { log += line; }};
  Site site;
  store::Session ann, bob;
  store::Repo repo;
  std::unique_ptr<Listening> web;
};

TEST_F(StaleManualSite, LogLinesOfTheSweepAndOfANewPipeline) {
  // One clock value serves all the calls below. The pipelines are dated from slightly later
  // readings of the clock, which is harmless because the ages chosen stay a whole day away from
  // the limits.
  const base::Time now = base::Now();
  // Superseded on opening a newer pipeline.
  const std::int64_t older = waiting("c1", "refs/heads/main");
  // Opening the second pipeline through the store leaves the first one waiting; the expected
  // jobs=1 below depends on expireSuperseded finding it still there.
  const std::int64_t newer = waiting("c2", "refs/heads/main");
  expireSuperseded(site.srv, Ctx(), repo.ID, "refs/heads/main", newer, now);
  EXPECT_EQ(jobStatus(older), "canceled");
  EXPECT_THAT(log,
              HasSubstr("level=INFO msg=\"stale manual expired\" repo=ann/web pipeline=" +
                        std::to_string(older) + " ref=refs/heads/main jobs=1 reason=superseded\n"));
  EXPECT_EQ(jobStatus(newer), "manual");

  // The sweeper's run at a chosen time: 8 days is past the default of 7.
  log.clear();
  // Each pipeline gets a ref of its own, so neither supersedes the other and age alone decides:
  // 192 hours is past the 168 of seven days, 144 is not.
  const std::int64_t aged = waiting("c3", "refs/heads/topic", hours(24 * 8));
  const std::int64_t young = waiting("c4", "refs/heads/young", hours(24 * 6));
  sweepStaleManual(site.srv, Ctx(), now);
  EXPECT_EQ(jobStatus(aged), "canceled");
  EXPECT_EQ(jobStatus(young), "manual");
  EXPECT_THAT(log, HasSubstr("msg=\"stale manual expired\" repo=ann/web pipeline=" +
                             std::to_string(aged) + " ref=refs/heads/topic jobs=1 reason=stale\n"));
  // The space after the number ends the match; without it pipeline=4 would also be found in a line
  // about pipeline=42.
  EXPECT_THAT(log, Not(HasSubstr("pipeline=" + std::to_string(young) + " ")));

  // The repository's own value wins over the installation's, both ways.
  log.clear();
  // The pipeline on refs/heads/young is six days old: the installation's 30 would keep it, the
  // repository's 5 expires it.
  ASSERT_TRUE(store::SetStaleManualDays(site.Store(), Ctx(), 30));
  ASSERT_TRUE(store::SetRepoStaleManualDays(site.Store(), Ctx(), repo.ID, 5));
  sweepStaleManual(site.srv, Ctx(), now);
  EXPECT_EQ(jobStatus(young), "canceled");
  EXPECT_THAT(log, HasSubstr("pipeline=" + std::to_string(young) +
                             " ref=refs/heads/young jobs=1 reason=stale\n"));
  // Already 400 days old, and the sweep's clock is moved another 365 days ahead, so about 765 days
  // are compared. The installation's 30 would expire it; only the repository's 0 keeps it waiting.
  const std::int64_t kept = waiting("c5", "refs/heads/kept", hours(24 * 400));
  ASSERT_TRUE(store::SetRepoStaleManualDays(site.Store(), Ctx(), repo.ID, 0));
  sweepStaleManual(site.srv, Ctx(), now + hours(24 * 365));
  EXPECT_EQ(jobStatus(kept), "manual") << "0 in the repository: never by age";
}

TEST_F(StaleManualSite, TheAdministrationPage) {
  auto page = web->Do("GET", "/admin/pipelines", "wendrix_session=" + ann.ID);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<h1>Stale manual jobs</h1>"));
  EXPECT_THAT(page.body, HasSubstr("<form class=\"stale-form\" method=\"post\" "
                                   "action=\"/admin/pipelines\">"));
  // The form has to carry the token of this very session, since the POST below is accepted only
  // with it.
  EXPECT_THAT(page.body, HasSubstr("name=\"csrf\" value=\"" + ann.CSRF + "\""));
  EXPECT_THAT(page.body,
              HasSubstr("<input type=\"number\" id=\"stale-days\" name=\"stale_manual_days\" "
                        "min=\"0\" max=\"3650\" required value=\"7\">"));
  EXPECT_THAT(page.body, HasSubstr("Default: 7 days. A check runs every hour."));
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/admin/pipelines\" class=\"on\" "
                                   "aria-current=\"page\">Pipelines</a>"));

  // The rows run in order against one site, so stored is a running value: a refused row expects
  // the 3650 left by the last accepted one.
  struct Case {
    const char* name;
    const char* value;
    std::int64_t stored;  // Afterwards.
    const char* shown;
  };
  const char* bad = "enter a number of days from 0 to 3650";
  const Case kCases[] = {
      {"a number", "12", 12, "Saved"},
      {"trimmed", " 30 ", 30, "Saved"},
      {"zero switches the age rule off", "0", 0, "Saved"},
      {"the largest", "3650", 3650, "Saved"},
      {"too many", "3651", 3650, bad},
      {"below zero", "-1", 3650, bad},
      {"no number", "abc", 3650, bad},
      {"empty", "", 3650, bad},
  };
  for (const auto& c : kCases) {
    log.clear();
    auto saved = web->Do("POST", "/admin/pipelines", "wendrix_session=" + ann.ID,
                         {{"csrf", ann.CSRF}, {"stale_manual_days", c.value}});
    EXPECT_EQ(saved.status, 303) << c.name;
    EXPECT_EQ(saved.location, "/admin/pipelines") << c.name;
    // The POST answers with a redirect and no page, so the message is looked for on the following
    // GET, which passes on the session and the cookies of the POST's response.
    auto next = web->Do("GET", "/admin/pipelines", WithCookies(ann.ID, saved));
    EXPECT_THAT(next.body, HasSubstr(c.shown)) << c.name;
    // The closing bracket ties the match to the number field, where value is the last attribute.
    // After a refusal the field shows the stored number, not the rejected input.
    EXPECT_THAT(next.body, HasSubstr("value=\"" + std::to_string(c.stored) + "\">")) << c.name;
    EXPECT_EQ(instanceDays(), c.stored) << c.name;
    // Converted to std::string because == on two const char* would compare addresses instead of
    // text.
    if (std::string(c.shown) == "Saved") {
      EXPECT_THAT(log, HasSubstr("msg=\"admin audit\" by=ann stale_manual_days=" +
                                 std::to_string(c.stored) + "\n"))
          << c.name;
    } else {
      EXPECT_THAT(log, Not(HasSubstr("admin audit"))) << c.name;
    }
  }

  // Without the form's token nothing is stored.
  auto forged = web->Do("POST", "/admin/pipelines", "wendrix_session=" + ann.ID,
                        {{"stale_manual_days", "1"}});
  // The value 1 is within the range, so the missing token is the only reason for the refusal.
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(instanceDays(), 3650);
}

TEST_F(StaleManualSite, OnlyAdministratorsReachThePage) {
  // Someone signed in who is no administrator is refused with the text, both ways.
  for (const char* method : {"GET", "POST"}) {
    // Bob sends his own valid form token and an acceptable number, so only his lack of the
    // administrator's role can explain the 403.
    auto refused = web->Do(method, "/admin/pipelines", "wendrix_session=" + bob.ID,
                           {{"csrf", bob.CSRF}, {"stale_manual_days", "1"}});
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_THAT(refused.body, HasSubstr("You cannot configure storage.")) << method;
  }
  EXPECT_EQ(instanceDays(), 7);
  // A visitor is sent to sign in.
  auto visitor = web->Do("GET", "/admin/pipelines");
  EXPECT_EQ(visitor.status, 302);
  EXPECT_EQ(visitor.location, "/login");
}

TEST_F(StaleManualSite, TheAPI) {
  const std::string annAuth = "Authorization: Bearer " + token(ann.User);
  const std::string bobAuth = "Authorization: Bearer " + token(bob.User);
  const std::string settings = "/api/v1/admin/pipelines/settings";
  const std::string expire = "/api/v1/admin/pipelines/expire-stale";
  // These rows also build on each other: the value stays 7 until "set" makes it 14 and "off" makes
  // it 0, and the later rows expect that 0.
  struct Case {
    const char* name;
    std::string auth, method, path, body;
    int status;
    std::string answer;   // The whole body without its line feed.
    std::int64_t stored;  // The instance value afterwards.
  };
  // Two refusals are told apart: a missing key, a wrong type or broken JSON gives this message, a
  // whole number outside 0 to 3650 the next one. The "huge" row is 2^64-1, which must not wrap to
  // -1 and be reported as out of range.
  const std::string invalid = "{\"message\":\"invalid json\"}";
  const std::string outOfRange =
      "{\"message\":\"enter a number of days from 0 to 3650 (empty in a project = use the "
      "instance setting)\"}";
  const std::string noAccess = "{\"message\":\"no access\"}";
  const std::vector<Case> cases = {
      {"read", annAuth, "GET", settings, "", 200, "{\"stale_manual_days\":7,\"default\":7}", 7},
      {"no key", annAuth, "PUT", settings, "{}", 400, invalid, 7},
      {"null", annAuth, "PUT", settings, "{\"stale_manual_days\":null}", 400, invalid, 7},
      {"text", annAuth, "PUT", settings, "{\"stale_manual_days\":\"5\"}", 400, invalid, 7},
      {"fraction", annAuth, "PUT", settings, "{\"stale_manual_days\":1.5}", 400, invalid, 7},
      {"broken", annAuth, "PUT", settings, "{\"stale_manual_days\":", 400, invalid, 7},
      {"not an object", annAuth, "PUT", settings, "[5]", 400, invalid, 7},
      {"too many", annAuth, "PUT", settings, "{\"stale_manual_days\":3651}", 400, outOfRange, 7},
      {"below zero", annAuth, "PUT", settings, "{\"stale_manual_days\":-1}", 400, outOfRange, 7},
      {"huge", annAuth, "PUT", settings, "{\"stale_manual_days\":18446744073709551615}", 400,
       invalid, 7},
      {"set", annAuth, "PUT", settings, "{\"stale_manual_days\":14}", 200,
       "{\"stale_manual_days\":14,\"default\":7}", 14},
      {"off", annAuth, "PUT", settings, "{\"stale_manual_days\":0}", 200,
       "{\"stale_manual_days\":0,\"default\":7}", 0},
      {"nothing to expire", annAuth, "POST", expire, "", 200, "[]", 0},
      {"no administrator reads", bobAuth, "GET", settings, "", 403, noAccess, 0},
      {"no administrator changes", bobAuth, "PUT", settings, "{\"stale_manual_days\":3}", 403,
       noAccess, 0},
      {"no administrator sweeps", bobAuth, "POST", expire, "", 403, noAccess, 0},
  };
  for (const auto& c : cases) {
    log.clear();
    auto a = web->Send(c.method, c.path, {c.auth, "Content-Type: application/json"}, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.answer + "\n") << c.name;
    EXPECT_EQ(instanceDays(), c.stored) << c.name;
    if (c.method == "PUT" && c.status == 200) {
      EXPECT_THAT(log, HasSubstr("msg=\"admin audit\" by=ann stale_manual_days=" +
                                 std::to_string(c.stored) + "\n"))
          << c.name;
    }
  }

  // The sweep on demand lists what expired, superseded pipelines first.
  ASSERT_TRUE(store::SetRepoStaleManualDays(site.Store(), Ctx(), repo.ID, 5));
  // The table left the installation at 0, so only the repository's 5 lets this six-day-old
  // pipeline expire. It is opened before the two on main yet expected second in the answer, which
  // shows that the reason decides the order, not the order of opening.
  const std::int64_t aged = waiting("c1", "refs/heads/aged", hours(24 * 6));
  const std::int64_t older = waiting("c2", "refs/heads/main");
  (void)waiting("c3", "refs/heads/main");
  auto swept = web->Send("POST", expire, {annAuth});
  EXPECT_EQ(swept.status, 200);
  EXPECT_EQ(swept.body, "[{\"project\":\"ann/web\",\"pipeline_id\":" + std::to_string(older) +
                            ",\"ref\":\"refs/heads/main\",\"jobs\":1,\"reason\":\"superseded\"},"
                            "{\"project\":\"ann/web\",\"pipeline_id\":" +
                            std::to_string(aged) +
                            ",\"ref\":\"refs/heads/aged\",\"jobs\":1,\"reason\":\"stale\"}]\n");
  EXPECT_THAT(log, HasSubstr("msg=\"stale manual expired\" repo=ann/web pipeline=" +
                             std::to_string(aged) + " ref=refs/heads/aged jobs=1 reason=stale"));
  EXPECT_EQ(jobStatus(aged), "canceled");
}

}  // namespace
}  // namespace wendrix::server::testing
