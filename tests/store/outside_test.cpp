// A database from outside (a restore archive's) rewritten to the product's own schema: a copy
// made by the store as the backup protocol makes it, then changed by hand the ways a hostile
// or an older archive would be.
#include "store/outside.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testdb.h"

namespace wendrix::store {
namespace {

using testing::DataText;
using ::testing::ElementsAreArray;
using testing::FileBytes;
using ::testing::HasSubstr;
using testing::MustOpen;
using testing::One;
using testing::SchemaText;
using wendrix::testing::SourceDir;
using wendrix::testing::TempDir;

std::string ProductSchema() { return FileBytes(SourceDir() + "/tests/store/schema.expected"); }

// Rows of a few tables, one of them (group_members) without a row id column of its own and with
// a gap in its row ids.
constexpr const char* kRows =
    "INSERT INTO users (id, auth_id, username, created_at, updated_at) VALUES "
    "(1, 1, 'rix', 't', 't'), (5, 2, 'vic', 't', 't');"
    "INSERT INTO groups (id, name, path, created_by, created_at) VALUES (1, 'Team', 'team', 1, "
    "'t');"
    "INSERT INTO group_members (rowid, group_id, user_id, role) VALUES (1, 1, 1, 'maintainer'),"
    "(7, 1, 5, 'developer');"
    "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) VALUES "
    "(3, 'group', 1, 'tools', 'main', 't');"
    "INSERT INTO repo_members (repo_id, user_id, role) VALUES (3, 5, 'developer');"
    "INSERT INTO stars (user_id, repo_id, created_at) VALUES (5, 3, 't');";

// The store's own copy of a database with those rows, as a restore archive holds it.
struct ArchivedDB {
  TempDir dir;
  std::string path = dir.Sub("staged.db");
  ArchivedDB() {
    auto live = MustOpen(dir.Sub("live.db"));
    EXPECT_TRUE(live);
    if (!live) return;
    {
      auto lease = live->Acquire(testing::Ctx());
      EXPECT_TRUE(lease);
      if (lease) {
        EXPECT_TRUE((*lease)->ExecScript(kRows));
      }
    }
    EXPECT_TRUE(live->Snapshot(testing::Ctx(), path));
  }
  void exec(const std::string& sql) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
  std::string one(const std::string& sql) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    return One(db, sql);
  }
};

TEST(KeepOwnSchema, TheProductsOwnFileComesBackRowForRow) {
  ArchivedDB db;
  const std::string data = DataText(db.path);
  const std::string rowids = db.one("SELECT group_concat(rowid) FROM group_members");
  auto kept = KeepOwnSchema(db.path);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_THAT(*kept, ::testing::IsEmpty());
  EXPECT_EQ(DataText(db.path), data);
  EXPECT_EQ(db.one("SELECT group_concat(rowid) FROM group_members"), rowids);
  EXPECT_EQ(rowids, "1,7");
  EXPECT_FALSE(base::Exists(db.path + ".own"));
  {
    auto opened = MustOpen(db.path);
    ASSERT_TRUE(opened);
  }
  EXPECT_EQ(SchemaText(db.path), ProductSchema());
}

TEST(KeepOwnSchema, WhatTheProductDoesNotCreateStaysBehind) {
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> left;
    std::string check;  // A query on the rewritten file and what it answers.
    std::string want;
  };
  const Case kCases[] = {
      {"a trigger that renames users on every change of a repository",
       "CREATE TRIGGER rename AFTER UPDATE ON repos BEGIN UPDATE users SET username = '..'; END",
       {"trigger rename"},
       "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'",
       "0"},
      {"a view",
       "CREATE VIEW every_name AS SELECT username FROM users",
       {"view every_name"},
       "",
       ""},
      {"a table with rows",
       "CREATE TABLE notes_by_hand (body TEXT); INSERT INTO notes_by_hand "
       "VALUES ('x')",
       {"table notes_by_hand"},
       "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'notes_by%'",
       "0"},
      {"an index on a product table",
       "CREATE INDEX repos_by_name ON repos (name)",
       {"index repos_by_name"},
       "",
       ""},
      {"a column with an index of its own, which SQLite cannot drop",
       "ALTER TABLE users ADD COLUMN shadow TEXT NOT NULL DEFAULT 'x';"
       "CREATE INDEX users_shadow ON users (shadow)",
       {"column users.shadow", "index users_shadow"},
       "SELECT group_concat(id || username) FROM users",
       "1rix,5vic"},
      {"a product index defined otherwise",
       "DROP INDEX issues_repo; CREATE UNIQUE INDEX issues_repo ON issues (title)",
       {"index issues_repo"},
       "",
       ""},
      {"a product table with a collation, a check and a generated column",
       "DROP TABLE stars; CREATE TABLE stars (user_id INTEGER NOT NULL, repo_id INTEGER NOT "
       "NULL, created_at TEXT NOT NULL COLLATE NOCASE CHECK (created_at != 'u'), twice "
       "GENERATED ALWAYS AS (user_id * 2), PRIMARY KEY (user_id, repo_id));"
       "INSERT INTO stars (user_id, repo_id, created_at) VALUES (5, 3, 't')",
       {"column stars.twice"},
       "SELECT user_id || '/' || repo_id || '/' || created_at FROM stars",
       "5/3/t"},
      {"a product table's name in another case",
       "DROP TABLE stars; CREATE TABLE STARS (user_id INTEGER NOT NULL, repo_id INTEGER NOT "
       "NULL, created_at TEXT NOT NULL, PRIMARY KEY (user_id, repo_id)); INSERT INTO STARS "
       "VALUES (5, 3, 't')",
       {},
       "SELECT user_id || '/' || repo_id FROM stars",
       "5/3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchivedDB db;
    db.exec(c.sql);
    auto kept = KeepOwnSchema(db.path);
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_THAT(*kept, ElementsAreArray(c.left));
    if (!c.check.empty()) {
      EXPECT_EQ(db.one(c.check), c.want);
    }
    EXPECT_EQ(db.one("SELECT group_concat(path) FROM groups"), "team");
    {
      auto opened = MustOpen(db.path);
      ASSERT_TRUE(opened);
    }
    EXPECT_EQ(SchemaText(db.path), ProductSchema());
  }
}

TEST(KeepOwnSchema, AnOlderFileIsMigratedAsTheOriginalWouldBe) {
  ArchivedDB db;
  // From before repository rows knew which ones a group granted: opening the file fills the
  // column for the rows already there.
  db.exec("ALTER TABLE repo_members DROP COLUMN granted");
  auto kept = KeepOwnSchema(db.path);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_THAT(*kept, ::testing::IsEmpty());
  {
    auto opened = MustOpen(db.path);
    ASSERT_TRUE(opened);
  }
  EXPECT_EQ(db.one("SELECT granted FROM repo_members"), "1");
  EXPECT_EQ(SchemaText(db.path), ProductSchema());
}

// The ids the archive's installation handed out stay handed out: a repository deleted there as
// the newest never gives its id to the next one made after the restore. An archive from before
// ids were kept starts after the largest id it holds.
TEST(KeepOwnSchema, IdsTheArchiveHandedOutAreNotHandedOutAgain) {
  struct Case {
    std::string name;
    std::string sql;
    std::string next;  // The id the next repository gets.
  };
  const Case kCases[] = {
      {"the newest repository deleted", "DELETE FROM repos WHERE id = 9", "10"},
      {"every repository deleted", "DELETE FROM repo_members; DELETE FROM stars; DELETE FROM repos",
       "10"},
      // Tables made without the keyword and no sequences (SQLite keeps its table of them once
      // made, so the old shape is written into the schema by hand).
      {"from before ids were kept",
       "DELETE FROM repos WHERE id = 9; PRAGMA writable_schema = ON; UPDATE sqlite_schema SET "
       "sql = replace(sql, ' AUTOINCREMENT', '') WHERE type = 'table'; DELETE FROM "
       "sqlite_sequence",
       "4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchivedDB db;
    db.exec(
        "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) VALUES "
        "(9, 'user', 1, 'shed', 'main', 't')");
    db.exec(c.sql);
    auto kept = KeepOwnSchema(db.path);
    ASSERT_TRUE(kept) << kept.error().Text();
    auto store = MustOpen(db.path);
    ASSERT_TRUE(store);
    auto made = store->Exec(testing::Ctx(),
                            "INSERT INTO repos (owner_kind, owner_id, name, default_branch, "
                            "created_at) VALUES ('user', 1, 'new', 'main', 't')");
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(std::to_string(made->last_insert_id), c.next);
  }

  ArchivedDB db;
  db.exec("UPDATE sqlite_sequence SET seq = 'many' WHERE name = 'repos'");
  const std::string before = FileBytes(db.path);
  auto kept = KeepOwnSchema(db.path);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().Text(), HasSubstr("sqlite_sequence van repos"));
  EXPECT_TRUE(FileBytes(db.path) == before);

  // A sequence, or a largest id, that leaves too few ids after it before 2^53 - 1 (the largest
  // every JSON reader takes exactly) does not fit: one at that very id would hand out the next
  // ids past it. Half of the range stays free.
  struct Bound {
    std::string sql;
    bool fits;
  };
  const Bound kBounds[] = {
      {"UPDATE sqlite_sequence SET seq = 4503599627370495 WHERE name = 'repos'", true},
      {"UPDATE repos SET id = 4503599627370495", true},
      {"UPDATE group_members SET rowid = 4503599627370495 WHERE rowid = 7", true},
      {"UPDATE sqlite_sequence SET seq = 4503599627370496 WHERE name = 'repos'", false},
      {"UPDATE sqlite_sequence SET seq = 9007199254740991 WHERE name = 'repos'", false},
      {"UPDATE repos SET id = 9007199254740991", false},
      {"UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'users'", false},
      {"UPDATE repos SET id = 9223372036854775807", false},
      // Tables whose ids may come back still go on after their largest one.
      {"UPDATE group_members SET rowid = 4503599627370496 WHERE rowid = 7", false},
      {"INSERT INTO mr_events (id, repo_id, mr_id, kind, created_at) VALUES "
       "(9007199254740991, 3, 1, 'x', 't')",
       false},
  };
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.sql);
    ArchivedDB bound;
    bound.exec(b.sql);
    const std::string original = FileBytes(bound.path);
    auto judged = KeepOwnSchema(bound.path);
    EXPECT_EQ(judged.has_value(), b.fits);
    if (judged) continue;
    EXPECT_THAT(judged.error().Text(), HasSubstr("gaat voorbij de grootste id"));
    EXPECT_TRUE(FileBytes(bound.path) == original);
  }
}

// The restored file goes on after every id the file it replaces handed out since the copy, so
// a repository or user made after the copy never gives its id to one made after the restore.
// The archive's own sequence stays when it is further on, and a replaced file that cannot be
// read raises nothing.
TEST(FollowHandedOutIds, TheRestoredFileGoesOnAfterTheIdsTheReplacedOneHandedOut) {
  struct Case {
    std::string name;
    std::string replaced;  // Run on the replaced file after the copy; "" leaves it as it was.
    std::string next;      // The ids the next repository and the next user get: "repo user".
  };
  const std::string newRepo =
      "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) VALUES ";
  const Case kCases[] = {
      {"nothing handed out since the copy", "", "4 6"},
      {"made and deleted after the copy",
       newRepo + "(12, 'user', 1, 'later', 'main', 't'); DELETE FROM repos WHERE id = 12;"
                 "INSERT INTO users (id, auth_id, username, created_at, updated_at) VALUES "
                 "(8, 8, 'eve', 't', 't'); DELETE FROM users WHERE id = 8",
       "13 9"},
      {"still there", newRepo + "(7, 'user', 1, 'later', 'main', 't')", "8 6"},
      // Its largest id is what it handed out.
      {"from before ids were kept",
       newRepo + "(20, 'user', 1, 'later', 'main', 't'); PRAGMA writable_schema = ON; "
                 "UPDATE sqlite_schema SET sql = replace(sql, ' AUTOINCREMENT', '') WHERE type = "
                 "'table'; DELETE FROM sqlite_sequence",
       "21 6"},
      {"a sequence that is no integer",
       newRepo + "(9, 'user', 1, 'later', 'main', 't'); UPDATE sqlite_sequence SET seq = "
                 "'many' WHERE name = 'repos'",
       "10 6"},
      {"no database", "!garbage", "4 6"},
      {"no file", "!none", "4 6"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchivedDB db;
    auto kept = KeepOwnSchema(db.path);
    ASSERT_TRUE(kept) << kept.error().Text();
    const std::string replaced = db.dir.Sub("live.db");
    if (c.replaced == "!garbage") {
      ASSERT_TRUE(base::WriteFileAtomic(replaced, std::string(8192, 'x'), 0600));
    } else if (c.replaced == "!none") {
      ASSERT_TRUE(base::RemoveAll(replaced));
    } else if (!c.replaced.empty()) {
      SQLite::Database live(replaced, SQLite::OPEN_READWRITE);
      live.exec(c.replaced);
    }
    // Twice, as a start cut off after the first would.
    for (int round = 0; round < 2; ++round) {
      auto followed = FollowHandedOutIds(db.path, replaced);
      ASSERT_TRUE(followed) << followed.error().Text();
    }
    auto store = MustOpen(db.path);
    ASSERT_TRUE(store);
    auto repo = store->Exec(testing::Ctx(),
                            "INSERT INTO repos (owner_kind, owner_id, name, default_branch, "
                            "created_at) VALUES ('user', 1, 'new', 'main', 't')");
    ASSERT_TRUE(repo) << repo.error().Text();
    auto user = store->Exec(testing::Ctx(),
                            "INSERT INTO users (auth_id, username, created_at, updated_at) "
                            "VALUES (99, 'new', 't', 't')");
    ASSERT_TRUE(user) << user.error().Text();
    EXPECT_EQ(std::to_string(repo->last_insert_id) + " " + std::to_string(user->last_insert_id),
              c.next);
  }

  // Rows still only in the replaced file's log count; the archive's sequence further on stays.
  ArchivedDB db;
  db.exec("UPDATE sqlite_sequence SET seq = 40 WHERE name = 'users'");
  ASSERT_TRUE(KeepOwnSchema(db.path));
  SQLite::Database live(db.dir.Sub("live.db"), SQLite::OPEN_READWRITE);
  live.exec("PRAGMA wal_autocheckpoint = 0");
  live.exec(newRepo + "(30, 'user', 1, 'later', 'main', 't')");
  ASSERT_TRUE(FollowHandedOutIds(db.path, db.dir.Sub("live.db")));
  EXPECT_EQ(db.one("SELECT seq FROM sqlite_sequence WHERE name = 'users'"), "40");
  EXPECT_EQ(db.one("SELECT seq FROM sqlite_sequence WHERE name = 'repos'"), "30");
}

TEST(KeepOwnSchema, RowsThatDoNotFitTheProductsTablesRefuseTheFileAndChangeNothing) {
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
  };
  const Case kCases[] = {
      {"users as a view that says what a check wants to hear",
       "ALTER TABLE users RENAME TO people; CREATE VIEW users AS SELECT 1 AS id, 'rix' AS "
       "username",
       "users is geen tabel"},
      {"two users of one name in a table that lost its uniqueness",
       "ALTER TABLE users RENAME TO people; CREATE TABLE users (id INTEGER PRIMARY KEY, auth_id "
       "INTEGER, username TEXT, created_at TEXT, updated_at TEXT); INSERT INTO users SELECT id, "
       "auth_id, username, created_at, updated_at FROM people; INSERT INTO users VALUES (9, 9, "
       "'rix', 't', 't')",
       "UNIQUE"},
      {"a repository without a name",
       "ALTER TABLE repos RENAME TO old; CREATE TABLE repos (id INTEGER PRIMARY KEY, owner_kind, "
       "owner_id, default_branch, created_at); INSERT INTO repos VALUES (1, 'user', 1, 'main', "
       "'t')",
       "NOT NULL"},
      {"a text in an integer column", "UPDATE users SET instance_admin = 'yes' WHERE id = 5",
       "users.instance_admin houdt 'yes', geen waarde van het type INTEGER"},
      {"a fraction in an integer column", "UPDATE repos SET owner_id = 1.5",
       "repos.owner_id houdt 1.5"},
      {"a blob in a text column", "UPDATE groups SET path = x'7465616d'",
       "groups.path houdt X'7465616D'"},
      {"a text in a blob column",
       "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, created_at) VALUES "
       "('repo', 3, 'TOKEN', 'sealed', x'00', 't')",
       "secrets.ciphertext houdt 'sealed'"},
      {"a table the product always had is missing", "DROP TABLE commit_pushers",
       "de tabel commit_pushers ontbreekt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchivedDB db;
    db.exec(c.sql);
    const std::string before = FileBytes(db.path);
    auto kept = KeepOwnSchema(db.path);
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error().Text(), HasSubstr(c.error));
    EXPECT_TRUE(FileBytes(db.path) == before);
    EXPECT_FALSE(base::Exists(db.path + ".own"));
  }
  TempDir dir;
  const std::string garbage = dir.Write("db", "restored db, but no database");
  EXPECT_FALSE(KeepOwnSchema(garbage));
  EXPECT_EQ(FileBytes(garbage), "restored db, but no database");
  // SQLite opens an empty file as a database without tables; another program's has tables of
  // its own, one of them of a product table's name.
  const std::string empty = dir.Write("empty.db", "");
  const std::string other = dir.Sub("other.db");
  {
    SQLite::Database made(other, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    made.exec(
        "CREATE TABLE users (name TEXT); INSERT INTO users VALUES ('rix');"
        "CREATE TABLE notes_of_mine (body TEXT)");
  }
  for (const std::string& path : {empty, other}) {
    SCOPED_TRACE(path);
    const std::string before = FileBytes(path);
    auto kept = KeepOwnSchema(path);
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error().Text(), HasSubstr("ontbreekt; dit is geen database van Wendrix"));
    EXPECT_TRUE(FileBytes(path) == before);
  }
}

// A text past its field's limit does not fit, in bytes or in characters; a value of any size is
// judged by the length its row records, and only one that may be within the limit is read.
TEST(KeepOwnSchema, TextsPastTheirFieldsLimitRefuseTheFile) {
  using Unit = FieldLimit::Unit;
  const FieldLimit kLimits[] = {
      {"repos", "description", 5, Unit::kCharacters},
      {"groups", "name", 4, Unit::kBytes},
      // Not in the archive's table: the rewrite gives it its default.
      {"groups", "description", 1, Unit::kCharacters},
  };
  struct Case {
    std::string name;
    std::string sql;
    std::string error;  // Empty: the file fits.
    std::string kept;   // What the file then holds: the description and the group's name.
  };
  const Case kCases[] = {
      {"at the limits", "UPDATE repos SET description = 'ééééé'; UPDATE groups SET name = 'abcd'",
       "", "ééééé abcd"},
      {"empty texts", "UPDATE repos SET description = ''; UPDATE groups SET name = ''", "", " "},
      {"one character more", "UPDATE repos SET description = 'éééééé'",
       "repos.description houdt een waarde van 6 tekens; het veld houdt er ten hoogste 5"},
      {"invalid bytes count one character each",
       "UPDATE repos SET description = CAST(x'ffffffffffff' AS TEXT)",
       "repos.description houdt een waarde van 6 tekens"},
      {"too long to hold five characters", "UPDATE repos SET description = zeroblob(21)",
       "repos.description houdt een waarde van 21 bytes; het veld houdt ten hoogste 5 tekens"},
      {"a text of a megabyte", "UPDATE repos SET description = CAST(zeroblob(1048576) AS TEXT)",
       "repos.description houdt een waarde van 1048576 bytes"},
      {"one byte more", "UPDATE groups SET name = 'abcde'",
       "groups.name houdt een waarde van 5 bytes; het veld houdt ten hoogste 4 bytes"},
      {"a table without row ids",
       "ALTER TABLE repos RENAME TO old; CREATE TABLE repos (id INTEGER PRIMARY KEY, owner_kind, "
       "owner_id, name, description, default_branch, created_at) WITHOUT ROWID",
       "repos is geen gewone tabel"},
      {"a table whose columns hide its row ids",
       "ALTER TABLE repos RENAME TO old; CREATE TABLE repos (rowid, _rowid_, oid, id INTEGER, "
       "owner_kind, owner_id, name, description, default_branch, created_at)",
       "repos is geen gewone tabel"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchivedDB db;
    db.exec("ALTER TABLE groups DROP COLUMN description");
    db.exec(c.sql);
    const std::string before = FileBytes(db.path);
    auto kept = KeepOwnSchema(db.path, kLimits);
    if (c.error.empty()) {
      ASSERT_TRUE(kept) << kept.error().Text();
      EXPECT_EQ(db.one("SELECT r.description || ' ' || g.name || g.description FROM repos r, "
                       "groups g"),
                c.kept);
      continue;
    }
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error().Text(), HasSubstr(c.error));
    EXPECT_TRUE(FileBytes(db.path) == before);
  }
}

// A table a later build added may be missing (the archive came from before it); what reads as
// its column's type is stored as that type.
TEST(KeepOwnSchema, WhatAnOlderBuildOrAnotherWriterMadeTheSameIsTaken) {
  ArchivedDB db;
  db.exec(
      "DROP TABLE job_log_parts; UPDATE users SET instance_admin = '1' WHERE id = 5; "
      "UPDATE repos SET owner_id = 1.0");
  auto kept = KeepOwnSchema(db.path);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(db.one("SELECT typeof(instance_admin) || instance_admin FROM users WHERE id = 5"),
            "integer1");
  EXPECT_EQ(db.one("SELECT typeof(owner_id) || owner_id FROM repos"), "integer1");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_schema WHERE name = 'job_log_parts'"), "1");
}

}  // namespace
}  // namespace wendrix::store
