// Merge blockers: a bare repository filled by the real git client, merge requests and their
// pipelines in the store, and the translated reasons that keep a merge request from being
// merged: draft, pipeline, reviews and a conflict between the branches, in that order.
#include "server/mr/mr_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "http/request.h"
#include "push_site.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/reviews.h"
#include "store/approvals.h"
#include "store/members.h"
#include "store/reviews.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The workflow rule admits merge request pipelines, and the three jobs weigh differently: build
// has to succeed, lint may fail, and deploy waits to be started by hand. The cases below set
// statuses by these job names, so a job renamed here has to be renamed there too, or its update
// matches no row.
const char* const kMRFile =
    "default:\n  image: busybox\n"
    "workflow:\n  rules:\n"
    "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n"
    "build:\n  script: [make]\n"
    "lint:\n  script: [lint]\n  allow_failure: true\n"
    "deploy:\n  script: [ship]\n  when: manual\n  allow_failure: true\n";
// Selects nothing for a merge request: no workflow rules admit it.
const char* const kPushOnly = "default:\n  image: busybox\nbuild:\n  script: [make]\n";

// The path can stay fixed at number 1 because the functions under test receive the merge request
// as an argument of its own.
http::Request mrPageRequest() {
  return http::Request::Make("GET", "/ann/site/-/merge-requests/1", {}, "");
}

// The static counter runs on across cases and tests, so no two calls pass the same number; the
// first passes 101. Failures are recorded with EXPECT, which lets the calling test go on. Call
// this before idOf asks for the same name.
void addMember(PushSite& push, const std::string& name, const std::string& role) {
  static std::int64_t auth = 100;
  auto u = store::UpsertUser(push.site_.Store(), Ctx(), ++auth, name, "", false);
  EXPECT_TRUE(u);
  EXPECT_TRUE(store::SetMember(push.site_.Store(), Ctx(), store::ScopeKind::kRepo, push.repo_.ID,
                               name, role));
}

// An unknown name fails the test and yields 0 instead of dereferencing an empty result. The name
// ann works without addMember, since the site already has her as the repository's owner.
std::int64_t idOf(PushSite& push, const std::string& name) {
  auto u = store::UserByUsername(push.site_.Store(), Ctx(), name);
  EXPECT_TRUE(u);
  return u ? u->ID : 0;
}

TEST(MergeBlocks, WhatBlocksAMergeRequest) {
  using Statuses = std::map<std::string, std::string>;  // Job name to stored status.
  // The cases use designated initializers, which must follow the order of these fields; a field
  // left out keeps its default. A case that names nothing else therefore has a started pipeline,
  // an open request and an empty list of expected blockers.
  struct Case {
    std::string name;
    std::string file = kMRFile;
    bool pipeline = true;  // Start the merge request's pipeline.
    Statuses jobs;         // Statuses set after it started; the rest stay as planned.
    bool conflict = false;
    bool draft = false;
    bool changes = false;  // bob asks for changes.
    // Left empty, the merge request keeps the status it was opened with.
    std::optional<store::MRStatus> status;
    bool ci = true;
    std::vector<std::string> want;
  };
  // Jobs a case doesn't name matter too. With build and lint at success, deploy still has its
  // planned status, so the pipeline counts as running. With build failed and lint queued the
  // answer is again running, because failure is reported once nothing is left unfinished.
  const Case kCases[] = {
      {.name = "nothing in the way",
       .jobs = {{"build", "success"}, {"lint", "success"}, {"deploy", "success"}}},
      {.name = "a closed merge request has no blockers",
       .conflict = true,
       .draft = true,
       .changes = true,
       .status = store::MRStatus::kClosed},
      {.name = "a merged one neither",
       .pipeline = false,
       .conflict = true,
       .status = store::MRStatus::kMerged},
      {.name = "draft, running pipeline, review and conflict, in that order",
       .jobs = {{"build", "running"}},
       .conflict = true,
       .draft = true,
       .changes = true,
       .want = {"This merge request is a draft.", "The pipeline is still running.",
                "bob requested changes.", "The branches conflict."}},
      {.name = "a manual job never played keeps the pipeline running",
       .jobs = {{"build", "success"}, {"lint", "success"}},
       .want = {"The pipeline is still running."}},
      {.name = "a failed job that may fail blocks nothing",
       .jobs = {{"build", "success"}, {"lint", "failed"}, {"deploy", "skipped"}}},
      {.name = "a failed job",
       .jobs = {{"build", "failed"}, {"lint", "success"}, {"deploy", "success"}},
       .want = {"The pipeline failed."}},
      {.name = "a canceled job counts as failed",
       .jobs = {{"build", "canceled"}, {"lint", "success"}, {"deploy", "success"}},
       .want = {"The pipeline failed."}},
      {.name = "unfinished comes before failed",
       .jobs = {{"build", "failed"}, {"lint", "queued"}},
       .want = {"The pipeline is still running."}},
      {.name = "no pipeline yet, and the file would run one",
       .pipeline = false,
       .want = {"This merge request is waiting for a pipeline."}},
      {.name = "no pipeline, and the file would select nothing",
       .file = kPushOnly,
       .pipeline = false},
      {.name = "with CI off the pipeline blocks nothing", .pipeline = false, .ci = false},
  };
  // A fresh site for each case keeps branches, reviews and pipelines from leaking into the next
  // one, and the check for exactly one pipeline depends on that.
  for (const auto& c : kCases) {
    PushSite push;
    push.site_.srv.Cfg.CI.Enabled = c.ci;
    push.Commit({{"wend-ci-cd.yml", c.file}, {"shared.txt", "base\n"}});
    push.Send("main");
    // For a conflict both sides rewrite the same line of shared.txt, from base to feature here and
    // from base to main below. Otherwise the file stays at base, and feature.txt and main.txt give
    // each branch a change of its own.
    push.Feature("feature",
                 {{"shared.txt", c.conflict ? "feature\n" : "base\n"}, {"feature.txt", "new\n"}});
    // Committed after the feature branch was cut, so the two branches diverge; with main merely
    // behind feature there could be no conflict.
    push.Commit({{"shared.txt", c.conflict ? "main\n" : "base\n"}, {"main.txt", "new\n"}});
    push.Send("main");
    store::MergeRequest mr = push.Open("feature");
    if (c.pipeline) {
      // Pipelines are started by hand here, so the cases with pipeline = false really have none.
      // The commit passed is the tip of the source branch.
      startOneMergePipeline(push.site_.srv, Ctx(), push.repo_, mr, push.work_.RevParse("feature"),
                            "ann", "");
      auto pipes = push.MRPipelines();
      // Has to stop the test on failure, because pipes[0] is read below.
      ASSERT_EQ(pipes.size(), 1u) << c.name;
      for (const auto& [job, status] : c.jobs) {
        // Changes the job rows alone and leaves the pipeline's own row as it was. The expected
        // blockers still differ from case to case, so the verdict has to come from the jobs.
        ASSERT_TRUE(push.site_.Store().Exec(
            Ctx(), "UPDATE jobs SET status = ? WHERE pipeline_id = ? AND name = ?",
            {status, pipes[0].ID, job}))
            << c.name;
      }
    }
    if (c.draft) {
      ASSERT_TRUE(store::SetDraft(push.site_.Store(), Ctx(), mr.ID, true));
      // SetDraft gets just the ID and changes the stored row. This copy is what mergeBlocks
      // receives, so it has to be brought in line by hand.
      mr.Draft = true;
    }
    if (c.changes) {
      addMember(push, "bob", "developer");
      ASSERT_TRUE(store::UpsertReview(push.site_.Store(), Ctx(), push.repo_.ID, mr.ID,
                                      idOf(push, "bob"), store::ReviewStatus::kChanges));
    }
    // Comes last, so a closed or merged request already carries its conflict, draft flag and
    // review when the blockers are asked for, and its empty result is due to the status.
    if (c.status) push.SetStatus(mr, *c.status);
    auto r = mrPageRequest();
    // Compares order and length as well as texts, so an empty want demands that there are no
    // blockers at all.
    EXPECT_THAT(mergeBlocks(push.site_.srv, r, push.repo_, mr), ElementsAreArray(c.want)) << c.name;
  }
}

// One repository serves all rows, since the check is given branch names and a bare repository and
// needs no merge request.
TEST(MergeBlocks, BranchConflict) {
  PushSite push;
  push.Commit({{"shared.txt", "base\n"}});
  push.Send("main");
  push.Feature("clash", {{"shared.txt", "clash\n"}});
  push.Feature("clean", {{"other.txt", "other\n"}});
  // Both branches were cut before this commit. It changes the line that clash also changed, while
  // clean merely adds another file.
  push.Commit({{"shared.txt", "main\n"}});
  push.Send("main");
  struct Case {
    std::string name, target, source;
    // When a branch is missing, known is false and conflict is false as well. A false conflict
    // therefore means the branches merge cleanly only if known is true.
    bool conflict, known;
  };
  const Case kCases[] = {
      {"both change one line", "main", "clash", true, true},
      {"different files", "main", "clean", false, true},
      {"a missing source", "main", "gone", false, false},
      {"a missing target", "gone", "clean", false, false},
  };
  for (const auto& c : kCases) {
    BranchConflict got = branchConflict(push.site_.srv, Ctx(), push.bare_, c.target, c.source);
    EXPECT_EQ(got.Conflict, c.conflict) << c.name;
    EXPECT_EQ(got.Known, c.known) << c.name;
  }
  EXPECT_FALSE(branchConflict(push.site_.srv, Ctx(), "", "main", "clash").Known)
      << "no storage path";
}

TEST(ReviewBlocks, ApprovalsAndVerdicts) {
  struct Verdict {
    std::string user;
    store::ReviewStatus status;
  };
  struct Case {
    std::string name;
    // Without a value nothing is saved, which differs from saving a policy with default fields.
    std::optional<store::ApprovalPolicy> policy;
    std::vector<Verdict> reviews;
    std::vector<std::string> want;
    std::optional<store::MRStatus> status;
  };
  using RS = store::ReviewStatus;
  const store::ApprovalPolicy one{.MaintainerRequired = true, .RequiredCount = 1};
  const store::ApprovalPolicy twoWithDevs{
      .MaintainerRequired = true, .RequiredCount = 2, .DevelopersApprove = true};
  const store::ApprovalPolicy twoNoDevs{.MaintainerRequired = true, .RequiredCount = 2};
  // A count of 3 with MaintainerRequired left off: the number is stored but demands nothing.
  const store::ApprovalPolicy notRequired{.RequiredCount = 3};
  // Under twoNoDevs, carol's approval counts and bob's doesn't, giving 1 of 2. The noun follows
  // the required number, hence "0 of 1 approval." but "1 of 2 approvals." A dismissed review adds
  // no line.
  const Case kCases[] = {
      {"no rules saved", std::nullopt, {}, {}},
      {"one required, none given", one, {}, {"0 of 1 approval."}},
      {"the author's own approval never counts",
       one,
       {{"ann", RS::kApproved}},
       {"0 of 1 approval."}},
      {"a maintainer and a developer where developers approve",
       twoWithDevs,
       {{"carol", RS::kApproved}, {"bob", RS::kApproved}},
       {}},
      {"a developer's approval does not count otherwise",
       twoNoDevs,
       {{"carol", RS::kApproved}, {"bob", RS::kApproved}},
       {"1 of 2 approvals."}},
      {"a reporter's approval never counts",
       twoWithDevs,
       {{"carol", RS::kApproved}, {"dave", RS::kApproved}},
       {"1 of 2 approvals."}},
      {"without required approvals the count blocks nothing",
       notRequired,
       {{"bob", RS::kChanges}, {"dave", RS::kRejected}, {"carol", RS::kDismissed}},
       {"bob requested changes.", "dave rejected this merge request."}},
      {"the count comes before the verdicts",
       one,
       {{"dave", RS::kRejected}},
       {"0 of 1 approval.", "dave rejected this merge request."}},
      {"a closed merge request", one, {{"bob", RS::kChanges}}, {}, store::MRStatus::kClosed},
  };
  for (const auto& c : kCases) {
    PushSite push;
    // All three join in each case, so the roles stay the same whether or not they review: bob is a
    // developer, carol a maintainer and dave a reporter.
    addMember(push, "bob", "developer");
    addMember(push, "carol", "maintainer");
    addMember(push, "dave", "reporter");
    if (c.policy) {
      ASSERT_TRUE(store::SaveApproval(push.site_.Store(), Ctx(), store::ScopeKind::kRepo,
                                      push.repo_.ID, *c.policy));
    }
    store::MergeRequest mr = push.Open("feature");
    for (const auto& v : c.reviews)
      ASSERT_TRUE(store::UpsertReview(push.site_.Store(), Ctx(), push.repo_.ID, mr.ID,
                                      idOf(push, v.user), v.status));
    // The closed case has both an unmet count and a request for changes, so its empty result shows
    // that the status silences both kinds of blocker.
    if (c.status) push.SetStatus(mr, *c.status);
    auto r = mrPageRequest();
    EXPECT_THAT(reviewBlocks(push.site_.srv, r, push.repo_, mr), ElementsAreArray(c.want))
        << c.name;
  }
}

// The rule on its own, without a store: a maintainer counts under either policy, a developer just
// when DevelopersApprove is set, and a reporter or an empty role not even then.
TEST(ReviewBlocks, WhoseApprovalCounts) {
  const store::ApprovalPolicy devs{.DevelopersApprove = true};
  const store::ApprovalPolicy noDevs{};
  EXPECT_TRUE(approvalCounts(access::Role("maintainer"), noDevs));
  EXPECT_FALSE(approvalCounts(access::Role("developer"), noDevs));
  EXPECT_TRUE(approvalCounts(access::Role("developer"), devs));
  EXPECT_FALSE(approvalCounts(access::Role("reporter"), devs));
  EXPECT_FALSE(approvalCounts(access::Role(""), devs));
}

}  // namespace
}  // namespace wendrix::server::testing
