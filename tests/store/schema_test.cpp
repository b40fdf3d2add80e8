// Creating the schema, upgrading older files in place, and refusing files that cannot be used.
#include "store/schema.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testdb.h"

namespace wendrix::store {
namespace {

using testing::DataText;
using testing::FileBytes;
using ::testing::HasSubstr;
using testing::MustOpen;
using testing::One;
using testing::SchemaText;
using wendrix::testing::SourceDir;
using wendrix::testing::TempDir;

// Drives Store::Open, mostly through MustOpen, against files in a temporary folder: absent, in an
// older shape, not a database, unwritable, locked, or opened by several threads together. Most
// tests prepare a file in one block, open it with the store in another, and then read it back as
// schema text, data text, raw bytes or through a plain SQLite connection. The blocks matter: a
// store or connection has to be gone before the next step, so that locks are released and the
// write-ahead log is folded into the main file. ExpectedSchema is the shared yardstick, kept as a
// text file in the source tree, and both new and upgraded files are held against it.
std::string ExpectedSchema() { return FileBytes(SourceDir() + "/tests/store/schema.expected"); }

TEST(Schema, FreshFileHasEveryTableAndIndexInWalMode) {
  TempDir dir;
  const std::string path = dir.Sub("wendrix.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);

  // Which tables and indexes there are: the expected schema below says, to the letter.
  EXPECT_EQ(store->QueryRow(testing::Ctx(), "PRAGMA journal_mode")->Text(0), "wal");

  // Every connection of the pool, not just the first, enforces foreign keys and waits on locks.
  std::vector<Lease> leases;
  // The leases are kept while further ones are acquired, which forces the pool to hand out a
  // different connection each time. Releasing them inside the loop could check one connection over
  // and over.
  for (int i = 0; i < Store::kMaxConnections; ++i) {
    auto l = store->Acquire(testing::Ctx());
    ASSERT_TRUE(l) << l.error().Text();
    leases.push_back(std::move(*l));
  }
  for (auto& l : leases) {
    // SQLite keeps foreign_keys and busy_timeout per connection, unlike WAL mode, which is stored
    // in the file. A connection opened without these settings would silently ignore references.
    EXPECT_EQ(l->QueryRow(testing::Ctx(), "PRAGMA foreign_keys")->Int(0), 1);
    EXPECT_EQ(l->QueryRow(testing::Ctx(), "PRAGMA busy_timeout")->Int(0), 5000);
  }
  // The leases go back first, so that no connection is still on loan when Close runs. Close is
  // asserted separately, because destroying the store could not report a failure.
  leases.clear();
  ASSERT_TRUE(store->Close());
  store.reset();

  EXPECT_EQ(SchemaText(path), ExpectedSchema());
}

// Guards against an open that rewrites the file although it has nothing to upgrade, which the data
// and the schema alone would not show.
TEST(Schema, ReopeningAnUpToDateFileChangesNothing) {
  TempDir dir;
  const std::string path = dir.Sub("wendrix.db");
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    // One row gives the data comparison something to lose; with empty tables it would pass even if
    // the open had cleared them.
    ASSERT_TRUE(store->Exec(testing::Ctx(),
                            "INSERT INTO users (auth_id, username, created_at, updated_at) "
                            "VALUES (1, 'ann', '2026-01-02T03:04:05Z', '2026-01-02T03:04:05Z')"));
  }
  // Read after the store's block has ended. In WAL mode committed rows can sit in the separate log
  // file until a checkpoint, and closing the last connection performs one, so the main file is
  // complete by now.
  const std::string bytes = FileBytes(path);
  const std::string data = DataText(path);
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(DataText(path), data);
  EXPECT_EQ(SchemaText(path), ExpectedSchema());
  // The comparison sits inside EXPECT_TRUE so that a failure prints the message and not two whole
  // binary files.
  EXPECT_TRUE(FileBytes(path) == bytes) << "the file changed on a second open";
}

// The tables that gained columns after they first shipped, as a file from before those
// columns has them.
constexpr const char* kOldShape = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, auth_id INTEGER NOT NULL UNIQUE,
  username TEXT NOT NULL UNIQUE, avatar_url TEXT NOT NULL DEFAULT '',
  auth_admin INTEGER NOT NULL DEFAULT 0, instance_admin INTEGER NOT NULL DEFAULT 0,
  language TEXT NOT NULL DEFAULT 'en', display_name TEXT NOT NULL DEFAULT '',
  bio TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE access_tokens (id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE, prefix TEXT NOT NULL, created_at TEXT NOT NULL,
  last_used_at TEXT, expires_at TEXT);
CREATE TABLE groups (id INTEGER PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '', visibility TEXT NOT NULL DEFAULT 'private',
  default_role TEXT NOT NULL DEFAULT 'developer', logo_mime TEXT NOT NULL DEFAULT '',
  created_by INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE repos (id INTEGER PRIMARY KEY, owner_kind TEXT NOT NULL,
  owner_id INTEGER NOT NULL, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  default_branch TEXT NOT NULL, visibility TEXT NOT NULL DEFAULT 'private',
  logo_mime TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,
  UNIQUE (owner_kind, owner_id, name));
CREATE TABLE secrets (id INTEGER PRIMARY KEY, scope_kind TEXT NOT NULL,
  scope_id INTEGER NOT NULL, name TEXT NOT NULL, ciphertext BLOB NOT NULL, nonce BLOB NOT NULL,
  protected INTEGER NOT NULL DEFAULT 0, invisible INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, UNIQUE (scope_kind, scope_id, name));
CREATE TABLE merge_requests (id INTEGER PRIMARY KEY,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE, number INTEGER NOT NULL,
  title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', source_branch TEXT NOT NULL,
  target_branch TEXT NOT NULL, author_id INTEGER NOT NULL, status TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, draft INTEGER NOT NULL DEFAULT 0,
  labels TEXT NOT NULL DEFAULT '', remove_source_branch INTEGER NOT NULL DEFAULT 1,
  squash INTEGER NOT NULL DEFAULT 0, squash_message TEXT NOT NULL DEFAULT '',
  UNIQUE (repo_id, number));
CREATE TABLE pipelines (id INTEGER PRIMARY KEY,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE, commit_sha TEXT NOT NULL,
  ref TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, finished_at TEXT,
  source TEXT NOT NULL DEFAULT 'push', actor TEXT NOT NULL DEFAULT '',
  commit_title TEXT NOT NULL DEFAULT '', started_at TEXT);
CREATE TABLE runners (id INTEGER PRIMARY KEY, owner_kind TEXT NOT NULL,
  owner_id INTEGER NOT NULL, name TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE,
  created_by INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  last_seen TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0);

INSERT INTO users VALUES (1, 42, 'ann', '', 0, 1, 'nl', 'Ann', 'bio', '2025-01-01T00:00:00Z',
  '2025-01-02T00:00:00Z');
INSERT INTO access_tokens VALUES (1, 1, 'ci', 'abc', 'wx_0123456', '2025-01-01T00:00:00Z',
  NULL, NULL);
INSERT INTO groups VALUES (1, 'Team', 'team', '', 'public', 'developer', '', 7,
  '2025-01-01T00:00:00Z');
INSERT INTO groups VALUES (2, 'Orphans', 'orphans', '', 'private', 'developer', '', 0,
  '2025-01-01T00:00:00Z');
INSERT INTO repos VALUES (1, 'user', 1, 'garden', 'veg', 'main', 'private', '',
  '2025-01-01T00:00:00Z');
INSERT INTO secrets VALUES (1, 'repo', 1, 'TOKEN', x'00ff10', x'abcd', 1, 0,
  '2025-01-01T00:00:00Z');
INSERT INTO merge_requests (id, repo_id, number, title, source_branch, target_branch, author_id,
  status, created_at, updated_at) VALUES (1, 1, 1, 'Beds', 'beds', 'main', 1, 'open',
  '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) VALUES (1, 1, 'abc',
  'main', 'success', '2025-01-01T00:00:00Z');
INSERT INTO runners (id, owner_kind, owner_id, name, token_hash, created_at) VALUES (1, 'global',
  0, 'box', 'def', '2025-01-01T00:00:00Z');
)sql";

// Checks two things at once: the upgraded file has the same schema text as a new one, including
// tables that kOldShape lacks altogether, such as jobs and sessions, and the old rows survive. The
// rows are read column by column because each table gains different columns.
TEST(Schema, OlderFileIsUpgradedInPlaceKeepingItsRows) {
  TempDir dir;
  const std::string path = dir.Sub("wendrix.db");
  {
    // A plain SQLite connection writes the old shape, so that no store code touches the file
    // before the open under test. It closes with the block, leaving the file to the store.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(kOldShape);
  }
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(SchemaText(path), ExpectedSchema());

  // Opened read-only so that the checks cannot alter the file whose bytes are recorded further
  // down.
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  // Old values are kept; the new columns read as their defaults.
  EXPECT_EQ(One(db,
                "SELECT username || language || display_name || instance_admin || "
                "runner_pref || '[' || avatar_source || avatar_mime || ']' FROM users"),
            "annnlAnn1builtin_first[]");
  // The old row has no scopes column, so "ciapi" is the token's name "ci" followed by the default
  // "api".
  EXPECT_EQ(One(db, "SELECT name || scopes FROM access_tokens"), "ciapi");
  // The new owner_id is not a plain default but is filled from created_by: group "team" was
  // created by user 7 and gets owner 7, while "orphans" has 0 there and stays at 0. The last
  // number is the default of builtin_first.
  EXPECT_EQ(One(db,
                "SELECT group_concat(path || ':' || owner_id || ':' || builtin_first, ' ') "
                "FROM groups ORDER BY id"),
            "team:7:0 orphans:0:0");
  // Reads as "veg", "inherit", an empty pushed_at between the brackets, then fork_of 0,
  // stale_manual_days -1 and ci_paused 0, which run together as "0-10".
  EXPECT_EQ(One(db,
                "SELECT description || release_visibility || '[' || pushed_at || ']' || "
                "fork_of || stale_manual_days || ci_paused FROM repos"),
            "veginherit[]0-10");
  // The ciphertext starts with a zero byte, so a copy that handled the blob as text could lose it.
  // Hex output makes such a loss visible: 00FF10, then the nonce ABCD, then expand 0.
  EXPECT_EQ(One(db, "SELECT hex(ciphertext) || hex(nonce) || expand FROM secrets"), "00FF10ABCD0");
  // The brackets make an empty text column visible. Had a new column come out as NULL, the whole
  // concatenation would be NULL, since || passes NULL on.
  EXPECT_EQ(One(db,
                "SELECT title || source_repo_id || '[' || source_repo_branch || ']' "
                "FROM merge_requests"),
            "Beds0[]");
  EXPECT_EQ(One(db, "SELECT status || mr_id || '[' || target_sha || ']' FROM pipelines"),
            "success0[]");
  EXPECT_EQ(One(db, "SELECT name || paused || draining FROM runners"), "box00");
  // Both snapshots are taken after the upgrade, so the comparisons at the end speak about the
  // second open alone.
  const std::string data = DataText(path);
  const std::string bytes = FileBytes(path);

  // A second open finds nothing left to do.
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(DataText(path), data);
  EXPECT_EQ(SchemaText(path), ExpectedSchema());
  EXPECT_TRUE(FileBytes(path) == bytes) << "the file changed on a second open";
}

// Describes a table as a set of strings made of name, type, not-null flag and default, for example
// "language TEXT 1 'en'". A set drops the column order, which is what lets an upgraded table equal
// a fresh one. An unknown table gives no rows and therefore an empty set.
std::set<std::string> Columns(SQLite::Database& db, const std::string& table) {
  // The column name notnull is quoted because NOTNULL is also an SQL operator in SQLite. ifnull is
  // needed because a column without a default has a NULL dflt_value, which would turn the whole
  // string into NULL.
  SQLite::Statement q(db,
                      "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                      "ifnull(dflt_value, 'NULL') FROM pragma_table_info(?)");
  q.bind(1, table);
  std::set<std::string> out;
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

// Uses an even older shape, with a jobs table that lacks failure_reason, interruptible and
// tags_json. The result is compared with a fresh file by column set and not by schema text, since
// columns added later stand in another place.
TEST(Schema, FileFromBeforeJobFailureReasonsGetsColumnsAndReasons) {
  TempDir dir;
  const std::string fresh = dir.Sub("fresh.db");
  const std::string old = dir.Sub("old.db");
  {
    // A file made by the same store code serves as the reference, so no list of columns has to be
    // kept up to date here.
    auto store = MustOpen(fresh);
    ASSERT_TRUE(store);
  }
  {
    SQLite::Database db(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // jobs refers to a pipelines table that this file does not have. SQLite accepts such a
    // declaration, and a plain connection leaves foreign keys off by default, so the rows can go
    // in without a parent.
    db.exec(R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, auth_id INTEGER NOT NULL UNIQUE,
  username TEXT NOT NULL UNIQUE, avatar_url TEXT NOT NULL DEFAULT '',
  auth_admin INTEGER NOT NULL DEFAULT 0, instance_admin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE jobs (id INTEGER PRIMARY KEY,
  pipeline_id INTEGER NOT NULL REFERENCES pipelines(id) ON DELETE CASCADE,
  repo_id INTEGER NOT NULL, name TEXT NOT NULL, stage TEXT NOT NULL, position INTEGER NOT NULL,
  status TEXT NOT NULL, image TEXT NOT NULL, script TEXT NOT NULL, needs_json TEXT NOT NULL,
  needs_set INTEGER NOT NULL, variables_json TEXT NOT NULL, artifact_paths TEXT NOT NULL,
  artifact_expire_seconds INTEGER NOT NULL DEFAULT 0, allow_failure INTEGER NOT NULL DEFAULT 0,
  log TEXT NOT NULL DEFAULT '', started_at TEXT, finished_at TEXT, UNIQUE (pipeline_id, name));
INSERT INTO users VALUES (1, 42, 'ann', '', 0, 0, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, script,
  needs_json, needs_set, variables_json, artifact_paths, log) VALUES
  (1, 1, 'a', 'test', 0, 'canceled', 'alpine', 'true', '[]', 0, '{}', '[]',
   'Canceled because a newer pipeline started for the same ref'),
  (1, 1, 'b', 'test', 1, 'canceled', 'alpine', 'true', '[]', 0, '{}', '[]', ''),
  (1, 1, 'c', 'test', 2, 'failed', 'alpine', 'true', '[]', 0, '{}', '[]', '');
)sql");
  }
  {
    auto store = MustOpen(old);
    ASSERT_TRUE(store);
  }
  SQLite::Database f(fresh, SQLite::OPEN_READONLY);
  SQLite::Database o(old, SQLite::OPEN_READONLY);
  // Same columns with the same declarations; the added ones come last, in the order added.
  EXPECT_EQ(Columns(o, "jobs"), Columns(f, "jobs"));
  EXPECT_EQ(Columns(o, "users"), Columns(f, "users"));
  // Job a stays "canceled_by_user" although its log names a newer pipeline, because the added
  // interruptible column reads 0 for old rows. Job b has no log and gets the same reason. Job c
  // failed and was not canceled, so its reason stays empty, which shows as the two colons in a
  // row.
  EXPECT_EQ(One(o,
                "SELECT group_concat(name || ':' || status || ':' || failure_reason || ':' || "
                "interruptible || ':' || tags_json, ' ') FROM jobs ORDER BY id"),
            "a:canceled:canceled_by_user:0:[] b:canceled:canceled_by_user:0:[] c:failed::0:[]");
  // This users table lacks the language column as well, so "en" is the default and not a stored
  // value, unlike the "nl" row of kOldShape.
  EXPECT_EQ(One(o, "SELECT username || language || runner_pref FROM users"), "annenbuiltin_first");
}

// Starts from an up-to-date file, so no column is added on the second open. What changes the rows
// must therefore be work that runs apart from the upgrade.
TEST(Schema, FixUpAndBackfillRunAtEveryOpen) {
  TempDir dir;
  const std::string path = dir.Sub("wendrix.db");
  const auto ctx = testing::Ctx();
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    // The store's connections enforce foreign keys, so the parents have to go in first: the
    // repository, then its pipeline, then the jobs.
    ASSERT_TRUE(store->Exec(ctx,
                            "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, "
                            "created_at) VALUES (1, 'user', 1, 'garden', 'main', '')"));
    ASSERT_TRUE(store->Exec(ctx,
                            "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, "
                            "created_at) VALUES (1, 1, 'abc', 'main', 'canceled', '')"));
    // One case for the back-fill: what the row holds before the reopening. An empty reason means
    // that none has been recorded.
    struct Job {
      const char* name;
      const char* status;
      int interruptible;
      const char* reason;
      const char* log;
    };
    // The back-fill names the newer pipeline when the job was canceled, is interruptible and has
    // the message in its log. "newer" meets all three, in capitals and in the middle of the log,
    // so the match ignores case and position. "user" is not interruptible and "plain" lacks the
    // message, so both become canceled_by_user. "kept" already has a reason and keeps it, and
    // "failed" was not canceled and stays empty.
    const Job kJobs[] = {
        {"newer", "canceled", 1, "",
         "x\nCANCELED because a newer pipeline started for the same ref\n"},
        {"user", "canceled", 0, "", "canceled because a newer pipeline started for the same ref"},
        {"plain", "canceled", 1, "", "stopped"},
        {"kept", "canceled", 1, "canceled_stale_manual",
         "canceled because a newer pipeline started for the same ref"},
        {"failed", "failed", 1, "", ""},
    };
    int pos = 0;
    for (const Job& j : kJobs) {
      auto r = store->Exec(ctx,
                           "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, "
                           "image, script, needs_json, needs_set, variables_json, artifact_paths, "
                           "interruptible, failure_reason, log) "
                           "VALUES (1, 1, ?, 'test', ?, ?, 'alpine', 'true', '[]', 0, '{}', '[]', "
                           "?, ?, ?)",
                           {j.name, pos++, j.status, j.interruptible, j.reason, j.log});
      ASSERT_TRUE(r) << r.error().Text();
    }
    // Three cases for the owner fix-up: A has a creator but no owner, B has neither, and C has an
    // owner that differs from its creator.
    ASSERT_TRUE(store->Exec(ctx,
                            "INSERT INTO groups (name, path, created_by, created_at, owner_id) "
                            "VALUES ('A', 'a', 7, '', 0), ('B', 'b', 0, '', 0), "
                            "('C', 'c', 7, '', 3)"));
  }
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
  }
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(
      One(db, "SELECT group_concat(name || ':' || failure_reason, ' ') FROM jobs ORDER BY id"),
      "newer:canceled_by_newer_pipeline user:canceled_by_user plain:canceled_by_user "
      "kept:canceled_stale_manual failed:");
  // A takes its creator 7 as owner, B has no creator to take and stays at 0, and C keeps owner 3.
  // Overwriting C would undo a change of ownership at the next start.
  EXPECT_EQ(One(db, "SELECT group_concat(path || ':' || owner_id, ' ') FROM groups ORDER BY id"),
            "a:7 b:0 c:3");
}

// Repository rows from before the group's rows were marked count as the group's when they
// hold what its default roles give the member now; the marking runs in the one start that
// adds the mark, so a row set by hand later is never taken for the group's.
TEST(Schema, GroupRowsFromBeforeTheMarkAreMarkedOnce) {
  TempDir dir;
  const std::string path = dir.Sub("wendrix.db");
  const auto ctx = testing::Ctx();
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    // The users are named after their part in the test: two maintainers, a developer with the
    // usual row, a developer whose row was set by hand, and one who is no longer in the group.
    ASSERT_TRUE(
        store->Exec(ctx,
                    "INSERT INTO users (id, auth_id, username, created_at, updated_at) "
                    "VALUES (1, 1, 'boss', '', ''), (2, 2, 'lead', '', ''), "
                    "(3, 3, 'dev', '', ''), (4, 4, 'hand', '', ''), (5, 5, 'gone', '', '')"));
    // The default role is reporter, so a plain developer of the group holds reporter in its
    // repositories, while maintainers hold maintainer there.
    ASSERT_TRUE(
        store->Exec(ctx,
                    "INSERT INTO groups (id, name, path, default_role, created_by, "
                    "created_at, owner_id) VALUES (1, 'Team', 'team', 'reporter', 1, '', 1)"));
    // User 5 is left out on purpose: the row that user still has in repository 1 cannot come from
    // a present membership.
    ASSERT_TRUE(store->Exec(ctx,
                            "INSERT INTO group_members (group_id, user_id, role) VALUES "
                            "(1, 1, 'maintainer'), (1, 2, 'maintainer'), (1, 3, 'developer'), "
                            "(1, 4, 'developer')"));
    // Repository 1 belongs to the group, repository 2 to user 3. The second shows that a matching
    // role alone does not earn the mark.
    ASSERT_TRUE(store->Exec(ctx,
                            "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, "
                            "created_at) VALUES (1, 'group', 1, 'tool', 'main', ''), "
                            "(2, 'user', 3, 'own', 'main', '')"));
    ASSERT_TRUE(store->Exec(ctx,
                            "INSERT INTO repo_members (repo_id, user_id, role) VALUES "
                            "(1, 1, 'maintainer'), (1, 2, 'maintainer'), (1, 3, 'reporter'), "
                            "(1, 4, 'developer'), (1, 5, 'reporter'), (2, 4, 'reporter')"));
  }
  {
    // As a file from before the mark has it.
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    // Removing the column makes the next open see a file without the mark, so the upgrade adds it
    // again and runs the marking on the rows above.
    db.exec("ALTER TABLE repo_members DROP COLUMN granted");
  }
  // Returns the marks as text such as "1/4:0", meaning repository 1, user 4, not marked. The inner
  // query sorts the rows before they are joined, and the connection closes on return, so it does
  // not overlap the next open.
  auto marks = [&] {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    return One(db,
               "SELECT group_concat(repo_id || '/' || user_id || ':' || granted, ' ') FROM "
               "(SELECT * FROM repo_members ORDER BY repo_id, user_id)");
  };
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
  }
  // Also shows that the column returns in its expected place with its expected declaration, since
  // the texts are compared to the letter.
  EXPECT_EQ(SchemaText(path), ExpectedSchema());
  // The maintainers' rows and the developer's reporter row are the group's; the developer set
  // to developer, a user no longer in the group and a personal repository's row are not.
  EXPECT_EQ(marks(), "1/1:1 1/2:1 1/3:1 1/4:0 1/5:0 2/4:0");
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    // User 4 now holds exactly what the group's default would give. If the marking ran again at
    // the next open, this row would wrongly turn into 1/4:1.
    db.exec("UPDATE repo_members SET role = 'reporter' WHERE user_id = 4 AND repo_id = 1");
  }
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
  }
  // The same string as before the update: the column already existed at this open, so no row was
  // judged anew.
  EXPECT_EQ(marks(), "1/1:1 1/2:1 1/3:1 1/4:0 1/5:0 2/4:0");
}

// SQLite hands out the largest row id plus one, so deleting the newest row would give its id
// to the next one; queued work, the read cache and pages that keep the id would then reach the
// newcomer. In a fresh file and in one from before ids were kept, whose sequences start at the
// largest id it holds.
TEST(Schema, IdsOfDeletedRowsAreNeverHandedOutAgain) {
  TempDir dir;
  const std::string fresh = dir.Sub("fresh.db");
  { ASSERT_TRUE(MustOpen(fresh)); }
  const std::string old = dir.Sub("old.db");
  {
    SQLite::Database db(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(kOldShape);
    // Repository 5 leaves a gap after 1, so a sequence started from the number of rows (2) would
    // differ from one started from the largest id (5). The session refers to user 1 and is used
    // further down to see whether the cascade still works.
    db.exec(
        "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) VALUES "
        "(5, 'user', 1, 'shed', 'main', 't');"
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES "
        "users(id) ON DELETE CASCADE, access_token TEXT NOT NULL, expires_at TEXT NOT NULL, csrf "
        "TEXT NOT NULL, created_at TEXT NOT NULL);"
        "INSERT INTO sessions VALUES ('s', 1, '', '', '', '')");
  }
  const auto ctx = testing::Ctx();
  for (const std::string& path : {fresh, old}) {
    SCOPED_TRACE(path);
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    // Inserts one row and returns its id, or 0 when the insert fails. The names and auth ids are
    // derived from the present maximum inside the SQL, so repeated calls do not collide with rows
    // that are still there; in the old file the first new user gets auth_id 43.
    auto add = [&](std::string_view table) -> std::int64_t {
      const std::string sql =
          table == "users"
              ? "INSERT INTO users (auth_id, username, created_at, updated_at) VALUES "
                "((SELECT ifnull(max(auth_id), 0) + 1 FROM users), 'u' || "
                "(SELECT ifnull(max(auth_id), 0) + 1 FROM users), '', '')"
              : "INSERT INTO repos (owner_kind, owner_id, name, default_branch, created_at) "
                "VALUES ('user', 1, 'r' || (SELECT ifnull(max(id), 0) + 1 FROM repos), 'main', "
                "'')";
      auto done = store->Exec(ctx, sql);
      EXPECT_TRUE(done) << done.error().Text();
      return done ? done->last_insert_id : 0;
    };
    for (std::string_view table : {"users", "repos"}) {
      SCOPED_TRACE(std::string(table));
      const std::int64_t newest = add(table);
      // 0 is the failure value of add, so the test stops here before it deletes by an id that does
      // not exist.
      ASSERT_GT(newest, 0);
      ASSERT_TRUE(
          store->Exec(ctx, "DELETE FROM " + std::string(table) + " WHERE id = ?", {newest}));
      // In the old file the repository added first gets id 6; once that is deleted the next must
      // get 7. Without a kept sequence SQLite would return to the largest remaining id, 5, and
      // hand out 6 again.
      EXPECT_EQ(add(table), newest + 1);
    }
    // The rebuilt tables are the ones the others refer to: their references still hold.
    EXPECT_TRUE(store->Query(ctx, "PRAGMA foreign_key_check")->empty());
    // In the old file this removes session 's' through ON DELETE CASCADE, which needs the
    // reference to point at the rebuilt users table. In the fresh file user 1 is already deleted
    // and sessions is empty, so the count is 0 there too.
    ASSERT_TRUE(store->Exec(ctx, "DELETE FROM users WHERE id = 1"));
    EXPECT_EQ(store->QueryRow(ctx, "SELECT count(*) FROM sessions")->Int(0), 0);
  }
  // The old file's repository 5 was its largest: the next id follows it.
  SQLite::Database db(old, SQLite::OPEN_READONLY);
  // Repository 6 was added and deleted in the loop, and 7 came after it, which leaves 1, 5 and 7.
  EXPECT_EQ(One(db, "SELECT group_concat(id) FROM (SELECT id FROM repos ORDER BY id)"), "1,5,7");
}

// Makes a file unwritable even for root (who ignores permission bits) with the immutable
// attribute; undone when the guard ends so the temporary folder can be removed.
class Unwritable {
 public:
  // Without root, clearing the write bits is enough. Root needs the attribute as well, and not
  // every file system supports it, so the outcome is kept in ok_ for the caller to check.
  explicit Unwritable(const std::string& path) : path_(path) {
    chmod(path.c_str(), 0444);
    if (geteuid() != 0) {
      ok_ = true;
      return;
    }
    ok_ = setFlag(true);
    // Remembers that the attribute was really set, so that the destructor does not try to clear
    // one that was not.
    immutable_ = ok_;
  }
  // The attribute has to go first: while a file is immutable, even root cannot change its mode or
  // delete it.
  ~Unwritable() {
    if (immutable_) setFlag(false);
    chmod(path_.c_str(), 0644);
  }
  bool ok() const { return ok_; }

 private:
  // Reads the present flags, changes the one bit and writes the word back, so that the file's
  // other attributes stay as they were. Returns false when the file cannot be opened or either
  // ioctl fails.
  bool setFlag(bool on) {
    // Read-only access is enough for these ioctls, and it is what an already immutable file still
    // allows when the flag is to be cleared.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
  bool immutable_ = false;
};

TEST(Schema, FileThatIsNoDatabaseIsRefusedUntouched) {
  TempDir dir;
  // 35 bytes of text and 5000 of filler, 5035 in total. That is well past the 100-byte SQLite
  // header, so the refusal is about the content and not about a short file; an empty file would
  // count as a new database.
  const std::string content = "these are my notes, not a database\n" + std::string(5000, 'x');
  const std::string path = dir.Write("wendrix.db", content);
  // Store::Open is called directly here, because the failure itself is what the test examines.
  auto store = Store::Open(path, testing::TestKey());
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Text(), HasSubstr("not a database"));
  EXPECT_EQ(FileBytes(path), content);
}

TEST(Schema, UnwritableFileIsRefusedUntouched) {
  TempDir dir;
  // An older file, so the upgrade has something to write.
  const std::string path = dir.Sub("wendrix.db");
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(kOldShape);
  }
  // And an up-to-date one, where only the fix-up and back-fill would write.
  const std::string current = dir.Sub("current.db");
  { ASSERT_TRUE(MustOpen(current)); }

  // Both files must be refused with an error and not opened for reading only: the old one fails in
  // its upgrade, the current one in the work done at each open.
  for (const std::string& p : {path, current}) {
    const std::string before = FileBytes(p);
    // The guard lives for one round of the loop. Its destructor also runs when an assertion or the
    // skip leaves the test early, so the temporary folder can still be removed.
    Unwritable guard(p);
    if (!guard.ok()) GTEST_SKIP() << "cannot make a file unwritable here";
    auto store = Store::Open(p, testing::TestKey());
    ASSERT_FALSE(store) << p;
    // Matches SQLite's own wording, "attempt to write a readonly database", which shows that a
    // write was tried and refused.
    EXPECT_THAT(store.error().Text(), HasSubstr("readonly")) << p;
    EXPECT_TRUE(FileBytes(p) == before) << p;
  }
}

TEST(Schema, LockedFileIsRefusedAfterTheBusyTimeout) {
  TempDir dir;
  const std::string path = dir.Sub("wendrix.db");
  { ASSERT_TRUE(MustOpen(path)); }
  const std::string before = FileBytes(path);

  // Another program holds the write lock for longer than the busy timeout.
  SQLite::Database other(path, SQLite::OPEN_READWRITE);
  // In WAL mode this keeps out other writers but not readers, so the store gets as far as its
  // first write and waits there. Nothing is written inside the transaction, so the rollback leaves
  // the file as it was.
  other.exec("BEGIN EXCLUSIVE");
  // Blocks for the whole busy timeout of 5 seconds, since the lock is released further down on
  // this same thread.
  auto store = Store::Open(path, testing::TestKey());
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Text(), HasSubstr("locked"));
  other.exec("ROLLBACK");
  EXPECT_TRUE(FileBytes(path) == before);

  // The failed open kept no connection: the file opens normally once the lock is gone.
  EXPECT_TRUE(MustOpen(path));
}

// Several programs starting at once on a new state folder each open the same new file: none
// fails on a lock it could have waited for, and the schema is whole. Two openers meeting halfway
// were once answered "locked" at once, without the busy wait; a refusal after the whole busy
// timeout (5 s) is the wait doing its job, when one opener's set-up held the write lock that
// long on a machine busy with the whole test suite.
TEST(Schema, ManyFirstOpensAtOnceAllSucceed) {
  using Clock = std::chrono::steady_clock;
  const auto busy = std::chrono::milliseconds(Store::kBusyTimeoutMs);
  // The race exists only while the file is being created, so each round takes a new folder.
  // Repeating it raises the chance that two openers meet halfway.
  for (int round = 0; round < 12; ++round) {
    TempDir dir;
    const std::string path = dir.Sub("wendrix.db");
    constexpr int kOpeners = 4;
    // Both vectors get their full size before the threads start, and each thread writes its own
    // element only. That is why no mutex is needed and why they must not grow while the threads
    // run.
    std::vector<std::string> errors(kOpeners);
    std::vector<Clock::duration> waited(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      // i is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        auto store = Store::Open(path, testing::TestKey());
        waited[i] = Clock::now() - start;
        if (!store) errors[i] = store.error().Text();
      });
    }
    // Joining comes before the results are read: it makes the threads' writes visible here and
    // ensures that their stores are closed before the schema is examined.
    for (auto& t : threads) t.join();
    int opened = 0;
    for (int i = 0; i < kOpeners; ++i) {
      if (errors[i].empty()) {
        ++opened;
        continue;
      }
      // Being locked out is the one failure accepted, and only after the full wait. A refusal
      // after, say, 20 ms fails the next check, because the opener gave up on a lock it could have
      // waited for.
      EXPECT_EQ(errors[i], "database is locked") << "round " << round << " opener " << i;
      EXPECT_GE(waited[i], busy) << "refused before the busy timeout: round " << round << " opener "
                                 << i;
    }
    // Without this a round in which all four openers were refused after their wait would pass.
    EXPECT_GE(opened, 1) << round;
    // A file made by a single opener is the reference, so a schema left half finished by the race
    // shows up as a difference.
    ASSERT_TRUE(MustOpen(dir.Sub("fresh.db")));
    EXPECT_EQ(SchemaText(path), SchemaText(dir.Sub("fresh.db"))) << round;
  }
}

}  // namespace
}  // namespace wendrix::store
