// The pipeline list and pipeline pages: their JSON documents character by character, the
// search filter, the jump to an id, the cancel button with its do-not-interrupt warning, the
// waiting line of a pipeline held back by a protected job, the lookup of a job from its URL,
// and the pages as readers of each role see them.
#include "server/ci/pipeline_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "server/ci/pipeline_rows.h"
#include "site.h"
#include "store/ci/pipeline_status.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The part of a page from the marker to the next closing text; empty without the marker.
std::string pageSlice(const std::string& body, const std::string& marker,
                      const std::string& closing) {
  std::size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  // The search for the closing text starts at the marker itself, so a closing text that also
  // occurs inside the marker would end the slice there.
  std::size_t end = body.find(closing, at);
  // The slice includes the marker and leaves out the closing text. If the closing text never
  // comes, it runs to the end of the page.
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Steps on by one character and not by the length of the part, so overlapping hits count: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives cancelView a translator fixed to English without needing a request. The lambda captures
// nothing, so it can be returned and kept freely.
Translate english() {
  return [](std::string_view key, const base::Args& args) {
    return i18n::T(i18n::Lang("en"), key, args);
  };
}

// An empty when leaves the job with the store's default; "manual" makes one that waits for a
// person. dni marks the job as protected from interruption.
store::NewJob pageJob(std::string name, std::string stage, std::string when = "",
                      bool dni = false) {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = std::move(stage);
  j.Image = "busybox";
  j.Script = "true";
  j.When = std::move(when);
  j.DoNotInterrupt = dni;
  return j;
}

// A site with ann's private repository "site", dave as developer and rita as readonly member,
// and pipelines made straight in the store.
class Pages {
 public:
  // Users come first, because the repositories take ann's ID and the memberships name dave and
  // rita. The second repository belongs to ann as well but gets no members; it supplies pipelines
  // that must not show up under "site".
  Pages() {
    ann = user(1, "ann");
    dave = user(2, "dave");
    rita = user(3, "rita");
    auto made = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "site", "",
                                  "main", "private");
    EXPECT_TRUE(made);
    repo = *made;
    auto other = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "other",
                                   "", "main", "private");
    EXPECT_TRUE(other);
    otherRepo = *other;
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, repo.ID, "dave",
                                 "developer"));
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, repo.ID, "rita",
                                 "readonly"));
  }

  store::User user(std::int64_t auth, const std::string& name) {
    auto u = store::UpsertUser(site.Store(), Ctx(), auth, name, "", false);
    EXPECT_TRUE(u);
    return *u;
  }

  // A repo_id of 0 stands for the repository "site". The running number makes the hashes differ:
  // the first pipeline gets 0123456789abcdef1, the next one ends in 2. Returns 0 after recording a
  // failure.
  std::int64_t Pipe(const std::vector<store::NewJob>& jobs, const std::string& title = "a title",
                    const std::string& source = "push", std::int64_t repo_id = 0,
                    const std::string& ref = "refs/heads/main") {
    auto p = store::CreatePipeline(site.Store(), Ctx(), repo_id ? repo_id : repo.ID,
                                   "0123456789abcdef" + std::to_string(++n), ref, source, "ann",
                                   title, jobs);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : 0;
  }
  std::vector<store::Job> Jobs(std::int64_t pipeline) {
    return *store::JobsByPipeline(site.Store(), Ctx(), pipeline);
  }
  // Changes the job row only. Call Roll afterwards when the pipeline's own status should follow,
  // or the pages go on showing the old one.
  void Set(std::int64_t job, std::string_view status) {
    EXPECT_TRUE(site.Store().Exec(Ctx(), "UPDATE jobs SET status = ? WHERE id = ?",
                                  {std::string(status), job}));
  }
  void Roll(std::int64_t pipeline) {
    EXPECT_TRUE(store::RefreshPipelineStatus(site.Store(), Ctx(), pipeline));
  }

  // A GET as the user ("" for a visitor), asking for JSON when json is set.
  std::unique_ptr<http::Recorder> Get(const std::string& target, const store::User* u = nullptr,
                                      bool json = false) {
    http::Headers h;
    if (u != nullptr) {
      // A signed-in request makes a session of its own, valid for an hour, and carries its ID in
      // the cookie. Without a user no cookie is sent, which is how a visitor looks to the site.
      auto session = store::CreateSession(site.Store(), Ctx(), u->ID, "tok-" + u->Username,
                                          base::Now() + std::chrono::hours(1));
      EXPECT_TRUE(session);
      h.Add("Cookie", "wendrix_session=" + session->ID);
    }
    // JSON is named here with a lower weight than HTML, and the tests below still expect the JSON
    // document. Naming it at all is what counts, not which type is preferred.
    if (json) h.Add("Accept", "text/html, application/json;q=0.9");
    return site.Do("GET", target, h);
  }

  Site site;
  store::User ann, dave, rita;
  store::Repo repo, otherRepo;
  int n = 0;
};

TEST(PipeJSON, DocumentsCharacterByCharacter) {
  // Stages is left empty on purpose: in a list row that is written as null, while the detail
  // document writes an empty array.
  PipeRow bare;
  bare.ID = 7;
  bare.Status = "passed";
  bare.Label = "Passed";
  bare.Duration = "00:00:03";
  bare.When = "1 minute ago";
  PipeRow staged = bare;
  staged.ID = 8;
  staged.Status = "running";
  staged.Label = "Running";
  staged.Stages = {{"b<&>",
                    "pending",
                    "Pending",
                    "b<&>: pending",
                    {{11, "x&y", "pending", "Pending", "In queue (#2)"}}}};

  PipeDetail detail;
  // StartedAt is not set, so the clock counts from the creation time: 1065 - 1000 = 65 seconds,
  // written 00:01:05.
  detail.Pipe.ID = 9;
  detail.Pipe.CreatedAt = base::FromUnix(1'000);
  detail.Pipe.FinishedAt = base::FromUnix(1'065);
  detail.PipeStatus = "failed";
  detail.PipeLabel = "Failed";
  PipeDetail jobs = detail;
  jobs.Live = true;
  jobs.PipeJobs = {{12, "<t>", "failed", "Failed", "", false, "test", true}};
  // The same job appears twice in the document: in the flat jobs array with its stage, and inside
  // the stage without it, because the stage already names it.
  jobs.PipeStages = {{"test", "failed", "Failed", "test: failed", {jobs.PipeJobs[0]}}};

  struct Case {
    std::string name, got, want;
  };
  // The key order differs between the two documents and is part of the check. List rows run id,
  // status, label, duration, when, stages, html; the detail's outer keys are in alphabetical
  // order. The finished cases pass 5000 as the current time, which must not matter: counting to it
  // would give 01:06:40.
  const Case kCases[] = {
      {"no rows", pipeListJSON({}, {}), "{\"active\":false,\"rows\":[]}\n"},
      {"rows in order, stages null or listed, html escaped",
       pipeListJSON({.Rows = {bare, staged}, .Live = true}, {"<tr>a</tr>", "<tr>&</tr>"}),
       "{\"active\":true,\"rows\":["
       "{\"id\":7,\"status\":\"passed\",\"label\":\"Passed\",\"duration\":\"00:00:03\","
       "\"when\":\"1 minute ago\",\"stages\":null,\"html\":\"\\u003ctr\\u003ea\\u003c/tr\\u003e\"},"
       "{\"id\":8,\"status\":\"running\",\"label\":\"Running\",\"duration\":\"00:00:03\","
       "\"when\":\"1 minute ago\",\"stages\":[{\"name\":\"b\\u003c\\u0026\\u003e\","
       "\"status\":\"pending\",\"tip\":\"b\\u003c\\u0026\\u003e: pending\",\"jobs\":[{\"id\":11,"
       "\"name\":\"x\\u0026y\",\"status\":\"pending\",\"label\":\"Pending\","
       "\"queue\":\"In queue "
       "(#2)\"}]}],\"html\":\"\\u003ctr\\u003e\\u0026\\u003c/tr\\u003e\"}]}\n"},
      {"detail without jobs", pipeDetailJSON(detail, "", base::FromUnix(5'000)),
       "{\"active\":false,\"duration\":\"00:01:05\",\"html\":\"\",\"jobs\":[],\"label\":\"Failed\","
       "\"stages\":[],\"status\":\"failed\"}\n"},
      {"detail with a job", pipeDetailJSON(jobs, "<div class=\"stages\">", base::FromUnix(5'000)),
       "{\"active\":true,\"duration\":\"00:01:05\",\"html\":\"\\u003cdiv "
       "class=\\\"stages\\\"\\u003e\",\"jobs\":[{\"id\":12,\"name\":\"\\u003ct\\u003e\","
       "\"status\":\"failed\",\"label\":\"Failed\",\"stage\":\"test\",\"queue\":\"\"}],"
       "\"label\":\"Failed\",\"stages\":[{\"name\":\"test\",\"status\":\"failed\","
       "\"tip\":\"test: failed\",\"jobs\":[{\"id\":12,\"name\":\"\\u003ct\\u003e\","
       "\"status\":\"failed\",\"label\":\"Failed\",\"queue\":\"\"}]}],\"status\":\"failed\"}\n"},
      {"a clock runs to now while unfinished",
       pipeDetailJSON(
           [&] {
             // Works on a copy, so the shared detail keeps its end time. With none set, the clock
             // runs to the time passed in: 4725 - 1000 = 3725 seconds, which is 01:02:05.
             PipeDetail d = detail;
             d.Pipe.FinishedAt = {};
             return d;
           }(),
           "", base::FromUnix(4'725)),
       "{\"active\":false,\"duration\":\"01:02:05\",\"html\":\"\",\"jobs\":[],\"label\":\"Failed\","
       "\"stages\":[],\"status\":\"failed\"}\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PipeMatches, Candidates) {
  // Mixed case in the title, ref, actor and source label shows that the row's side is folded as
  // well as the query.
  PipeRow row;
  row.ID = 112;
  row.Status = "failed";
  row.Label = "Failed";
  row.Title = "Fix the Build";
  row.SHA = "abcdef0123456789";
  row.Short = "abcdef01";
  row.Ref = "Main";
  row.Actor = "Ann";
  row.SourceLabel = "Web";
  row.Stages = {{"deploy", "pending", "Pending", "", {{1, "ship-it", "pending", "Pending", ""}}}};
  struct Case {
    std::string query;
    bool want;
  };
  // The query is trimmed and matched as a part of a field: "12" is found inside ID 112, "ship"
  // inside the job name ship-it, "deploy" in the stage name. "push" fails because this row's
  // source label is "Web".
  const Case kCases[] = {
      {"main", true},  {"  MAIN ", true}, {"build", true},  {"abcdef0", true}, {"ann", true},
      {"web", true},   {"12", true},      {"failed", true}, {"deploy", true},  {"ship", true},
      {"push", false}, {"113", false},    {"zzz", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(pipeMatches(c.query, row), c.want) << c.query;
}

TEST(CancelView, ByJobStates) {
  auto job = [](std::string name, store::JobStatus status, bool dni = false) {
    store::Job j;
    j.Name = std::move(name);
    j.Status = status;
    j.DoNotInterrupt = dni;
    return j;
  };
  using S = store::JobStatus;
  // A manual job has not finished, so there is still something to cancel. With no protected job
  // running, the caller's texts pass through unchanged and the OK button repeats the label.
  auto plain = cancelView(english(), "Cancel pipeline", "Cancel this pipeline?",
                          {job("a", S::kSuccess), job("b", S::kManual)});
  ASSERT_TRUE(plain) << "a manual job left is cancellable";
  EXPECT_EQ(plain->Label, "Cancel pipeline");
  EXPECT_EQ(plain->Ask, "Cancel this pipeline?");
  EXPECT_EQ(plain->OK, "Cancel pipeline");
  EXPECT_FALSE(plain->Force);
  // Success, failed, canceled and skipped are end states; when only these are left there is no
  // button.
  EXPECT_FALSE(cancelView(
      english(), "x", "y",
      {job("a", S::kSuccess), job("b", S::kFailed), job("c", S::kCanceled), job("d", S::kSkipped)}))
      << "everything finished";
  // A pipeline without jobs has nothing left to cancel either.
  EXPECT_FALSE(cancelView(english(), "x", "y", {}));
  // Only jobs that are both protected and running are named in the warning. Here that is up"load
  // and db: b runs but is not protected, and later is protected but still queued. A quote inside a
  // name is escaped with a backslash within the quoted name.
  auto dni = cancelView(english(), "Cancel pipeline", "Cancel this pipeline?",
                        {job("up\"load", S::kRunning, true), job("b", S::kRunning),
                         job("db", S::kRunning, true), job("later", S::kQueued, true)});
  ASSERT_TRUE(dni);
  EXPECT_TRUE(dni->Force);
  EXPECT_EQ(dni->OK, "Stop anyway");
  EXPECT_THAT(dni->Ask, HasSubstr("Warning: \"up\\\"load\", \"db\" is marked doNotInterrupt"));
}

TEST(PipelineList, RowsFilterAndJump) {
  Pages t;
  const auto older = t.Pipe({pageJob("build", "build"), pageJob("test", "test")}, "first <b>");
  const auto newer = t.Pipe({pageJob("build", "build")}, "second", "web");
  // Belongs to the same owner but to the other repository, so the list has to select by repository
  // and not by user.
  t.Pipe({pageJob("elsewhere", "build")}, "foreign", "push", t.otherRepo.ID);

  auto w = t.Get("/ann/site/-/pipelines", &t.rita);
  ASSERT_EQ(w->StatusCode(), 200);
  const std::string page = w->Body();
  // Looking at the table alone keeps the checks on order and count from being satisfied by text
  // elsewhere on the page.
  const std::string table = pageSlice(page, "<table class=\"pipes\"", "</table>");
  // Newest first, the foreign pipeline nowhere, the title escaped.
  const auto at_new = table.find("data-pipe=\"" + std::to_string(newer) + "\"");
  const auto at_old = table.find("data-pipe=\"" + std::to_string(older) + "\"");
  // Both positions must be real before they are compared, since npos is the largest value and
  // would make the order check meaningless.
  ASSERT_NE(at_new, std::string::npos) << table;
  ASSERT_NE(at_old, std::string::npos) << table;
  EXPECT_LT(at_new, at_old);
  EXPECT_THAT(table, Not(HasSubstr("foreign")));
  EXPECT_THAT(table, HasSubstr("first &lt;b&gt;"));
  EXPECT_THAT(table, HasSubstr("<span class=\"chip source\">Web</span>"));
  EXPECT_EQ(occurrences(table, "chip source"), 1u) << "a push has no chip";
  // Both pipelines are pending: the wrapper polls the list.
  EXPECT_THAT(page, HasSubstr("<div class=\"hscroll\" data-live=\"/ann/site/-/pipelines\" "
                              "data-live-on=\"1\">"));
  EXPECT_THAT(page, Not(HasSubstr("name=\"ref\""))) << "no start form for a readonly member";
  EXPECT_THAT(page, Not(HasSubstr("data-retry-failed"))) << "no retry menu either";
  EXPECT_THAT(t.Get("/ann/site/-/pipelines", &t.dave)->Body(), HasSubstr("name=\"ref\""));

  // The filter keeps matching rows and is kept in the live address.
  auto filtered = t.Get("/ann/site/-/pipelines?q=+WEB+", &t.rita, /*json=*/false)->Body();
  EXPECT_THAT(filtered, HasSubstr("data-live=\"/ann/site/-/pipelines?q=WEB\""));
  EXPECT_THAT(filtered, HasSubstr("value=\" WEB \""));
  EXPECT_THAT(filtered, HasSubstr("data-pipe=\"" + std::to_string(newer) + "\""));
  EXPECT_THAT(filtered, Not(HasSubstr("data-pipe=\"" + std::to_string(older) + "\"")));
  // The query is one piece of text, not a list of words: "main" alone would match the ref of both
  // pipelines, but "main zz" occurs nowhere.
  auto none = t.Get("/ann/site/-/pipelines?q=main+zz", &t.rita)->Body();
  EXPECT_THAT(none, HasSubstr("No pipelines yet."));
  EXPECT_THAT(none, Not(HasSubstr("data-live="))) << "nothing listed, nothing to follow";

  // "show" jumps to any positive id, existing or not; anything else shows the list.
  struct Jump {
    std::string query;
    int status;
    std::string location;
  };
  // Spaces around the number are trimmed, so "+7+" goes to 7. Text, zero, a negative number and an
  // empty value fall through to the normal list with status 200 and no Location header.
  const Jump kJumps[] = {
      {"?show=42", 303, "/ann/site/-/pipelines/42"},
      {"?show=+7+", 303, "/ann/site/-/pipelines/7"},
      {"?show=abc", 200, ""},
      {"?show=0", 200, ""},
      {"?show=-3", 200, ""},
      {"?show=", 200, ""},
  };
  for (const Jump& j : kJumps) {
    auto answer = t.Get("/ann/site/-/pipelines" + j.query, &t.rita);
    EXPECT_EQ(answer->Code(), j.status) << j.query;
    EXPECT_EQ(answer->SentHeaders().Get("Location"), j.location) << j.query;
  }
}

TEST(PipelineList, JSONOfTheRoute) {
  Pages t;
  const auto done = t.Pipe({pageJob("build", "build")}, "done");
  // The job's status has to be written before Roll, which works out the pipeline's status from its
  // jobs. The stored "success" then shows as "passed", and with nothing left to run the document
  // says active is false.
  t.Set(t.Jobs(done)[0].ID, "success");
  t.Roll(done);

  auto w = t.Get("/ann/site/-/pipelines", &t.rita, /*json=*/true);
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json");
  // The page asks for this address again and again; a cached answer would keep it on an old state.
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store");
  const std::string doc = w->Body();
  EXPECT_TRUE(doc.starts_with("{\"active\":false,\"rows\":[{\"id\":" + std::to_string(done) +
                              ",\"status\":\"passed\",\"label\":\"Passed\",\"duration\":"))
      << doc;
  // The row's html is the page's own table row for it.
  EXPECT_THAT(doc, HasSubstr("\"html\":\"\\n\\u003ctr data-pipe=\\\"" + std::to_string(done)));
  EXPECT_TRUE(doc.ends_with("\\u003c/tr\\u003e\"}]}\n")) << doc;

  // The search filter applies to the JSON document too, and an empty result is an empty array, not
  // null.
  auto empty = t.Get("/ann/site/-/pipelines?q=nothing", &t.rita, /*json=*/true);
  EXPECT_EQ(empty->Body(), "{\"active\":false,\"rows\":[]}\n");
}

// A stored status this version does not know (a newer one wrote it, or an operator) is shown as
// it stands, not as "pending".
TEST(PipelineList, UnknownStoredStatusShownAsItStands) {
  Pages t;
  const auto held = t.Pipe({pageJob("build", "build")}, "held");
  // No Roll follows here: it would set the pipeline's status from its jobs, and the point is the
  // value written by hand on the next lines.
  t.Set(t.Jobs(held)[0].ID, "success");
  ASSERT_TRUE(
      t.site.Store().Exec(Ctx(), "UPDATE pipelines SET status = 'on_hold' WHERE id = ?", {held}));
  const std::string doc = t.Get("/ann/site/-/pipelines", &t.rita, /*json=*/true)->Body();
  EXPECT_TRUE(doc.starts_with("{\"active\":false,\"rows\":[{\"id\":" + std::to_string(held) +
                              ",\"status\":\"on_hold\","))
      << doc;
  // The HTML page uses the unknown status as the pill's class, the same way as the JSON does for
  // its value.
  EXPECT_THAT(t.Get("/ann/site/-/pipelines/" + std::to_string(held), &t.rita)->Body(),
              HasSubstr("status on_hold"));
}

TEST(PipelineDetail, NotFoundUnlessOfTheRepository) {
  Pages t;
  const auto mine = t.Pipe({pageJob("build", "build")});
  const auto foreign = t.Pipe({pageJob("build", "build")}, "x", "push", t.otherRepo.ID);
  EXPECT_EQ(t.Get("/ann/site/-/pipelines/" + std::to_string(mine), &t.rita)->Code(), 200);
  // A pipeline of another repository, a missing number and malformed IDs get the same answer, so
  // the response does not tell that the foreign one exists. "1x" shows that a number followed by
  // other text is refused and not cut down to 1.
  for (const std::string& id : {std::to_string(foreign), std::string("99999"), std::string("abc"),
                                std::string("1x"), std::string("-1")}) {
    auto w = t.Get("/ann/site/-/pipelines/" + id, &t.rita);
    EXPECT_EQ(w->Code(), 404) << id;
    EXPECT_EQ(w->Body(), "404 page not found\n") << id;
  }
}

TEST(PipelineDetail, CancelButtonByRoleAndProtectedJobs) {
  Pages t;
  const auto p =
      t.Pipe({pageJob("upload", "deploy", "", /*dni=*/true), pageJob("notify", "deploy")});
  const auto jobs = t.Jobs(p);
  // The protected job has to be running for the warning to appear; while queued it would give the
  // plain question, as in the CancelView test.
  ASSERT_TRUE(*store::MarkJobRunning(t.site.Store(), Ctx(), jobs[0].ID));
  const std::string url = "/ann/site/-/pipelines/" + std::to_string(p);

  const std::string dev = t.Get(url, &t.dave)->Body();
  const std::string form = pageSlice(dev, "<form class=\"cancelform\"", "</form>");
  EXPECT_THAT(form, HasSubstr("action=\"" + url + "/cancel\""));
  // The quotes around the job's name are written as &#34;, because the warning sits inside an HTML
  // attribute.
  EXPECT_THAT(form, HasSubstr("data-confirm=\"Warning: &#34;upload&#34; is marked doNotInterrupt"));
  EXPECT_THAT(form, HasSubstr("data-confirm-ok=\"Stop anyway\""));
  // The hidden field sends force along with the form, so confirming "Stop anyway" reaches the
  // cancel route as a forced cancel.
  EXPECT_THAT(form, HasSubstr("<input type=\"hidden\" name=\"force\" value=\"1\">"));
  EXPECT_THAT(form, HasSubstr("<button type=\"submit\" class=\"ghost danger\">Cancel pipeline"));
  // The job list: the protected pill, the display statuses, the live list.
  EXPECT_THAT(dev, HasSubstr("<span class=\"pill dni\""));
  EXPECT_THAT(dev, HasSubstr("data-live=\"" + url + "\" data-live-on=\"1\""));
  EXPECT_THAT(dev, HasSubstr("<span class=\"status running\" data-job-status>"));

  // The same page for a readonly member: the jobs can be seen, but neither the cancel form nor the
  // retry menu is written into it.
  const std::string reader = t.Get(url, &t.rita)->Body();
  EXPECT_THAT(reader, Not(HasSubstr("cancelform")));
  EXPECT_THAT(reader, Not(HasSubstr("data-retry-failed")));

  // Everything finished: no button, and the page no longer asks.
  for (const auto& j : jobs) t.Set(j.ID, "success");
  t.Roll(p);
  const std::string finished = t.Get(url, &t.dave)->Body();
  EXPECT_THAT(finished, Not(HasSubstr("cancelform")));
  EXPECT_THAT(finished, Not(HasSubstr("data-live=")));
  auto doc = t.Get(url, &t.dave, /*json=*/true)->Body();
  EXPECT_TRUE(doc.starts_with("{\"active\":false,\"duration\":")) << doc;
}

TEST(PipelineDetail, WaitingLineAndLiveness) {
  Pages t;
  // Holds back later pipelines on the same ref while its protected job runs. The quotes in the
  // name test two escapes in turn: first a backslash for the quoted name, then &#34; for HTML,
  // which gives \&#34;db\&#34;.
  const auto holder = t.Pipe({pageJob("migrate \"db\"", "deploy", "", /*dni=*/true)});
  ASSERT_TRUE(*store::MarkJobRunning(t.site.Store(), Ctx(), t.Jobs(holder)[0].ID));
  const auto held = t.Pipe({pageJob("build", "build")});
  const std::string page = t.Get("/ann/site/-/pipelines/" + std::to_string(held), &t.rita)->Body();
  EXPECT_THAT(page, HasSubstr("<p class=\"pipewait\" role=\"status\"><span class=\"status "
                              "waiting_for_job\">Waiting</span> Waiting for non-interruptible job "
                              "&#34;migrate \\&#34;db\\&#34;&#34; in pipeline #" +
                              std::to_string(holder) + "."));
  EXPECT_THAT(page, HasSubstr("<span class=\"status waiting_for_job\" data-pipe-status>"));

  // A pipeline left with a manual job only: the detail stops asking, its list row does not.
  const auto manual = t.Pipe({pageJob("build", "build"), pageJob("ship", "deploy", "manual")},
                             "manual", "push", 0, "refs/heads/other");
  auto mj = t.Jobs(manual);
  t.Set(mj[0].ID, "success");
  t.Set(mj[1].ID, "manual");
  t.Roll(manual);
  auto doc = t.Get("/ann/site/-/pipelines/" + std::to_string(manual), &t.rita, true)->Body();
  EXPECT_TRUE(doc.starts_with("{\"active\":false,")) << doc;
  EXPECT_THAT(doc, HasSubstr("\"label\":\"Waiting for manual action\""));
  // The filter leaves only the pipeline titled "manual". Without it, the two unfinished pipelines
  // on main would be enough to make the list active, and the check would say nothing about this
  // row.
  auto list = t.Get("/ann/site/-/pipelines?q=manual", &t.rita, true)->Body();
  EXPECT_TRUE(list.starts_with("{\"active\":true,")) << list;
}

TEST(PipelineRows, InitialIsTheFirstCharacter) {
  Pages t;
  // Goes to the store directly because Pipe always uses ann as the actor. The name begins with a
  // letter that takes two bytes in UTF-8: taking the first byte would cut it in half, and an
  // upper-casing that knows only ASCII would leave it small.
  auto p = store::CreatePipeline(t.site.Store(), Ctx(), t.repo.ID, "c0", "refs/heads/main", "push",
                                 "ölaf", "t", {pageJob("a", "s")});
  ASSERT_TRUE(p);
  auto stored = store::PipelineByID(t.site.Store(), Ctx(), t.repo.ID, *p);
  ASSERT_TRUE(stored);
  auto r = http::Request::Make("GET", "/");
  ActorCache actors;
  // Built without going through a route, so the row's fields can be read directly and not searched
  // for in HTML. No user called ölaf was made, so the initial has to come from the actor name
  // stored with the pipeline.
  PipeRow row = pipeRow(t.site.srv, r, i18n::Lang("en"), actors, nullptr, t.repo, *stored);
  EXPECT_EQ(row.Actor, "ölaf");
  EXPECT_EQ(row.Initial, "Ö");
}

}  // namespace
}  // namespace wendrix::server::testing
