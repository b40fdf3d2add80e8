// A store with users, a personal repository and a group's repository for the issue operation
// tests, and small helpers to make labels, milestones and issues.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/issues.h"
#include "store/members.h"
#include "store/repofixture.h"

namespace wendrix::issueops::testing {

using store::testing::Ctx;

// Gives each test a personal repository of ann with alice and bob as members. The order in SetUp
// matters: the repository needs its owner's id, and the memberships need the repository's id.
class IssueOpsTest : public store::testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    repo_ = MustRepo(store::RepoOwner::kUser, ann_, "garden");
    // ann gets no member row; she belongs to the repository as its owner.
    Member(store::ScopeKind::kRepo, repo_.ID, "alice", "reporter");
    Member(store::ScopeKind::kRepo, repo_.ID, "bob", "readonly");
  }

  // The name need not belong to a user; tests pass unknown names to get pending memberships. A
  // failed ASSERT ends this helper but not the test that called it.
  void Member(store::ScopeKind kind, std::int64_t scope, const std::string& name,
              const std::string& role) {
    auto r = store::SetMember(s(), Ctx(), kind, scope, name, role);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // A repo of 0 means repo_. On failure it records the error and returns 0, so the test goes on.
  std::int64_t Label(const std::string& name, std::int64_t repo = 0) {
    auto l = store::UpsertLabel(s(), Ctx(), repo ? repo : repo_.ID, name, "");
    EXPECT_TRUE(l) << l.error().Text();
    return l ? l->ID : 0;
  }

  std::int64_t Milestone(const std::string& title) {
    auto m = store::UpsertMilestone(s(), Ctx(), repo_.ID, title, "");
    EXPECT_TRUE(m) << m.error().Text();
    return m ? m->ID : 0;
  }

  // The input is taken by value, so setting the title leaves the caller's copy as it was. An
  // author of 0 means alice.
  store::Issue Issue(const std::string& title, store::NewIssue in = {}, std::int64_t author = 0) {
    in.Title = title;
    auto is = store::CreateIssue(s(), Ctx(), repo_.ID, author ? author : alice_, in);
    EXPECT_TRUE(is) << is.error().Text();
    return is ? *is : store::Issue{};
  }

  store::Issue Reread(const store::Issue& is) {
    auto r = store::IssueByID(s(), Ctx(), repo_.ID, is.ID);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Issue{};
  }

  std::int64_t ann_ = 0, alice_ = 0, bob_ = 0;
  store::Repo repo_;
};

// The key of a failed result's localisable error with its arguments ("err.x(a,b)"), or
// "<success>".
template <class T>
std::string Failure(const Result<T>& r) {
  if (r) return "<success>";
  const Error::LocalisedPart* l = r.error().AsLocalised();
  if (!l) return "<plain: " + r.error().Text() + ">";
  std::string out = l->key;
  // Without arguments there are no parentheses: err.milestone stays as it is, while
  // err.labelMissing with the argument ghost becomes err.labelMissing(ghost).
  if (!l->args.empty()) {
    out += "(";
    for (std::size_t i = 0; i < l->args.size(); ++i) out += (i ? "," : "") + l->args[i].String();
    out += ")";
  }
  return out;
}

}  // namespace wendrix::issueops::testing
