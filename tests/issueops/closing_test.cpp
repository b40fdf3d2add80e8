// Closing keywords: the numbers texts name, commit texts, closing with one event per change,
// the texts of a merge request, and the push step against a real repository, including its
// newest-50 window and its time limit.
#include "issueops/closing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "fixture.h"
#include "gitrepo/bare.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::issueops {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each case lists the texts and the numbers expected from them, without duplicates and in order of
// first appearance: "fixes #9" followed by "fixes #2 fixes #9" gives 9, then 2.
TEST(ClosingNumbers, Texts) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    std::vector<std::int64_t> want;
  };
  // A keyword must be followed by blanks and then the #. In "fixes: #12" a colon stands between
  // them, so nothing is found, while in "Bug:resolved #4" the colon comes before the keyword and
  // does no harm. In "closes #3, #4" the 4 has no keyword of its own. The number
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer can hold;
  // it is dropped without failing the call.
  const Case kCases[] = {
      {"fixes", {"Fixes #12"}, {12}},
      {"two spaces before the #", {"closes  #3"}, {3}},
      {"after a colon", {"Bug:resolved #4"}, {4}},
      {"capitals", {"IMPLEMENTS #5"}, {5}},
      {"colon before the space", {"fixes: #12"}, {}},
      {"no space", {"closes#3"}, {}},
      {"closing is no keyword", {"closing #3"}, {}},
      {"reclose is no keyword", {"reclose #3"}, {}},
      {"misspelt", {"fixs #3"}, {}},
      {"letter after the number", {"closes #3a"}, {}},
      {"a list names only its first", {"closes #3, #4"}, {3}},
      {"two keywords", {"closes #3 and fixes #4"}, {3, 4}},
      {"fenced block", {"```\nfixes #1\n```"}, {}},
      {"inline code", {"see `closes #2` here"}, {}},
      {"backticks across a line end are no code", {"`a\nfixes #2`"}, {2}},
      {"zero", {"fixes #0"}, {}},
      {"too large for 64 bits", {"fixes #18446744073709551616"}, {}},
      {"same number in two texts", {"fixes #7", "Closes #7"}, {7}},
      {"first appearance over all texts", {"fixes #9", "fixes #2 fixes #9"}, {9, 2}},
      {"none", {}, {}},
  };
  for (const auto& c : kCases) {
    // ElementsAreArray compares position by position, so the order is part of the check.
    EXPECT_THAT(closingNumbers(c.texts), ElementsAreArray(c.want)) << c.name;
  }
}

// The body is trimmed at both ends and joined to the subject by a blank line, but only if both
// have text: a blank body adds no trailing line feeds, and a missing subject leaves no leading
// ones.
TEST(CommitText, Cases) {
  struct Case {
    std::string_view name, subject, body, want;
  };
  const Case kCases[] = {
      {"subject and body", "fix", "  details\nmore \n", "fix\n\ndetails\nmore"},
      {"blank body", "fix", " \n", "fix"},
      {"no subject", "", "\n body only \n", "body only"},
      {"nothing", "", "", ""},
  };
  for (const auto& c : kCases) {
    gitrepo::Commit commit;
    commit.Subject = c.subject;
    commit.Body = c.body;
    EXPECT_EQ(commitText(commit), c.want) << c.name;
  }
}

// The issue events a step raised: "number kind actor".
struct Recorder {
  // Guards events while the hook appends. The tests read events without it, after the step they
  // called has returned.
  std::mutex mu;
  std::vector<std::string> events;
  // The hook captures this, so the Recorder must stay where it is and outlive each Env that holds
  // the hook.
  IssueHook Hook() {
    return [this](std::int64_t number, std::string_view actor, std::string_view kind,
                  std::string_view comment, const store::Repo&) {
      std::lock_guard lock(mu);
      // A comment is added only if there is one, so a close that came with a comment would no
      // longer equal "1 closed bob".
      events.push_back(std::to_string(number) + " " + std::string(kind) + " " + std::string(actor) +
                       (comment.empty() ? "" : " " + std::string(comment)));
    };
  }
};

// Wires an Env to the test store, a temporary storage root and the recording hook. A test that
// needs other conditions copies env_ and changes the copy. The pusher is bob, who has just the
// readonly role in repo_, and his pushes are still expected to close issues.
class ClosingTest : public testing::IssueOpsTest {
 protected:
  void SetUp() override {
    // Must come first: it fills bob_, which is used on the next line.
    IssueOpsTest::SetUp();
    pusher_.ID = bob_;
    pusher_.Username = "bob";
    env_.Store = &s();
    env_.Git = "git";
    env_.Storage = storage_.path();
    env_.Hook = events_.Hook();
  }

  // Reads the store on each call, so it shows what was saved and not an earlier copy. A failed
  // lookup gives "missing", which makes a failed comparison readable.
  std::string Status(std::int64_t number) {
    auto is = store::IssueByNumber(s(), Ctx(), repo_.ID, number);
    return is ? is->Status : "missing";
  }

  // The repository's bare copy where the server keeps it.
  void Publish(wendrix::testing::RepoBuilder& b) {
    // The path is built from the same storage root that env_ carries, so the step under test finds
    // the repository there. Since it is a copy, the tests call this after their last commit.
    b.Bare(*gitrepo::Dir(storage_.path(), repo_.OwnerPath, repo_.Name));
  }

  // storage_ is the server's side with the bare repositories; work_ holds the working trees in
  // which RepoBuilder commits.
  wendrix::testing::TempDir storage_, work_;
  store::User pusher_;
  Recorder events_;
  Env env_;
};

TEST_F(ClosingTest, ClosesOpenIssuesOnceWithOneEventEach) {
  store::NewIssue secret;
  secret.Confidential = true;
  Issue("one");
  Issue("two", secret);
  store::Issue three = Issue("three");
  // Closed directly in the store, past the hook, so this leaves no event behind.
  ASSERT_TRUE(store::SetIssueState(s(), Ctx(), three.ID, "closed"));

  // Numbers follow the order of creation. Of these, 3 is already closed, 99 doesn't exist and the
  // second 1 is a repeat, so two events remain.
  closeIssueNumbers(env_, Ctx(), {1, 2, 3, 99, 1}, repo_, pusher_);
  EXPECT_THAT(events_.events, ElementsAre("1 closed bob", "2 closed bob"));
  EXPECT_EQ(Status(1), "closed");
  EXPECT_EQ(Status(2), "closed");  // Confidential issues close like any other.

  // Both are closed by now, so a second run must add no event.
  closeIssueNumbers(env_, Ctx(), {1, 2}, repo_, pusher_);
  EXPECT_EQ(events_.events.size(), 2u);

  Env closed_store = env_;
  closed_store.Store = nullptr;
  Issue("four");
  closeIssueNumbers(closed_store, Ctx(), {4}, repo_, pusher_);
  EXPECT_EQ(Status(4), "open");
}

TEST_F(ClosingTest, APushClosesWhatItsCommitsNameOutsideCode) {
  for (int i = 1; i <= 5; ++i) Issue("issue " + std::to_string(i));
  wendrix::testing::RepoBuilder b(work_.Sub("w"));
  // This commit is the old tip of the push and so lies outside the searched range; its #5 must
  // stay open.
  std::string base = b.Commit("init, fixes #5 before the push", 1700000000);
  b.Commit("Fixes #1", 1700000100);
  b.Commit("tidy\n\ncloses #2, #3", 1700000200);
  std::string head = b.Commit("quote `fixes #4` in code", 1700000300);
  Publish(b);

  closeIssuesOnPush(env_, base, head, repo_, pusher_);
  EXPECT_EQ(Status(1), "closed");
  EXPECT_EQ(Status(2), "closed");
  EXPECT_EQ(Status(3), "open");
  EXPECT_EQ(Status(4), "open");
  EXPECT_EQ(Status(5), "open");
  // Newest commit first: the one naming #2 was made after the one naming #1.
  EXPECT_THAT(events_.events, ElementsAre("2 closed bob", "1 closed bob"));

  // A deleted branch brings nothing; an unset storage or closed store does nothing.
  closeIssuesOnPush(env_, head, std::string(40, '0'), repo_, pusher_);
  Env no_storage = env_;
  no_storage.Storage.clear();
  // An empty old id stands for a new branch, whose search would reach the first commit with its
  // #5. That issue staying open shows that nothing was searched.
  closeIssuesOnPush(no_storage, "", head, repo_, pusher_);
  EXPECT_EQ(Status(5), "open");
}

// A backquote that opens on one line and closes on the next spans no code, in the first
// paragraph as in the body: the step reads the message as written, not git's subject, which
// joins the first paragraph's lines with blanks.
TEST_F(ClosingTest, ABackquotePairAcrossALineFeedIsNoCodeInAnyParagraph) {
  for (int i = 1; i <= 3; ++i) Issue("issue " + std::to_string(i));
  wendrix::testing::RepoBuilder b(work_.Sub("w"));
  std::string base = b.Commit("init", 1700000000);
  b.Commit("a `b\nfixes #1 c` d", 1700000100);
  b.Commit("subject\n\na `b\nfixes #2 c` d", 1700000200);
  // Here both backquotes are on one line, so #3 is code even though the paragraph runs on to a
  // second line.
  std::string head =
      b.Commit("on one line `fixes #3` is code\nstill the first paragraph", 1700000300);
  // The merge operation reads the texts the same way.
  b.Branch("topic");
  b.Checkout("topic");
  b.Commit("x `y\nresolves #9 z` w", 1700000400);
  Publish(b);
  closeIssuesOnPush(env_, base, head, repo_, pusher_);
  EXPECT_EQ(Status(1), "closed");
  EXPECT_EQ(Status(2), "closed");
  EXPECT_EQ(Status(3), "open");

  store::MergeRequest mr;
  mr.SourceBranch = "topic";
  mr.TargetBranch = "main";
  // The merge request has no description, yet the empty text keeps its place at the front of the
  // list.
  EXPECT_THAT(mergeCloseTexts(env_, Ctx(), repo_, mr), ElementsAre("", "x `y\nresolves #9 z` w"));
}

TEST_F(ClosingTest, ANewBranchSearchesOnlyItsNewestFiftyCommits) {
  Issue("named 51st newest");
  Issue("named 50th newest");
  wendrix::testing::RepoBuilder b(work_.Sub("w"));
  std::string head;
  for (int i = 1; i <= 60; ++i) {
    std::string msg = "commit " + std::to_string(i);
    // With 60 commits the newest fifty are 60 down to 11. Commit 11 is just inside the window and
    // commit 10 just outside, so only #2 gets closed.
    if (i == 10) msg += "\n\nfixes #1";
    if (i == 11) msg += "\n\nfixes #2";
    head = b.Commit(msg, 1700000000 + i);
  }
  Publish(b);
  closeIssuesOnPush(env_, "", head, repo_, pusher_);
  EXPECT_EQ(Status(1), "open");
  EXPECT_EQ(Status(2), "closed");
}

// The description comes first, then the commits that topic has and main lacks, newest first. The
// commit on main that names #8 belongs to both branches and must not appear.
TEST_F(ClosingTest, MergeTextsAreTheDescriptionAndTheSourcesOwnCommits) {
  wendrix::testing::RepoBuilder b(work_.Sub("w"));
  b.Commit("on main: fixes #8", 1700000000);
  b.Branch("topic");
  b.Checkout("topic");
  b.Commit("first\n\nfixes #1", 1700000100);
  b.Commit("second", 1700000200);
  // A tag named like the target branch must not stand in for it.
  b.Tag("main", "HEAD");
  Publish(b);
  store::MergeRequest mr;
  mr.Description = "Closes #3";
  mr.SourceBranch = "topic";
  mr.TargetBranch = "main";
  EXPECT_THAT(mergeCloseTexts(env_, Ctx(), repo_, mr),
              ElementsAre("Closes #3", "second", "first\n\nfixes #1"));

  // Without a storage root, or with a source branch that doesn't exist, the commits are left out
  // and the description still comes back.
  Env no_storage = env_;
  no_storage.Storage.clear();
  EXPECT_THAT(mergeCloseTexts(no_storage, Ctx(), repo_, mr), ElementsAre("Closes #3"));
  mr.SourceBranch = "gone";
  EXPECT_THAT(mergeCloseTexts(env_, Ctx(), repo_, mr), ElementsAre("Closes #3"));
}

TEST_F(ClosingTest, AHungGitEndsThePushStepAtItsLimit) {
  Issue("one");
  // exec puts sleep in the place of the shell, so ending the started process ends the sleep too
  // and leaves no child behind.
  std::string git = storage_.Write("hung-git", "#!/bin/sh\nexec sleep 600\n");
  // The script has to be executable, or starting it would fail at once and the limit would not be
  // tested.
  ASSERT_EQ(chmod(git.c_str(), 0755), 0);
  Env hung = env_;
  hung.Git = git;
  hung.Limit = std::chrono::milliseconds(200);
  // Returns (the test would time out otherwise) and closes nothing.
  closeIssuesOnPush(hung, "", std::string(40, 'a'), repo_, pusher_);
  EXPECT_EQ(Status(1), "open");
  EXPECT_THAT(events_.events, IsEmpty());
}

}  // namespace
}  // namespace wendrix::issueops
