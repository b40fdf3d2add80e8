// Enrichment of events before delivery: a pipeline event gets the pipeline and its jobs with
// masked log tails and reasons, a merge-request event its reviewers, comments, diff totals and
// commits; and the addresses and texts events share.
#include "server/webhooks/enrich.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "push_site.h"
#include "server/webhooks/hook_events.h"
#include "store/ci/pipelines.h"
#include "store/notes.h"
#include "store/reviews.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The event goes through webhook::Encode and back, so the checks read the JSON text a receiver
// gets and not the fields of the struct. If encoding fails, the EXPECT records it and "{}" is
// parsed instead, which keeps the test from reading an empty result.
nlohmann::json Doc(const webhook::Event& ev) {
  auto text = webhook::Encode(ev.Document());
  EXPECT_TRUE(text);
  return nlohmann::json::parse(text ? *text : "{}");
}

// A job's end as the runner leaves it, straight in the store.
void End(store::Store& st, std::int64_t job, std::string_view status, std::string_view reason,
         std::string_view log) {
  // The two times lie four seconds apart for every job ended here, which is where the duration of
  // 4 checked further down comes from. An ASSERT in a void helper leaves only the helper: the
  // calling test goes on after a failure.
  ASSERT_TRUE(st.Exec(Ctx(),
                      "UPDATE jobs SET status = ?, failure_reason = ?, started_at = ?, "
                      "finished_at = ? WHERE id = ?",
                      {std::string(status), std::string(reason), "2026-10-22T12:00:00Z",
                       "2026-10-22T12:00:04Z", job}));
  // An empty log appends nothing, so such a job has no log in the store at all.
  if (!log.empty()) {
    ASSERT_TRUE(store::AppendJobLog(st, Ctx(), job, log));
  }
}

// One pipeline holds five jobs, each ending another way, and a single enrichment is checked
// against all of them. The rows are read by index, so the order of the names, of the End calls and
// of the checks must stay the same.
TEST(EnrichPipeline, JobsWithMaskedTailsReasonsAndTheFullLogOnlyWhenCut) {
  PushSite p;
  const std::string sha = p.Commit({{"README.md", "hello\n"}});
  p.Send("main");
  store::Store& st = p.site_.Store();
  // The secret has to be in the store before the event is enriched, since its value is what must
  // come out as [MASKED] in the log below.
  ASSERT_TRUE(store::CreateSecret(st, Ctx(), store::ScopeKind::kRepo, p.repo_.ID, "TOKEN",
                                  "s3cr3t-value-123", false, store::SecretKind::kVisible));
  std::vector<store::NewJob> jobs;
  for (const char* name : {"test", "build", "old", "stopped", "bare"})
    jobs.push_back({.Name = name, .Stage = "test", .Image = "busybox", .Script = "x"});
  jobs[1].AllowFailure = true;
  // The text "stored title" differs from the commit's own message on purpose: the document must
  // carry "change 1", read from the commit.
  auto id = store::CreatePipeline(st, Ctx(), p.repo_.ID, sha, "refs/heads/main", "push", "",
                                  "stored title", jobs);
  ASSERT_TRUE(id);
  // Status and times are written straight to the row, because no runner works in this test. From
  // 12:00:00 to 12:00:12 gives the pipeline's duration of 12.
  ASSERT_TRUE(st.Exec(Ctx(),
                      "UPDATE pipelines SET status = 'failed', started_at = ?, finished_at = ? "
                      "WHERE id = ?",
                      {"2026-10-22T12:00:00Z", "2026-10-22T12:00:12Z", *id}));
  auto rows = store::JobsByPipeline(st, Ctx(), *id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  std::string long_log;
  for (int i = 0; i < 250; ++i) long_log += "line " + std::to_string(i) + "\n";
  long_log += "token s3cr3t-value-123\n";
  End(st, (*rows)[0].ID, "failed", "script_failure", long_log);
  End(st, (*rows)[1].ID, "success", "", "built\n");
  End(st, (*rows)[2].ID, "canceled", "canceled_stale_manual", "");
  End(st, (*rows)[3].ID, "canceled", "canceled_by_user", "");
  End(st, (*rows)[4].ID, "failed", "", "");

  webhook::Event ev;
  ev.Type = "pipeline_failure";
  // The leading zeros and the relative address show that both fields are rewritten: the id comes
  // back as the plain number and the URL as the absolute address of the pipeline's page.
  ev.PipelineID = "00" + std::to_string(*id);
  ev.URL = "/relative";
  webhook::Event out = enrichEvent(p.site_.srv, Ctx(), p.repo_, ev);
  nlohmann::json doc = Doc(out);
  const std::string page = "http://127.0.0.1:3000/ann/site/-/pipelines/" + std::to_string(*id);
  EXPECT_EQ(doc["pipeline_id"], std::to_string(*id));
  EXPECT_EQ(doc["url"], page);
  EXPECT_EQ(doc["commit"], sha);
  EXPECT_EQ(doc["branch"], "main");
  EXPECT_EQ(doc["pipeline"]["status"], "failed");
  EXPECT_EQ(doc["pipeline"]["ref"], "refs/heads/main");
  EXPECT_EQ(doc["pipeline"]["commit_message"], "change 1");
  EXPECT_EQ(doc["pipeline"]["author"], "Ann Example <ann@example.test>");
  EXPECT_EQ(doc["pipeline"]["duration"], 12);
  ASSERT_EQ(doc["jobs"].size(), 5u);
  const nlohmann::json& test = doc["jobs"][0];
  EXPECT_EQ(test["failure_reason"], "script_failure");
  EXPECT_EQ(test["duration"], 4);
  // A cut log is marked as such and comes with an address for the full text. The build job's short
  // log is sent whole, so that job has no log_url.
  EXPECT_EQ(test["log_truncated"], true);
  EXPECT_EQ(test["web_url"], page + "/jobs/" + std::to_string((*rows)[0].ID));
  EXPECT_EQ(test["log_url"], "http://127.0.0.1:3000/api/v1/repos/ann/site/jobs/" +
                                 std::to_string((*rows)[0].ID) + "/log");
  EXPECT_THAT(test["log"].get<std::string>(), HasSubstr("token [MASKED]"));
  EXPECT_THAT(test["log"].get<std::string>(), Not(HasSubstr("line 50\n")));
  const nlohmann::json& build = doc["jobs"][1];
  EXPECT_EQ(build["allow_failure"], true);
  EXPECT_EQ(build["log"], "built\n");
  EXPECT_FALSE(build.contains("log_url"));
  EXPECT_FALSE(build.contains("failure_reason"));
  EXPECT_FALSE(build.contains("cancel_reason"));
  // The stored reasons are turned into short words. "canceled_stale_manual" becomes "stale"
  // although it also contains "manual"; that word is kept for a job a user stopped.
  EXPECT_EQ(doc["jobs"][2]["cancel_reason"], "stale");
  EXPECT_EQ(doc["jobs"][3]["cancel_reason"], "manual");
  // This job failed with an empty reason in its row. The key is then left out, not sent as an
  // empty string.
  EXPECT_FALSE(doc["jobs"][4].contains("failure_reason"));

  // Ids that name no pipeline of this repository leave the event as raised.
  auto other = store::CreateRepo(st, Ctx(), store::RepoOwner::kUser, p.owner_.ID, "other", "",
                                 "main", "private");
  ASSERT_TRUE(other);
  // The first value is no number and the next two cannot be ids. The last is a real pipeline, but
  // of the site repository while the event is raised for the other one, so the lookup must be
  // bound to the repository.
  for (const std::string& bad : std::vector<std::string>{"abc", "0", "-3", std::to_string(*id)}) {
    webhook::Event raw;
    raw.Type = "pipeline_success";
    raw.PipelineID = bad;
    webhook::Event same = enrichEvent(p.site_.srv, Ctx(), *other, raw);
    EXPECT_FALSE(same.Pipeline) << bad;
    EXPECT_TRUE(same.Jobs.empty()) << bad;
    EXPECT_EQ(same.PipelineID, bad);
  }
}

TEST(EnrichMR, ReviewersCommentsTotalsAndTheNewestCommits) {
  PushSite p;
  p.Commit({{"README.md", "hello\n"}});
  p.Send("main");
  p.work_.Branch("topic", "main");
  p.work_.Checkout("topic");
  std::vector<std::string> ids;
  // Every commit rewrites the same one-line file, and ids runs from the oldest at 0 to the newest
  // at 24.
  for (int i = 0; i < 25; ++i) ids.push_back(p.Commit({{"f.txt", std::to_string(i) + "\n"}}));
  p.Send("topic");
  store::Store& st = p.site_.Store();
  store::MergeRequest mr = p.Open("topic");
  // The author is set only on this copy of the merge request; the row in the store is not touched.
  mr.Author = "ann";
  ASSERT_TRUE(store::UpsertReview(st, Ctx(), p.repo_.ID, mr.ID, p.owner_.ID,
                                  store::ReviewStatus::kApproved));
  auto note = store::AddNote(st, Ctx(), p.repo_.ID, mr.ID, p.owner_.ID, "looks <good>");
  ASSERT_TRUE(note);
  ASSERT_TRUE(
      store::AddLineNote(st, Ctx(), p.repo_.ID, mr.ID, p.owner_.ID, "here", "f.txt", 1, 1, "", ""));

  webhook::Event ev = mrEvent(p.site_.srv, "ann", "commented", "looks <good>", p.repo_, mr);
  EXPECT_EQ(ev.Summary, "comment on merge request !1");
  nlohmann::json doc = Doc(enrichEvent(p.site_.srv, Ctx(), p.repo_, ev));
  const nlohmann::json& m = doc["merge_request"];
  EXPECT_EQ(m["number"], 1);
  EXPECT_EQ(m["action"], "commented");
  EXPECT_EQ(m["url"], "http://127.0.0.1:3000/ann/site/-/merge-requests/1");
  EXPECT_EQ(m["diff_url"], "http://127.0.0.1:3000/api/v1/repos/ann/site/merge-requests/1/diff");
  EXPECT_EQ(m["reviewers"], nlohmann::json::parse(R"([{"username":"ann","status":"approved"}])"));
  ASSERT_EQ(m["comments"].size(), 2u);
  EXPECT_EQ(m["comments"][0]["body"], "looks <good>");
  EXPECT_FALSE(m["comments"][0].contains("file_path"));
  EXPECT_EQ(m["comments"][1]["file_path"], "f.txt");
  EXPECT_EQ(m["comments"][1]["line_start"], 1);
  // The totals compare the branch with main and do not add up its commits. f.txt is new on the
  // branch and ends as the single line "24", which makes 1 addition and 0 deletions; a sum over
  // the 25 commits would give 25 and 24.
  EXPECT_EQ(m["diff_stats"], nlohmann::json::parse(R"({"additions":1,"deletions":0,
            "files":[{"path":"f.txt","status":"added","additions":1,"deletions":0}]})"));
  // Of the 25 commits the newest 20 are kept, listed oldest first: 25 - 20 = 5, so the list starts
  // at ids[5] and ends with ids[24].
  ASSERT_EQ(m["commits"].size(), 20u);
  EXPECT_EQ(m["commits"][0]["sha"], ids[5]);
  EXPECT_EQ(m["commits"][19]["sha"], ids[24]);
  EXPECT_EQ(doc["note"]["noteable_type"], "MergeRequest");

  // Without branches: no commits or totals, but the reviewers and comments still.
  mr.SourceBranch.clear();
  doc = Doc(enrichEvent(p.site_.srv, Ctx(), p.repo_,
                        mrEvent(p.site_.srv, "ann", "opened", "", p.repo_, mr)));
  // Lists with nothing in them are sent as empty arrays, so a receiver can loop over them without
  // testing for null or a lacking key.
  EXPECT_EQ(doc["merge_request"]["commits"], nlohmann::json::array());
  EXPECT_EQ(doc["merge_request"]["diff_stats"]["files"], nlohmann::json::array());
  EXPECT_EQ(doc["merge_request"]["comments"].size(), 2u);
  EXPECT_EQ(doc["summary"], "merge request !1 opened: from topic");
}

TEST(EventTexts, AddressesAndSmallTexts) {
  store::Repo repo;
  repo.OwnerPath = "a team/x";
  repo.Name = "r";
  // The slashes at the end of the base address are dropped, however many there are. The owner path
  // is escaped as a single segment, its slash becoming %2F, so that an owner with a nested path
  // still fills one place in the API route.
  EXPECT_EQ(commitDiffAPIURL("https://h.example//", "abc", repo),
            "https://h.example/api/v1/repos/a%20team%2Fx/r/commits/abc/diff");
  EXPECT_EQ(mrDiffAPIURL("https://h.example", 7, repo),
            "https://h.example/api/v1/repos/a%20team%2Fx/r/merge-requests/7/diff");
  EXPECT_EQ(jobLogAPIURL("https://h.example/", 9, repo),
            "https://h.example/api/v1/repos/a%20team%2Fx/r/jobs/9/log");
  // In a page address, unlike the API ones above, the owner path keeps its slash and spans several
  // segments.
  EXPECT_EQ(commitURL("https://h.example/", repo, "abc"),
            "https://h.example/a team/x/r/-/commit/abc");
  EXPECT_EQ(escapeSegment("a$&+:=@~-_.b/c?é"), "a$&+:=@~-_.b%2Fc%3F%C3%A9");

  struct RefCase {
    std::string in, want;
  };
  // Only the two known prefixes are removed, and only if a name follows. A bare "refs/heads/"
  // stays whole, since cutting it would leave an empty name.
  for (const RefCase& c : std::vector<RefCase>{{"refs/heads/feat/x", "feat/x"},
                                               {"refs/tags/v1", "v1"},
                                               {"refs/heads/", "refs/heads/"},
                                               {"refs/tags/", "refs/tags/"},
                                               {"refs/notes/commits", "refs/notes/commits"}})
    EXPECT_EQ(refName(c.in), c.want) << c.in;

  gitrepo::Commit c;
  // A name of blanks counts as no name, so the address stands alone and without angle brackets.
  c.Author = "  ";
  c.Email = "ann@x.test";
  EXPECT_EQ(commitAuthor(c), "ann@x.test");
  c.Author = "Ann";
  EXPECT_EQ(commitAuthor(c), "Ann <ann@x.test>");
  c.Email = "";
  EXPECT_EQ(commitAuthor(c), "Ann");

  const base::Time t0 = base::FromUnix(1'700'000'000);
  // A job that has not started has no start time, and clocks may disagree. Both cases give 0,
  // never a negative number or the seconds since the epoch.
  EXPECT_EQ(elapsedSeconds({}, t0), 0);
  EXPECT_EQ(elapsedSeconds(t0, t0 - std::chrono::seconds(1)), 0);
  EXPECT_EQ(elapsedSeconds(t0, t0 + std::chrono::seconds(90)), 90);
}

}  // namespace
}  // namespace wendrix::server::testing
