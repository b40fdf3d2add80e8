// Fixture for the account tests: a fresh store in a temporary folder, sign-ins, and rows
// written or counted directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/admins.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/runners.h"
#include "store/contributions.h"
#include "store/sessions.h"
#include "store/sshkeys.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"
#include "testdb.h"

namespace wendrix::store::testing {

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_.Sub("wendrix.db"));
    // A fatal failure here keeps the test body from running, so s() can dereference the store
    // without a check.
    ASSERT_TRUE(store_);
  }

  Store& s() { return *store_; }

  User signIn(std::int64_t auth_id, const std::string& name, const std::string& avatar = "",
              bool auth_admin = false) {
    // A function that returns a value cannot use ASSERT, so a failed sign-in is recorded and the
    // test goes on with an empty User.
    auto u = store::UpsertUser(*store_, Ctx(), auth_id, name, avatar, auth_admin);
    EXPECT_TRUE(u) << name << ": " << (u ? "" : u.error().Text());
    return u ? *u : User{};
  }

  // The first column of the first row as text ("<no row>", "NULL").
  std::string one(const std::string& sql, const Args& args = {}) {
    auto r = store_->QueryRow(Ctx(), sql, args);
    if (!r) return r.error().Is(ErrNotFound) ? "<no row>" : "error: " + r.error().Text();
    return (*r)[0].IsNull() ? "NULL" : r->Text(0);
  }
  std::int64_t count(const std::string& table) {
    // The table name is joined into the SQL, so pass a literal. If the query fails, its error text
    // is no number and stoll throws, which fails the test.
    return std::stoll(one("SELECT COUNT(*) FROM " + table));
  }
  void exec(const std::string& sql, const Args& args = {}) {
    auto r = store_->Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // The "plain: " prefix lets a test tell an error without a key from a localised one.
  static std::string key(const Error& e) {
    auto l = e.AsLocalised();
    return l ? l->key : "plain: " + e.Text();
  }

  wendrix::testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the store closes while its folder still
  // exists.
  std::unique_ptr<Store> store_;
};

}  // namespace wendrix::store::testing
