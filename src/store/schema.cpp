// The schema of the metadata database. Table and column names, types, constraints and
// defaults are the stored format: files written by any build must open in any later one, and
// backups copy the whole file. A column added after a table first shipped is never written
// into its CREATE statement: it is added by a follow-up statement, on fresh and old files
// alike, so both end with the same columns in the same order. The one change written into
// CREATE statements since is AUTOINCREMENT on the tables whose ids are never handed out twice;
// a file from before gets those tables rebuilt in place, to the same statements.
#include "store/schema.h"

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "store/repos_internal.h"
#include "store/store.h"

namespace wendrix::store {

const std::string_view kCreationScript = R"sql(
CREATE TABLE IF NOT EXISTS instance_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runners (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_kind TEXT NOT NULL,
  owner_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_by INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_seen TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS runner_reg_tokens (
  id INTEGER PRIMARY KEY,
  owner_kind TEXT NOT NULL,
  owner_id INTEGER NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_by INTEGER NOT NULL,
  expires_at TEXT NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS group_runner_optin (
  group_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  PRIMARY KEY (group_id, user_id)
);
CREATE TABLE IF NOT EXISTS job_runs (
  job_id INTEGER PRIMARY KEY,
  runner_id INTEGER NOT NULL DEFAULT 0,
  runner_name TEXT NOT NULL DEFAULT '',
  offer_tier INTEGER NOT NULL DEFAULT 0,
  offer_at TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  auth_id INTEGER NOT NULL UNIQUE,
  username TEXT NOT NULL UNIQUE,
  avatar_url TEXT NOT NULL DEFAULT '',
  auth_admin INTEGER NOT NULL DEFAULT 0,
  instance_admin INTEGER NOT NULL DEFAULT 0,
  language TEXT NOT NULL DEFAULT 'en',
  display_name TEXT NOT NULL DEFAULT '',
  bio TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  access_token TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  csrf TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS access_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  expires_at TEXT
);
CREATE TABLE IF NOT EXISTS ssh_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  public_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL DEFAULT 'private',
  default_role TEXT NOT NULL DEFAULT 'developer',
  logo_mime TEXT NOT NULL DEFAULT '',
  created_by INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS group_members (
  group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  PRIMARY KEY (group_id, user_id)
);
CREATE TABLE IF NOT EXISTS repos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_kind TEXT NOT NULL,
  owner_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  default_branch TEXT NOT NULL,
  visibility TEXT NOT NULL DEFAULT 'private',
  logo_mime TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE (owner_kind, owner_id, name)
);
CREATE TABLE IF NOT EXISTS repo_members (
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  PRIMARY KEY (repo_id, user_id)
);
CREATE TABLE IF NOT EXISTS pending_members (
  id INTEGER PRIMARY KEY,
  scope_kind TEXT NOT NULL,
  scope_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  role TEXT NOT NULL,
  UNIQUE (scope_kind, scope_id, username)
);
CREATE TABLE IF NOT EXISTS protected_branches (
  id INTEGER PRIMARY KEY,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  pattern TEXT NOT NULL,
  UNIQUE (repo_id, pattern)
);
CREATE TABLE IF NOT EXISTS protected_tags (
  id INTEGER PRIMARY KEY,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  pattern TEXT NOT NULL,
  UNIQUE (repo_id, pattern)
);
CREATE TABLE IF NOT EXISTS secrets (
  id INTEGER PRIMARY KEY,
  scope_kind TEXT NOT NULL,
  scope_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  ciphertext BLOB NOT NULL,
  nonce BLOB NOT NULL,
  protected INTEGER NOT NULL DEFAULT 0,
  invisible INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (scope_kind, scope_id, name)
);
CREATE TABLE IF NOT EXISTS webhooks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scope_kind TEXT NOT NULL,
  scope_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  preset TEXT NOT NULL,
  url_template TEXT NOT NULL,
  headers_json TEXT NOT NULL,
  body_template TEXT NOT NULL,
  events_json TEXT NOT NULL,
  branch_filter TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  method TEXT NOT NULL DEFAULT 'POST',
  fields_json TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS webhook_deliveries (
  id INTEGER PRIMARY KEY,
  webhook_id INTEGER NOT NULL REFERENCES webhooks(id) ON DELETE CASCADE,
  event_type TEXT NOT NULL,
  status_code INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS merge_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source_branch TEXT NOT NULL,
  target_branch TEXT NOT NULL,
  author_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  draft INTEGER NOT NULL DEFAULT 0,
  labels TEXT NOT NULL DEFAULT '',
  remove_source_branch INTEGER NOT NULL DEFAULT 1,
  squash INTEGER NOT NULL DEFAULT 0,
  squash_message TEXT NOT NULL DEFAULT '',
  UNIQUE (repo_id, number)
);

CREATE TABLE IF NOT EXISTS pipelines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  commit_sha TEXT NOT NULL,
  ref TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  source TEXT NOT NULL DEFAULT 'push',
  actor TEXT NOT NULL DEFAULT '',
  commit_title TEXT NOT NULL DEFAULT '',
  started_at TEXT
);
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pipeline_id INTEGER NOT NULL REFERENCES pipelines(id) ON DELETE CASCADE,
  repo_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  stage TEXT NOT NULL,
  position INTEGER NOT NULL,
  status TEXT NOT NULL,
  image TEXT NOT NULL,
  script TEXT NOT NULL,
  needs_json TEXT NOT NULL,
  needs_set INTEGER NOT NULL,
  variables_json TEXT NOT NULL,
  artifact_paths TEXT NOT NULL,
  artifact_expire_seconds INTEGER NOT NULL DEFAULT 0,
  allow_failure INTEGER NOT NULL DEFAULT 0,
  log TEXT NOT NULL DEFAULT '',
  started_at TEXT,
  finished_at TEXT,
  before_script TEXT NOT NULL DEFAULT '',
  after_script TEXT NOT NULL DEFAULT '',
  when_mode TEXT NOT NULL DEFAULT 'on_success',
  timeout_seconds INTEGER NOT NULL DEFAULT 0,
  failure_reason TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  cache_paths TEXT NOT NULL DEFAULT '[]',
  cache_key TEXT NOT NULL DEFAULT '',
  resource_group TEXT NOT NULL DEFAULT '',
  optional_json TEXT NOT NULL DEFAULT '[]',
  retry_max INTEGER NOT NULL DEFAULT 0,
  retry_when TEXT NOT NULL DEFAULT '[]',
  attempt INTEGER NOT NULL DEFAULT 0,
  services_json TEXT NOT NULL DEFAULT '[]',
  environment_name TEXT NOT NULL DEFAULT '',
  environment_url TEXT NOT NULL DEFAULT '',
  interruptible INTEGER NOT NULL DEFAULT 0,
  do_not_interrupt INTEGER NOT NULL DEFAULT 0,
  log_bytes INTEGER NOT NULL DEFAULT -1,
  UNIQUE (pipeline_id, name)
);
CREATE TABLE IF NOT EXISTS artifacts (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  storage_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  expires_at TEXT
);
CREATE TABLE IF NOT EXISTS job_log_parts (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  bytes INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS job_log_parts_job ON job_log_parts (job_id, id, bytes);
CREATE TABLE IF NOT EXISTS job_tokens (
  job_id INTEGER PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS releases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  name TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  author_id INTEGER,
  job_id INTEGER,
  created_at TEXT NOT NULL,
  UNIQUE (repo_id, tag)
);
CREATE TABLE IF NOT EXISTS release_assets (
  id INTEGER PRIMARY KEY,
  release_id INTEGER NOT NULL REFERENCES releases(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  storage_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  UNIQUE (release_id, name)
);

CREATE TABLE IF NOT EXISTS contributions (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  UNIQUE (repo_id, kind, ref)
);
CREATE INDEX IF NOT EXISTS contributions_repo_time ON contributions (repo_id, occurred_at);
CREATE INDEX IF NOT EXISTS contributions_user_time ON contributions (user_id, occurred_at);

CREATE TABLE IF NOT EXISTS contribution_sync (
  repo_id INTEGER PRIMARY KEY REFERENCES repos(id) ON DELETE CASCADE,
  synced_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stars (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, repo_id)
);
CREATE TABLE IF NOT EXISTS notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  mr_id INTEGER NOT NULL REFERENCES merge_requests(id) ON DELETE CASCADE,
  author_id INTEGER NOT NULL REFERENCES users(id),
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  file_path TEXT NOT NULL DEFAULT '',
  line_start INTEGER NOT NULL DEFAULT 0,
  line_end INTEGER NOT NULL DEFAULT 0,
  suggestion TEXT NOT NULL DEFAULT '',
  base_text TEXT NOT NULL DEFAULT '',
  parent_id INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS mr_events (
  id INTEGER PRIMARY KEY,
  repo_id INTEGER NOT NULL,
  mr_id INTEGER NOT NULL REFERENCES merge_requests(id) ON DELETE CASCADE,
  actor_id INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS mr_events_mr ON mr_events (mr_id, id);

CREATE TABLE IF NOT EXISTS commit_pushers (
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  sha TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id),
  author_name TEXT NOT NULL,
  author_email TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (repo_id, sha)
);
CREATE TABLE IF NOT EXISTS approval_rules (
  scope_kind TEXT NOT NULL,
  scope_id INTEGER NOT NULL,
  configured INTEGER NOT NULL DEFAULT 0,
  maintainer_required INTEGER NOT NULL DEFAULT 0,
  required_count INTEGER NOT NULL DEFAULT 1,
  developers_approve INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (scope_kind, scope_id)
);
CREATE TABLE IF NOT EXISTS reviews (
  id INTEGER PRIMARY KEY,
  repo_id INTEGER NOT NULL,
  mr_id INTEGER NOT NULL REFERENCES merge_requests(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (mr_id, user_id)
);
CREATE TABLE IF NOT EXISTS labels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  UNIQUE (repo_id, name)
);
CREATE TABLE IF NOT EXISTS milestones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  due_on TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'open',
  UNIQUE (repo_id, title)
);
CREATE TABLE IF NOT EXISTS issues (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL,
  number INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  author_id INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  confidential INTEGER NOT NULL DEFAULT 0,
  milestone_id INTEGER NOT NULL DEFAULT 0,
  due_on TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT NOT NULL DEFAULT '',
  UNIQUE (repo_id, number)
);
CREATE TABLE IF NOT EXISTS issue_labels (
  issue_id INTEGER NOT NULL,
  label_id INTEGER NOT NULL,
  PRIMARY KEY (issue_id, label_id)
);
CREATE TABLE IF NOT EXISTS issue_assignees (
  issue_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  PRIMARY KEY (issue_id, user_id)
);
CREATE TABLE IF NOT EXISTS issue_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL,
  issue_id INTEGER NOT NULL,
  author_id INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS issue_links (
  repo_id INTEGER NOT NULL,
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  PRIMARY KEY (a, b)
);
CREATE INDEX IF NOT EXISTS issues_repo ON issues (repo_id, number);
)sql";

namespace {

// The follow-up statements, in the order they shipped. Each adds one column (an existing
// column is no error); the one without a column is a data fix-up.
struct FollowUp {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
  std::string_view fixup;  // Set instead of the three above for a data fix-up.
};

// Canceled jobs recorded before failure reasons existed get one: jobs that a newer pipeline
// canceled said so in their log; every other cancel was a user's. Runs after failure_reason
// and interruptible are sure to exist.
constexpr std::string_view kCancelReasonFixup =
    "UPDATE jobs SET failure_reason = CASE WHEN interruptible = 1 AND log LIKE "
    "'%canceled because a newer pipeline started for the same ref%' "
    "THEN 'canceled_by_newer_pipeline' ELSE 'canceled_by_user' END "
    "WHERE status = 'canceled' AND failure_reason = ''";

constexpr FollowUp kFollowUps[] = {
    {"users", "language", "TEXT NOT NULL DEFAULT 'en'", {}},
    {"groups", "visibility", "TEXT NOT NULL DEFAULT 'private'", {}},
    {"groups", "default_role", "TEXT NOT NULL DEFAULT 'developer'", {}},
    {"groups", "logo_mime", "TEXT NOT NULL DEFAULT ''", {}},
    {"repos", "logo_mime", "TEXT NOT NULL DEFAULT ''", {}},
    {"repos", "release_visibility", "TEXT NOT NULL DEFAULT 'inherit'", {}},
    {"repos", "pushed_at", "TEXT NOT NULL DEFAULT ''", {}},
    {"secrets", "expand", "INTEGER NOT NULL DEFAULT 0", {}},
    {"repos", "fork_of", "INTEGER NOT NULL DEFAULT 0", {}},
    {"repos", "stale_manual_days", "INTEGER NOT NULL DEFAULT -1", {}},
    {"merge_requests", "source_repo_id", "INTEGER NOT NULL DEFAULT 0", {}},
    {"merge_requests", "source_repo_branch", "TEXT NOT NULL DEFAULT ''", {}},
    {"webhooks", "method", "TEXT NOT NULL DEFAULT 'POST'", {}},
    {"notes", "file_path", "TEXT NOT NULL DEFAULT ''", {}},
    {"notes", "line_start", "INTEGER NOT NULL DEFAULT 0", {}},
    {"notes", "line_end", "INTEGER NOT NULL DEFAULT 0", {}},
    {"notes", "suggestion", "TEXT NOT NULL DEFAULT ''", {}},
    {"notes", "base_text", "TEXT NOT NULL DEFAULT ''", {}},
    {"pipelines", "source", "TEXT NOT NULL DEFAULT 'push'", {}},
    {"pipelines", "actor", "TEXT NOT NULL DEFAULT ''", {}},
    {"pipelines", "commit_title", "TEXT NOT NULL DEFAULT ''", {}},
    {"pipelines", "started_at", "TEXT", {}},
    {"jobs", "before_script", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "after_script", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "when_mode", "TEXT NOT NULL DEFAULT 'on_success'", {}},
    {"jobs", "timeout_seconds", "INTEGER NOT NULL DEFAULT 0", {}},
    {"jobs", "failure_reason", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "tags_json", "TEXT NOT NULL DEFAULT '[]'", {}},
    {"jobs", "cache_paths", "TEXT NOT NULL DEFAULT '[]'", {}},
    {"jobs", "cache_key", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "resource_group", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "optional_json", "TEXT NOT NULL DEFAULT '[]'", {}},
    {"jobs", "retry_max", "INTEGER NOT NULL DEFAULT 0", {}},
    {"jobs", "retry_when", "TEXT NOT NULL DEFAULT '[]'", {}},
    {"jobs", "attempt", "INTEGER NOT NULL DEFAULT 0", {}},
    {"jobs", "services_json", "TEXT NOT NULL DEFAULT '[]'", {}},
    {"jobs", "environment_name", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "environment_url", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "interruptible", "INTEGER NOT NULL DEFAULT 0", {}},
    {{}, {}, {}, kCancelReasonFixup},
    {"jobs", "do_not_interrupt", "INTEGER NOT NULL DEFAULT 0", {}},
    {"pipelines", "mr_id", "INTEGER NOT NULL DEFAULT 0", {}},
    {"groups", "owner_id", "INTEGER NOT NULL DEFAULT 0", {}},
    {"merge_requests", "draft", "INTEGER NOT NULL DEFAULT 0", {}},
    {"merge_requests", "labels", "TEXT NOT NULL DEFAULT ''", {}},
    {"merge_requests", "remove_source_branch", "INTEGER NOT NULL DEFAULT 1", {}},
    {"merge_requests", "squash", "INTEGER NOT NULL DEFAULT 0", {}},
    {"merge_requests", "squash_message", "TEXT NOT NULL DEFAULT ''", {}},
    {"notes", "parent_id", "INTEGER NOT NULL DEFAULT 0", {}},
    {"secrets", "invisible", "INTEGER NOT NULL DEFAULT 0", {}},
    {"webhooks", "fields_json", "TEXT NOT NULL DEFAULT ''", {}},
    {"access_tokens", "scopes", "TEXT NOT NULL DEFAULT 'api'", {}},
    {"pipelines", "target_sha", "TEXT NOT NULL DEFAULT ''", {}},
    {"users", "display_name", "TEXT NOT NULL DEFAULT ''", {}},
    {"users", "bio", "TEXT NOT NULL DEFAULT ''", {}},
    {"users", "runner_pref", "TEXT NOT NULL DEFAULT 'builtin_first'", {}},
    {"groups", "builtin_first", "INTEGER NOT NULL DEFAULT 0", {}},
    {"runners", "paused", "INTEGER NOT NULL DEFAULT 0", {}},
    {"runners", "draining", "INTEGER NOT NULL DEFAULT 0", {}},
    {"repos", "ci_paused", "INTEGER NOT NULL DEFAULT 0", {}},
    {"users", "avatar_source", "TEXT NOT NULL DEFAULT ''", {}},
    {"users", "avatar_mime", "TEXT NOT NULL DEFAULT ''", {}},
    {"jobs", "log_bytes", "INTEGER NOT NULL DEFAULT -1", {}},
    {"repo_members", "granted", "INTEGER NOT NULL DEFAULT 0", {}},
    {"merge_requests", "merged_head", "TEXT NOT NULL DEFAULT ''", {}},
    {"merge_requests", "merged_base", "TEXT NOT NULL DEFAULT ''", {}},
};
static_assert(std::size(kFollowUps) == 66);

// Statements that run once, in the start that adds their column, to fill it for the rows
// already there. A later start must not run them again: by then the column says what the
// operations wrote.
struct Backfill {
  std::string_view column;  // "table.column"
  std::string_view sql;
};

constexpr Backfill kBackfills[] = {
    // Rows from before the mark count as the group's when they hold what its default roles
    // give the member now: "maintainer" for a group maintainer, the default role otherwise.
    {"repo_members.granted",
     "UPDATE repo_members SET granted = 1 WHERE EXISTS (SELECT 1 FROM repos r "
     "JOIN groups g ON g.id = r.owner_id "
     "JOIN group_members gm ON gm.group_id = g.id AND gm.user_id = repo_members.user_id "
     "WHERE r.id = repo_members.repo_id AND r.owner_kind = 'group' AND repo_members.role = "
     "CASE WHEN gm.role = 'maintainer' THEN 'maintainer' ELSE g.default_role END)"},
};

// Groups made before groups had an owner are owned by their creator.
constexpr std::string_view kOwnerBackfill =
    "UPDATE groups SET owner_id = created_by WHERE owner_id = 0 AND created_by != 0";

// The tables whose ids something keeps beyond the row's own life, so a deleted row's id must
// never come back for another row: queued pushes, the push journal and the read cache keep
// repository and user ids; the delivery queue keeps webhook ids; pages, forms and the API name
// pipelines, jobs, runners, webhooks, tokens and keys by id; a job's artifacts lie in a folder
// named by its id; events sent to receivers carry the ids of groups, merge requests, issues,
// notes and releases; and labels, milestones, issues and notes are named by id in rows without
// a foreign key that would remove them along. Their ids are handed out in rising order only,
// however many of the newest rows are deleted.
constexpr std::string_view kKeptIds[] = {
    "users",  "groups",     "repos",         "merge_requests", "issues", "pipelines",
    "jobs",   "webhooks",   "releases",      "runners",        "notes",  "issue_notes",
    "labels", "milestones", "access_tokens", "ssh_keys",
};

// Where " AUTOINCREMENT" goes in a table's CREATE statement: right after its
// "id INTEGER PRIMARY KEY" column. npos when the statement has no such column.
std::size_t autoincrementAt(std::string_view sql) {
  constexpr std::string_view kKey = "id INTEGER PRIMARY KEY";
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  for (std::size_t at = sql.find(kKey); at != std::string_view::npos; at = sql.find(kKey, at + 1)) {
    const std::size_t end = at + kKey.size();
    const char before = at == 0 ? '(' : sql[at - 1];
    const char after = end < sql.size() ? sql[end] : ',';
    if ((before == '(' || blank(before)) && (after == ',' || blank(after))) return end;
  }
  return std::string_view::npos;
}

// What the file's foreign keys point at that is not there, one line per fault.
Result<std::multiset<std::string>> foreignKeyFaults(Conn& conn) {
  std::multiset<std::string> out;
  TRY(conn.Each(base::Context::Background(), "PRAGMA foreign_key_check", {},
                [&](const Row& r) -> Status {
                  out.insert(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3));
                  return {};
                }));
  return out;
}

// A file from before ids were kept unique gets its kept tables rebuilt with AUTOINCREMENT: each
// table is moved aside, made again by its own statement with the keyword added, filled with
// its rows under their ids (which seeds the table's sequence with its largest id) and the old
// one dropped. The rename must not rewrite the other tables' references to the moved table,
// which needs foreign keys off and the legacy rename. The rows, and so the foreign keys'
// faults, stay exactly as they were; anything else refuses the file.
Status keepIdsUnique(Conn& conn) {
  const auto ctx = base::Context::Background();
  struct Rebuild {
    std::string table, sql;
  };
  std::vector<Rebuild> rebuilds;
  for (std::string_view table : kKeptIds) {
    const Row row = TRY(conn.QueryRow(
        ctx, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", {table}));
    std::string sql = row.Text(0);
    if (base::Contains(base::ToLower(sql), "autoincrement")) continue;
    const std::size_t at = autoincrementAt(sql);
    if (at == std::string_view::npos)
      return Fail(Errorf("database: tabel %s heeft geen id-kolom", table));
    sql.insert(at, " AUTOINCREMENT");
    rebuilds.push_back({std::string(table), std::move(sql)});
  }
  if (rebuilds.empty()) return {};
  if (TRY(conn.QueryRow(ctx, "PRAGMA foreign_keys")).Int(0) != 0)
    return Fail(Error("database: tabellen herbouwen kan alleen zonder foreign keys"));
  const std::multiset<std::string> before = TRY(foreignKeyFaults(conn));
  TRY(conn.ExecScript("PRAGMA legacy_alter_table=ON"));
  Status rebuilt = [&]() -> Status {
    for (const Rebuild& r : rebuilds) {
      const std::string aside = "rebuild_" + r.table;
      TRY(conn.ExecScript("ALTER TABLE " + r.table + " RENAME TO " + aside));
      TRY(conn.ExecScript(r.sql));
      TRY(conn.ExecScript("INSERT INTO " + r.table + " SELECT * FROM " + aside));
      TRY(conn.ExecScript("DROP TABLE " + aside));
    }
    return {};
  }();
  Status legacyOff = conn.ExecScript("PRAGMA legacy_alter_table=OFF");
  TRY(rebuilt);
  TRY(legacyOff);
  // The indexes of the moved tables went with them.
  TRY(conn.ExecScript(kCreationScript));
  if (TRY(foreignKeyFaults(conn)) != before)
    return Fail(Error("database: herbouwen van de tabellen veranderde hun verwijzingen"));
  return {};
}

// The columns the tables have, as "table.column".
Result<std::set<std::string, std::less<>>> existingColumns(Conn& conn) {
  std::set<std::string, std::less<>> out;
  TRY(conn.Each(base::Context::Background(),
                "SELECT m.name, p.name FROM sqlite_schema AS m JOIN pragma_table_info(m.name) AS p "
                "WHERE m.type = 'table'",
                {}, [&](const Row& r) -> Status {
                  out.insert(r.Text(0) + "." + r.Text(1));
                  return {};
                }));
  return out;
}

}  // namespace

std::vector<std::string_view> AddedTables() { return {"job_log_parts"}; }

std::vector<AddedColumn> AddedColumns() {
  std::vector<AddedColumn> out;
  for (const FollowUp& f : kFollowUps)
    if (f.fixup.empty()) out.push_back({f.table, f.column, f.declaration});
  return out;
}

Status setupSchema(Conn& conn) {
  TRY(conn.ExecScript(kCreationScript));
  // A column added before is skipped rather than added again and refused: the refusal comes
  // back from the database as an exception, and sixty of them at every start cost time and
  // kept the unwinder's tables resident.
  auto have = TRY(existingColumns(conn));
  for (const FollowUp& f : kFollowUps) {
    if (f.fixup.empty() && have.contains(std::string(f.table) + "." + std::string(f.column)))
      continue;
    std::string sql = f.fixup.empty() ? "ALTER TABLE " + std::string(f.table) + " ADD COLUMN " +
                                            std::string(f.column) + " " + std::string(f.declaration)
                                      : std::string(f.fixup);
    auto st = conn.ExecScript(sql);
    if (!st && !base::Contains(base::ToLower(st.error().Text()), "duplicate column")) {
      return st;
    }
  }
  TRY(keepIdsUnique(conn));
  for (const Backfill& b : kBackfills) {
    if (!have.contains(b.column)) TRY(conn.ExecScript(b.sql));
  }
  TRY(conn.ExecScript(kOwnerBackfill));
  // Rows the group's default roles once gave above a member's own group role come down to
  // what they give now; the operations keep them there from then on.
  return detail::regrant(conn, base::Context::Background(), 0, 0);
}

}  // namespace wendrix::store
