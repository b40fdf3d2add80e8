// Registered runners: registration with a single-use token, their own token ("wxr_" and 64
// hexadecimal digits, kept only as its SHA-256), contact, flags, owners' listings, revocation
// and renaming; the owners' offer preferences and the members' opt-ins.
#include "store/ci/runners.h"

#include "base/utf8.h"
#include "store/core.h"
#include "store/token_prefixes.h"

namespace wendrix::store {

namespace {

// Each runner is one row, and a program becomes one by exchanging tokens. CreateRunnerRegToken
// stores the hash of a registration token, RegisterRunner trades that token for a runner row and a
// token of its own, and RunnerByToken later finds the row by hashing what the runner presents. The
// lookups and the listing build their query with runnerSelect and decode it with scanRunner, so
// all depend on one column order. ListRunners, RevokeRunner and UpdateRunner match the owner's
// kind and id as well, which keeps one owner from reaching another's runner. Preferences live in
// the user and group rows, opt-ins in a table of pairs.
constexpr auto kOnlineWindow = std::chrono::seconds(90);
constexpr auto kRegistrationLife = std::chrono::hours(24);

// At most max bytes, cut before a character that would not fit whole.
std::string cutBytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // Here s is longer than max, so s[n] exists and is the first byte to be dropped. While it is a
  // UTF-8 continuation byte the cut lies inside a character and moves back to its lead byte. With
  // max 80 and a three-byte character at bytes 79 to 81, n goes from 80 to 79 and the whole
  // character is left out.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// The condition is pasted into the SQL as it stands and may carry an ORDER BY; values belong in
// its placeholders, never in the text.
std::string runnerSelect(std::string_view where) {
  return "SELECT " + std::string(kRunnerColumns) + " FROM runners WHERE " + std::string(where);
}

}  // namespace

const Error ErrRegistrationToken("registration token invalid or expired");
const Error ErrRunnerName("runner name must be 1-80 characters");

std::string_view RunnerOwnerText(RunnerOwner k) {
  switch (k) {
    case RunnerOwner::kGlobal:
      return "global";
    case RunnerOwner::kGroup:
      return "group";
    case RunnerOwner::kUser:
      return "user";
    case RunnerOwner::kUnknown:
      break;
  }
  // kUnknown ends here, and ParseRunnerOwner turns the empty text back into kUnknown. The switch
  // has no default, so a compiler can warn when a new enumerator lacks its text.
  return "";
}

RunnerOwner ParseRunnerOwner(std::string_view text) {
  if (text == "global") return RunnerOwner::kGlobal;
  if (text == "group") return RunnerOwner::kGroup;
  if (text == "user") return RunnerOwner::kUser;
  return RunnerOwner::kUnknown;
}

// The token's hash is not selected, so a Runner never carries it.
const std::string_view kRunnerColumns =
    "id, owner_kind, owner_id, name, created_at, last_seen, version, revoked, paused, draining";

// Columns are read by position: a new one must get the same index here as in kRunnerColumns, or
// later fields take their neighbours' values.
Runner scanRunner(const Row& r) {
  Runner out;
  out.ID = r.Int(0);
  out.OwnerKind = ParseRunnerOwner(r.Text(1));
  out.OwnerID = r.Int(2);
  out.Name = r.Text(3);
  out.CreatedAt = r.Time(4);
  out.LastSeen = r.Time(5);
  out.Version = r.Text(6);
  out.Revoked = r.Bool(7);
  out.Paused = r.Bool(8);
  out.Draining = r.Bool(9);
  return out;
}

// The limit is strict: seen 89 seconds ago is online, exactly 90 is not. A LastSeen later than now
// gives a negative difference and counts as online. Paused and draining runners can be online too.
bool Runner::Online(base::Time now) const {
  return !Revoked && !base::IsZero(LastSeen) && now - LastSeen < kOnlineWindow;
}

// Only the hash is written, so the returned text is the one copy of the token. The insert leaves
// "used" to the column's default, and RegisterRunner accepts only rows where it is 0.
Result<std::string> CreateRunnerRegToken(Store& st, const base::Context& ctx, RunnerOwner kind,
                                         std::int64_t owner_id, std::int64_t created_by) {
  auto token = TRY(newToken(kRunnerRegistrationPrefix));
  TRY(st.Exec(ctx,
              "INSERT INTO runner_reg_tokens (owner_kind, owner_id, token_hash, created_by, "
              "expires_at) VALUES (?, ?, ?, ?, ?)",
              {RunnerOwnerText(kind), owner_id, hashToken(token), created_by,
               timeText(std::chrono::system_clock::now() + kRegistrationLife)}));
  return token;
}

Result<Registered> RegisterRunner(Store& st, const base::Context& ctx, std::string_view reg_token,
                                  std::string_view name, std::string_view version) {
  // Lookup, marking and insert share one transaction, so a registration that fails at the insert
  // does not use up its token.
  return st.TxValue<Registered>(ctx, [&](Conn& c) -> Result<Registered> {
    auto row = c.QueryRow(ctx,
                          "SELECT id, owner_kind, owner_id, created_by, expires_at "
                          "FROM runner_reg_tokens WHERE token_hash = ? AND used = 0",
                          {hashToken(reg_token)});
    // Any error of the lookup gives this answer, not only a missing row.
    if (!row) return Fail(ErrRegistrationToken);
    // One time text serves the expiry test, both stored times and the answer, so they cannot
    // differ. A token expiring exactly now still passes, and an expiry that does not parse is
    // refused.
    std::string at = now();
    auto expires = base::ParseRFC3339(row->Text(4));
    if (!expires || *expires < base::ParseStoredTime(at)) return Fail(ErrRegistrationToken);
    TRY(c.Exec(ctx, "UPDATE runner_reg_tokens SET used = 1 WHERE id = ?", {row->Int(0)}));

    Registered out;
    out.token = TRY(newToken(kRunnerTokenPrefix));
    // Trimming comes first, so a name of spaces only becomes "runner" and leading spaces do not
    // use up the 80 bytes.
    std::string clean(base::TrimUnicodeSpace(name));
    if (clean.empty()) clean = "runner";
    clean = cutBytes(clean, kMaxRunnerName);
    // Owner and creator come from the registration token's row, so the registering program cannot
    // choose them. With last_seen set to the same time as created_at, a new runner counts as
    // online at once.
    auto res = TRY(c.Exec(ctx,
                          "INSERT INTO runners (owner_kind, owner_id, name, token_hash, "
                          "created_by, created_at, last_seen, version) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          {row->Text(1), row->Int(2), clean, hashToken(out.token), row->Int(3), at,
                           at, std::string(version)}));
    // The answer is put together from the values just written, without reading the row again; the
    // three flags keep the struct's false because the insert does not name them.
    out.runner.ID = res.last_insert_id;
    out.runner.OwnerKind = ParseRunnerOwner(row->Text(1));
    out.runner.OwnerID = row->Int(2);
    out.runner.Name = clean;
    out.runner.CreatedAt = base::ParseStoredTime(at);
    out.runner.LastSeen = out.runner.CreatedAt;
    out.runner.Version = std::string(version);
    return out;
  });
}

Result<Runner> RunnerByToken(Store& st, const base::Context& ctx, std::string_view token) {
  // A registration token begins with "wxrr_", which differs from "wxr_" at the fourth character,
  // so it is refused here without a query.
  if (token.size() < 4 || !token.starts_with(kRunnerTokenPrefix)) return Fail(ErrNotFound);
  auto row =
      TRY(st.QueryRow(ctx, runnerSelect("token_hash = ? AND revoked = 0"), {hashToken(token)}));
  return scanRunner(row);
}

Result<Runner> RunnerByID(Store& st, const base::Context& ctx, std::int64_t id) {
  auto row = TRY(st.QueryRow(ctx, runnerSelect("id = ?"), {id}));
  return scanRunner(row);
}

Status TouchRunner(Store& st, const base::Context& ctx, std::int64_t id, std::string_view version) {
  std::string v(version);
  // The version is bound twice, once for the test and once as the new value. An id without a row
  // changes nothing and still succeeds.
  TRY(st.Exec(ctx,
              "UPDATE runners SET last_seen = ?, version = CASE WHEN ? = '' THEN version "
              "ELSE ? END WHERE id = ?",
              {now(), v, v, id}));
  return {};
}

// Neither owner nor revocation is tested here; the caller must already know that the id is the
// right runner's.
Status SetRunnerDraining(Store& st, const base::Context& ctx, std::int64_t id, bool draining) {
  TRY(st.Exec(ctx, "UPDATE runners SET draining = ? WHERE id = ?", {draining, id}));
  return {};
}

Result<std::vector<Runner>> ListRunners(Store& st, const base::Context& ctx, RunnerOwner kind,
                                        std::int64_t owner_id) {
  auto rows =
      TRY(st.Query(ctx, runnerSelect("owner_kind = ? AND owner_id = ? AND revoked = 0 ORDER BY id"),
                   {RunnerOwnerText(kind), owner_id}));
  std::vector<Runner> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(scanRunner(r));
  return out;
}

// The row stays and only its flag changes: RunnerByToken and ListRunners stop finding the runner,
// while RunnerByID still does.
Status RevokeRunner(Store& st, const base::Context& ctx, RunnerOwner kind, std::int64_t owner_id,
                    std::int64_t id) {
  auto res = TRY(st.Exec(ctx,
                         "UPDATE runners SET revoked = 1 WHERE id = ? AND owner_kind = ? AND "
                         "owner_id = ?",
                         {id, RunnerOwnerText(kind), owner_id}));
  // SQLite counts a matched row even when its value stays the same, so zero means that id and
  // owner did not match.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

Result<Runner> UpdateRunner(Store& st, const base::Context& ctx, RunnerOwner kind,
                            std::int64_t owner_id, std::int64_t id,
                            std::optional<std::string_view> name, std::optional<bool> paused) {
  auto r = TRY(RunnerByID(st, ctx, id));
  // A row whose owner text is not recognised parses as kUnknown; without the test on kind, a
  // caller passing kUnknown could match it.
  if (r.Revoked || r.OwnerKind != kind || kind == RunnerOwner::kUnknown || r.OwnerID != owner_id)
    return Fail(ErrNotFound);
  if (name) {
    // The length is counted in bytes: 40 two-byte letters fit, 41 make 82 bytes and are refused.
    // The test precedes the update, so a bad name also stops a pause given with it.
    std::string_view clean = base::TrimUnicodeSpace(*name);
    if (clean.empty() || clean.size() > kMaxRunnerName) return Fail(ErrRunnerName);
  }
  // Name and pause in one statement: both change or neither.
  if (name || paused) {
    // ?1 and ?3 say whether a name and a pause were given; where one was not, CASE keeps the
    // column and ignores the value bound for it.
    TRY(st.Exec(ctx,
                "UPDATE runners SET name = CASE WHEN ?1 THEN ?2 ELSE name END, "
                "paused = CASE WHEN ?3 THEN ?4 ELSE paused END WHERE id = ?5",
                {name.has_value(), name ? Value(base::TrimUnicodeSpace(*name)) : Value(),
                 paused.has_value(), paused.value_or(false), id}));
  }
  return RunnerByID(st, ctx, id);
}

bool RunnerRunsRepo(Store& st, const base::Context& ctx, std::int64_t runner_id,
                    std::int64_t repo_id) {
  if (runner_id <= 0) return false;
  // The run names the runner and the job gives repository and status, so the answer turns false
  // once the runner's last job there leaves "running".
  auto row = st.QueryRow(ctx,
                         "SELECT COUNT(*) FROM jobs j JOIN job_runs r ON r.job_id = j.id "
                         "WHERE j.repo_id = ? AND j.status = 'running' AND r.runner_id = ?",
                         {repo_id, runner_id});
  return row && row->Int(0) > 0;
}

std::string_view RunnerPrefText(RunnerPref p) {
  return p == RunnerPref::kOwnFirst ? "own_first" : "builtin_first";
}

RunnerPref UserRunnerPref(Store& st, const base::Context& ctx, std::int64_t user_id) {
  auto row = st.QueryRow(ctx, "SELECT runner_pref FROM users WHERE id = ?", {user_id});
  return row && row->Text(0) == "own_first" ? RunnerPref::kOwnFirst : RunnerPref::kBuiltinFirst;
}

Status SetUserRunnerPref(Store& st, const base::Context& ctx, std::int64_t user_id,
                         std::string_view pref) {
  // The text passes through the enum, so only the two texts of RunnerPrefText can reach the
  // column.
  RunnerPref p = pref == "own_first" ? RunnerPref::kOwnFirst : RunnerPref::kBuiltinFirst;
  TRY(st.Exec(ctx, "UPDATE users SET runner_pref = ? WHERE id = ?", {RunnerPrefText(p), user_id}));
  return {};
}

// The fallback is the reverse of UserRunnerPref's: a failed read here means that the built-in
// runner does not come first.
bool GroupBuiltinFirst(Store& st, const base::Context& ctx, std::int64_t group_id) {
  auto row = st.QueryRow(ctx, "SELECT builtin_first FROM groups WHERE id = ?", {group_id});
  return row && row->Bool(0);
}

Status SetGroupBuiltinFirst(Store& st, const base::Context& ctx, std::int64_t group_id,
                            bool first) {
  TRY(st.Exec(ctx, "UPDATE groups SET builtin_first = ? WHERE id = ?", {first, group_id}));
  return {};
}

Status SetRunnerOptIn(Store& st, const base::Context& ctx, std::int64_t group_id,
                      std::int64_t user_id, bool opt_in) {
  if (opt_in) {
    // OR IGNORE skips a pair that breaks a uniqueness constraint, so opting in again is no error.
    // Whether the user belongs to the group is not tested here.
    TRY(st.Exec(ctx, "INSERT OR IGNORE INTO group_runner_optin (group_id, user_id) VALUES (?, ?)",
                {group_id, user_id}));
  } else {
    TRY(st.Exec(ctx, "DELETE FROM group_runner_optin WHERE group_id = ? AND user_id = ?",
                {group_id, user_id}));
  }
  return {};
}

Result<std::vector<std::int64_t>> RunnerOptIns(Store& st, const base::Context& ctx,
                                               std::int64_t group_id) {
  auto rows = TRY(
      st.Query(ctx, "SELECT user_id FROM group_runner_optin WHERE group_id = ? ORDER BY user_id",
               {group_id}));
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.Int(0));
  return out;
}

}  // namespace wendrix::store
