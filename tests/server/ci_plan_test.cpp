// Pipelines from pushes: the real git client pushes commits into a bare repository and the
// after-push processing plans and stores what the pipeline file asks for: no pipeline, a
// pipeline with its selected jobs, or a failed pipeline for a file that cannot be used. Also
// the hold of pipelines behind a running do-not-interrupt job.
#include "server/ci/ci_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitrepo/bare.h"
#include "push_site.h"
#include "server/ci/pipeline_rows.h"
#include "server/ci/update_gate.h"
#include "server/git/afterpush.h"
#include "site.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/stale_manual.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "store/tokens.h"
#include "store/users.h"
#include "support/gitfixture.h"
#include "update/update.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The text ends inside the body of the test job, with a newline. A caller can therefore append
// two-space-indented keys to that job, or put top-level keys such as include or workflow in front.
// Adding another job at the end would silently redirect appended keys to it.
const char* const kTwoJobs =
    "default:\n  image: busybox\n"
    "stages: [build, test]\n"
    "build:\n  stage: build\n  script: [make]\n"
    "test:\n  stage: test\n  script: [make test]\n";

// Every row runs on its own PushSite, so the pipeline count starts from nothing each time. All
// commits of a row are made first and then sent in one push, so a row with two commits shows the
// server a new branch that already has history.
TEST(PushPipelines, WhatAPushStarts) {
  struct Case {
    std::string name;
    std::vector<Files> commits;
    // Either the plain branch name main or source:destination with a full destination ref. The Ref
    // check below derives the expected value from these two shapes only.
    std::string refspec = "main";
    std::vector<std::string> jobs;  // Empty: no pipeline at all.
    std::string status = "queued";
    // An empty value also means the file was usable, and the actor check relies on that.
    std::string log;  // Of the one failed job of an unusable file.
  };
  // UTF-8 bytes written as hex escapes. A hex escape takes in every hex digit after it, so the
  // letter behind each one must not be a to f; here they are l and r. By default git prints such
  // names quoted with octal escapes, so the pattern matches only if the planner sees the real
  // name.
  const std::string nonAscii = "docs/h\xc3\xa9llo w\xc3\xb6rld.md";
  const Case kCases[] = {
      {"no pipeline file", {{{"README", "hi\n"}}}},
      {"an empty pipeline file", {{{"wend-ci-cd.yml", ""}}}},
      {"workflow rules refuse",
       {{{"wend-ci-cd.yml", std::string("workflow:\n  rules:\n    - if: $CI_COMMIT_BRANCH == "
                                        "\"release\"\n") +
                                kTwoJobs}}}},
      {"jobs in stage order", {{{"wend-ci-cd.yml", kTwoJobs}}}, "main", {"build", "test"}},
      {"a tag", {{{"wend-ci-cd.yml", kTwoJobs}}}, "HEAD:refs/tags/v1", {"build", "test"}},
      {"changes: on a non-ASCII name against the first parent of a new branch",
       {{{"wend-ci-cd.yml",
          "default:\n  image: busybox\ndocs:\n  script: [x]\n  rules:\n    - changes: [\"" +
              nonAscii +
              "\"]\n"
              "code:\n  script: [x]\n  rules:\n    - changes: [\"src/**\"]\n"},
         {"src/a.c", "int a;\n"}},
        {{nonAscii, "hi\n"}}},
       "main",
       {"docs"}},
      {"the first commit changes every file",
       {{{"wend-ci-cd.yml",
          "default:\n  image: busybox\ncode:\n  script: [x]\n  rules:\n    - changes: "
          "[\"src/**\"]\n"},
         {"src/a.c", "int a;\n"}}},
       "main",
       {"code"}},
      {"the pipeline id is 0 while planning",
       {{{"wend-ci-cd.yml",
          "default:\n  image: busybox\nid:\n  script: [x]\n  rules:\n    - if: $CI_PIPELINE_ID == "
          "\"0\"\n"}}},
       "main",
       {"id"}},
      {"a broken file is a failed pipeline",
       {{{"wend-ci-cd.yml", "build:\n  script: [make\n"}}},
       "main",
       {"wend-ci-cd"},
       "failed",
       "invalid YAML: line 3"},
      {"a missing include is a failed pipeline",
       {{{"wend-ci-cd.yml", std::string("include: ci/missing.yml\n") + kTwoJobs}}},
       "main",
       {"wend-ci-cd"},
       "failed",
       "ci/missing.yml"},
  };
  for (const auto& c : kCases) {
    PushSite push;
    for (const auto& files : c.commits) push.Commit(files);
    push.Send(c.refspec);
    auto pipes = push.Pipelines();
    // This has to come before the checks below, which index the first pipeline.
    if (c.jobs.empty()) {
      EXPECT_TRUE(pipes.empty()) << c.name;
      continue;
    }
    // A fatal check, because pipes[0] is read right after it. It ends the whole test, so the
    // remaining rows do not run after a failure here.
    ASSERT_EQ(pipes.size(), 1u) << c.name;
    EXPECT_EQ(store::PipelineStatusText(pipes[0].Status), c.status) << c.name;
    // This holds for the tag row too: HEAD is pushed straight to the tag ref, so the tag points at
    // the commit itself with no tag object in between.
    EXPECT_EQ(pipes[0].CommitSHA, push.work_.RevParse("HEAD")) << c.name;
    // For "HEAD:refs/tags/v1" the colon is at index 4, so the text from index 5 on,
    // "refs/tags/v1", is expected. The bare name main is expected in its full form.
    EXPECT_EQ(pipes[0].Ref,
              c.refspec == "main" ? "refs/heads/main" : c.refspec.substr(c.refspec.find(':') + 1))
        << c.name;
    EXPECT_EQ(pipes[0].Source, "push") << c.name;
    // A pipeline-file failure records no actor.
    EXPECT_EQ(pipes[0].Actor, c.log.empty() ? "ann" : "") << c.name;
    std::vector<std::string> names;
    auto jobs = push.Jobs(pipes[0].ID);
    for (const auto& j : jobs) names.push_back(j.Name);
    // The comparison is ordered, so the row for stage order fails if test is stored ahead of
    // build.
    EXPECT_THAT(names, ElementsAreArray(c.jobs)) << c.name << ": " << jobs[0].Log;
    if (!c.log.empty()) {
      EXPECT_THAT(jobs[0].Log, HasSubstr(c.log)) << c.name;
    }
  }
}

TEST(PushPipelines, JobsCarryWhatTheFileSays) {
  PushSite push;
  push.Commit({{"wend-ci-cd.yml",
                "variables:\n  A: top\n  B: top\n"
                "build:\n  image: alpine:3\n  variables:\n    B: mine\n"
                "  before_script: [one, two]\n  script: [make, make install]\n"
                "  retry: 2\n  timeout: 10m\n  resource_group: prod\n  interruptible: true\n"}});
  push.Send("main");
  auto pipes = push.Pipelines();
  ASSERT_EQ(pipes.size(), 1u);
  // Commit() is given no message, so this title is the fixture's own wording for its first commit.
  EXPECT_EQ(pipes[0].CommitTitle, "change 1");
  auto jobs = push.Jobs(pipes[0].ID);
  ASSERT_EQ(jobs.size(), 1u);
  const auto& j = jobs[0];
  EXPECT_EQ(j.Image, "alpine:3");
  // A is inherited from the top level, while the job's own B replaces the top-level one.
  EXPECT_EQ(j.Variables, (std::map<std::string, std::string>{{"A", "top"}, {"B", "mine"}}));
  // List entries are joined with a newline between them and none after the last.
  EXPECT_EQ(j.Before, "one\ntwo");
  EXPECT_EQ(j.Script, "make\nmake install");
  // The file has no needs key: the list is empty and the flag that goes with it stays off.
  EXPECT_TRUE(j.Needs.empty());
  EXPECT_FALSE(j.NeedsSet);
  EXPECT_EQ(j.RetryMax, 2);
  EXPECT_EQ(j.Timeout, std::chrono::minutes(10));
  EXPECT_EQ(j.ResourceGroup, "prod");
  EXPECT_TRUE(j.Interruptible);
  EXPECT_EQ(j.Status, store::JobStatus::kQueued);
}

// Three independent blocks, each with its own site, so a setting changed in one cannot reach the
// next.
TEST(PushPipelines, OffPausedAndRepeatedPushes) {
  {
    PushSite push;
    push.site_.srv.Cfg.CI.Enabled = false;
    push.Commit({{"wend-ci-cd.yml", kTwoJobs}});
    push.Send("main");
    EXPECT_TRUE(push.Pipelines().empty()) << "CI is off";
  }
  {
    PushSite push;
    ASSERT_TRUE(push.site_.Store().Exec(Ctx(), "UPDATE repos SET ci_paused = 1 WHERE id = ?",
                                        {push.repo_.ID}));
    // The UPDATE changes only the stored row; the copy the fixture already holds must be set by
    // hand to agree with it.
    push.repo_.CIPaused = true;
    push.Commit({{"wend-ci-cd.yml", kTwoJobs}});
    push.Send("main");
    EXPECT_TRUE(push.Pipelines().empty()) << "CI is paused for the repository";
  }
  {
    PushSite push;
    // The added key lands in the last job of the text, so test is interruptible and build is not.
    push.Commit({{"wend-ci-cd.yml", std::string(kTwoJobs) + "  interruptible: true\n"}});
    push.Send("main");
    // Only README is touched. The pipeline file is still in the tree from the first commit, so
    // this push opens a second pipeline as well.
    push.Commit({{"README", "more\n"}});
    push.Send("main");
    auto pipes = push.Pipelines();
    ASSERT_EQ(pipes.size(), 2u);
    // Pipelines are listed newest first, so index 1 is the pipeline of the first push.
    auto older = push.Jobs(pipes[1].ID);
    EXPECT_EQ(older[1].Status, store::JobStatus::kCanceled)
        << "a newer pipeline withdraws the interruptible job";
    EXPECT_EQ(older[1].Reason, store::JobReason::kCanceledByNewerPipeline);
    // Withdrawal goes job by job: build is queued in the same pipeline but not interruptible, so
    // it stays.
    EXPECT_EQ(older[0].Status, store::JobStatus::kQueued);
  }
}

TEST(PushPipelines, ANewPipelineExpiresTheManualJobsItSupersedes) {
  PushSite push;
  const std::string withManual =
      "default:\n  image: busybox\n"
      "build:\n  script: [make]\n"
      "deploy:\n  script: [ship]\n  when: manual\n";
  push.Commit({{"wend-ci-cd.yml", withManual}});
  push.Send("main");
  // A pipeline file that cannot be used supersedes nothing; the next good pipeline does.
  push.Commit({{"wend-ci-cd.yml", "build:\n  script: [make\n"}});
  push.Send("main");
  auto pipes = push.Pipelines();
  ASSERT_EQ(pipes.size(), 2u);
  // The id is kept because positions shift: after the third push the first pipeline moves from
  // index 1 to index 2.
  const std::int64_t first = pipes[1].ID;
  // Checked before the third push, to show that the failed pipeline in between left the manual job
  // alone.
  EXPECT_EQ(push.Jobs(first)[1].Status, store::JobStatus::kManual);
  push.Commit({{"wend-ci-cd.yml", withManual}});
  push.Send("main");
  pipes = push.Pipelines();
  ASSERT_EQ(pipes.size(), 3u);
  auto older = push.Jobs(first);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[1].Name, "deploy");
  EXPECT_EQ(older[1].Status, store::JobStatus::kCanceled);
  EXPECT_EQ(older[1].Reason, store::JobReason::kCanceledByNewerPipeline);
  EXPECT_THAT(older[1].Log, HasSubstr("\tmanual job expired (obsolete): a newer pipeline exists "
                                      "for the same ref\n"));
  EXPECT_EQ(older[0].Status, store::JobStatus::kQueued) << "only manual jobs expire";
  // The newest pipeline must not expire its own manual job.
  EXPECT_EQ(push.Jobs(pipes[0].ID)[1].Status, store::JobStatus::kManual);
}

// A pipeline file whose only job is manual opens a pipeline that waits for people from its
// start: the API and the page say so (not that it waits for a runner), and the age rule of stale
// manual jobs expires it.
TEST(PushPipelines, OnlyManualJobsWaitForPeopleFromTheStart) {
  PushSite push;
  push.Commit({{"wend-ci-cd.yml",
                "default:\n  image: busybox\ndeploy:\n  script: [ship]\n  when: manual\n"}});
  push.Send("main");
  auto pipes = push.Pipelines();
  ASSERT_EQ(pipes.size(), 1u);
  EXPECT_EQ(pipes[0].Status, store::PipelineStatus::kManual);
  const std::string id = std::to_string(pipes[0].ID);

  // The API request authenticates with a bearer token, the page request further down with a
  // session cookie.
  auto token = store::CreateToken(push.site_.Store(), Ctx(), push.owner_.ID, "t");
  ASSERT_TRUE(token) << token.error().Text();
  http::Headers bearer;
  bearer.Set("Authorization", "Bearer " + *token);
  auto api = push.site_.Do("GET", "/api/v1/projects/ann/site/pipelines/" + id, bearer);
  ASSERT_EQ(api->Code(), 200) << api->Body();
  EXPECT_EQ(nlohmann::json::parse(api->Body())["status"], "manual") << api->Body();

  const store::Session session = push.site_.SignIn("ann", base::Now() + std::chrono::hours(1));
  http::Headers page;
  page.Set("Cookie", "wendrix_session=" + session.ID);
  // With this Accept value the page route is expected to answer with JSON text, which the checks
  // below compare as plain strings.
  page.Set("Accept", "text/html, application/json;q=0.9");
  auto doc = push.site_.Do("GET", "/ann/site/-/pipelines/" + id, page);
  ASSERT_EQ(doc->Code(), 200) << doc->Body();
  EXPECT_THAT(doc->Body(), HasSubstr("\"label\":\"Waiting for manual action\"")) << doc->Body();
  // This depends on the order of keys: a new key written ahead of "active" would break the check
  // although the value is still right.
  EXPECT_TRUE(doc->Body().starts_with("{\"active\":false,")) << doc->Body();

  // The sweep below is given the real current time, so the row is moved back instead, by 8 days or
  // 192 hours.
  ASSERT_TRUE(push.site_.Store().Exec(
      Ctx(), "UPDATE pipelines SET created_at = ? WHERE id = ?",
      {base::FormatRFC3339(base::Now() - std::chrono::hours(24 * 8)), pipes[0].ID}));
  std::vector<store::ExpiredManual> expired;
  ASSERT_TRUE(store::SweepStaleManual(push.site_.Store(), Ctx(), base::Now(), expired));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].PipelineID, pipes[0].ID);
  EXPECT_EQ(expired[0].Reason, "stale");
  EXPECT_EQ(push.Jobs(pipes[0].ID)[0].Reason, store::JobReason::kCanceledStaleManual);
}

// Pipelines are opened directly in the store, without a push, so the test decides exactly which
// job runs. The first two share a ref and the third is on another; all three carry the same job,
// so only ref and order can make a difference.
TEST(HoldPipeline, BehindARunningDoNotInterruptJob) {
  PushSite push;
  auto& st = push.site_.Store();
  store::NewJob keep;
  keep.Name = "keep";
  keep.Stage = "deploy";
  keep.DoNotInterrupt = true;
  auto first = store::OpenPipeline(st, Ctx(), {push.repo_.ID, "c1", "refs/heads/main"}, "ann",
                                   "one", {keep});
  auto second = store::OpenPipeline(st, Ctx(), {push.repo_.ID, "c2", "refs/heads/main"}, "ann",
                                    "two", {keep});
  auto other = store::OpenPipeline(st, Ctx(), {push.repo_.ID, "c3", "refs/heads/dev"}, "ann",
                                   "three", {keep});
  ASSERT_TRUE(first && second && other);
  // Reads the row again on every call, so a status changed by MarkJobRunning is seen. The result
  // is dereferenced unchecked, so the id must exist.
  auto pipe = [&](std::int64_t id) { return *store::PipelineByID(st, Ctx(), push.repo_.ID, id); };
  EXPECT_FALSE(HoldPipeline(push.site_.srv, pipe(second->ID))) << "nothing runs yet";
  // The star unwraps the call's result; the inner value must be true as well, or no job is running
  // and the checks below mean nothing.
  ASSERT_TRUE(*store::MarkJobRunning(st, Ctx(), push.Jobs(first->ID)[0].ID));
  EXPECT_TRUE(HoldPipeline(push.site_.srv, pipe(second->ID)));
  EXPECT_FALSE(HoldPipeline(push.site_.srv, pipe(first->ID))) << "not behind itself";
  EXPECT_FALSE(HoldPipeline(push.site_.srv, pipe(other->ID))) << "another ref";
  EXPECT_EQ(pipeStatusFor(push.site_.srv, pipe(second->ID)), "waiting_for_job");
  EXPECT_EQ(pipeStatusFor(push.site_.srv, pipe(other->ID)), "queued");
  EXPECT_EQ(pipeStatusFor(push.site_.srv, pipe(first->ID)), "running") << "never shown waiting";
}

// First the pure time rule is checked against a table, then its effect on a server with a stored
// pipeline and a status written to its state directory.
TEST(UpdateGate, WhichUpdatesHoldWhichPipelines) {
  using namespace std::chrono_literals;
  // A fixed moment keeps the table independent of the clock.
  const base::Time now = base::FromUnix(1'800'000'000);
  // A negative argument gives a later time: at(-5min) is five minutes after now.
  auto at = [&](std::chrono::seconds ago) { return base::FormatRFC3339(now - ago); };
  struct Case {
    std::string name;
    update::Status status;
    std::int64_t max_wait_min;
    // The moment from which pipelines are held, equal to the time in the status; no value means
    // nothing is held.
    std::optional<base::Time> start;
  };
  // The pairs sit on both sides of a limit. A running update with a wait of 10 still holds at 39
  // minutes but not at 41, and a waiting one with a wait of 0 holds at 59 but not at 61. A
  // finished, missing or unreadable status holds nothing.
  const Case kCases[] = {
      {"waiting 10 minutes", {at(10min), "v2", "waiting", ""}, 0, now - 10min},
      {"running 39 minutes, wait 10", {at(39min), "v2", "running", ""}, 10, now - 39min},
      {"running 41 minutes, wait 10", {at(41min), "v2", "running", ""}, 10, std::nullopt},
      {"waiting 59 minutes", {at(59min), "v2", "waiting", ""}, 0, now - 59min},
      {"waiting 61 minutes", {at(61min), "v2", "waiting", ""}, 0, std::nullopt},
      {"from the future", {at(-5min), "v2", "waiting", ""}, 0, now + 5min},
      {"ok", {at(1min), "v2", "ok", ""}, 0, std::nullopt},
      {"failed", {at(1min), "v2", "failed", "start"}, 0, std::nullopt},
      {"no status", {}, 0, std::nullopt},
      {"unreadable time", {"soon", "v2", "waiting", ""}, 0, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(gateFor(c.status, c.max_wait_min, now), c.start) << c.name;

  // On the server: pipelines made at or after the request wait for the update, older ones go.
  PushSite push;
  Server& srv = push.site_.srv;
  // The status is written to this same directory below, so it must be set before the first
  // WriteStatus.
  srv.StateDir = srv.Cfg.StatePath;
  auto& st = push.site_.Store();
  store::NewJob build;
  build.Name = "build";
  build.Stage = "build";
  auto old = store::OpenPipeline(st, Ctx(), {push.repo_.ID, "c1", "refs/heads/main"}, "ann", "old",
                                 {build});
  ASSERT_TRUE(old);
  auto pipe = [&](std::int64_t id) { return *store::PipelineByID(st, Ctx(), push.repo_.ID, id); };
  store::Pipeline before = pipe(old->ID);
  // The request is dated one second after the stored pipeline, which puts that pipeline on the
  // side that may go.
  ASSERT_TRUE(update::WriteStatus(
      srv.StateDir, {base::FormatRFC3339(before.CreatedAt + 1s), "v2", "waiting", ""}));
  store::Pipeline after = before;
  // Exactly the time of the request, which tests the boundary: equal counts as after. This copy is
  // never stored, so countHeld below sees only the older row and returns 0.
  after.CreatedAt = before.CreatedAt + 1s;
  EXPECT_FALSE(HoldPipeline(srv, before));
  EXPECT_EQ(pipeStatusFor(srv, before), "queued");
  EXPECT_TRUE(HoldPipeline(srv, after));
  EXPECT_EQ(pipeStatusFor(srv, after), "waiting_for_update");
  EXPECT_EQ(countHeld(srv, Ctx()), 0) << "the stored pipeline was made before the request";
  // A finished update releases the same pipeline that was held a moment ago, even with no time in
  // the status.
  ASSERT_TRUE(update::WriteStatus(srv.StateDir, {"", "v2", "ok", ""}));
  EXPECT_FALSE(HoldPipeline(srv, after));
  EXPECT_EQ(pipeStatusFor(srv, after), "queued");
  // The force flag starts unset, and each change is read back through updateForced.
  EXPECT_FALSE(updateForced(srv));
  ASSERT_TRUE(setUpdateForce(srv, true));
  EXPECT_TRUE(updateForced(srv));
  ASSERT_TRUE(setUpdateForce(srv, false));
  ASSERT_TRUE(setUpdateForce(srv, false)) << "no flag to remove is no error";
  EXPECT_FALSE(updateForced(srv));
}

}  // namespace
}  // namespace wendrix::server::testing
