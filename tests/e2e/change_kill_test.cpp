// A change of a branch is never lost, nor processed twice, when the real wendrix serve dies at
// any step of its road: an API file commit (before its ref moves, once it moved, once it is
// queued) and a push with the real git client (once git moved the ref, once it is queued). The
// process ends at the step itself (WENDRIX_CRASH_AT), as a kill -9 there would end it; the
// next start processes the change once when its ref moved, and drops it when it did not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gitsite.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ChangeKill, AChangeCutOffAtAnyStepIsProcessedOnceWhenItsRefMoved) {
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(ann, "app", "private");
  const std::string token = site.Token(ann);
  const std::string url = site.URL(repo, "ann", token);
  site.Start();
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README.md", "# app\n", "first");
  ASSERT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "feat"}, work).exit_code, 0);
  CommitFile(site, work, "feat.txt", "0\n", "feat 0");
  ASSERT_EQ(site.Git({"push", "-q", url, "feat"}, work).exit_code, 0);
  ASSERT_TRUE(site.PushesProcessed());
  auto mr = store::CreateMergeRequest(*site.db, Ctx(), repo.ID, ann.ID, "feat", "", "feat", "main");
  ASSERT_TRUE(mr) << mr.error().Text();
  // The merge request's "pushed" rows: one for each change of its branch that was processed.
  auto pushedRows = [&] {
    auto events = store::ListMREvents(*site.db, Ctx(), mr->ID);
    int n = 0;
    for (const store::MREvent& e : events ? *events : std::vector<store::MREvent>{})
      if (e.Kind == store::MREventKind::kPushed) ++n;
    return n;
  };

  struct killCase {
    std::string step;
    bool push;   // A push of git's; else an API file commit.
    bool moves;  // Whether the ref moved before the process ended.
  };
  const std::vector<killCase> cases = {
      {"intent", false, false}, {"moved", false, true}, {"queued", false, true},
      {"moved", true, true},    {"queued", true, true},
  };
  int n = 0;
  for (const killCase& c : cases) {
    SCOPED_TRACE((c.push ? "push, " : "file commit, ") + c.step);
    ++n;
    // The server that dies at the step.
    site.server->Signal(SIGTERM);
    ASSERT_TRUE(site.server->WaitExit(120s));
    site.server.reset();
    site.StartWith({{"WENDRIX_CRASH_AT", c.step}});
    const std::string was = site.Rev(repo, "refs/heads/feat");
    const int rows = pushedRows();
    std::string made;
    if (c.push) {
      made = CommitFile(site, work, "feat.txt", std::to_string(n) + "\n", "feat " + std::to_string(n));
      // The client's answer is cut off with the server.
      (void)site.Git({"push", "-q", url, "feat"}, work);
    } else {
      base::Command curl;
      curl.argv = {"curl", "-sS", "--max-time", "300", "-o", "/dev/null", "-X", "POST", "-H",
                   "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
                   "--data-binary",
                   R"({"branch":"feat","commit_message":"api )" + std::to_string(n) +
                       R"(","actions":[{"action":"create","file_path":"api)" + std::to_string(n) +
                       R"(.txt","content":"x"}]})",
                   site.URL("/api/v1/projects/ann/app/repository/commits")};
      (void)base::Run(Ctx(), curl);
    }
    auto ended = site.server->WaitExit(120s);
    ASSERT_TRUE(ended) << "the server did not end at " << c.step;
    site.server.reset();
    const std::string now = site.Rev(repo, "refs/heads/feat");
    if (c.moves) {
      ASSERT_NE(now, was) << "the ref moved before the end";
      if (c.push) {
        EXPECT_EQ(now, made);
      }
    } else {
      ASSERT_EQ(now, was) << "the ref did not move before the end";
    }

    site.Start();
    ASSERT_TRUE(site.PushesProcessed());
    const int want = rows + (c.moves ? 1 : 0);
    EXPECT_TRUE(testing::WaitFor([&] { return pushedRows() >= want; }, 120s))
        << "the change was not processed\n"
        << site.server->Out();
    std::this_thread::sleep_for(2s);  // Room for a second processing.
    EXPECT_EQ(pushedRows(), want);
    EXPECT_TRUE(testing::WaitFor([&] {
      auto left = base::ListDir(site.state() + "/pushes");
      return left && left->empty();
    })) << "the journal keeps nothing once processed";
    if (c.push) continue;
    // The work tree follows the branch the file commits move.
    ASSERT_EQ(site.Git({"pull", "-q", "--ff-only", url, "feat"}, work).exit_code, 0);
  }
}

}  // namespace
}  // namespace wendrix::e2e
