// The database of a restore archive, judged before it replaces the live one: a copy made by the
// store as the backup protocol makes it, then changed by hand the ways a hostile archive would.
#include "backup/restored.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "store/outside.h"
#include "store/patterns.h"
#include "store/store.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using ::testing::HasSubstr;

// Runs SQL on a database file the way a hand with sqlite3 would (no foreign keys).
void ExecOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this helper alone, so after a failed open the calling test goes on with
  // the file as it was.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // One call runs the whole list of statements and stops at the first that fails. No transaction
  // is opened here, so whatever ran before the failing statement stays in the file.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql.substr(0, 200) << ": " << (err ? err : "");
  // The message comes from SQLite's allocator and has to go back to it; sqlite3_free accepts the
  // null pointer that a successful run leaves.
  sqlite3_free(err);
  sqlite3_close(db);
}

// The store's own copy of a fresh database, as a restore archive holds it.
struct StagedDB {
  // dir has to stay the first member: data and path are built from it in order of declaration, and
  // it is destroyed after them.
  testing::TempDir dir;
  std::string data = dir.Sub("data");
  std::string path = dir.Sub("staged.db");
  StagedDB() {
    // The checks in this constructor are EXPECT because gtest's fatal assertions contain a return
    // that a constructor does not allow. A failure here is reported and construction goes on.
    auto live = store::Store::Open(dir.Sub("live.db"), std::string(32, 'k'));
    EXPECT_TRUE(live) << live.error().Text();
    // The copy gets the schema a fresh store makes. From here on the tests change and judge path;
    // the live database beside it only served to make it.
    EXPECT_TRUE((*live)->Snapshot(base::Context::Background(), path));
  }
  void exec(const std::string& sql) { ExecOn(path, sql); }
};

// Judges the copy: accepted when error is empty, else refused with an error holding it.
void ExpectJudged(const StagedDB& db, const std::string& error) {
  // path and data come from the same StagedDB, so the folder the stored paths are held against is
  // the one put in for {DATA} in the rows. A different folder here would refuse even the product's
  // own rows.
  auto judged = CheckRestoredDatabase(db.path, db.data);
  if (error.empty()) {
    EXPECT_TRUE(judged) << judged.error().Text();
  } else {
    // Fatal, because the next line reads the error, which an accepted database does not have. As
    // the error is matched as a substring, a case may give the whole message or just the column it
    // has to name.
    ASSERT_FALSE(judged);
    EXPECT_THAT(judged.error().Text(), HasSubstr(error));
  }
}

// Rows as the product writes them: a user, a group, a repository of each, a release asset and
// an artifact in their folders of the data disk.
std::string productRows(const std::string& data) {
  // The ids are fixed so that the cases can aim at them: user 1, group 1, repository 1 of the user
  // and 2 of the group. With data "/tmp/x/data" the asset's path becomes
  // "/tmp/x/data/releases/rix/garden/v1/app.zip". The artifact names job 3, which gets no row
  // here; the insert passes because ExecOn leaves foreign keys off, and kLimitedRows adds that job
  // under the same number.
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

// The cases start from rows that are accepted and change them in one statement string, so a
// refusal can be put down to that change. They cover the names that become folders, the stored
// paths of assets and artifacts, and a table swapped for a view of the same name. Judging must
// also leave the file as it found it, byte for byte.
TEST(CheckRestoredDatabase, NamesAndStoredPathsMustBeThoseTheProductMakes) {
  struct Case {
    std::string name;
    std::string sql;    // After the product's rows; {DATA} is the data disk.
    std::string error;  // Empty: accepted.
  };
  // The first case is the baseline that the others depend on: if it were refused, their refusals
  // would prove nothing. The path cases tell a real folder test from a comparison of beginnings:
  // "{DATA}/releases-x/a" shares the text "{DATA}/releases" yet lies outside it, and
  // "{DATA}/releases/../../etc/shadow" begins inside and ends outside. Where the message quotes
  // the value, the test also fixes that the refusal shows what was found.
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
    // ExpectJudged and ExecOn report failures at their own lines, so the trace is what tells which
    // case failed.
    SCOPED_TRACE(c.name);
    // A new database for each case: a change left over from an earlier case would be refused for
    // the wrong reason.
    StagedDB db;
    // The product's rows go in first, since an UPDATE that matches no row succeeds without a word
    // and the case would then judge the unchanged baseline.
    db.exec(productRows(db.data));
    if (!c.sql.empty()) db.exec(base::ReplaceAll(c.sql, "{DATA}", db.data));
    // Read after the changes by hand and before the judging, so a difference later can come only
    // from the judging.
    const std::string before = *base::ReadFile(db.path);
    ExpectJudged(db, c.error);
    EXPECT_EQ(*base::ReadFile(db.path), before) << "judging changes nothing";
    // In write-ahead mode a change can sit in the -wal file while the main file keeps its bytes,
    // so the comparison above would not notice it. No such file may be left.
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

// Works like the test of names above, with kRefRows as the accepted rows. Refs matter because a
// value that begins with a dash can be read as an option when it reaches a git command line, and
// one with a range or a revision suffix means something other than a branch. The refusals have one
// form for all these columns: the value, then table and column.
TEST(CheckRestoredDatabase, RefNamesMustBeThoseTheProductAdmits) {
  struct Case {
    std::string name;
    std::string sql;    // After the rows above.
    std::string error;  // Empty: accepted.
  };
  // The rule depends on the column and on the form of the ref. A pipeline's "refs/heads/-dash" is
  // among the accepted rows, while "-x" and "refs/tags/-v1" are refused; the short name "main"
  // passes. A release's tag "HEAD" is accepted as an old row, but "v1.lock" is not. For patterns a
  // tab inside passes and a line feed does not. A filter that begins with "re:" has to compile,
  // and an empty filter is accepted where an empty tag pattern is refused.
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
    // These rows hold no {DATA}, so they go in without a replacement.
    db.exec(kRefRows);
    if (!c.sql.empty()) db.exec(c.sql);
    ExpectJudged(db, c.error);
  }
}

// Values whose field has a rule of its own must keep it: a label's colour, a due date, what a
// merged request merged; a repository holds no more protected patterns of a kind than adding
// them allows, as the pre-receive hook gets them all in one environment value.
TEST(CheckRestoredDatabase, StoredValuesKeepTheirFieldsRule) {
  // Adds values with a strict form to the accepted rows. Merge request 2, the merged one, gets a
  // head of 40 digits and a base of 64, the lengths of git's SHA-1 and SHA-256 object names, so
  // both lengths must pass. The issue's empty due date has to pass too.
  const std::string rows =
      std::string(kRefRows) +
      "INSERT INTO labels (repo_id, name, color) VALUES (1, 'bug', '#428fdc');"
      "INSERT INTO milestones (repo_id, title, due_on) VALUES (1, 'one', '2026-02-28');"
      "INSERT INTO issues (id, repo_id, number, title, author_id, due_on, created_at, "
      "updated_at) VALUES (1, 1, 1, 'x', 1, '', 't', 't');"
      "UPDATE merge_requests SET merged_head = '" +
      std::string(40, 'a') + "', merged_base = '" + std::string(64, '0') + "' WHERE id = 2;";
  // The repository's patterns of each kind up to the bound, then one more.
  auto patterns = [](const char* table, std::size_t n) {
    std::string sql;
    // Repository 2 has no patterns in kRefRows, so n is its whole count, and the numbered names
    // p0, p1 and so on keep the patterns distinct.
    for (std::size_t i = 0; i < n; ++i)
      sql += base::Sprintf("INSERT INTO %s (repo_id, pattern) VALUES (2, 'p%d');", table, i);
    return sql;
  };
  struct Case {
    std::string name;
    std::string sql;    // After the rows above.
    std::string error;  // Empty: accepted.
  };
  // The colour and date cases ask for a match of the whole value: "#428fdcx" begins with a good
  // colour and is refused, and "2026-02-30" has the right form but is no day. Both pattern tables
  // filled to kPatternsMax pass together, so the count is kept per table and not summed. The
  // refusal texts write 100 out, so a new kPatternsMax needs them changed as well.
  const Case kCases[] = {
      {"the product's own rows", "", ""},
      {"a colour with more after it", "UPDATE labels SET color = '#428fdc' || 'x'",
       "in labels.color"},
      {"a colour by name", "UPDATE labels SET color = 'red'",
       "ongeldige waarde \"red\" in labels.color"},
      {"a colour of five digits", "UPDATE labels SET color = '#12345'", "in labels.color"},
      {"a colour in upper case, which saving a label never stores",
       "UPDATE labels SET color = '#ABCDEF'", "in labels.color"},
      {"an empty colour", "UPDATE labels SET color = ''", "in labels.color"},
      {"a due date that is no day", "UPDATE issues SET due_on = '2026-02-30'", "in issues.due_on"},
      {"a due date of another form", "UPDATE milestones SET due_on = 'tomorrow'",
       "in milestones.due_on"},
      {"a due date with a blank", "UPDATE milestones SET due_on = ' 2026-02-28'",
       "in milestones.due_on"},
      {"a merged head that names a ref", "UPDATE merge_requests SET merged_head = 'main'",
       "in merge_requests.merged_head"},
      {"a merged base that is an option",
       "UPDATE merge_requests SET merged_base = '--output=/x' WHERE id = 2",
       "in merge_requests.merged_base"},
      {"a merged head in upper case",
       "UPDATE merge_requests SET merged_head = '" + std::string(40, 'A') + "' WHERE id = 2",
       "in merge_requests.merged_head"},
      {"as many branch and tag patterns as a repository may hold",
       patterns("protected_branches", store::kPatternsMax) +
           patterns("protected_tags", store::kPatternsMax),
       ""},
      {"one branch pattern more", patterns("protected_branches", store::kPatternsMax + 1),
       "protected_branches: repository 2 houdt meer dan 100 patronen"},
      {"one tag pattern more", patterns("protected_tags", store::kPatternsMax + 1),
       "protected_tags: repository 2 houdt meer dan 100 patronen"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StagedDB db;
    db.exec(rows);
    if (!c.sql.empty()) db.exec(c.sql);
    ExpectJudged(db, c.error);
  }
}

TEST(CheckRestoredDatabase, WithoutADataDiskNoStoredPathPassesAndGarbageIsRefused) {
  StagedDB db;
  db.exec(productRows(db.data));
  // The same rows are accepted when db.data is given. With an empty folder there is nothing a path
  // could lie in, in line with the "no folder" case of StoredPathInside, so the asset is refused
  // although its path is well formed.
  auto judged = CheckRestoredDatabase(db.path, "");
  ASSERT_FALSE(judged);
  EXPECT_THAT(judged.error().Text(), HasSubstr("release_assets.storage_path"));

  StagedDB empty;
  // Without assets or artifacts there is no stored path to judge, so the missing data disk alone
  // is no reason to refuse.
  EXPECT_TRUE(CheckRestoredDatabase(empty.path, "")) << "a database without such rows";

  testing::TempDir dir;
  const std::string garbage = dir.Write("db", "restored db, but no database");
  // SQLite reads a file's header at first use and not when it opens the file, so a successful open
  // proves nothing about garbage like this. A data folder is given here so that its absence cannot
  // be the cause of the refusal.
  EXPECT_FALSE(CheckRestoredDatabase(garbage, dir.Sub("data")));
}

// One row in each table of a text with a limit, beside the product's rows.
constexpr const char* kLimitedRows =
    "INSERT OR IGNORE INTO instance_settings (key, value) VALUES ('data_id', 'v');"
    "INSERT INTO runners (owner_kind, owner_id, name, token_hash, created_at) VALUES "
    "('global', 0, 'r', 'h', 't');"
    "INSERT INTO runner_reg_tokens (owner_kind, owner_id, token_hash, created_by, expires_at) "
    "VALUES ('global', 0, 'h', 1, 't');"
    "INSERT INTO job_runs (job_id) VALUES (1);"
    "INSERT INTO sessions (id, user_id, access_token, expires_at, csrf, created_at) VALUES "
    "('s', 1, 'a', 't', 'c', 't');"
    "INSERT INTO access_tokens (user_id, name, token_hash, prefix, created_at) VALUES "
    "(1, 'ci', 'h', 'wx_', 't');"
    "INSERT INTO ssh_keys (user_id, name, public_key, fingerprint, created_at) VALUES "
    "(1, 'k', 'ssh-ed25519 AAAA', 'f', 't');"
    "INSERT INTO group_members (group_id, user_id, role) VALUES (1, 1, 'owner');"
    "INSERT INTO repo_members (repo_id, user_id, role) VALUES (1, 1, 'maintainer');"
    "INSERT INTO pending_members (scope_kind, scope_id, username, role) VALUES "
    "('repo', 1, 'sam', 'developer');"
    "INSERT INTO protected_branches (repo_id, pattern) VALUES (1, 'main');"
    "INSERT INTO protected_tags (repo_id, pattern) VALUES (1, 'v*');"
    "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, created_at) VALUES "
    "('repo', 1, 'S', x'00', x'00', 't');"
    "INSERT INTO merge_requests (id, repo_id, number, title, source_branch, target_branch, "
    "author_id, status, created_at, updated_at) VALUES (1, 1, 1, 'x', 'topic', 'main', 1, 'open', "
    "'t', 't');"
    "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) VALUES "
    "(1, 1, 'c', 'refs/heads/main', 'success', 't');"
    "INSERT INTO jobs (id, pipeline_id, repo_id, name, stage, position, status, image, script, "
    "needs_json, needs_set, variables_json, artifact_paths) VALUES "
    "(3, 1, 1, 'j', 's', 0, 'success', 'i', 'x', '[]', 0, '{}', '[]');"
    "INSERT INTO job_log_parts (job_id, bytes, text) VALUES (3, 1, 'l');"
    "INSERT INTO job_tokens (job_id, token_hash, created_at) VALUES (3, 'h', 't');"
    "INSERT INTO contributions (user_id, repo_id, kind, ref, occurred_at) VALUES "
    "(1, 1, 'push', 'refs/heads/main', 't');"
    "INSERT INTO contribution_sync (repo_id, synced_at) VALUES (1, 't');"
    "INSERT INTO stars (user_id, repo_id, created_at) VALUES (1, 1, 't');"
    "INSERT INTO notes (repo_id, mr_id, author_id, body, created_at) VALUES (1, 1, 1, 'n', 't');"
    "INSERT INTO mr_events (repo_id, mr_id, kind, created_at) VALUES (1, 1, 'retitled', 't');"
    "INSERT INTO commit_pushers (repo_id, sha, user_id, author_name, author_email, created_at) "
    "VALUES (1, 'c', 1, 'a', 'e', 't');"
    "INSERT INTO approval_rules (scope_kind, scope_id) VALUES ('repo', 1);"
    "INSERT INTO reviews (repo_id, mr_id, user_id, status, updated_at) VALUES "
    "(1, 1, 1, 'approved', 't');"
    "INSERT INTO issues (id, repo_id, number, title, author_id, created_at, updated_at) VALUES "
    "(1, 1, 1, 'x', 1, 't', 't');"
    "INSERT INTO issue_notes (repo_id, issue_id, author_id, body, created_at) VALUES "
    "(1, 1, 1, 'n', 't');"
    "INSERT INTO labels (repo_id, name, color) VALUES (1, 'bug', '#428fdc');"
    "INSERT INTO milestones (repo_id, title) VALUES (1, 'one');"
    "INSERT INTO webhooks (id, scope_kind, scope_id, name, preset, url_template, headers_json, "
    "body_template, events_json, created_at) VALUES (1, 'repo', 1, 'a', 'custom', 'u', '{}', '', "
    "'[]', 't');"
    "INSERT INTO webhook_deliveries (webhook_id, event_type, created_at) VALUES (1, 'push', 't');";

// The product's schema: every column of every table as a fresh database holds it, with its
// declared type.
std::vector<std::pair<std::string, std::string>> productColumns(const std::string& path,
                                                                std::string_view type) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* db = nullptr;
  // Read-only, so a wrong path fails here; a plain open would create an empty database and return
  // no columns.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT m.name, c.name FROM sqlite_schema m, "
                               "pragma_table_info(m.name) c WHERE m.type = 'table' AND m.name "
                               "NOT LIKE 'sqlite_%' AND c.type = ?1 ORDER BY 1, 2",
                               -1, &st, nullptr),
            SQLITE_OK);
  // A string_view need not end in a NUL, so its length is passed; SQLITE_TRANSIENT makes SQLite
  // take its own copy.
  sqlite3_bind_text(st, 1, type.data(), static_cast<int>(type.size()), SQLITE_TRANSIENT);
  // An error ends the loop just as the last row does. The caller would notice the lost columns,
  // because its count would no longer equal the number of bounds.
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The text pointers hold only until the next step, so the pair copies them into strings at
    // once.
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while a
  // statement is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Every text and every blob the product's schema stores has a bound in the restore's list, so
// no field of an archive is taken at any size.
TEST(RestoredFieldLimits, EveryStoredTextHasABound) {
  StagedDB made;
  // Filled from the restore's list and then compared with the schema in both directions: a column
  // without a bound fails by name, a bound without a column fails by the count at the end.
  std::set<std::pair<std::string, std::string>> bounded;
  for (const store::FieldLimit& limit : RestoredFieldLimits()) {
    EXPECT_GT(limit.Max, 0u);
    // emplace reports false for a pair that is already there. Two entries for one column could
    // give it two different limits, and would also upset the count below.
    EXPECT_TRUE(bounded.emplace(limit.Table, limit.Column).second)
        << limit.Table << "." << limit.Column << " is listed twice";
  }
  std::size_t columns = 0;
  for (const char* type : {"TEXT", "BLOB"}) {
    for (const auto& column : productColumns(made.path, type)) {
      ++columns;
      EXPECT_TRUE(bounded.contains(column)) << column.first << "." << column.second;
    }
  }
  // The columns are distinct and each was looked up in bounded, so equal counts mean that the two
  // sets are the same. If a column were dropped from the schema and its bound kept, bounded would
  // be one larger.
  EXPECT_EQ(columns, bounded.size()) << "a bound of a column the product does not have";
}

// Every text whose length the product bounds comes back at its limit, and one character or byte
// past it refuses the archive: characters are counted (two bytes each here), bytes measured.
TEST(PrepareRestoredDatabase, TextsComeBackUpToTheirFieldsLimit) {
  StagedDB made;
  // Each bounded table needs a row. In an empty one MIN(rowid) is NULL, the UPDATE below matches
  // nothing, and the field would come out as accepted at any length. A new table with a text
  // therefore needs a row in kLimitedRows.
  made.exec(productRows(made.data) + kLimitedRows);
  // The value is made by SQLite itself, so a long one never passes through a statement's text:
  // n characters "é" or n bytes "a", or n bytes in a blob column; in the table's first row, so
  // no two rows of a unique column get the same.
  auto text = [](const store::FieldLimit& limit, std::size_t n) {
    const std::string table(limit.Table), column(limit.Column);
    // For a limit in characters the piece takes two bytes in UTF-8. With a limit of 10 the longest
    // accepted value is 20 bytes, so a check that counted bytes would refuse it.
    const std::string piece = limit.In == store::FieldLimit::Unit::kCharacters ? "\xc3\xa9" : "a";
    // hex(zeroblob(3)) is '000000', and replacing each '00' by the piece gives three pieces, so n
    // sets the length exactly. The declared type picks the branch, as a blob column has to receive
    // a blob. The row is found by rowid, which a table made WITHOUT ROWID does not have.
    return base::Sprintf(
        "UPDATE %s SET %s = CASE WHEN (SELECT type FROM pragma_table_info('%s') WHERE name = "
        "'%s') = 'BLOB' THEN zeroblob(%d) ELSE replace(hex(zeroblob(%d)), '00', '%s') END "
        "WHERE rowid = (SELECT MIN(rowid) FROM %s);",
        table, column, table, column, n, n, piece, table);
  };
  auto copy = [&](const std::string& path, const std::string& sql) {
    // Starts from the bytes of made each time and replaces what stood at path. made itself is only
    // read from here on, which lets the workers share it.
    EXPECT_TRUE(base::WriteFileAtomic(path, base::ReadFile(made.path).value_or(""), 0600));
    ExecOn(path, sql);
  };
  // At their limits the texts break the rules of names and refs, which a restore also applies,
  // so what is judged here is the copy that measures them.
  std::string atLimits;
  // All the fields are put at their limits in one database, so a single run shows that none of the
  // limits is off by one on the accepting side.
  for (const store::FieldLimit& limit : RestoredFieldLimits()) atLimits += text(limit, limit.Max);
  const std::string path = made.dir.Sub("case.db");
  copy(path, atLimits);
  auto kept = store::KeepOwnSchema(path, RestoredFieldLimits());
  // Stops before the longer part. A fatal return is still possible here because no thread is
  // running; leaving the test with unjoined threads would end the whole program.
  ASSERT_TRUE(kept) << kept.error().Text();
  // One past the limit, field by field; the fields are judged a few at once, each in a copy of
  // its own.
  const std::span<const store::FieldLimit> limits = RestoredFieldLimits();
  // Sized before the threads start and not resized afterwards. Each worker writes only the
  // elements of its own indexes, so no lock is needed.
  std::vector<std::string> errors(limits.size());
  constexpr std::size_t kAtOnce = 4;
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kAtOnce; ++w) {
    // w is captured by value because the loop goes on changing it while the worker runs; the rest
    // is captured by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, w] {
      const std::string own = made.dir.Sub("case-" + std::to_string(w) + ".db");
      // The workers share the fields by stride: with four of them, worker 1 takes 1, 5, 9 and so
      // on, so each field is judged once.
      for (std::size_t i = w; i < limits.size(); i += kAtOnce) {
        // A fresh copy in every round leaves this one field past its limit, with nothing carried
        // over from the round before.
        copy(own, text(limits[i], limits[i].Max + 1));
        auto prepared = PrepareRestoredDatabase(own, made.data, nullptr);
        // The word stands in for a message, so a field that was wrongly accepted shows up as such
        // in the failure below.
        errors[i] = prepared ? "accepted" : prepared.error().Text();
      }
    });
  }
  // The results may be read only after the joins, which also make the workers' writes visible to
  // this thread.
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const store::FieldLimit& limit = limits[i];
    const std::string column = std::string(limit.Table) + "." + std::string(limit.Column);
    const bool chars = limit.In == store::FieldLimit::Unit::kCharacters;
    // The message must name the column, the length found and its unit: with a limit of 100
    // characters, "101 tekens". Some of these values break a rule of names or refs too, so the
    // length has to be judged before those rules for this text to come out.
    EXPECT_THAT(errors[i],
                HasSubstr(column + " houdt een waarde van " + std::to_string(limit.Max + 1) +
                          (chars ? " tekens" : " bytes")))
        << column;
  }
}

// The folder test on its own, without a database. A path must lie strictly below the folder and be
// written plainly: dot parts, a trailing slash or a NUL refuse it even where the rest would fit.
TEST(StoredPathInside, Cases) {
  struct Case {
    std::string name, stored, folder;
    bool inside;
  };
  // The case with a NUL gives its length, 22: 13 characters up to the "a", the NUL, and 8 after
  // it. Without the length the string would end at the NUL and become "/d/releases/a", which is
  // inside.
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
