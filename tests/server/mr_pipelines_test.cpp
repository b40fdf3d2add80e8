// Merge-request pipelines: the real git client pushes source and target branches of merge
// requests into a bare repository, and the after-push processing (or the opening of a merge
// request) starts one pipeline per open merge request, on the right commit and against the
// target's head of that moment.
#include "server/mr/mr_pipelines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "http/request.h"
#include "push_site.h"
#include "server/core/view.h"
#include "server/mr/mr_ops.h"
#include "store/merge_requests.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Branch pipelines run build; merge-request pipelines run build and review, so they never
// match a push pipeline of the same commit (which a merge request would adopt instead).
const char* const kBoth =
    "default:\n  image: busybox\n"
    "workflow:\n  rules:\n"
    "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n"
    "    - if: $CI_PIPELINE_SOURCE == \"push\"\n"
    "build:\n  script: [make]\n"
    "review:\n  script: [check]\n  rules:\n"
    "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n";
// The same jobs for branches and merge requests.
const char* const kSame =
    "default:\n  image: busybox\n"
    "workflow:\n  rules:\n"
    "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n"
    "    - if: $CI_PIPELINE_SOURCE == \"push\"\n"
    "build:\n  script: [make]\n";

// Each case gets a site of its own, opens one merge request, puts it in the wanted state and then
// pushes a second commit to its source branch. Because nothing is shared between cases, the counts
// below need no correction for earlier rows.
TEST(MergeRequestPipelines, APushToTheSourceBranchStartsOnePerOpenMergeRequest) {
  struct Case {
    std::string name;
    std::optional<store::MRStatus> status;  // Of the merge request; none: it stays open.
    std::string file = kBoth;
    std::string source;         // Of the merge request's pipeline; empty: none.
    std::size_t pipelines = 0;  // Of the pushed commit, merge request's included.
  };
  // The counts follow from the job lists. With kBoth the push pipeline has build and the merge
  // request's has build and review, so the two differ and the commit ends with 2. With kSame both
  // would hold build alone, so the push pipeline serves the merge request too and the count stays
  // 1. A closed or merged request leaves just the push pipeline, again 1.
  const Case kCases[] = {
      {"open", std::nullopt, kBoth, "merge_request_event", 2},
      {"closed", store::MRStatus::kClosed, kBoth, "", 1},
      {"merged", store::MRStatus::kMerged, kBoth, "", 1},
      {"the push pipeline with the same jobs is adopted", std::nullopt, kSame, "push", 1},
  };
  for (const auto& c : kCases) {
    PushSite push;
    push.Commit({{"wend-ci-cd.yml", c.file}});
    push.Send("main");
    push.Feature("feature", {{"a.txt", "a\n"}});
    store::MergeRequest mr = push.Open("feature");
    // The state has to change before the push below, since the after-push processing judges the
    // merge request as it stands at that moment.
    if (c.status) push.SetStatus(mr, *c.status);
    // Opening through the fixture starts no pipeline, unlike opCreateMR in a later test. This
    // check pins that down, so whatever MRPipelines returns afterwards was caused by the push.
    ASSERT_THAT(push.MRPipelines(), IsEmpty()) << c.name;

    push.work_.Checkout("feature");
    const std::string head = push.Commit({{"a.txt", "b\n"}});
    push.Send("feature");
    auto all = push.Pipelines();
    // Filtering by commit leaves out the push pipelines of main and of the branch's first commit,
    // which also exist by now.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const store::Pipeline& q) { return q.CommitSHA == head; }),
              c.pipelines)
        << c.name;
    auto mrPipes = push.MRPipelines();
    if (c.source.empty()) {
      EXPECT_THAT(mrPipes, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(mrPipes.size(), 1u) << c.name;
    const store::Pipeline& p = mrPipes[0];
    // In the adopted case the source remains "push" although the next check finds the merge
    // request's ID on the same pipeline: adoption links the existing row and does not rewrite
    // where it came from.
    EXPECT_EQ(p.Source, c.source) << c.name;
    EXPECT_EQ(p.MRID, mr.ID) << c.name;
    EXPECT_EQ(p.CommitSHA, head) << c.name;
    EXPECT_EQ(p.Ref, "refs/heads/feature") << c.name;
    // Nothing has been committed to main since its push, so the local main is also the target head
    // the server saw.
    EXPECT_EQ(p.TargetSHA, push.work_.RevParse("main")) << c.name;
    EXPECT_EQ(p.Actor, "ann") << c.name;
  }
}

// Of the six merge requests opened here two may run again. The other four each fail one condition:
// closed, merged, source branch missing, or another target.
TEST(MergeRequestPipelines, APushToTheTargetRunsTheOpenMergeRequestsAgain) {
  PushSite push;
  push.Commit({{"wend-ci-cd.yml", kBoth}});
  push.Send("main");
  // The source heads are kept because a push to the target must run the merge requests on these
  // commits, not on the commit that was pushed.
  const std::string one = push.Feature("one", {{"one.txt", "1\n"}});
  const std::string two = push.Feature("two", {{"two.txt", "2\n"}});
  push.Feature("closed", {{"three.txt", "3\n"}});
  push.Feature("merged", {{"four.txt", "4\n"}});
  store::MergeRequest first = push.Open("one");
  store::MergeRequest second = push.Open("two");
  store::MergeRequest closed = push.Open("closed");
  // The source branches of the closed and merged requests exist and target main like the first
  // two, so their status alone can keep them out.
  push.SetStatus(closed, store::MRStatus::kClosed);
  store::MergeRequest merged = push.Open("merged");
  push.SetStatus(merged, store::MRStatus::kMerged);
  push.Open("gone");          // Its source branch was never pushed.
  // It shares its source with the first merge request, so selecting by source branch instead of
  // target would produce a third pipeline and break the size check.
  push.Open("one", "other");  // Targets another branch.
  ASSERT_THAT(push.MRPipelines(), IsEmpty());

  // There is no checkout before this commit, so the test relies on Feature having left the working
  // clone on main.
  const std::string target = push.Commit({{"main.txt", "new\n"}});
  push.Send("main");
  auto pipes = push.MRPipelines();
  ASSERT_EQ(pipes.size(), 2u);
  // The pipelines are expected in the order the merge requests were opened, which makes the index
  // enough to tell them apart.
  EXPECT_EQ(pipes[0].MRID, first.ID);
  EXPECT_EQ(pipes[0].CommitSHA, one);
  EXPECT_EQ(pipes[0].Ref, "refs/heads/one");
  EXPECT_EQ(pipes[1].MRID, second.ID);
  EXPECT_EQ(pipes[1].CommitSHA, two);
  EXPECT_EQ(pipes[1].Ref, "refs/heads/two");
  for (const auto& p : pipes) {
    EXPECT_EQ(p.TargetSHA, target);
    EXPECT_EQ(p.Source, "merge_request_event");
    // Two jobs, build and review, show that the pipeline was selected with the merge-request
    // source; a push selection of the same file would give build alone.
    EXPECT_EQ(push.Jobs(p.ID).size(), 2u);
  }
}

TEST(MergeRequestPipelines, WhichJobsAMergeRequestPipelineSelects) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> jobs;  // Of the merge-request pipeline; empty: none started.
  };
  // In the first and third files build has no rules and there are no workflow rules, so it is left
  // out: the first file then has nothing to run, the third keeps review. In the last file the
  // condition holds only if all three variables arrive, with IID 1 because it is the first merge
  // request of a fresh repository.
  const Case kCases[] = {
      {"a job without rules runs only when workflow rules admit the pipeline",
       "default:\n  image: busybox\nbuild:\n  script: [make]\n",
       {}},
      {"workflow rules admit it", kBoth, {"build", "review"}},
      {"a job whose rule asks for merge requests",
       "default:\n  image: busybox\nbuild:\n  script: [make]\n"
       "review:\n  script: [check]\n  rules:\n"
       "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n",
       {"review"}},
      {"the merge request's facts reach the rules",
       "default:\n  image: busybox\n"
       "facts:\n  script: [x]\n  rules:\n"
       "    - if: $CI_MERGE_REQUEST_IID == \"1\" && $CI_MERGE_REQUEST_TARGET_BRANCH_NAME == "
       "\"main\" && $CI_MERGE_REQUEST_SOURCE_BRANCH_NAME == \"feature\"\n",
       {"facts"}},
  };
  for (const auto& c : kCases) {
    PushSite push;
    push.Commit({{"wend-ci-cd.yml", c.file}});
    push.Send("main");
    push.Feature("feature", {{"a.txt", "a\n"}});
    push.Open("feature");
    push.work_.Checkout("feature");
    push.Commit({{"a.txt", "b\n"}});
    push.Send("feature");
    auto pipes = push.MRPipelines();
    // An empty list stands for no pipeline at all, not for a pipeline without jobs.
    if (c.jobs.empty()) {
      EXPECT_THAT(pipes, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(pipes.size(), 1u) << c.name;
    std::vector<std::string> names;
    for (const auto& j : push.Jobs(pipes[0].ID)) names.push_back(j.Name);
    // Vector equality checks the order too: build has to come before review.
    EXPECT_EQ(names, c.jobs) << c.name;
  }
}

// The source branch is pushed before the merge request exists and nothing is pushed later, so the
// pipeline found at the end can only come from the opening itself.
TEST(MergeRequestPipelines, OpeningAMergeRequestStartsItsFirstPipeline) {
  PushSite push;
  push.Commit({{"wend-ci-cd.yml", kBoth}});
  push.Send("main");
  const std::string head = push.Feature("feature", {{"a.txt", "a\n"}});

  // A merge request may be opened for a branch that is not there: the call succeeds and merely
  // starts nothing.
  auto missing = opCreateMR(push.site_.srv, Ctx(), push.owner_, push.repo_, "no branch", "",
                            "nowhere", "main", false);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_THAT(push.MRPipelines(), IsEmpty()) << "a source branch that does not exist yet";

  auto mr = opCreateMR(push.site_.srv, Ctx(), push.owner_, push.repo_, "feature", "", "feature",
                       "main", true);
  ASSERT_TRUE(mr) << mr.error().Text();
  auto pipes = push.MRPipelines();
  ASSERT_EQ(pipes.size(), 1u);
  EXPECT_EQ(pipes[0].MRID, mr->ID);
  EXPECT_EQ(pipes[0].CommitSHA, head);
  EXPECT_EQ(pipes[0].TargetSHA, push.work_.RevParse("main"));
  // The earlier push of the branch already made a push pipeline for this commit, but with build
  // alone, so it is not adopted and a separate one is started.
  EXPECT_EQ(pipes[0].Source, "merge_request_event");
  EXPECT_EQ(pipes[0].Actor, "ann");
}

// The workflow rule admits merge-request events alone, so pushes make no pipelines of their own
// and the queue holds nothing but the merge request's jobs.
TEST(MergeRequestPipelines, TheMergeRequestPageRowShowsTheNewestPipeline) {
  PushSite push;
  push.Commit({{"wend-ci-cd.yml",
                "default:\n  image: busybox\n"
                "workflow:\n  rules:\n"
                "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n"
                "stages: [build, deploy]\n"
                "build:\n  stage: build\n  script: [make]\n"
                "ship:\n  stage: deploy\n  script: [ship]\n  when: manual\n"}});
  push.Send("main");
  push.Feature("feature", {{"a.txt", "a\n"}});
  store::MergeRequest mr = push.Open("feature");
  auto r = http::Request::Make("GET", "/ann/site/-/merge-requests/1", {}, "");

  // Without a pipeline the field is left unset, not filled with an empty row, so a reader of the
  // view has to test for its presence.
  View empty;
  fillMRPipeline(push.site_.srv, r, empty, push.repo_, mr);
  EXPECT_EQ(empty.Fields().count("MRPipe"), 0u) << "no pipeline yet";

  push.work_.Checkout("feature");
  push.Commit({{"a.txt", "b\n"}});
  push.Send("feature");
  // Two pushes give the merge request two pipelines, which is what makes "newest" meaningful; head
  // is the commit of the second.
  const std::string head = push.Commit({{"a.txt", "c\n"}});
  push.Send("feature");
  auto pipes = push.MRPipelines();
  ASSERT_EQ(pipes.size(), 2u);

  View v;
  fillMRPipeline(push.site_.srv, r, v, push.repo_, mr);
  ASSERT_EQ(v.Fields().count("MRPipe"), 1u);
  const tmpl::Value& row = v.Fields().at("MRPipe");
  // The list runs from oldest to newest, so index 1 is the later pipeline.
  EXPECT_EQ(row.Get("ID").AsInt(), pipes[1].ID);
  EXPECT_EQ(row.Get("SHA").Text(), head);
  EXPECT_EQ(row.Get("Short").Text(), head.substr(0, 8));
  // The pipeline stores refs/heads/feature; the row splits it into the bare name and the kind
  // "branch".
  EXPECT_EQ(row.Get("Ref").Text(), "feature");
  EXPECT_EQ(row.Get("RefKind").Text(), "branch");
  EXPECT_EQ(row.Get("Status").Text(), "pending");
  EXPECT_EQ(row.Get("Label").Text(), "Pending");
  EXPECT_EQ(row.Get("SourceLabel").Text(), "Merge request");
  EXPECT_EQ(row.Get("MRNumber").AsInt(), mr.Number);
  EXPECT_EQ(row.Get("Actor").Text(), "ann");
  EXPECT_EQ(row.Get("ActorURL").Text(), "/users/ann");
  EXPECT_EQ(row.Get("Initial").Text(), "A");
  EXPECT_TRUE(row.Get("Live").AsBool());
  // The stages keep the order of the file's stages list, build before deploy, and the indexes
  // below depend on it.
  const auto& stages = row.Get("Stages").AsList();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].Get("Name").Text(), "build");
  EXPECT_EQ(stages[0].Get("Status").Text(), "pending");
  const auto& build = stages[0].Get("Jobs").AsList();
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].Get("Name").Text(), "build");
  EXPECT_EQ(build[0].Get("Status").Text(), "pending");
  // The older pipeline's build job comes first in the queue; manual jobs have no place.
  EXPECT_EQ(build[0].Get("Queue").Text(), "In queue (#2)");
  EXPECT_EQ(stages[1].Get("Jobs").AsList()[0].Get("Queue").Text(), "");
  EXPECT_EQ(stages[1].Get("Jobs").AsList()[0].Get("Status").Text(), "manual");
}

}  // namespace
}  // namespace wendrix::server::testing
