// The events of pushes: the real git client pushes into a bare repository and the after-push
// processing raises what receivers get, enriched as dispatch enriches it: commits with their
// files, deleted refs, annotated tags, refs outside branches and tags. Merge requests that a
// push merges: the event after the push's, the issues named, the source branch's removal.
#include "server/git/afterpush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gitrepo/tags.h"
#include "push_site.h"
#include "server/core/push.h"
#include "server/mr/mr_merged.h"
#include "server/repo/refops.h"
#include "server/webhooks/webhooks_area.h"
#include "store/issues.h"
#include "store/mr_events.h"
#include "store/patterns.h"
#include "store/webhooks.h"
#include "support/gitfixture.h"
#include "webhook/event.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kZeros(40, '0');

// Every event the site dispatches for the repository, as enriched, in the order raised. Only an
// event that some hook may receive is enriched, so the repository gets an active hook that takes
// no event type.
class Events {
 public:
  Events(Server& srv, std::int64_t repo_id) {
    store::Webhook listener;
    listener.Scope = store::ScopeKind::kRepo;
    listener.ScopeID = repo_id;
    listener.Name = "listener";
    listener.URLTemplate = "https://hooks.example/";
    EXPECT_TRUE(store::CreateWebhook(*srv.Store, base::Context::Background(), listener));
    webhook::Dispatcher& d = webhookArea(srv).Dispatcher;
    auto inner = d.Enrich;
    d.Enrich = [this, inner](const base::Context& ctx, const store::Repo& repo, webhook::Event ev) {
      if (inner) ev = inner(ctx, repo, std::move(ev));
      std::lock_guard lock(mu_);
      seen_.push_back(ev);
      return ev;
    };
  }
  std::vector<webhook::Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // The payload document receivers get for the event.
  static nlohmann::json Doc(const webhook::Event& ev) {
    auto text = webhook::Encode(ev.Document());
    EXPECT_TRUE(text);
    return nlohmann::json::parse(text ? *text : "{}");
  }

 private:
  std::mutex mu_;
  std::vector<webhook::Event> seen_;
};

std::vector<std::string> Kinds(const std::vector<webhook::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs)
    out.push_back(ev.Type + (ev.MergeRequest ? ":" + ev.MergeRequest->Action : "") + " " +
                  ev.Branch);
  return out;
}

class AfterPushEvents : public ::testing::Test {
 protected:
  AfterPushEvents() : events_(p_.site_.srv, p_.repo_.ID) {}
  PushSite p_;
  Events events_;
};

TEST_F(AfterPushEvents, ANewBranchCarriesItsCommitsWithTheirFilesOldestFirst) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  events_.Take();
  p_.work_.Checkout("main");
  p_.work_.Branch("topic", "main");
  p_.work_.Checkout("topic");
  std::vector<std::string> ids;
  ids.push_back(p_.Commit({{"a.txt", "one\ntwo\nthree\n"}}));
  ids.push_back(p_.Commit({{"logo.bin", std::string("\x89PNG\0\0\x01", 7)}}));
  wendrix::testing::Git({"-C", p_.work_.work(), "mv", "a.txt", "b.txt"});
  ids.push_back(p_.Commit({}));
  p_.Send("topic");

  auto evs = events_.Take();
  ASSERT_EQ(evs.size(), 1u);
  nlohmann::json doc = Events::Doc(evs[0]);
  EXPECT_EQ(doc["object_kind"], "push");
  EXPECT_EQ(doc["ref"], "refs/heads/topic");
  EXPECT_EQ(doc["branch"], "topic");
  EXPECT_EQ(doc["before"], kZeros);
  EXPECT_EQ(doc["after"], ids[2]);
  EXPECT_EQ(doc["commit"], ids[2]);
  EXPECT_EQ(doc["actor"], "ann");
  EXPECT_EQ(doc["summary"], "ann pushed to topic in ann/site");
  // A new branch's range is its whole history: main's commit first.
  ASSERT_EQ(doc["commits"].size(), 4u);
  doc["commits"].erase(0);
  const nlohmann::json& first = doc["commits"][0];
  EXPECT_EQ(first["sha"], ids[0]);
  EXPECT_EQ(first["message"], "change 2");
  EXPECT_EQ(first["author"], "Ann Example <ann@example.test>");
  EXPECT_EQ(first["timestamp"], "2023-11-14T22:13:22Z");
  EXPECT_EQ(first["url"], "http://127.0.0.1:3000/ann/site/-/commit/" + ids[0]);
  EXPECT_EQ(first["diff_url"],
            "http://127.0.0.1:3000/api/v1/repos/ann/site/commits/" + ids[0] + "/diff");
  EXPECT_EQ(first["files"], nlohmann::json::parse(R"([{"path":"a.txt","status":"added",
            "additions":3,"deletions":0}])"));
  EXPECT_EQ(doc["commits"][1]["files"], nlohmann::json::parse(R"([{"path":"logo.bin",
            "status":"added","additions":0,"deletions":0,"binary":true}])"));
  EXPECT_EQ(doc["commits"][2]["files"], nlohmann::json::parse(R"([{"path":"b.txt",
            "status":"renamed","previous_path":"a.txt","additions":0,"deletions":0}])"));

  // 25 more: the 20 newest, oldest first.
  std::vector<std::string> more;
  for (int i = 0; i < 25; ++i) more.push_back(p_.Commit({{"n.txt", std::to_string(i)}}));
  p_.Send("topic");
  evs = events_.Take();
  ASSERT_EQ(evs.size(), 1u);
  doc = Events::Doc(evs[0]);
  EXPECT_EQ(doc["before"], ids[2]);
  ASSERT_EQ(doc["commits"].size(), 20u);
  EXPECT_EQ(doc["commits"][0]["sha"], more[5]);
  EXPECT_EQ(doc["commits"][19]["sha"], more[24]);

  // Deleted: the all-zero after, no commit and an empty list.
  p_.Send(":topic");
  evs = events_.Take();
  ASSERT_EQ(evs.size(), 1u);
  doc = Events::Doc(evs[0]);
  EXPECT_EQ(doc["before"], more[24]);
  EXPECT_EQ(doc["after"], kZeros);
  EXPECT_FALSE(doc.contains("commit"));
  EXPECT_EQ(doc["commits"], nlohmann::json::array());
}

TEST_F(AfterPushEvents, AnAnnotatedTagNamesItsObjectWhileItsPipelineRunsAtTheCommit) {
  const std::string head = p_.Commit({{"wend-ci-cd.yml", "t:\n  image: busybox\n  script: [x]\n"}});
  p_.Send("main");
  events_.Take();
  p_.work_.Tag("v1", "HEAD", "first release", 1'700'000'100);
  const std::string tag = p_.work_.RevParse("refs/tags/v1");
  ASSERT_NE(tag, head);
  p_.Send("refs/tags/v1");

  auto evs = events_.Take();
  ASSERT_EQ(evs.size(), 1u);
  nlohmann::json doc = Events::Doc(evs[0]);
  EXPECT_EQ(doc["ref"], "refs/tags/v1");
  EXPECT_EQ(doc["branch"], "v1");
  EXPECT_EQ(doc["after"], tag);
  EXPECT_EQ(doc["commit"], tag);
  ASSERT_EQ(doc["commits"].size(), 1u);
  EXPECT_EQ(doc["commits"][0]["sha"], head);
  auto pipelines = p_.Pipelines();
  ASSERT_EQ(pipelines.size(), 2u);
  EXPECT_EQ(pipelines[0].Ref, "refs/tags/v1");
  EXPECT_EQ(pipelines[0].CommitSHA, head);
}

TEST_F(AfterPushEvents, ANotesRefRaisesAnEventOnlyWhenDeleted) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  events_.Take();
  wendrix::testing::Git({"-C", p_.work_.work(), "notes", "add", "-m", "a note", "HEAD"});
  p_.Send("refs/notes/commits");
  EXPECT_THAT(events_.Take(), IsEmpty());
  p_.Send(":refs/notes/commits");
  auto evs = events_.Take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Branch, "refs/notes/commits");
  EXPECT_EQ(evs[0].After, kZeros);
  EXPECT_EQ(p_.Pipelines().size(), 0u);
}

// A change the server makes is processed as the refs it reports having moved, whatever others
// moved in the repository meanwhile: a branch someone pushed while the change ran raises no
// event of the change's, and the change's own ref raises one.
TEST_F(AfterPushEvents, AChangeProcessesOnlyTheRefsItMoved) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  events_.Take();
  auto done = postReceive(
      p_.site_.srv,
      [&]() -> Result<gitrepo::RefChanges> {
        // Another push lands while the change runs; its processing is its own.
        auto other = p_.Landed(p_.work_.work(), "main:refs/heads/side");
        EXPECT_TRUE(other) << other.error().Text();
        return gitrepo::CreateTag(Ctx(), "git", p_.bare_, "v1", "refs/heads/main", "", "ann",
                                  "ann@example.test");
      },
      p_.repo_, p_.owner_);
  ASSERT_TRUE(done) << done.error().Text();
  auto evs = events_.Take();
  EXPECT_THAT(Kinds(evs), ElementsAre("push v1"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Before, kZeros);
  EXPECT_EQ(evs[0].After, p_.work_.RevParse("main"));
  EXPECT_EQ(evs[0].Actor, "ann");
  // One pipeline: the tag's, none for the other push's branch.
  auto pipelines = p_.Pipelines();
  std::vector<std::string> refs;
  for (const store::Pipeline& p : pipelines) refs.push_back(p.Ref);
  EXPECT_THAT(refs, ::testing::Not(::testing::Contains("refs/heads/side")));
}

// A file commit that starts a branch from another reports the branch as created: its event
// comes from nothing, not from the start branch's head.
TEST_F(AfterPushEvents, AFileCommitOnANewBranchCreatesIt) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  events_.Take();
  auto head = opWriteFiles(p_.site_.srv, Ctx(), p_.owner_, p_.repo_, "", "fresh", "main", "add", "",
                           {{"new.txt", "new\n"}}, {});
  ASSERT_TRUE(head) << head.error().Text();
  auto evs = events_.Take();
  EXPECT_THAT(Kinds(evs), ElementsAre("push fresh"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Before, kZeros);
  EXPECT_EQ(evs[0].After, *head);
  EXPECT_EQ(evs[0].Actor, "ann");
}

// A fast-forward of the target to the source head merges the open merge request: the push's
// event comes first, then the request's with the pusher, the issue its description names is
// closed, and its source branch is removed afterwards with an event of its own, unless
// protected.
TEST_F(AfterPushEvents, AFastForwardOfTheTargetMergesWhatItContains) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  auto issue = store::CreateIssue(p_.site_.Store(), Ctx(), p_.repo_.ID, p_.owner_.ID,
                                  store::NewIssue{.Title = "broken"});
  ASSERT_TRUE(issue) << issue.error().Text();
  const std::string head = p_.Feature("fix", {{"fix.txt", "x\n"}});
  const std::string kept = p_.Feature("release/1", {{"r.txt", "x\n"}});
  ASSERT_TRUE(store::AddProtected(p_.site_.Store(), Ctx(), p_.repo_.ID, "release/*"));
  store::MergeRequest mr = p_.Open("fix");
  ASSERT_TRUE(store::UpdateMergeRequest(p_.site_.Store(), Ctx(), mr.ID, mr.Title,
                                        "Fixes #" + std::to_string(issue->Number), ""));
  store::MergeRequest guarded = p_.Open("release/1");
  events_.Take();

  // main moves to the feature's head, then to the release branch's (a merge commit).
  p_.work_.Checkout("main");
  wendrix::testing::Git({"-C", p_.work_.work(), "merge", "-q", "--ff-only", "fix"});
  p_.Send("main");
  auto evs = events_.Take();
  EXPECT_THAT(Kinds(evs),
              ElementsAre("push main", "merge_request:merged main", "issue ", "push fix"));
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[1].Actor, "ann");
  EXPECT_EQ(evs[1].MergeRequest->Status, "merged");
  EXPECT_EQ(evs[2].Issue->Action, "closed");
  EXPECT_EQ(evs[3].After, kZeros);
  auto now = store::MergeRequestByID(p_.site_.Store(), Ctx(), p_.repo_.ID, mr.ID);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Status, store::MRStatus::kMerged);
  auto timeline = store::ListMREvents(p_.site_.Store(), Ctx(), mr.ID);
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->size(), 1u);
  EXPECT_EQ((*timeline)[0].Body, head);
  auto closed = store::IssueByNumber(p_.site_.Store(), Ctx(), p_.repo_.ID, issue->Number);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Status, "closed");
  EXPECT_EQ(wendrix::testing::Git({"-C", p_.bare_, "branch", "--list", "fix"}), "");

  wendrix::testing::Git({"-C", p_.work_.work(), "merge", "-q", "--no-edit", "release/1"});
  p_.Send("main");
  EXPECT_THAT(Kinds(events_.Take()), ElementsAre("push main", "merge_request:merged main"));
  auto merged = store::MergeRequestByID(p_.site_.Store(), Ctx(), p_.repo_.ID, guarded.ID);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Status, store::MRStatus::kMerged);
  EXPECT_EQ(p_.work_.RevParse("release/1"), kept);
  EXPECT_NE(wendrix::testing::Git({"-C", p_.bare_, "branch", "--list", "release/1"}), "");
}

// Every push event of a push goes before what its processing raises: a branch before the
// default one, the default branch whose fast-forward merges a request, and one after it, then
// the request's merge and the issue it closes; last the removal of its source branch, a change
// of its own.
TEST_F(AfterPushEvents, APushsEventsComeBeforeWhatItsProcessingRaises) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  auto issue = store::CreateIssue(p_.site_.Store(), Ctx(), p_.repo_.ID, p_.owner_.ID,
                                  store::NewIssue{.Title = "broken"});
  ASSERT_TRUE(issue) << issue.error().Text();
  p_.Feature("fix", {{"fix.txt", "x\n"}});
  store::MergeRequest mr = p_.Open("fix");
  ASSERT_TRUE(store::UpdateMergeRequest(p_.site_.Store(), Ctx(), mr.ID, mr.Title,
                                        "Fixes #" + std::to_string(issue->Number), ""));
  events_.Take();

  p_.work_.Checkout("main");
  wendrix::testing::Git({"-C", p_.work_.work(), "merge", "-q", "--ff-only", "fix"});
  p_.work_.Branch("a-side", "main");
  p_.work_.Branch("z-side", "main");
  p_.Send("refs/heads/*:refs/heads/*");
  EXPECT_THAT(Kinds(events_.Take()),
              ElementsAre("push a-side", "push main", "push z-side", "merge_request:merged main",
                          "issue ", "push fix"));
}

TEST_F(AfterPushEvents, APushToAnotherBranchClosesNoIssue) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  auto issue = store::CreateIssue(p_.site_.Store(), Ctx(), p_.repo_.ID, p_.owner_.ID,
                                  store::NewIssue{.Title = "broken"});
  ASSERT_TRUE(issue);
  p_.work_.Branch("side", "main");
  p_.work_.Checkout("side");
  p_.work_.Write("s.txt", "s");
  p_.work_.Commit("Fixes #" + std::to_string(issue->Number), 1'700'000'500);
  p_.Send("side");
  auto still = store::IssueByNumber(p_.site_.Store(), Ctx(), p_.repo_.ID, issue->Number);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Status, "open");
}

TEST_F(AfterPushEvents, APushToTheSourceRecordsItsSubjectsOnTheOpenMergeRequests) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  p_.Feature("topic", {{"t.txt", "1"}});
  store::MergeRequest open = p_.Open("topic");
  store::MergeRequest closed = p_.Open("topic");
  p_.SetStatus(closed, store::MRStatus::kClosed);
  p_.work_.Checkout("topic");
  p_.Commit({{"t.txt", "2"}});
  p_.Commit({{"t.txt", "3"}});
  p_.Send("topic");
  auto timeline = store::ListMREvents(p_.site_.Store(), Ctx(), open.ID);
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->size(), 1u);
  EXPECT_EQ((*timeline)[0].Kind, store::MREventKind::kPushed);
  EXPECT_EQ((*timeline)[0].Body, "change 4\nchange 3");
  EXPECT_EQ((*timeline)[0].ActorID, p_.owner_.ID);
  auto none = store::ListMREvents(p_.site_.Store(), Ctx(), closed.ID);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// Two views of the pages at once mark a contained merge request merged once, with the recorded
// pusher as actor, and remove no branch.
TEST_F(AfterPushEvents, TwoPageViewsAtOnceMarkAMergeOnce) {
  p_.Commit({{"README.md", "hello\n"}});
  p_.Send("main");
  p_.Feature("done", {{"d.txt", "x\n"}});
  store::MergeRequest mr = p_.Open("done");
  // The target takes the source's commits without the after-push processing, as a push made
  // while the server was down would; the source's commit was pushed by ann.
  wendrix::testing::Git({"-C", p_.bare_, "update-ref", "refs/heads/main", "refs/heads/done"});
  events_.Take();
  std::thread a([&] { absorbMergedMRs(p_.site_.srv, Ctx(), p_.repo_); });
  std::thread b([&] { absorbMergedMRs(p_.site_.srv, Ctx(), p_.repo_); });
  a.join();
  b.join();
  auto evs = events_.Take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Actor, "ann");
  auto timeline = store::ListMREvents(p_.site_.Store(), Ctx(), mr.ID);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->size(), 1u);
  EXPECT_NE(wendrix::testing::Git({"-C", p_.bare_, "branch", "--list", "done"}), "");
}

}  // namespace
}  // namespace wendrix::server::testing
