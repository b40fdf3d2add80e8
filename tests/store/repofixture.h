// A fixture for the group, repository and member tests: a fresh store with users made by
// plain inserts (so these tests do not depend on the sign-in flow), and helpers that check
// the key of a localisable error and look for rows that still name an id.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/core.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/stars.h"
#include "store/store.h"
#include "store/users.h"
#include "testdb.h"

namespace wendrix::store::testing {

class RepoStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.Sub("wendrix.db");
    s_ = MustOpen(path_);
    ASSERT_TRUE(s_);
  }

  Store& s() { return *s_; }
  const std::string& dbPath() const { return path_; }

  std::int64_t AddUser(const std::string& name) {
    static std::int64_t auth = 1000;
    auto r = s_->Exec(Ctx(),
                      "INSERT INTO users (auth_id, username, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?)",
                      {++auth, name, now(), now()});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->last_insert_id : 0;
  }

  Group MustGroup(std::int64_t creator, const std::string& path,
                  const std::string& default_role = "") {
    auto g = store::CreateGroup(*s_, Ctx(), creator, path, path, "", default_role);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? *g : Group{};
  }

  Repo MustRepo(RepoOwner kind, std::int64_t owner, const std::string& name,
                const std::string& visibility = "private") {
    auto r = store::CreateRepo(*s_, Ctx(), kind, owner, name, "", "", visibility);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Repo{};
  }

  std::int64_t Count(const std::string& sql, const Args& args = {}) {
    auto r = s_->QueryRow(Ctx(), sql, args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int(0) : -1;
  }

  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = s_->Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // Every (table, column) whose name is in columns, across the whole schema, with the number
  // of rows whose value is one of ids; the tables that hold no such row are left out.
  std::map<std::string, std::int64_t> RowsNaming(const std::set<std::string>& columns,
                                                 const std::set<std::int64_t>& ids) {
    std::map<std::string, std::int64_t> found;
    if (ids.empty()) return found;
    auto tables = s_->Query(Ctx(), "SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(tables);
    std::string in;
    Args args;
    for (std::int64_t id : ids) {
      in += in.empty() ? "?" : ",?";
      args.emplace_back(static_cast<long long>(id));
    }
    for (const Row& t : *tables) {
      std::string table = t.Text(0);
      auto cols = s_->Query(Ctx(), "SELECT name FROM pragma_table_info(?)", {table});
      EXPECT_TRUE(cols);
      for (const Row& c : *cols) {
        std::string col = c.Text(0);
        if (!columns.count(col)) continue;
        std::int64_t n =
            Count("SELECT COUNT(*) FROM " + table + " WHERE " + col + " IN (" + in + ")", args);
        if (n > 0) found[table + "." + col] = n;
      }
    }
    return found;
  }

  // The same for scope or owner pairs: rows whose <prefix>_kind is kind and <prefix>_id is id.
  std::map<std::string, std::int64_t> RowsScoped(const std::string& kind, std::int64_t id) {
    std::map<std::string, std::int64_t> found;
    auto tables = s_->Query(Ctx(), "SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(tables);
    for (const Row& t : *tables) {
      std::string table = t.Text(0);
      auto cols = s_->Query(Ctx(), "SELECT name FROM pragma_table_info(?)", {table});
      std::set<std::string> names;
      for (const Row& c : *cols) names.insert(c.Text(0));
      for (std::string prefix : {"scope", "owner"}) {
        if (!names.count(prefix + "_kind") || !names.count(prefix + "_id")) continue;
        std::int64_t n = Count("SELECT COUNT(*) FROM " + table + " WHERE " + prefix +
                                   "_kind = ? AND " + prefix + "_id = ?",
                               {kind, id});
        if (n > 0) found[table + "." + prefix] = n;
      }
    }
    return found;
  }

 private:
  wendrix::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> s_;
};

// The key of the localisable error a failed result carries, or a note on what it carried.
template <class T>
std::string KeyOf(const Result<T>& r) {
  if (r) return "<success>";
  const Error::LocalisedPart* l = r.error().AsLocalised();
  return l ? l->key : "<plain: " + r.error().Text() + ">";
}

}  // namespace wendrix::store::testing
