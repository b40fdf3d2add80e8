// The shared merge-request operations over a bare repository filled by the real git client:
// comments of every form as one table, edits with their events, reviews and their dismissal,
// closing and reopening, and merges made outside the program found when a page looks.
#include "server/mr/mr_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "push_site.h"
#include "server/core/errors.h"
#include "server/mr/mr_merged.h"
#include "store/approvals.h"
#include "store/members.h"
#include "store/mr_events.h"
#include "store/notes.h"
#include "store/reviews.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ann owns the repository; bob and carol develop, rita reports, rob reads, nick has no role.
class MROps : public ::testing::Test {
 protected:
  // The commit to main leaves app.txt with three lines, and the feature branch adds a fourth that
  // has no final newline. The line-range cases below depend on that shape. The request is opened
  // last and is the first in this repository, which is why the tests can address it by the literal
  // number 1.
  MROps() {
    push_.Commit({{"app.txt", "one\ntwo\nthree\n"}, {"dir/b.txt", "bee\n"}});
    push_.Send("main");
    push_.Feature("feature", {{"app.txt", "one\ntwo\nthree\nfour"}});
    for (const auto& [name, role] :
         std::vector<std::pair<std::string, std::string>>{{"bob", "developer"},
                                                          {"carol", "developer"},
                                                          {"rita", "reporter"},
                                                          {"rob", "readonly"},
                                                          {"nick", ""}}) {
      // A user with an empty role still gets a row in the store but no membership, so nick is
      // known to the program and yet has no rights on the repository.
      users_[name] = user(name);
      if (!role.empty()) {
        EXPECT_TRUE(
            store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, name, role));
      }
    }
    // The owner comes from the push fixture instead of being created here. Tests look people up
    // with operator[], which inserts an empty user for an unknown key, so a misspelt name acts as
    // a user without an identity instead of failing to compile.
    users_["ann"] = push_.owner_;
    mr_ = push_.Open("feature");
  }
  store::Store& st() { return push_.site_.Store(); }
  Server& srv() { return push_.site_.srv; }
  // The counter is static, so it keeps rising across the tests of one process and gives each user
  // an identity number of its own, from 501 on. A failed insert is reported by the expectation and
  // then yields an empty user, since ASSERT macros can't be used in a function that returns a
  // value.
  store::User user(const std::string& name) {
    static std::int64_t auth = 500;
    auto u = store::UpsertUser(st(), Ctx(), ++auth, name, "", false);
    EXPECT_TRUE(u);
    return u ? *u : store::User{};
  }
  // The result is empty when the user has no review on the current request. A dismissed review
  // still counts as one and comes back as kDismissed, which is how the tests tell "dismissed" from
  // "never reviewed". A failed listing is reported here and then treated as an empty list.
  std::optional<store::ReviewStatus> reviewOf(const std::string& name) {
    auto list = store::ListReviews(st(), Ctx(), mr_.ID);
    EXPECT_TRUE(list);
    for (const auto& rv : list.value_or(std::vector<store::Review>{}))
      if (rv.Username == name) return rv.Status;
    return std::nullopt;
  }
  // Gives each event of the current request as "kind actor: body" in the order the store lists
  // them. An event without a body keeps the colon and the blank after it, as in "closed ann: ".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e :
         store::ListMREvents(st(), Ctx(), mr_.ID).value_or(std::vector<store::MREvent>{})) {
      out.push_back(std::string(store::MREventKindText(e.Kind)) + " " + e.Actor + ": " + e.Body);
    }
    return out;
  }
  // The error's message key, or "" for success.
  template <class T>
  static std::string keyOf(const Result<T>& r) {
    // An error that carries no message key is returned as its text in parentheses, so it can't be
    // mistaken for success and matches none of the expected keys, while the failure message still
    // shows what went wrong.
    if (r) return "";
    const auto* loc = r.error().AsLocalised();
    return loc ? loc->key : "(" + r.error().Text() + ")";
  }

  PushSite push_;
  std::map<std::string, store::User> users_;
  // This is a copy taken when the request was opened, so its status goes stale and has to be read
  // again from the store. reviewOf and events follow its ID: assigning another request to it
  // redirects both.
  store::MergeRequest mr_;
};

// Two comments are stored first, because their IDs serve as parents in the table: one reply level
// is accepted under the plain comment, and a reply to that reply is refused. The suggestions come
// after the table, so that the check for an absent review sees ordinary comments alone.
TEST_F(MROps, Comments) {
  auto plain = opAddNote(srv(), Ctx(), users_["rob"], push_.repo_, 1, "first", "", 0, 0, 0);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto reply =
      opAddNote(srv(), Ctx(), users_["rita"], push_.repo_, 1, "answer", "", 0, 0, plain->ID);
  ASSERT_TRUE(reply) << reply.error().Text();
  const std::string suggestion = "Look:\n```suggestion\nTWO\n```\n";
  // The defaults describe a valid plain comment by bob on request 1, so a row names just what
  // differs from that. Designated initialisers must follow the order of declaration, so moving a
  // member here breaks the rows that use it.
  struct Case {
    std::string name;
    std::string who = "bob";
    std::string body = "a comment";
    std::string path;
    int start = 0, end = 0;
    std::int64_t parent = 0;
    std::int64_t number = 1;
    std::string key;     // The error's key; "" for success.
    int status = 0;      // The error's status, when there is one.
    std::string stored;  // The stored path of a line comment.
    std::string base;    // Its stored base text.
  };
  const Case kCases[] = {
      {.name = "plain by a reader", .who = "rob"},
      {.name = "a reply", .parent = plain->ID},
      {.name = "a reply to a reply", .parent = reply->ID, .key = "err.noteParent", .status = 400},
      {.name = "a reply to nothing", .parent = 999, .key = "err.noteParent", .status = 400},
      {.name = "no role at all", .who = "nick", .key = "err.forbidden", .status = 403},
      {.name = "unknown merge request", .number = 9, .key = "err.notFound", .status = 404},
      {.name = "empty body", .body = "  \n ", .key = "err.noteEmpty", .status = 400},
      {.name = "line 0",
       .path = "app.txt",
       .start = 0,
       .end = 1,
       .key = "err.sugLines",
       .status = 400},
      {.name = "reversed lines",
       .path = "app.txt",
       .start = 3,
       .end = 2,
       .key = "err.sugLines",
       .status = 400},
      {.name = "the last line, without a final newline",
       .path = "app.txt",
       .start = 3,
       .end = 4,
       .stored = "app.txt",
       .base = "three\nfour"},
      {.name = "one past the last line",
       .path = "app.txt",
       .start = 5,
       .end = 5,
       .key = "err.sugLines",
       .status = 400},
      {.name = "a line comment is never a reply",
       .path = " app.txt ",
       .start = 1,
       .end = 1,
       .parent = reply->ID,
       .stored = "app.txt",
       .base = "one"},
      {.name = "absolute path",
       .path = "/app.txt",
       .start = 1,
       .end = 1,
       .key = "err.sugFile",
       .status = 400},
      {.name = "two dots",
       .path = "dir/../app.txt",
       .start = 1,
       .end = 1,
       .key = "err.sugFile",
       .status = 400},
      {.name = "two dots between backslashes",
       .path = "dir\\..\\app.txt",
       .start = 1,
       .end = 1,
       .key = "err.sugFile",
       .status = 400},
      {.name = "a backslash becomes a slash",
       .path = "dir\\b.txt",
       .start = 1,
       .end = 1,
       .stored = "dir/b.txt",
       .base = "bee"},
      {.name = "a file the source lacks",
       .path = "gone.txt",
       .start = 1,
       .end = 1,
       .key = "err.sugFile",
       .status = 400},
      {.name = "a line comment with an empty body",
       .body = " ",
       .path = "app.txt",
       .start = 1,
       .end = 1,
       .key = "err.noteEmpty",
       .status = 400},
  };
  for (const auto& c : kCases) {
    auto got = opAddNote(srv(), Ctx(), users_[c.who], push_.repo_, c.number, c.body, c.path,
                         c.start, c.end, c.parent);
    EXPECT_EQ(keyOf(got), c.key) << c.name;
    // A refused row stores nothing to look at, so its status is compared and the loop moves on.
    // The key was already compared above, for success as well, where it has to be empty.
    if (!got) {
      EXPECT_EQ(statusOf(got.error()), c.status) << c.name;
      continue;
    }
    // The note is read back from the store, so the path and base text are checked as they were
    // saved and not merely as they were answered.
    auto stored = store::NoteByID(st(), Ctx(), push_.repo_.ID, got->ID);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->FilePath, c.stored) << c.name;
    EXPECT_EQ(stored->BaseText, c.base) << c.name;
    // A line comment drops whatever parent it was given. The row that passes the reply's ID shows
    // it: the same parent on a plain comment is refused with err.noteParent, while here the note
    // is stored with parent 0.
    if (!c.path.empty()) {
      EXPECT_EQ(stored->ParentID, 0) << c.name;
    }
  }
  EXPECT_FALSE(reviewOf("bob")) << "comments without a suggestion review nothing";

  // A suggestion: a developer's asks for changes (replacing an approval), a reporter's and a
  // reader's block nothing, and on a closed merge request nobody's does.
  ASSERT_TRUE(store::UpsertReview(st(), Ctx(), push_.repo_.ID, mr_.ID, users_["bob"].ID,
                                  store::ReviewStatus::kApproved));
  for (const std::string who : {"bob", "rita", "rob"}) {
    auto got = opAddNote(srv(), Ctx(), users_[who], push_.repo_, 1, suggestion, "app.txt", 2, 2, 0);
    ASSERT_TRUE(got) << who << ": " << got.error().Text();
    EXPECT_EQ(got->Suggestion, "TWO");
    EXPECT_EQ(got->BaseText, "two");
  }
  EXPECT_EQ(reviewOf("bob"), store::ReviewStatus::kChanges);
  EXPECT_FALSE(reviewOf("rita"));
  EXPECT_FALSE(reviewOf("rob"));
  // Carol is used because she has no review yet. She is a developer like bob, whose suggestion
  // turned into a request for changes, so the absence of a review for her comes from the closed
  // status and not from her role.
  push_.SetStatus(mr_, store::MRStatus::kClosed);
  auto closed =
      opAddNote(srv(), Ctx(), users_["carol"], push_.repo_, 1, suggestion, "app.txt", 2, 2, 0);
  ASSERT_TRUE(closed) << "a closed merge request takes comments";
  EXPECT_FALSE(reviewOf("carol"));
}

TEST_F(MROps, Edits) {
  // The title is trimmed. The labels are split at commas, trimmed, stripped of blank entries and
  // joined again with a comma and a space: "ui, ,  backend ,," becomes "ui, backend".
  auto got = opUpdateMR(srv(), Ctx(), users_["bob"], push_.repo_, 1, "  New title ", "text",
                        "ui, ,  backend ,,");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "New title");
  EXPECT_EQ(got->Labels, "ui, backend");
  // The same texts again change nothing worth an event.
  ASSERT_TRUE(
      opUpdateMR(srv(), Ctx(), users_["ann"], push_.repo_, 1, "New title", "", "ui,backend"));
  // Both events stem from bob's save. Ann's differs in the spacing of the labels, which vanishes
  // once they are normalised, and in the description, which goes from "text" to empty without
  // leaving an event.
  EXPECT_THAT(events(), ElementsAre("retitled bob: New title", "relabeled bob: ui, backend"));
  auto stored = store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Labels, "ui, backend");

  // These refusals cover in turn a role that is too low, a title that is blank after trimming and
  // a number that doesn't exist. Each call is otherwise valid, so the key points at one cause.
  EXPECT_EQ(keyOf(opUpdateMR(srv(), Ctx(), users_["rita"], push_.repo_, 1, "x", "", "")),
            "err.forbidden");
  EXPECT_EQ(keyOf(opUpdateMR(srv(), Ctx(), users_["bob"], push_.repo_, 1, "  ", "", "")),
            "err.mrTitle");
  EXPECT_EQ(keyOf(opUpdateMR(srv(), Ctx(), users_["bob"], push_.repo_, 7, "x", "", "")),
            "err.notFound");
  // Ann owns the repository and could edit the open request above, so this refusal comes from the
  // merged status alone.
  push_.SetStatus(mr_, store::MRStatus::kMerged);
  EXPECT_EQ(keyOf(opUpdateMR(srv(), Ctx(), users_["ann"], push_.repo_, 1, "x", "", "")),
            "err.forbidden");
}

// A title or label text past its limit is cut where it is stored, and the answer and the
// timeline carry the text as stored: saving the same long title again is no change.
TEST_F(MROps, LongTextsAreAnsweredAndRecordedAsStored) {
  // The title is 250 characters or 500 bytes long and is cut to 200 characters, which are 400
  // bytes. Two-byte letters make the test fail if the limit were ever counted in bytes.
  std::string title;
  for (int i = 0; i < 250; ++i) title += "é";  // 250 characters of two bytes each.
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  // Ten label names taken six times make 300 characters as typed. The stored text must come out at
  // exactly kMRLabelsMax characters, so a limit raised above what this list yields would need a
  // longer list here.
  std::string labels;
  for (int i = 0; i < 60; ++i) labels += "lbl" + std::to_string(i % 10) + ",";
  // The first round changes the title and labels, the second sends the same uncut texts again. The
  // answers must equal the stored texts both times, which fails if the operation hands back its
  // input.
  for (int round = 0; round < 2; ++round) {
    auto got = opUpdateMR(srv(), Ctx(), users_["bob"], push_.repo_, 1, title, "", labels);
    ASSERT_TRUE(got) << got.error().Text();
    auto stored = store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Title, cut);
    EXPECT_EQ(got->Title, stored->Title) << "round " << round;
    EXPECT_EQ(got->Labels, stored->Labels) << "round " << round;
    EXPECT_EQ(base::RuneCount(stored->Labels), store::kMRLabelsMax);
  }
  auto stored = store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, 1);
  ASSERT_TRUE(stored);
  // Two saves leave one event of each kind. That holds as long as the new text is cut before it is
  // compared with the stored one: comparing 250 characters with the stored 200 would find a change
  // on every save.
  EXPECT_THAT(events(), ElementsAre("retitled bob: " + cut, "relabeled bob: " + stored->Labels));
}

TEST_F(MROps, Reviews) {
  // DevelopersApprove isn't set here, and that is what refuses bob's approval in the table. The
  // later save sets it and lets the same call through.
  ASSERT_TRUE(store::SaveApproval(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID,
                                  {.MaintainerRequired = true, .RequiredCount = 1}));
  struct Case {
    std::string name, who, status, key;
  };
  // The rows run in order against one request, and accepted ones leave their review behind. Status
  // words are matched by case, so "APPROVED" is refused, and "dismissed" is refused too although
  // the store has such a status: it is reached through opDismissReview.
  const Case kCases[] = {
      {"own approval", "ann", "approved", "rev.own"},
      {"a developer where developers may not approve", "bob", "approved", "err.forbidden"},
      {"a developer may ask for changes", "bob", "changes", ""},
      {"or reject", "carol", "rejected", ""},
      {"a reporter may not review", "rita", "changes", "err.forbidden"},
      {"unknown status", "bob", "APPROVED", "rev.bad"},
      {"dismissed is no review", "bob", "dismissed", "rev.bad"},
  };
  // Success of opReview carries no value, so map supplies one with a lambda that takes no
  // argument. The outer Result<bool> then gives keyOf a type from which it can deduce its
  // parameter.
  for (const auto& c : kCases) {
    EXPECT_EQ(
        keyOf(Result<bool>(opReview(srv(), Ctx(), users_[c.who], push_.repo_, 1, c.status).map([] {
          return true;
        }))),
        c.key)
        << c.name;
  }
  // Bob's request for changes is still in place after his two later calls with bad status words,
  // so a refused review leaves the earlier one untouched.
  EXPECT_EQ(reviewOf("bob"), store::ReviewStatus::kChanges);
  ASSERT_TRUE(store::SaveApproval(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID,
                                  {.MaintainerRequired = true, .DevelopersApprove = true}));
  // The same call failed in the table. With developers now allowed to approve it succeeds, and the
  // approval takes the place of his request for changes.
  EXPECT_TRUE(opReview(srv(), Ctx(), users_["bob"], push_.repo_, 1, "approved"));
  EXPECT_EQ(reviewOf("bob"), store::ReviewStatus::kApproved);

  // Dismissal: maintainers only, a user id, any state, also a user who never reviewed.
  auto dismiss = [&](const std::string& who, std::int64_t id) {
    // The person dismissing is given by name and the reviewer by ID, as the operation takes them.
    // An ID of 0 names nobody and gives rev.bad.
    return keyOf(Result<bool>(
        opDismissReview(srv(), Ctx(), users_[who], push_.repo_, 1, id).map([] { return true; })));
  };
  EXPECT_EQ(dismiss("bob", users_["carol"].ID), "err.forbidden");
  EXPECT_EQ(dismiss("ann", 0), "rev.bad");
  // Closing the request before the dismissals shows that they work in that state too. The review
  // at the end meets the same closed request and is refused with err.notFound, although bob's role
  // would allow it.
  push_.SetStatus(mr_, store::MRStatus::kClosed);
  EXPECT_EQ(dismiss("ann", users_["carol"].ID), "");
  EXPECT_EQ(dismiss("ann", users_["rita"].ID), "");
  EXPECT_EQ(reviewOf("carol"), store::ReviewStatus::kDismissed);
  // Rita had no review, since hers was refused in the table. Dismissing her therefore creates an
  // entry with the dismissed status, where reviewOf would otherwise return nothing.
  EXPECT_EQ(reviewOf("rita"), store::ReviewStatus::kDismissed);
  EXPECT_EQ(
      keyOf(Result<bool>(opReview(srv(), Ctx(), users_["bob"], push_.repo_, 1, "changes").map([] {
        return true;
      }))),
      "err.notFound")
      << "reviews need an open merge request";
}

TEST_F(MROps, CloseAndReopen) {
  // The flag picks the direction: false closes and true reopens. Each call below starts from the
  // state the one before it left, so the order of the expectations is part of the test.
  auto act = [&](const std::string& who, bool reopen) {
    return keyOf(Result<bool>(
        opCloseMR(srv(), Ctx(), users_[who], push_.repo_, 1, reopen).map([] { return true; })));
  };
  EXPECT_EQ(act("bob", false), "err.forbidden") << "another developer";
  EXPECT_EQ(act("ann", true), "err.notFound") << "reopening an open one";
  EXPECT_EQ(act("ann", false), "");
  EXPECT_EQ(act("ann", false), "err.notFound") << "closing twice";
  EXPECT_EQ(act("ann", true), "");
  // The status is written past the operation. Neither reopening nor closing gets out of the merged
  // state, not even for the owner.
  push_.SetStatus(mr_, store::MRStatus::kMerged);
  EXPECT_EQ(act("ann", true), "err.notFound") << "a merged one stays merged";
  EXPECT_EQ(act("ann", false), "err.notFound");
  // Just the two accepted calls leave events. The refused ones add nothing, and neither does the
  // status set directly by the fixture.
  EXPECT_THAT(events(), ElementsAre("closed ann: ", "reopened ann: "));
}

TEST_F(MROps, OpenChecksRolesAndBranches) {
  struct Case {
    std::string name, who, title, source, target, key;
  };
  // An unsafe target such as "a..b" gives no error of its own but is replaced by the default
  // branch, main. That row uses main as its source as well, so the replacement shows up as two
  // equal branches. A source gets no such replacement: an empty or unsafe one is refused.
  const Case kCases[] = {
      {"a reporter", "rita", "t", "feature", "main", "err.forbidden"},
      {"source equals target", "bob", "t", "main", "main", "err.branches"},
      {"an unsafe target is the default branch", "bob", "t", "main", "a..b", "err.branches"},
      {"no source", "bob", "t", "", "main", "err.branches"},
      {"an unsafe source", "bob", "t", "-x", "main", "err.branches"},
      {"empty title", "bob", "", "feature", "main", "err.mrTitle"},
      {"a branch not pushed yet", "bob", "later", "later", "main", ""},
  };
  for (const auto& c : kCases) {
    auto got =
        opCreateMR(srv(), Ctx(), users_[c.who], push_.repo_, c.title, "", c.source, c.target, true);
    EXPECT_EQ(keyOf(got), c.key) << c.name;
  }
  // Refusals use up no number: the new one follows the fixture's.
  auto later = store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, 2);
  // The last row is the one accepted, after a run of refusals. Had any of those drawn a number,
  // the lookup of number 2 would miss this request.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->SourceBranch, "later");
  EXPECT_TRUE(later->Draft);
  EXPECT_THAT(push_.MRPipelines(), IsEmpty()) << "no pipeline for a branch that is not there";
}

TEST_F(MROps, MergesMadeOutsideAreFoundOnce) {
  // A second request from the same branch, one into a missing branch, one whose source is gone.
  store::MergeRequest same = push_.Open("feature");
  // Its source is the same feature branch, but the target doesn't exist. It has to stay open even
  // when the commits of feature reach main, because they are not in its own target.
  store::MergeRequest nowhere = push_.Open("feature", "gone");
  store::MergeRequest sourceless = push_.Open("vanished");
  // Reads the status afresh, since the copies held by the test don't change with the store. When
  // the read fails, the expectation reports it and kOpen is just a value to return.
  auto status = [&](const store::MergeRequest& mr) {
    auto got = store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, mr.Number);
    EXPECT_TRUE(got);
    return got ? got->Status : store::MRStatus::kOpen;
  };
  // Git prints nothing for a name that matches no branch, so empty output means the branch is
  // gone. The bare repository is asked, because the work tree keeps its local branch.
  auto branchExists = [&](const std::string& name) {
    return !wendrix::testing::Git({"-C", push_.bare_, "branch", "--list", name}).empty();
  };
  // Fast-forward main to the feature and push it as ann: the push finds both requests merged
  // and, as both ask for it, removes their source once.
  push_.work_.Checkout("main");
  // With --ff-only main moves to the very commit feature points at and no merge commit arises. The
  // event's body can then be compared with the head of main.
  wendrix::testing::Git({"-C", push_.work_.work(), "merge", "-q", "--ff-only", "feature"});
  push_.Send("main");
  const std::string head = push_.work_.RevParse("main");
  EXPECT_EQ(status(mr_), store::MRStatus::kMerged);
  EXPECT_EQ(status(same), store::MRStatus::kMerged);
  EXPECT_EQ(status(nowhere), store::MRStatus::kOpen);
  EXPECT_EQ(status(sourceless), store::MRStatus::kOpen);
  EXPECT_THAT(events(), ElementsAre("merged ann: " + head));
  EXPECT_FALSE(branchExists("feature"));

  // A request opened after its branch reached main is found when a page looks, once, by who
  // pushed the target's head, and its branch stays although it asks for removal.
  push_.Feature("late", {{"late.txt", "late\n"}});
  wendrix::testing::Git({"-C", push_.work_.work(), "merge", "-q", "--ff-only", "late"});
  push_.Send("main");
  mr_ = push_.Open("late");
  // The second call finds the request already merged and must not record it again, which the
  // single event below confirms.
  absorbMergedMRs(srv(), Ctx(), push_.repo_);
  absorbMergedMRs(srv(), Ctx(), push_.repo_);
  EXPECT_EQ(status(mr_), store::MRStatus::kMerged);
  EXPECT_THAT(events(), ElementsAre("merged ann: " + push_.work_.RevParse("main")));
  EXPECT_TRUE(branchExists("late"));
  EXPECT_EQ(status(nowhere), store::MRStatus::kOpen);
}

}  // namespace
}  // namespace wendrix::server::testing
