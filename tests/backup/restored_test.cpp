// The database of a restore archive, judged before it replaces the live one: a copy made by the
// store as the backup protocol makes it, then changed by hand the ways a hostile archive would.
#include "backup/restored.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/files.h"
#include "base/strings.h"
#include "store/store.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using ::testing::HasSubstr;

// Runs SQL on a database file the way a hand with sqlite3 would (no foreign keys).
void ExecOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql.substr(0, 200) << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The store's own copy of a fresh database, as a restore archive holds it.
struct StagedDB {
  testing::TempDir dir;
  std::string data = dir.Sub("data");
  std::string path = dir.Sub("staged.db");
  StagedDB() {
    auto live = store::Store::Open(dir.Sub("live.db"), std::string(32, 'k'));
    EXPECT_TRUE(live) << live.error().Text();
    EXPECT_TRUE((*live)->Snapshot(base::Context::Background(), path));
  }
  void exec(const std::string& sql) { ExecOn(path, sql); }
};

// Judges the copy: accepted when error is empty, else refused with an error holding it.
void ExpectJudged(const StagedDB& db, const std::string& error) {
  auto judged = CheckRestoredDatabase(db.path, db.data);
  if (error.empty()) {
    EXPECT_TRUE(judged) << judged.error().Text();
  } else {
    ASSERT_FALSE(judged);
    EXPECT_THAT(judged.error().Text(), HasSubstr(error));
  }
}

// Rows as the product writes them: a user, a group, a repository of each, a release asset and
// an artifact in their folders of the data disk.
std::string productRows(const std::string& data) {
  return base::ReplaceAll(
      "INSERT INTO users (id, auth_id, username, created_at, updated_at) VALUES "
      "(1, 1, 'rix', 't', 't');"
      "INSERT INTO groups (id, name, path, created_by, created_at) VALUES "
      "(1, 'Pub', 'pub', 1, 't');"
      "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) VALUES "
      "(1, 'user', 1, 'garden', 'main', 't'), (2, 'group', 1, 'my.site-2_x', 'main', 't');"
      "INSERT INTO releases (id, repo_id, tag, commit_sha, name, created_at) VALUES "
      "(1, 1, 'v1', 'c', 'v1', 't');"
      "INSERT INTO release_assets (release_id, name, storage_path, size) VALUES "
      "(1, 'app.zip', '{DATA}/releases/rix/garden/v1/app.zip', 3);"
      "INSERT INTO artifacts (job_id, path, storage_path, size) VALUES "
      "(3, 'out/a.txt', '{DATA}/artifacts/3/out/a.txt', 1);",
      "{DATA}", data);
}

TEST(CheckRestoredDatabase, NamesAndStoredPathsMustBeThoseTheProductMakes) {
  struct Case {
    std::string name;
    std::string sql;    // After the product's rows; {DATA} is the data disk.
    std::string error;  // Empty: accepted.
  };
  const Case kCases[] = {
      {"the product's own rows", "", ""},
      {"a group path into a repository's objects",
       "INSERT INTO groups (name, path, created_by, created_at) VALUES "
       "('x', 'rix/garden.git/objects', 1, 't')",
       "ongeldig groepspad \"rix/garden.git/objects\""},
      {"a group path into the releases folder", "UPDATE groups SET path = '../releases'",
       "ongeldig groepspad \"../releases\""},
      {"a user name into another installation",
       "UPDATE users SET username = '../../../other/storage/repos/rix'",
       "ongeldige gebruikersnaam \"../../../other/storage/repos/rix\""},
      {"a reserved user name", "UPDATE users SET username = 'admin'",
       "ongeldige gebruikersnaam \"admin\""},
      {"a user name of 64 characters", "UPDATE users SET username = '" + std::string(64, 'a') + "'",
       "ongeldige gebruikersnaam"},
      {"a user name with a NUL and a slash after it",
       "UPDATE users SET username = CAST(x'726978002f2e2e' AS TEXT)", "ongeldige gebruikersnaam"},
      {"a user name as a blob", "UPDATE users SET username = x'2e2e'",
       "ongeldige gebruikersnaam \"..\""},
      {"a repository name with a slash", "UPDATE repos SET name = 'a/b' WHERE id = 1",
       "ongeldige repositorynaam \"a/b\""},
      {"a repository name ending in .git", "UPDATE repos SET name = 'nest.git' WHERE id = 1",
       "ongeldige repositorynaam"},
      {"a repository name of dots", "UPDATE repos SET name = '..' WHERE id = 1",
       "ongeldige repositorynaam"},
      {"an asset that is a system file", "UPDATE release_assets SET storage_path = '/etc/shadow'",
       "release_assets.storage_path \"/etc/shadow\" ligt niet in releases"},
      {"an asset that climbs out",
       "UPDATE release_assets SET storage_path = '{DATA}/releases/../../etc/shadow'",
       "release_assets.storage_path"},
      {"an asset in a folder that only begins like releases",
       "UPDATE release_assets SET storage_path = '{DATA}/releases-x/a'",
       "release_assets.storage_path"},
      {"an asset that is the releases folder",
       "UPDATE release_assets SET storage_path = '{DATA}/releases'", "release_assets.storage_path"},
      {"an asset among the artifacts",
       "UPDATE release_assets SET storage_path = '{DATA}/artifacts/3/out/a.txt'",
       "release_assets.storage_path"},
      {"a relative asset path", "UPDATE release_assets SET storage_path = 'releases/a'",
       "release_assets.storage_path"},
      {"an artifact that is the server's configuration",
       "UPDATE artifacts SET storage_path = '/etc/wendrix/config.yaml'",
       "artifacts.storage_path \"/etc/wendrix/config.yaml\" ligt niet in artifacts"},
      {"an artifact with a doubled slash",
       "UPDATE artifacts SET storage_path = '{DATA}/artifacts//3/a'", "artifacts.storage_path"},
      {"users as a view that says what the check wants to hear",
       "ALTER TABLE users RENAME TO people; CREATE VIEW users AS SELECT 1 AS id, 'rix' AS username",
       "users is geen tabel"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StagedDB db;
    db.exec(productRows(db.data));
    if (!c.sql.empty()) db.exec(base::ReplaceAll(c.sql, "{DATA}", db.data));
    const std::string before = *base::ReadFile(db.path);
    ExpectJudged(db, c.error);
    EXPECT_EQ(*base::ReadFile(db.path), before) << "judging changes nothing";
    EXPECT_FALSE(base::Exists(db.path + "-wal"));
  }
}

// Ref names, patterns and branch filters as the product stores them: a merge request from a
// branch that only git's rules restrict, one from a fork, pipelines of a branch a push made with
// a leading "-" and of a tag, releases of a tag and of a tag named like one of git's own refs
// (made before names like that were refused), patterns and filters of both kinds.
constexpr const char* kRefRows =
    "INSERT INTO users (id, auth_id, username, created_at, updated_at) VALUES "
    "(1, 1, 'rix', 't', 't');"
    "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) VALUES "
    "(1, 'user', 1, 'garden', 'main', 't'), (2, 'user', 1, 'yard', 'release/v1.x', 't');"
    "INSERT INTO merge_requests (id, repo_id, number, title, source_branch, target_branch, "
    "author_id, status, created_at, updated_at, source_repo_id, source_repo_branch) VALUES "
    "(1, 1, 1, 't', 'feat/Ã©tÃ©+1', 'main', 1, 'open', 't', 't', 0, ''),"
    "(2, 1, 2, 't', 'forks/2/fix', 'release/v1.x', 1, 'merged', 't', 't', 2, 'fix');"
    "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) VALUES "
    "(1, 1, 'c', 'refs/heads/-dash', 'success', 't'), (2, 1, 'c', 'refs/tags/v1.0', 'success', "
    "'t');"
    "INSERT INTO releases (id, repo_id, tag, commit_sha, name, created_at) VALUES "
    "(1, 1, 'v1.0', 'c', 'v1', 't'), (2, 1, 'HEAD', 'c', 'old', 't');"
    "INSERT INTO protected_branches (repo_id, pattern) VALUES (1, 'main'), (1, 'release/*'),"
    "(1, 'a	b');"
    "INSERT INTO protected_tags (repo_id, pattern) VALUES (1, 'v*');"
    "INSERT INTO webhooks (scope_kind, scope_id, name, preset, url_template, headers_json, "
    "body_template, events_json, branch_filter, created_at) VALUES "
    "('repo', 1, 'a', 'custom', 'u', '{}', '', '[]', '', 't'),"
    "('repo', 1, 'b', 'custom', 'u', '{}', '', '[]', 're:^feat/', 't'),"
    "('repo', 1, 'c', 'custom', 'u', '{}', '', '[]', 'main', 't');";

TEST(CheckRestoredDatabase, RefNamesMustBeThoseTheProductAdmits) {
  struct Case {
    std::string name;
    std::string sql;    // After the rows above.
    std::string error;  // Empty: accepted.
  };
  const Case kCases[] = {
      {"the product's own rows", "", ""},
      {"a merge request whose target branch is an output option",
       "UPDATE merge_requests SET target_branch = '--output=/srv/x/' WHERE id = 1",
       "ongeldige waarde \"--output=/srv/x/\" in merge_requests.target_branch"},
      {"a merge request whose source branch is an absolute path",
       "UPDATE merge_requests SET source_branch = '/victim.txt' WHERE id = 1",
       "ongeldige waarde \"/victim.txt\" in merge_requests.source_branch"},
      {"a source branch beginning with a dash",
       "UPDATE merge_requests SET source_branch = '-x' WHERE id = 1",
       "in merge_requests.source_branch"},
      {"a source branch with a blank", "UPDATE merge_requests SET source_branch = 'a b'",
       "in merge_requests.source_branch"},
      {"a source branch with a range", "UPDATE merge_requests SET source_branch = 'a..b'",
       "in merge_requests.source_branch"},
      {"a source branch with a revision suffix",
       "UPDATE merge_requests SET source_branch = 'main^{tree}'",
       "in merge_requests.source_branch"},
      {"an empty target branch", "UPDATE merge_requests SET target_branch = ''",
       "in merge_requests.target_branch"},
      {"a fork's branch that is an option",
       "UPDATE merge_requests SET source_repo_branch = '--upload-pack=x' WHERE id = 2",
       "in merge_requests.source_repo_branch"},
      {"a default branch that is an output option",
       "UPDATE repos SET default_branch = '--output=/srv/x' WHERE id = 1",
       "ongeldige waarde \"--output=/srv/x\" in repos.default_branch"},
      {"a default branch ending in .lock", "UPDATE repos SET default_branch = 'main.lock'",
       "in repos.default_branch"},
      {"a default branch with a control character",
       "UPDATE repos SET default_branch = 'ma' || char(10) || 'in'", "in repos.default_branch"},
      {"a pipeline of a ref outside branches and tags",
       "UPDATE pipelines SET ref = '--output=/srv/x' WHERE id = 1", "in pipelines.ref"},
      {"a pipeline of a short branch name", "UPDATE pipelines SET ref = 'main' WHERE id = 1", ""},
      {"a pipeline of a short name that is an option",
       "UPDATE pipelines SET ref = '-x' WHERE id = 1", "in pipelines.ref"},
      {"a pipeline of a tag beginning with a dash",
       "UPDATE pipelines SET ref = 'refs/tags/-v1' WHERE id = 2", "in pipelines.ref"},
      {"a pipeline of a branch with a doubled slash",
       "UPDATE pipelines SET ref = 'refs/heads/a//b' WHERE id = 1", "in pipelines.ref"},
      {"a release of a tag that is an option",
       "UPDATE releases SET tag = '--output=x' WHERE id = 1", "in releases.tag"},
      {"a release of a tag with a slash", "UPDATE releases SET tag = '../../x' WHERE id = 1",
       "in releases.tag"},
      {"a release of a tag git refuses", "UPDATE releases SET tag = 'v1.lock' WHERE id = 1",
       "in releases.tag"},
      {"a protected pattern with a line feed",
       "UPDATE protected_branches SET pattern = 'main' || char(10) || '*' WHERE pattern = 'main'",
       "in protected_branches.pattern"},
      {"a protected pattern with a blank around it",
       "UPDATE protected_branches SET pattern = ' main' WHERE pattern = 'main'",
       "in protected_branches.pattern"},
      {"an empty tag pattern", "UPDATE protected_tags SET pattern = ''",
       "in protected_tags.pattern"},
      {"a tag pattern with dots", "UPDATE protected_tags SET pattern = 'v..'",
       "in protected_tags.pattern"},
      {"a branch filter that does not compile",
       "UPDATE webhooks SET branch_filter = 're:(' WHERE name = 'b'", "in webhooks.branch_filter"},
      {"a branch filter with a blank around it",
       "UPDATE webhooks SET branch_filter = 'main ' WHERE name = 'c'", "in webhooks.branch_filter"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StagedDB db;
    db.exec(kRefRows);
    if (!c.sql.empty()) db.exec(c.sql);
    ExpectJudged(db, c.error);
  }
}

TEST(CheckRestoredDatabase, WithoutADataDiskNoStoredPathPassesAndGarbageIsRefused) {
  StagedDB db;
  db.exec(productRows(db.data));
  auto judged = CheckRestoredDatabase(db.path, "");
  ASSERT_FALSE(judged);
  EXPECT_THAT(judged.error().Text(), HasSubstr("release_assets.storage_path"));

  StagedDB empty;
  EXPECT_TRUE(CheckRestoredDatabase(empty.path, "")) << "a database without such rows";

  testing::TempDir dir;
  const std::string garbage = dir.Write("db", "restored db, but no database");
  EXPECT_FALSE(CheckRestoredDatabase(garbage, dir.Sub("data")));
}

// One row in each table of a text with a limit, beside the product's rows.
constexpr const char* kLimitedRows =
    "INSERT INTO access_tokens (user_id, name, token_hash, prefix, created_at) VALUES "
    "(1, 'ci', 'h', 'wx_', 't');"
    "INSERT INTO merge_requests (id, repo_id, number, title, source_branch, target_branch, "
    "author_id, status, created_at, updated_at) VALUES (1, 1, 1, 'x', 'topic', 'main', 1, 'open', "
    "'t', 't');"
    "INSERT INTO notes (repo_id, mr_id, author_id, body, created_at) VALUES (1, 1, 1, 'n', 't');"
    "INSERT INTO mr_events (repo_id, mr_id, kind, created_at) VALUES (1, 1, 'retitled', 't');"
    "INSERT INTO issues (id, repo_id, number, title, author_id, created_at, updated_at) VALUES "
    "(1, 1, 1, 'x', 1, 't', 't');"
    "INSERT INTO issue_notes (repo_id, issue_id, author_id, body, created_at) VALUES "
    "(1, 1, 1, 'n', 't');"
    "INSERT INTO labels (repo_id, name, color) VALUES (1, 'bug', '#428fdc');"
    "INSERT INTO milestones (repo_id, title) VALUES (1, 'one');"
    "INSERT INTO webhooks (id, scope_kind, scope_id, name, preset, url_template, headers_json, "
    "body_template, events_json, created_at) VALUES (1, 'repo', 1, 'a', 'custom', 'u', '{}', '', "
    "'[]', 't');"
    "INSERT INTO webhook_deliveries (webhook_id, event_type, created_at) VALUES (1, 'push', 't');"
    "INSERT INTO runners (owner_kind, owner_id, name, token_hash, created_at) VALUES "
    "('global', 0, 'r', 'h', 't');";

// Every text whose length the product bounds comes back at its limit, and one character or byte
// past it refuses the archive: characters are counted (two bytes each here), bytes measured.
TEST(PrepareRestoredDatabase, TextsComeBackUpToTheirFieldsLimit) {
  StagedDB made;
  made.exec(productRows(made.data) + kLimitedRows);
  auto text = [](const store::FieldLimit& limit, std::size_t n) {
    std::string value;
    for (std::size_t i = 0; i < n; ++i)
      value += limit.In == store::FieldLimit::Unit::kCharacters ? "\xc3\xa9" : "a";
    return "UPDATE " + std::string(limit.Table) + " SET " + std::string(limit.Column) + " = '" +
           value + "';";
  };
  const std::string path = made.dir.Sub("case.db");
  auto prepare = [&](const std::string& sql) {
    EXPECT_TRUE(base::WriteFileAtomic(path, base::ReadFile(made.path).value_or(""), 0600));
    ExecOn(path, sql);
    return PrepareRestoredDatabase(path, made.data, nullptr);
  };
  std::string atLimits;
  for (const store::FieldLimit& limit : RestoredFieldLimits()) atLimits += text(limit, limit.Max);
  auto prepared = prepare(atLimits);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  for (const store::FieldLimit& limit : RestoredFieldLimits()) {
    const std::string column = std::string(limit.Table) + "." + std::string(limit.Column);
    SCOPED_TRACE(column);
    prepared = prepare(text(limit, limit.Max + 1));
    ASSERT_FALSE(prepared);
    const bool chars = limit.In == store::FieldLimit::Unit::kCharacters;
    EXPECT_THAT(prepared.error().Text(),
                HasSubstr(column + " houdt een waarde van " + std::to_string(limit.Max + 1) +
                          (chars ? " tekens" : " bytes")));
  }
}

TEST(StoredPathInside, Cases) {
  struct Case {
    std::string name, stored, folder;
    bool inside;
  };
  const Case kCases[] = {
      {"a file below", "/d/releases/a/b", "/d/releases", true},
      {"the folder given with a trailing slash", "/d/releases/a", "/d/releases/", true},
      {"the folder itself", "/d/releases", "/d/releases", false},
      {"a sibling with the same beginning", "/d/releases2/a", "/d/releases", false},
      {"dot-dot", "/d/releases/../x", "/d/releases", false},
      {"dot", "/d/releases/./a", "/d/releases", false},
      {"trailing slash", "/d/releases/a/", "/d/releases", false},
      {"empty", "", "/d/releases", false},
      {"no folder", "/d/releases/a", "", false},
      {"a NUL", std::string("/d/releases/a\0/../../x", 22), "/d/releases", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(StoredPathInside(c.stored, c.folder), c.inside) << c.name;
}

}  // namespace
}  // namespace wendrix::backup
