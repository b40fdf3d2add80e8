// Reviewing, approving, merging and applying suggestions in the real wendrix serve, over
// branches pushed by the real git client over HTTP, with forms sent by curl as the owner, two
// developers and a reporter: approval rules (a group's lock its repositories' form), review
// forms, the merge with its blockers, squash and source removal, merges that pushes make, and
// suggestions applied as one commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "gitsite.h"
#include "http/form.h"
#include "store/approvals.h"
#include "store/forks.h"
#include "store/groups.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"
#include "store/notes.h"
#include "store/patterns.h"
#include "store/reviews.h"

namespace wendrix::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Form = std::vector<std::pair<std::string, std::string>>;

// One server and one private repository serve the whole suite, and the tests change both as they
// go. Branches are made in a local clone and pushed, bob opens requests through the form, and the
// results are read from the store and from the bare repository. Merges move main on the server, so
// branch() first brings the local main up to date. Approval rules outlast a test too: one that
// sets them clears them before it relies on merging without approval.
class MRMerge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new GitSite();
    ann_ = site_->User("ann");
    bob_ = site_->User("bob");
    carol_ = site_->User("carol");
    rita_ = site_->User("rita");
    repo_ = site_->Repo(ann_, "shop", "private");
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::string>>{
             {"bob", "developer"}, {"carol", "developer"}, {"rita", "reporter"}}) {
      site_->Member(repo_, name, role);
    }
    // Developers merge into main here; release branches are protected.
    ASSERT_TRUE(store::RemoveProtected(*site_->db, Ctx(), repo_.ID, "main"));
    // The pattern covers release-1, release-9 and release-sugg below. A test branch whose name
    // begins with "release" is therefore protected, wanted or not.
    ASSERT_TRUE(store::AddProtected(*site_->db, Ctx(), repo_.ID, "release*"));
    site_->Start();
    work_ = site_->dir.Sub("work");
    ASSERT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
    // shared.txt is the file both sides change in the conflict part of BlockersAndForce.
    CommitFile(*site_, work_, "shared.txt", "base\n", "Start");
    push("ann", {"main"});
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // A failing command ends this helper only and not the test that called it, so later steps may
  // fail as a result; the first message is the one to read.
  static void git(const std::vector<std::string>& args) {
    auto out = site_->Git(args, work_);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Pushes the refs as the user (a token of their own) and waits for the work after the push.
  static void push(const std::string& who, const std::vector<std::string>& refs) {
    // Any name other than ann or bob pushes as carol. Who pushes matters: a merge that arrives by
    // push is recorded under the pusher.
    const store::User& u = who == "ann" ? ann_ : who == "bob" ? bob_ : carol_;
    std::vector<std::string> args = {"push", "-q", site_->URL(repo_, who, site_->Token(u))};
    args.insert(args.end(), refs.begin(), refs.end());
    git(args);
    // The tests read statuses, events and branches right after a push, so the server's work on it
    // has to be finished here.
    EXPECT_TRUE(site_->PushesProcessed());
  }
  // The local main as the server's main is now (merges move it there).
  static void syncMain() {
    // The hard reset drops whatever the local main has that the server does not. A commit made on
    // main must therefore be pushed before the next call of branch(), which starts with this.
    git({"checkout", "-q", "main"});
    git({"fetch", "-q", site_->URL(repo_, "ann", site_->Token(ann_)), "main"});
    git({"reset", "-q", "--hard", "FETCH_HEAD"});
  }
  // A branch off start (main as the server has it) with one commit writing the files, pushed by
  // ann.
  static void branch(const std::string& name, const std::map<std::string, std::string>& files,
                     const std::string& start = "main") {
    // The name has to be new to the clone, as checkout -b refuses one that exists. Syncing first
    // lets the branch start from the merges earlier tests made on the server; otherwise it would
    // lack their files.
    syncMain();
    git({"checkout", "-q", "-b", name, start});
    for (const auto& [path, content] : files)
      ASSERT_TRUE(base::WriteFileAtomic(work_ + "/" + path, content, 0644));
    CommitAll(*site_, work_, "Change on " + name);
    git({"checkout", "-q", "main"});
    push("ann", {name});
  }
  static CurlAnswer post(const store::User& u, const std::string& path, const Form& form) {
    return PostForm(*site_, u, "/ann/shop/-/merge-requests" + path, form);
  }
  // Opens a merge request as bob through the form; its number.
  static std::int64_t open(const std::string& source, const std::string& target = "main",
                           Form extra = {}) {
    // The title is built from the source, and one test depends on it: the squash of branch
    // squashed expects a commit called "Merge squashed".
    Form form = {{"source", source}, {"target", target}, {"title", "Merge " + source}};
    form.insert(form.end(), extra.begin(), extra.end());
    CurlAnswer a = post(bob_, "", form);
    const std::string to = CurlHeader(a, "Location");
    const std::string prefix = "/ann/shop/-/merge-requests/";
    EXPECT_TRUE(to.starts_with(prefix)) << to << " " << ErrorOf(a);
    return to.starts_with(prefix) ? std::stoll(to.substr(prefix.size())) : 0;
  }
  // The form holds only what a test ticks or types; a box that is left out counts as off.
  static CurlAnswer merge(const store::User& u, std::int64_t n, Form form = {}) {
    return post(u, "/" + std::to_string(n) + "/merge", form);
  }
  static store::MergeRequest stored(std::int64_t n) {
    auto mr = store::MergeRequestByNumber(*site_->db, Ctx(), repo_.ID, n);
    EXPECT_TRUE(mr);
    return mr ? *mr : store::MergeRequest{};
  }
  // One string for each event, such as "merged bob", so a test can compare the whole history
  // including its order and length. A failed read gives an empty list.
  static std::vector<std::string> events(std::int64_t n) {
    std::vector<std::string> out;
    for (const auto& e : store::ListMREvents(*site_->db, Ctx(), stored(n).ID)
                             .value_or(std::vector<store::MREvent>{})) {
      out.push_back(std::string(store::MREventKindText(e.Kind)) + " " + e.Actor);
    }
    return out;
  }
  // "<parents>|<author>|<subject>|<body>" of the newest commit of the branch in the server's
  // repository.
  static std::string head(const std::string& branch) {
    // Reads the bare repository itself, so it shows what was really committed and not what the
    // server reports. A merge commit has two ids before the first bar, separated by a space; an
    // empty body leaves the text ending in a bar.
    auto out = site_->Git(
        {"-C", site_->Bare(repo_), "log", "-1", "--format=%P|%an|%s|%b", "refs/heads/" + branch});
    return base::Trim(out.out);
  }
  static std::string rev(const std::string& branch) {
    return site_->Rev(repo_, "refs/heads/" + branch);
  }
  // Saves the rules straight to the store, past the form. They stay for the tests that follow, so
  // those that set rules call policy({}) afterwards.
  static void policy(const store::ApprovalPolicy& p) {
    ASSERT_TRUE(store::SaveApproval(*site_->db, Ctx(), store::ScopeKind::kRepo, repo_.ID, p));
  }

  static GitSite* site_;
  static store::User ann_, bob_, carol_, rita_;
  static store::Repo repo_;
  static std::string work_;
};
GitSite* MRMerge::site_ = nullptr;
store::User MRMerge::ann_, MRMerge::bob_, MRMerge::carol_, MRMerge::rita_;
store::Repo MRMerge::repo_;
std::string MRMerge::work_;

TEST_F(MRMerge, ApprovalRuleForms) {
  // A count the rules cannot hold is refused with the rule and nothing is saved.
  for (const char* count : {"500", "x"}) {
    // 500 lies above the range and x is no number; both get the same message.
    CurlAnswer refused = PostForm(
        *site_, ann_, "/ann/shop/-/approvals",
        {{"maintainer_required", "1"}, {"required_count", count}, {"developers_approve", "1"}});
    EXPECT_EQ(refused.code, 303) << count;
    EXPECT_EQ(ErrorOf(refused), "Required approvals must be a whole number from 1 to 100.")
        << count;
    // Configured is still false only because this test comes before any other that saves rules for
    // the repository.
    EXPECT_FALSE(
        store::GetApproval(*site_->db, Ctx(), store::ScopeKind::kRepo, repo_.ID)->Configured)
        << count;
  }
  // 100 is the top of the range and has to be accepted; the save further down uses 1, the bottom.
  CurlAnswer saved = PostForm(
      *site_, ann_, "/ann/shop/-/approvals",
      {{"maintainer_required", "1"}, {"required_count", "100"}, {"developers_approve", "1"}});
  EXPECT_EQ(saved.code, 303);
  EXPECT_EQ(CurlHeader(saved, "Location"), "/ann/shop/-/settings?tab=approvals");
  EXPECT_EQ(NoticeOf(saved), "Saved");
  auto got = store::GetApproval(*site_->db, Ctx(), store::ScopeKind::kRepo, repo_.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Configured);
  EXPECT_TRUE(got->MaintainerRequired);
  EXPECT_EQ(got->RequiredCount, 100);
  EXPECT_TRUE(got->DevelopersApprove);
  // The form names the count alone, so it also clears the two boxes set before. The rule of one
  // approval is still stored when the test ends; ReviewForms replaces it.
  ASSERT_EQ(PostForm(*site_, ann_, "/ann/shop/-/approvals", {{"required_count", "1"}}).code, 303);
  got = store::GetApproval(*site_->db, Ctx(), store::ScopeKind::kRepo, repo_.ID);
  EXPECT_EQ(got->RequiredCount, 1);
  EXPECT_FALSE(got->MaintainerRequired) << "an unticked box is off";

  CurlAnswer reporter = PostForm(*site_, rita_, "/ann/shop/-/approvals", {{"required_count", "2"}});
  EXPECT_EQ(reporter.code, 403);
  EXPECT_EQ(base::Trim(reporter.body), "no access");
  CurlAnswer developer = PostForm(*site_, bob_, "/ann/shop/-/approvals", {{"required_count", "2"}});
  EXPECT_EQ(developer.code, 403);

  // A group's rules lock the rules of its repositories.
  auto group = store::CreateGroup(*site_->db, Ctx(), carol_.ID, "Team", "team", "", "");
  // Carol creates the group and may edit its rules and those of its repositories. What stops her
  // further down is thus the lock and not a lack of rights.
  ASSERT_TRUE(group) << group.error().Text();
  auto app = store::CreateRepo(*site_->db, Ctx(), store::RepoOwner::kGroup, group->ID, "app", "",
                               "main", "private");
  ASSERT_TRUE(app);
  CurlAnswer group_saved = PostForm(*site_, carol_, "/groups/team/approvals",
                                    {{"maintainer_required", "1"}, {"required_count", "2"}});
  EXPECT_EQ(group_saved.code, 303);
  EXPECT_EQ(CurlHeader(group_saved, "Location"), "/groups/team?tab=settings");
  EXPECT_EQ(NoticeOf(group_saved), "Saved");
  EXPECT_EQ(PostForm(*site_, bob_, "/groups/team/approvals", {{"required_count", "2"}}).code, 403);
  // She gets the redirect with an explanation and not a 403, since the page is hers to open and
  // only the saving is refused.
  CurlAnswer locked = PostForm(*site_, carol_, "/team/app/-/approvals", {{"required_count", "3"}});
  EXPECT_EQ(locked.code, 303);
  EXPECT_EQ(CurlHeader(locked, "Location"), "/team/app/-/settings?tab=approvals");
  EXPECT_EQ(ErrorOf(locked), "These rules come from the group and cannot be changed here.");
  auto repo_rules = store::GetApproval(*site_->db, Ctx(), store::ScopeKind::kRepo, app->ID);
  ASSERT_TRUE(repo_rules);
  EXPECT_FALSE(repo_rules->Configured) << "nothing saved";
}

// The rows run in order against one merge request and build on each other: carol's request for
// changes has to be stored before ann can dismiss it. Afterwards the request is closed, reopened
// and merged, which shows when reopening works.
TEST_F(MRMerge, ReviewForms) {
  // DevelopersApprove is not set, which is why carol's approval is answered with 403 while her
  // request for changes is accepted.
  policy({.MaintainerRequired = true, .RequiredCount = 1});
  branch("rev", {{"rev.txt", "r\n"}});
  const std::int64_t n = open("rev");
  const std::string path = "/" + std::to_string(n);
  struct Case {
    const char* name;
    const store::User* who;
    std::string route;
    Form form;
    int code;
    const char* text;  // The one-shot error, the notice, or the status page's text.
  };
  const Case kCases[] = {
      {"own approval",
       &bob_,
       "/reviews",
       {{"status", "approved"}},
       303,
       "You cannot approve your own merge request."},
      {"a developer where developers may not approve",
       &carol_,
       "/reviews",
       {{"status", "approved"}},
       403,
       "no access"},
      {"a reporter", &rita_, "/reviews", {{"status", "changes"}}, 403, "no access"},
      {"unknown status",
       &carol_,
       "/reviews",
       {{"status", "lgtm"}},
       303,
       "This review is not valid."},
      {"changes", &carol_, "/reviews", {{"status", "changes"}}, 303, "Saved"},
      {"a maintainer's approval", &ann_, "/reviews", {{"status", "approved"}}, 303, "Saved"},
      {"dismissal by a developer",
       &bob_,
       "/reviews/dismiss",
       {{"user_id", std::to_string(carol_.ID)}},
       403,
       "no access"},
      {"dismissal without a user",
       &ann_,
       "/reviews/dismiss",
       {{"user_id", "x"}},
       303,
       "This review is not valid."},
      {"dismissal",
       &ann_,
       "/reviews/dismiss",
       {{"user_id", std::to_string(carol_.ID)}},
       303,
       "Saved"},
      {"reopening an open one", &bob_, "/reopen", {}, 404, "404 page not found"},
  };
  for (const auto& c : kCases) {
    CurlAnswer a = post(*c.who, path + c.route, c.form);
    EXPECT_EQ(a.code, c.code) << c.name;
    if (c.code == 303) {
      EXPECT_EQ(CurlHeader(a, "Location"), "/ann/shop/-/merge-requests" + path) << c.name;
      // Notice and error share the text column, so the error wins when there is one. A row that
      // expects "Saved" therefore also fails on an unexpected error.
      EXPECT_EQ(ErrorOf(a).empty() ? NoticeOf(a) : ErrorOf(a), c.text) << c.name;
    } else {
      EXPECT_EQ(base::Trim(a.body), c.text) << c.name;
    }
  }
  auto reviews = store::ListReviews(*site_->db, Ctx(), stored(n).ID);
  ASSERT_TRUE(reviews);
  std::vector<std::string> got;
  for (const auto& rv : *reviews)
    got.push_back(rv.Username + " " + std::string(store::ReviewStatusText(rv.Status)));
  // A dismissed review stays in the list with its new status. With ann's approval in place and
  // carol's request dismissed, nothing blocks the merge bob makes further down.
  EXPECT_THAT(got, ElementsAre("ann approved", "carol dismissed"));

  ASSERT_EQ(post(bob_, path + "/close", {}).code, 303);
  CurlAnswer reopened = post(bob_, path + "/reopen", {});
  EXPECT_EQ(reopened.code, 303);
  EXPECT_EQ(NoticeOf(reopened), "Merge request reopened.");
  EXPECT_EQ(stored(n).Status, store::MRStatus::kOpen);
  // Merged, it can no longer be reopened.
  ASSERT_EQ(NoticeOf(merge(bob_, n)), "Merged");
  CurlAnswer merged = post(ann_, path + "/reopen", {});
  EXPECT_EQ(merged.code, 404);
  policy({});
}

TEST_F(MRMerge, BlockersAndForce) {
  // With one maintainer's approval needed and changes requested by ann, two blockers hold at once,
  // and the messages must name both.
  policy({.MaintainerRequired = true, .RequiredCount = 1});
  branch("blocked", {{"blocked.txt", "b\n"}});
  const std::int64_t n = open("blocked");
  ASSERT_EQ(post(ann_, "/" + std::to_string(n) + "/reviews", {{"status", "changes"}}).code, 303);
  CurlAnswer blocked = merge(bob_, n);
  EXPECT_EQ(blocked.code, 303);
  // The reasons are joined by a space in the message; the event checked below keeps the same
  // reasons on separate lines.
  EXPECT_EQ(ErrorOf(blocked), "0 of 1 approval. ann requested changes.");
  // Sends the complete form for forcing, so the refusal can only come from bob's role. The answer
  // is the ordinary list of blockers, as if force had not been sent.
  CurlAnswer dev_force = merge(bob_, n, {{"force", "1"}, {"confirm_force", "1"}});
  EXPECT_EQ(ErrorOf(dev_force), "0 of 1 approval. ann requested changes.")
      << "a developer's force does not count";
  // Ann may force, but a missing confirmation stops her with a message of its own, and the request
  // stays open.
  CurlAnswer unconfirmed = merge(ann_, n, {{"force", "1"}});
  EXPECT_EQ(ErrorOf(unconfirmed), "Confirm that you want to merge anyway.");
  EXPECT_EQ(stored(n).Status, store::MRStatus::kOpen);
  CurlAnswer forced = merge(ann_, n, {{"force", "1"}, {"confirm_force", "1"}});
  EXPECT_EQ(forced.code, 303);
  EXPECT_EQ(NoticeOf(forced), "Merged");
  EXPECT_EQ(stored(n).Status, store::MRStatus::kMerged);
  // A forced merge leaves two events, and the second holds the blockers that were passed over.
  EXPECT_THAT(events(n), ElementsAre("merged ann", "forced ann"));
  auto list = store::ListMREvents(*site_->db, Ctx(), stored(n).ID);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().Body, "0 of 1 approval.\nann requested changes.");
  // Clearing the rules here matters for the rest of the test: with an approval still required, the
  // messages below would name more than the one blocker each expects.
  policy({});

  // A draft and a conflict block too; a developer may not merge into a protected branch.
  branch("drafty", {{"d.txt", "d\n"}});
  EXPECT_EQ(ErrorOf(merge(bob_, open("drafty", "main", {{"draft", "1"}}))),
            "This merge request is a draft.");
  // The branch is made while main still says "base". Main then changes the same line, so neither
  // side contains the other and git cannot join them.
  branch("clash", {{"shared.txt", "clash\n"}});
  syncMain();
  CommitFile(*site_, work_, "shared.txt", "main moved on\n", "Move main");
  push("ann", {"main"});
  EXPECT_EQ(ErrorOf(merge(bob_, open("clash"))), "The branches conflict.");
  branch("release-1", {{"r.txt", "r\n"}});
  branch("to-release", {{"t.txt", "t\n"}});
  // Bob can open this request, but release-1 falls under release*, and the merge ends in a 403
  // page instead of a list of blockers.
  CurlAnswer protected_target = merge(bob_, open("to-release", "release-1"));
  EXPECT_EQ(protected_target.code, 403);
  EXPECT_EQ(base::Trim(protected_target.body), "no access to the target branch");
}

TEST_F(MRMerge, MergeCommitsSquashesAndSourceRemoval) {
  // A fast-forward would be possible; the merge still makes a merge commit, as bob.
  branch("feature", {{"feature.txt", "f\n"}});
  // Read before the merge, so that it can be recognised afterwards as the first parent of the new
  // commit.
  const std::string main_before = rev("main");
  const std::int64_t n = open("feature");
  CurlAnswer merged = merge(bob_, n, {{"remove_source_branch", "1"}});
  EXPECT_EQ(merged.code, 303);
  EXPECT_EQ(CurlHeader(merged, "Location"), "/ann/shop/-/merge-requests/" + std::to_string(n));
  EXPECT_EQ(NoticeOf(merged), "Merged and deleted branch feature.");
  const std::string top = head("main");
  EXPECT_THAT(top, HasSubstr(main_before + " "));
  EXPECT_THAT(top, HasSubstr("|bob|Merge branch 'feature' into 'main'|"));
  // The part before the first bar holds the parents. Two ids show a real merge commit; a
  // fast-forward would have left the branch's own commit with one parent.
  EXPECT_EQ(base::Split(top.substr(0, top.find('|')), " ").size(), 2u) << top;
  EXPECT_EQ(rev("feature"), "");
  EXPECT_EQ(stored(n).Status, store::MRStatus::kMerged);
  EXPECT_THAT(events(n), ElementsAre("merged bob")) << "the push marked it, once";
  EXPECT_FALSE(stored(n).Squash);
  EXPECT_TRUE(stored(n).RemoveSourceBranch) << "the form's options are stored";

  // A squash with a message of blanks takes the title; the operation marks it merged.
  branch("squashed", {{"s1.txt", "1\n"}});
  const std::int64_t s = open("squashed");
  CurlAnswer squashed = merge(carol_, s, {{"squash", "1"}, {"squash_commit_message", "  \n "}});
  EXPECT_EQ(NoticeOf(squashed), "Merged");
  const std::string squash_top = head("main");
  // The parent id differs from run to run, so the comparison starts at the first bar. The
  // request's title is the subject because the message sent was only blanks, and the last bar
  // closes an empty body.
  EXPECT_EQ(squash_top.substr(squash_top.find('|')), "|carol|Merge squashed|");
  EXPECT_NE(rev("squashed"), "") << "the remove box was not ticked";
  EXPECT_THAT(events(s), ElementsAre("merged carol"));
  auto ev = store::ListMREvents(*site_->db, Ctx(), stored(s).ID);
  // A merge event carries the id of the commit it made, which is main's newest one here.
  EXPECT_EQ(ev->front().Body, rev("main"));

  // The default branch and a protected branch stay as sources.
  git({"checkout", "-q", "-b", "other", "main~1"});
  git({"checkout", "-q", "main"});
  push("ann", {"other"});
  // Posted directly because open() acts as bob, while this request is ann's.
  CurlAnswer from_default = PostForm(*site_, ann_, "/ann/shop/-/merge-requests",
                                     {{"source", "main"}, {"target", "other"}, {"title", "Back"}});
  const std::string to = CurlHeader(from_default, "Location");
  const std::int64_t d = std::stoll(to.substr(to.rfind('/') + 1));
  // The box is ticked, yet the merge succeeds and the notice says why the branch stays. Protection
  // of a source works the same way in the next case, even for the owner.
  EXPECT_EQ(NoticeOf(merge(ann_, d, {{"remove_source_branch", "1"}})),
            "Merged. Branch main stays because it is the default branch.");
  branch("release-9", {{"r9.txt", "9\n"}});
  const std::int64_t p = open("release-9");
  EXPECT_EQ(NoticeOf(merge(ann_, p, {{"remove_source_branch", "1"}})),
            "Merged. Branch release-9 stays because it is protected.");
  EXPECT_NE(rev("release-9"), "");
}

TEST_F(MRMerge, TwoMergesAtOnceMergeOnce) {
  branch("race", {{"race.txt", "r\n"}});
  const std::int64_t n = open("race");
  // The async policy gives each request its own thread, so they really overlap; the default could
  // run them one after the other in get().
  auto one = std::async(std::launch::async, [&] { return merge(bob_, n); });
  auto two = std::async(std::launch::async, [&] { return merge(carol_, n); });
  std::vector<int> codes = {one.get().code, two.get().code};
  // Either developer may win, so the codes are sorted before the comparison: 303 for the merge
  // that happened and 404 for the one that came too late.
  std::sort(codes.begin(), codes.end());
  EXPECT_THAT(codes, ElementsAre(303, 404));
  EXPECT_EQ(events(n).size(), 1u);
}

TEST_F(MRMerge, PushesThatMerge) {
  // bob's request asks for its source to go; carol merges it with git and pushes.
  branch("pushed", {{"p.txt", "p\n"}});
  const std::int64_t n = open("pushed", "main", {{"remove_source_branch", "1"}});
  // Two requests from one branch: removed once, no failure for the second.
  const std::int64_t twin = open("pushed", "main", {{"remove_source_branch", "1"}});
  git({"fetch", "-q", site_->URL(repo_, "ann", site_->Token(ann_)), "pushed:pushed"});
  // Without --no-ff git would only move main forward, as main has nothing of its own here. The
  // merge is then pushed under carol's name, though bob opened both requests.
  git({"merge", "-q", "--no-ff", "-m", "Merge pushed", "pushed"});
  push("carol", {"main"});
  EXPECT_EQ(stored(n).Status, store::MRStatus::kMerged);
  EXPECT_EQ(stored(twin).Status, store::MRStatus::kMerged);
  // The event names carol, who pushed, and not bob, who opened the request.
  EXPECT_THAT(events(n), ElementsAre("merged carol"));
  EXPECT_EQ(rev("pushed"), "") << "the push removed the source as carol";

  // Without the remove option the branch stays.
  branch("kept", {{"k.txt", "k\n"}});
  const std::int64_t k = open("kept");
  // branch() has brought the local main up to date and left it checked out, so this merge lands on
  // top of the one pushed before.
  git({"merge", "-q", "--no-ff", "-m", "Merge kept", "kept"});
  push("carol", {"main"});
  EXPECT_EQ(stored(k).Status, store::MRStatus::kMerged);
  EXPECT_NE(rev("kept"), "");
}

TEST_F(MRMerge, Suggestions) {
  branch("sugg", {{"s.txt", "1\n2\n3\n4\n5\n6\n7\n8"}, {"t.txt", "a\nb\n"}});
  const std::int64_t n = open("sugg");
  const std::string path = "/" + std::to_string(n);
  const std::int64_t mr_id = stored(n).ID;
  // Posts a comment on a range of lines and returns the id of the newest note, which is that one
  // as long as nothing else is posting. The result is 0 when the notes cannot be read.
  auto note = [&](const store::User& u, const std::string& file, int start, int end,
                  const std::string& body) {
    CurlAnswer a = post(u, path + "/notes",
                        {{"body", body},
                         {"path", file},
                         {"line_start", std::to_string(start)},
                         {"line_end", std::to_string(end)}});
    EXPECT_EQ(NoticeOf(a), "Comment posted") << ErrorOf(a);
    auto list = store::ListNotes(*site_->db, Ctx(), mr_id);
    return list && !list->empty() ? list->back().ID : 0;
  };
  auto sug = [](const std::string& text) { return "```suggestion\n" + text + "\n```"; };
  const std::int64_t a = note(bob_, "s.txt", 3, 4, sug("three\nfour"));
  const std::int64_t b = note(rita_, "s.txt", 7, 8, sug("seven\neight\nnine"));
  const std::int64_t overlap = note(carol_, "s.txt", 4, 5, sug("x"));
  // An empty path makes this an ordinary comment; it exists to be refused as a suggestion.
  const std::int64_t plain = note(carol_, "", 0, 0, "just a comment");
  const std::int64_t t = note(carol_, "t.txt", 1, 1, sug("A"));
  // A reporter's suggestion asks for nothing; a developer's does.
  auto reviews = store::ListReviews(*site_->db, Ctx(), mr_id);
  ASSERT_TRUE(reviews);
  std::vector<std::string> reviewers;
  for (const auto& rv : *reviews) reviewers.push_back(rv.Username);
  // Bob and carol became reviewers merely by posting suggestions, although bob wrote the request;
  // rita is absent although she posted one too.
  EXPECT_THAT(reviewers, ElementsAre("bob", "carol"));

  auto apply = [&](const store::User& u, const std::vector<std::int64_t>& ids,
                   const std::string& title, const std::string& description = "") {
    Form form = {{"title", title}, {"description", description}};
    // The ids are sent as one repeated field, so an empty list sends none at all.
    for (std::int64_t id : ids) form.emplace_back("id", std::to_string(id));
    return post(u, path + "/suggestions", form);
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string title = "Apply";
    const char* error;
  };
  // The title has to be a single line that is not blank. The two title rows use a suggestion that
  // could be applied, so the title is the only thing wrong with them.
  const Case kCases[] = {
      {"overlap", {a, overlap}, "Apply", "suggestions in s.txt overlap"},
      {"a plain comment", {a, plain}, "Apply", "that suggestion is not on this merge request"},
      {"an id of nothing", {999999}, "Apply", "that suggestion is not on this merge request"},
      {"no id", {}, "Apply", "choose a suggestion"},
      {"a two-line title", {a}, "Apply\nthis", "a title is required"},
      {"a blank title", {a}, "  ", "a title is required"},
  };
  const std::string before = rev("sugg");
  for (const auto& c : kCases) {
    CurlAnswer got = apply(bob_, c.ids, c.title);
    EXPECT_EQ(got.code, 303) << c.name;
    EXPECT_EQ(ErrorOf(got), c.error) << c.name;
  }
  EXPECT_EQ(rev("sugg"), before) << "nothing was committed";

  // Two ranges (one by the reporter) and a repeated id: one commit with title and description;
  // the file keeps its missing final newline.
  CurlAnswer applied = apply(bob_, {a, b, a}, "Apply two", "Because.");
  EXPECT_EQ(applied.code, 303);
  EXPECT_EQ(NoticeOf(applied), "Suggestions applied");
  // The only parent is the old head, so both suggestions went into a single commit on top of it,
  // made in bob's name. The id sent twice did not disturb this.
  EXPECT_EQ(head("sugg"), before + "|bob|Apply two|Because.");
  auto text = site_->Git({"-C", site_->Bare(repo_), "show", "refs/heads/sugg:s.txt"});
  EXPECT_EQ(text.out, "1\n2\nthree\nfour\n5\n6\nseven\neight\nnine");
  // The lines moved on: applying again conflicts.
  EXPECT_EQ(ErrorOf(apply(bob_, {a}, "Again")), "s.txt:3-4 has changed");
  // A reporter cannot apply; nor a developer on a protected source, nor anyone for a merge
  // request from a fork, whose next push would drop the commit.
  EXPECT_EQ(apply(rita_, {t}, "No").code, 403);
  // The fork is only written into the store, with an id that needs no real repository. Ann owns
  // this one and is refused all the same, which shows that the rule is about the source and not
  // her role.
  ASSERT_TRUE(store::SetMRForkSource(*site_->db, Ctx(), mr_id, 12345, "sugg"));
  CurlAnswer fork = apply(ann_, {t}, "From a fork");
  EXPECT_EQ(fork.code, 403);
  EXPECT_EQ(base::Trim(fork.body), "you cannot push to sugg");
  // Takes the fork mark away again, so the request counts as one from this repository for what
  // follows.
  ASSERT_TRUE(store::SetMRForkSource(*site_->db, Ctx(), mr_id, 0, ""));
  branch("release-sugg", {{"s.txt", "1\n"}});
  const std::int64_t p = open("release-sugg");
  CurlAnswer line =
      post(carol_, "/" + std::to_string(p) + "/notes",
           {{"body", sug("one")}, {"path", "s.txt"}, {"line_start", "1"}, {"line_end", "1"}});
  ASSERT_EQ(NoticeOf(line), "Comment posted");
  // The request was just opened and has this one comment, so the last note is the suggestion.
  const std::int64_t pid = store::ListNotes(*site_->db, Ctx(), stored(p).ID)
                               .value_or(std::vector<store::Note>{})
                               .back()
                               .ID;
  // Bob could apply a suggestion to sugg but not here: release-sugg matches release*, and applying
  // means committing to the source branch.
  CurlAnswer guarded = post(bob_, "/" + std::to_string(p) + "/suggestions",
                            {{"title", "x"}, {"id", std::to_string(pid)}});
  EXPECT_EQ(guarded.code, 403);
  EXPECT_EQ(base::Trim(guarded.body), "you cannot push to release-sugg");
}

}  // namespace
}  // namespace wendrix::e2e
