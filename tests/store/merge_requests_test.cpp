// Merge requests: numbering, text limits, lookups bound to their repository, lists, changes,
// branch renames and the pipelines of a merge request.
#include "store/merge_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "repofixture.h"
#include "store/ci/pipelines.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyOf;

// The count is in pieces, not bytes: 200 times the two-byte "\xC3\xA9" gives 200 characters in 400
// bytes, which lets a test tell a character limit from a byte limit.
std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Keeps the order of the list, so a single ElementsAre checks both which merge requests are
// present and how they are sorted.
std::vector<std::int64_t> Numbers(const std::vector<MergeRequest>& mrs) {
  std::vector<std::int64_t> out;
  for (const MergeRequest& m : mrs) out.push_back(m.Number);
  return out;
}

// Each test starts with one user who owns two repositories. The second is there to show that a
// call bound to the first neither finds nor changes anything in it.
class MergeRequestsTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    repo_ = MustRepo(RepoOwner::kUser, ann_, "garden").ID;
    other_ = MustRepo(RepoOwner::kUser, ann_, "shed").ID;
  }
  // A failed creation is recorded with EXPECT and answered with an empty MergeRequest, because
  // ASSERT cannot be used in a function that returns a value. The test then goes on with ID 0.
  MergeRequest MustMR(std::int64_t repo, const std::string& source = "feature",
                      const std::string& target = "main", const std::string& title = "Add roses") {
    auto m = CreateMergeRequest(s(), Ctx(), repo, ann_, title, "why", source, target);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : MergeRequest{};
  }
  // Writes the row directly, so that a test picks the pipeline's id and can even pair a repository
  // with a merge request that is not its own. The columns for the source and the finish time are
  // left out on purpose: the pipeline test checks what they read as when nothing was given.
  void AddPipeline(std::int64_t id, std::int64_t repo, std::int64_t mr) {
    Exec(
        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at, mr_id) "
        "VALUES (?, ?, 'abc', 'refs/heads/feature', 'success', '2024-05-01T10:00:00Z', ?)",
        {id, repo, mr});
  }

  std::int64_t ann_ = 0, repo_ = 0, other_ = 0;
};

TEST_F(MergeRequestsTest, ANewMergeRequestReadsBackOpenWithItsDefaults) {
  MergeRequest m = MustMR(repo_);
  EXPECT_EQ(m.Number, 1);
  EXPECT_EQ(m.RepoID, repo_);
  EXPECT_EQ(m.Title, "Add roses");
  EXPECT_EQ(m.Description, "why");
  EXPECT_EQ(m.SourceBranch, "feature");
  EXPECT_EQ(m.TargetBranch, "main");
  EXPECT_EQ(m.AuthorID, ann_);
  EXPECT_EQ(m.Author, "ann");
  EXPECT_EQ(m.Status, MRStatus::kOpen);
  EXPECT_FALSE(base::IsZero(m.CreatedAt));
  // Equal, not merely close: a new merge request has one time for both fields.
  EXPECT_EQ(m.CreatedAt, m.UpdatedAt);
  // Of the three flags this is the one that starts out true.
  EXPECT_TRUE(m.RemoveSourceBranch);
  EXPECT_FALSE(m.Squash);
  EXPECT_FALSE(m.Draft);
  EXPECT_EQ(m.Labels, "");
  EXPECT_EQ(m.SquashMessage, "");
  // Asks the table itself, so the stored text of the status is checked apart from its mapping to
  // the enum.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM merge_requests WHERE status = 'open'"), 1);
}

// The first merge request is closed before the second is made, so a number counted from the open
// ones alone would come out as 1 again. The creation in the other repository gets 1 and does not
// disturb the count here, which goes on from 2 to 3.
TEST_F(MergeRequestsTest, NumbersCountPerRepositoryAndAreNeverGivenTwice) {
  MergeRequest first = MustMR(repo_);
  ASSERT_TRUE(SetMergeRequestStatus(s(), Ctx(), first.ID, MRStatus::kClosed));
  EXPECT_EQ(MustMR(repo_).Number, 2);
  EXPECT_EQ(MustMR(other_).Number, 1);
  EXPECT_EQ(MustMR(repo_).Number, 3);
}

TEST_F(MergeRequestsTest, ConcurrentCreationsInOneRepositoryAllSucceedWithDistinctNumbers) {
  constexpr int kThreads = 10;
  // Every slot starts as a failure, so one that no thread filled in fails the check below. Each
  // thread writes only its own slot and the vector never grows, so no lock is needed.
  std::vector<Result<MergeRequest>> results(kThreads, Fail(Error("not run")));
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all the threads.
    // Without the block the results would be read while they are still being written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, since the loop changes it while the threads run. What is
      // captured by reference outlives the block.
      threads.emplace_back([&, i] {
        // Title and source branch differ per thread, so the number is the thing they compete for.
        results[i] = CreateMergeRequest(s(), Ctx(), repo_, ann_, "mr " + std::to_string(i), "",
                                        "b" + std::to_string(i), "main");
      });
    }
  }
  // A set folds duplicates together: two merge requests with one number would leave nine entries.
  // Comparing with exactly 1 to 10 also rules out gaps.
  std::set<std::int64_t> numbers;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    numbers.insert(r->Number);
  }
  EXPECT_EQ(numbers, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Each case runs twice, once as a creation and once as an update of a fresh merge request, so the
// two paths cannot drift apart in their limits.
TEST_F(MergeRequestsTest, TitleAndDescriptionLimits) {
  struct Case {
    std::string_view name;
    std::string title, description;
    std::string want_title;  // Empty: refused.
    // The error key of a refusal. An empty key selects the checks for success.
    std::string_view key;
  };
  // Neither byte can occur in UTF-8, so each is replaced on its own: two bytes in, two replacement
  // characters of three bytes each out.
  const std::string invalid = "\xff\xfe";
  const Case kCases[] = {
      {"201 characters are cut to 200", std::string(201, 't'), "", std::string(200, 't'), ""},
      {"200 multi-byte characters stay whole", Repeat("\xC3\xA9", 200), "", Repeat("\xC3\xA9", 200),
       ""},
      {"invalid bytes become U+FFFD", invalid, "", Repeat("\xEF\xBF\xBD", 2), ""},
      {"blanks are a title", "   ", "", "   ", ""},
      {"empty title", "", "", "", "err.mrTitle"},
      {"description of 20000 characters", "t", Repeat("\xC3\xA9", 20000), "t", ""},
      {"description of 20001 characters", "t", std::string(20001, 'd'), "", "err.issueBody"},
  };
  for (const Case& c : kCases) {
    // Taken anew for each case, because earlier cases leave their merge requests behind.
    std::int64_t before = Count("SELECT COUNT(*) FROM merge_requests");
    auto made = CreateMergeRequest(s(), Ctx(), repo_, ann_, c.title, c.description, "f", "main");
    if (c.key.empty()) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().Text();
      EXPECT_EQ(made->Title, c.want_title) << c.name;
      // Compared with the input itself, as a description is taken whole or refused, unlike a
      // title, which is cut. The 20000 two-byte characters are 40000 bytes, so the limit counts
      // characters.
      EXPECT_EQ(made->Description, c.description) << c.name;
    } else {
      EXPECT_EQ(KeyOf(made), c.key) << c.name;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM merge_requests"), before) << c.name;
    }

    // An update applies the same rules.
    MergeRequest m = MustMR(repo_);
    auto updated = UpdateMergeRequest(s(), Ctx(), m.ID, c.title, c.description, "bug");
    // Read before the outcome is judged, as both branches look at the stored row.
    auto read = *MergeRequestByID(s(), Ctx(), repo_, m.ID);
    if (c.key.empty()) {
      ASSERT_TRUE(updated) << c.name << ": " << updated.error().Text();
      EXPECT_EQ(read.Title, c.want_title) << c.name;
      EXPECT_EQ(read.Description, c.description) << c.name;
      EXPECT_EQ(read.Labels, "bug") << c.name;
    } else {
      EXPECT_EQ(KeyOf(updated), c.key) << c.name;
      EXPECT_EQ(read.Title, "Add roses") << c.name;
      // The label "bug" was acceptable by itself. That it is absent shows that a refusal drops the
      // whole update and not just the field at fault.
      EXPECT_EQ(read.Labels, "") << c.name;
    }
  }
}

TEST_F(MergeRequestsTest, EditingOnlyTheTitleKeepsALongDescriptionWhole) {
  // These are 20000 characters of three bytes, so the text is exactly at the limit in characters
  // and three times past it in bytes.
  std::string description = Repeat("\xE2\x9C\x93", 20000);
  auto m = CreateMergeRequest(s(), Ctx(), repo_, ann_, "t", description, "f", "main");
  ASSERT_TRUE(m) << m.error().Text();
  // An update takes title, description and labels together, so a caller who changes one of them
  // hands back the others as they were read.
  ASSERT_TRUE(UpdateMergeRequest(s(), Ctx(), m->ID, "new title", m->Description, m->Labels));
  auto read = *MergeRequestByNumber(s(), Ctx(), repo_, m->Number);
  EXPECT_EQ(read.Title, "new title");
  EXPECT_EQ(read.Description, description);
}

// Text that is too long is shortened here without an error: 250 characters of labels become 200,
// and 20005 of squash message become 20000. A description that is too long is refused instead.
TEST_F(MergeRequestsTest, LabelsAndSquashMessageAreCut) {
  MergeRequest m = MustMR(repo_);
  ASSERT_TRUE(UpdateMergeRequest(s(), Ctx(), m.ID, "t", "", std::string(250, 'l')));
  // Both flags are the opposite of their defaults, so a write that is lost or has them swapped
  // shows up below.
  ASSERT_TRUE(SetMergeOptions(s(), Ctx(), m.ID, false, true, std::string(20005, 'q')));
  ASSERT_TRUE(SetDraft(s(), Ctx(), m.ID, true));
  auto read = *MergeRequestByID(s(), Ctx(), repo_, m.ID);
  EXPECT_EQ(read.Labels, std::string(200, 'l'));
  EXPECT_EQ(read.SquashMessage, std::string(20000, 'q'));
  EXPECT_FALSE(read.RemoveSourceBranch);
  EXPECT_TRUE(read.Squash);
  EXPECT_TRUE(read.Draft);
}

TEST_F(MergeRequestsTest, EveryChangeMovesTheUpdateTime) {
  MergeRequest m = MustMR(repo_);
  // The changes are kept as functions so that the same check runs after each one. They hold the
  // merge request by reference and must not outlive it.
  const std::pair<std::string_view, std::function<Status()>> kChanges[] = {
      {"status", [&] { return SetMergeRequestStatus(s(), Ctx(), m.ID, MRStatus::kMerged); }},
      {"options", [&] { return SetMergeOptions(s(), Ctx(), m.ID, true, false, ""); }},
      {"draft", [&] { return SetDraft(s(), Ctx(), m.ID, false); }},
      {"text",
       [&]() -> Status {
         // TRY returns early with the error of a failed update. On success the lambda answers an
         // empty Status, which gives this entry the same signature as the others.
         TRY(UpdateMergeRequest(s(), Ctx(), m.ID, "t", "", ""));
         return {};
       }},
  };
  for (const auto& [name, change] : kChanges) {
    // The time is set far back before every change. Otherwise a change made within the same clock
    // tick as the creation would look as if it had not moved the time, and one change could hide
    // behind an earlier one.
    Exec("UPDATE merge_requests SET updated_at = '2001-01-01T00:00:00Z'");
    ASSERT_TRUE(change()) << name;
    auto read = *MergeRequestByID(s(), Ctx(), repo_, m.ID);
    EXPECT_NE(base::FormatRFC3339(read.UpdatedAt), "2001-01-01T00:00:00Z") << name;
    EXPECT_EQ(read.CreatedAt, m.CreatedAt) << name;
  }
  // A missing row is no error.
  EXPECT_TRUE(SetDraft(s(), Ctx(), 999, true));
  EXPECT_TRUE(SetMergeRequestStatus(s(), Ctx(), 999, MRStatus::kOpen));
}

TEST_F(MergeRequestsTest, LookupsNeverCrossRepositories) {
  MergeRequest mine = MustMR(repo_);
  MergeRequest theirs = MustMR(other_);
  EXPECT_EQ(MergeRequestByID(s(), Ctx(), repo_, mine.ID)->ID, mine.ID);
  EXPECT_TRUE(MergeRequestByID(s(), Ctx(), repo_, theirs.ID).error().Is(ErrNotFound));
  // Both repositories have a merge request with number 1, so only the repository argument tells
  // them apart. Number 2 exists in neither, although the table holds two rows.
  EXPECT_EQ(MergeRequestByNumber(s(), Ctx(), other_, 1)->ID, theirs.ID);
  EXPECT_TRUE(MergeRequestByNumber(s(), Ctx(), repo_, 2).error().Is(ErrNotFound));
  // A merge request whose author has no user row is not read.
  Exec("UPDATE merge_requests SET author_id = 4242 WHERE id = ?", {mine.ID});
  EXPECT_TRUE(MergeRequestByID(s(), Ctx(), repo_, mine.ID).error().Is(ErrNotFound));
  // The list leaves the row out as well and succeeds with nothing in it, while the row itself is
  // still in the table.
  EXPECT_THAT(*ListMergeRequests(s(), Ctx(), repo_), IsEmpty());
}

TEST_F(MergeRequestsTest, TheListShowsOpenOnesFirstEachPartNewestFirst) {
  for (int i = 1; i <= 9; ++i) MustMR(repo_);
  MustMR(other_);
  // Takes the number, as the expected order below is written in numbers, and looks up the id that
  // the status change needs. A failing ASSERT leaves only this lambda, not the test.
  auto set = [&](std::int64_t number, MRStatus status) {
    ASSERT_TRUE(SetMergeRequestStatus(s(), Ctx(),
                                      MergeRequestByNumber(s(), Ctx(), repo_, number)->ID, status));
  };
  for (int n : {1, 2, 9}) set(n, MRStatus::kMerged);
  for (int n : {4, 5, 6, 8}) set(n, MRStatus::kClosed);
  auto list = *ListMergeRequests(s(), Ctx(), repo_);
  // 3 and 7 are still open and come first, highest number first. The rest follows as one part:
  // merged 9 stands before closed 8, and merged 2 comes after closed 4, so finished ones are not
  // grouped by status.
  EXPECT_THAT(Numbers(list), ElementsAre(7, 3, 9, 8, 6, 5, 4, 2, 1));
  EXPECT_EQ(list[2].Status, MRStatus::kMerged);
  EXPECT_EQ(list[3].Status, MRStatus::kClosed);
}

TEST_F(MergeRequestsTest, OpenListsMatchTheBranchExactlyAndSkipFinishedOnes) {
  MustMR(repo_, "feature", "main");   // 1
  MustMR(repo_, "feature", "dev");    // 2
  MustMR(repo_, "Feature", "main");   // 3
  MustMR(repo_, "feature", "main");   // 4, merged below
  MustMR(repo_, "main", "feature");   // 5
  MustMR(other_, "feature", "main");  // Another repository's.
  ASSERT_TRUE(SetMergeRequestStatus(s(), Ctx(), MergeRequestByNumber(s(), Ctx(), repo_, 4)->ID,
                                    MRStatus::kMerged));
  // 3 differs in case, 4 is merged and 5 has the branch as its target. These lists run from the
  // lowest number up, the other way round from ListMergeRequests.
  EXPECT_THAT(Numbers(*OpenMergeRequestsBySource(s(), Ctx(), repo_, "feature")), ElementsAre(1, 2));
  EXPECT_THAT(Numbers(*OpenMergeRequestsByTarget(s(), Ctx(), repo_, "main")), ElementsAre(1, 3));
  EXPECT_THAT(Numbers(*OpenMergeRequestsByTarget(s(), Ctx(), repo_, "feature")), ElementsAre(5));
  // The start of a branch name is no match.
  EXPECT_THAT(*OpenMergeRequestsBySource(s(), Ctx(), repo_, "feat"), IsEmpty());
}

TEST_F(MergeRequestsTest, RenamingABranchMovesOnlyOpenMergeRequests) {
  MergeRequest from = MustMR(repo_, "feature", "main");
  MergeRequest into = MustMR(repo_, "main", "feature");
  MergeRequest merged = MustMR(repo_, "feature", "main");
  MergeRequest elsewhere = MustMR(other_, "feature", "main");
  ASSERT_TRUE(SetMergeRequestStatus(s(), Ctx(), merged.ID, MRStatus::kMerged));
  // One call covers both sides: the old name is replaced where it is the source and where it is
  // the target.
  ASSERT_TRUE(RenameOpenMRBranches(s(), Ctx(), repo_, "feature", "topic"));
  // Reads the row again, because the structs above still hold the names from before the rename.
  auto read = [&](std::int64_t repo, const MergeRequest& m) {
    auto r = *MergeRequestByID(s(), Ctx(), repo, m.ID);
    return r.SourceBranch + " -> " + r.TargetBranch;
  };
  EXPECT_EQ(read(repo_, from), "topic -> main");
  EXPECT_EQ(read(repo_, into), "main -> topic");
  EXPECT_EQ(read(repo_, merged), "feature -> main");
  EXPECT_EQ(read(other_, elsewhere), "feature -> main");
}

TEST_F(MergeRequestsTest, PipelinesOfAMergeRequest) {
  MergeRequest m = MustMR(repo_);
  MergeRequest theirs = MustMR(other_);
  // Without pipelines the two calls differ: the latest one is a not-found error, the list succeeds
  // and is empty.
  auto none = LatestMergePipeline(s(), Ctx(), repo_, m.ID);
  EXPECT_TRUE(none.error().Is(ErrNotFound));
  EXPECT_THAT(*PipelinesForMR(s(), Ctx(), repo_, m.ID), IsEmpty());

  // 15 goes in before 12 and all rows share one creation time, so the order 12, 15 below can only
  // come from the ids.
  AddPipeline(15, repo_, m.ID);
  AddPipeline(12, repo_, m.ID);
  AddPipeline(20, other_, m.ID);  // Another repository's, with the same merge-request id.
  AddPipeline(21, other_, theirs.ID);
  // Belongs to the repository but to no merge request, so it stays out of the results until it is
  // attached at the end.
  AddPipeline(30, repo_, 0);
  std::vector<std::int64_t> ids;
  auto pipelines = *PipelinesForMR(s(), Ctx(), repo_, m.ID);
  for (const Pipeline& p : pipelines) ids.push_back(p.ID);
  EXPECT_THAT(ids, ElementsAre(12, 15));
  Pipeline latest = *LatestMergePipeline(s(), Ctx(), repo_, m.ID);
  // Pipeline 20 has a higher id and the same merge-request id, but its repository differs, so it
  // does not win.
  EXPECT_EQ(latest.ID, 15);
  EXPECT_EQ(latest.RepoID, repo_);
  EXPECT_EQ(latest.MRID, m.ID);
  EXPECT_EQ(latest.Ref, "refs/heads/feature");
  EXPECT_EQ(latest.Status, PipelineStatus::kSuccess);
  // The inserted row names no source, so this is the column's default.
  EXPECT_EQ(latest.Source, "push");
  EXPECT_EQ(base::FormatRFC3339(latest.CreatedAt), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(base::IsZero(latest.FinishedAt));  // NULL.

  // Once attached, 30 is the highest id of this merge request and takes over from 15 as the
  // latest.
  ASSERT_TRUE(AttachPipelineMR(s(), Ctx(), 30, m.ID));
  EXPECT_EQ(LatestMergePipeline(s(), Ctx(), repo_, m.ID)->ID, 30);
}

TEST(MRStatuses, TextAtTheBoundary) {
  // Every status must survive the way to text and back, since the table holds the text.
  for (MRStatus st : {MRStatus::kOpen, MRStatus::kMerged, MRStatus::kClosed}) {
    EXPECT_EQ(ParseMRStatus(MRStatusText(st)), st);
  }
  EXPECT_EQ(MRStatusText(MRStatus::kMerged), "merged");
  // Parsing is exact about case: "Open" is not "open" and yields no status.
  EXPECT_FALSE(ParseMRStatus("Open"));
}

}  // namespace
}  // namespace wendrix::store
