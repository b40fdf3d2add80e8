// Installation administrators and their two safeguards.
#include <gtest/gtest.h>

#include "accounts.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

class Admins : public testing::AccountTest {};

TEST_F(Admins, GrantRevokeAndTheListOfUsers) {
  User a = signIn(1, "zed");  // First: administrator.
  User b = signIn(2, "bob");
  signIn(3, "mia");
  EXPECT_EQ(*CountAdmins(s(), Ctx()), 1);

  // The acting user's id comes first, the target's second; the returned user is the target as it
  // is after the change.
  auto granted = SetInstanceAdmin(s(), Ctx(), a.ID, b.ID, AdminChange::kGrant);
  ASSERT_TRUE(granted) << granted.error().Text();
  EXPECT_TRUE(granted->InstanceAdmin);
  // The grant sets only the installation's own flag, not the one that came with the sign-in.
  EXPECT_FALSE(granted->AuthAdmin);
  // Granting again changes nothing.
  EXPECT_TRUE(SetInstanceAdmin(s(), Ctx(), a.ID, b.ID, AdminChange::kGrant)->InstanceAdmin);
  EXPECT_EQ(*CountAdmins(s(), Ctx()), 2);

  auto revoked = SetInstanceAdmin(s(), Ctx(), a.ID, b.ID, AdminChange::kRevoke);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->InstanceAdmin);
  auto users = ListUsers(s(), Ctx());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);
  // Ordered by name and not by sign-in: zed came first and is listed last.
  EXPECT_EQ((*users)[0].Username, "bob");
  EXPECT_EQ((*users)[1].Username, "mia");
  EXPECT_EQ((*users)[2].Username, "zed");
  EXPECT_FALSE((*users)[0].InstanceAdmin);
}

TEST_F(Admins, NobodyRevokesTheirOwnRightsAndTheLastAdministratorStays) {
  User a = signIn(1, "ann");
  User b = signIn(2, "bob");
  ASSERT_TRUE(SetInstanceAdmin(s(), Ctx(), a.ID, b.ID, AdminChange::kGrant));

  // With two administrators, still not one's own.
  auto self = SetInstanceAdmin(s(), Ctx(), a.ID, a.ID, AdminChange::kRevoke);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "you cannot remove your own admin rights");
  // This refusal is plain text without a translation key, so the test compares the words
  // themselves.
  EXPECT_EQ(self.error().AsLocalised(), nullptr);

  ASSERT_TRUE(SetInstanceAdmin(s(), Ctx(), a.ID, b.ID, AdminChange::kRevoke));
  // Now ann is the only one: in her own name, and in anybody else's.
  EXPECT_EQ(SetInstanceAdmin(s(), Ctx(), a.ID, a.ID, AdminChange::kRevoke).error().Text(),
            "you cannot remove your own admin rights");
  // Neither id is ann's, so the rule about one's own rights does not apply and the count of
  // administrators has to stop the change. One is a user who is no longer an administrator, the
  // other is no user at all.
  for (std::int64_t acting : {b.ID, std::int64_t{999}}) {
    auto last = SetInstanceAdmin(s(), Ctx(), acting, a.ID, AdminChange::kRevoke);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Text(), "there must always be at least one admin");
  }
  // The refused calls left both the flag and the count as they were.
  EXPECT_TRUE(UserByID(s(), Ctx(), a.ID)->InstanceAdmin);
  EXPECT_EQ(*CountAdmins(s(), Ctx()), 1);
}

TEST_F(Admins, AnUnknownTargetIsNotFound) {
  User a = signIn(1, "ann");
  EXPECT_TRUE(SetInstanceAdmin(s(), Ctx(), a.ID, 999, AdminChange::kGrant).error().Is(ErrNotFound));
  signIn(2, "bob");
  // With two administrators, the rule about the last one cannot be what refuses the revoke below.
  // The literal 2 relies on a fresh store numbering its users from 1.
  ASSERT_TRUE(SetInstanceAdmin(s(), Ctx(), a.ID, 2, AdminChange::kGrant));
  EXPECT_TRUE(
      SetInstanceAdmin(s(), Ctx(), a.ID, 999, AdminChange::kRevoke).error().Is(ErrNotFound));
  EXPECT_EQ(*CountAdmins(s(), Ctx()), 2);
}

}  // namespace
}  // namespace wendrix::store
