// The metadata store: every account, repository, membership, CI and issue row of the
// installation lives in one SQLite database file, reached only through a Store. The Store owns
// a pool of at most 8 connections (each with a 5-second busy timeout, foreign keys on and the
// write-ahead log); a connection serves one thread at a time. Opening brings the schema up to
// date in place (schema.cpp). Row operations are added per family of tables, one source each
// (users.cpp, repos.cpp, groups.cpp, ...), on top of the statement helpers declared here.
// Uses: base.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/records_ci.h"     // Jobs and registered runners.
#include "store/records_repos.h"  // Groups, repositories, members.
#include "store/records_users.h"

namespace SQLite {
class Database;
}

namespace wendrix::store {

// What every single-row lookup answers when no row matches; compare with err.Is(ErrNotFound).
extern const Error ErrNotFound;  // "niet gevonden"

// Raw bytes for a BLOB column (text goes in as std::string).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One statement argument or column value: NULL, an integer, a float, text or a blob. Truth
// values are stored as the integers 0 and 1.
class Value {
 public:
  Value() = default;  // NULL.
  Value(std::nullptr_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsBlob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions as SQLite makes them: NULL reads as 0 or empty text, numbers read as their
  // decimal text, text reads as the number it begins with.
  std::int64_t Int() const;
  double Float() const;
  std::string Text() const;          // A blob's bytes as they are.
  const std::string& Bytes() const;  // Text or blob bytes; empty for other kinds.

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

using Args = std::vector<Value>;

// One result row, read by column position. Row readers of the record types (scanUser, ...)
// take a Row, whether it came from a single-row lookup or from a list.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_.at(i); }

  bool IsNull(std::size_t i) const { return values_.at(i).IsNull(); }
  std::int64_t Int(std::size_t i) const { return values_.at(i).Int(); }
  double Float(std::size_t i) const { return values_.at(i).Float(); }
  std::string Text(std::size_t i) const { return values_.at(i).Text(); }
  std::string Bytes(std::size_t i) const { return values_.at(i).Bytes(); }
  // A stored flag counts as true only when it is exactly 1.
  bool Bool(std::size_t i) const { return values_.at(i).IsInt() && values_.at(i).Int() == 1; }
  // A stored time; NULL, empty or unparsable text gives the zero time ("unset").
  base::Time Time(std::size_t i) const;

  std::vector<Value>& values() { return values_; }

 private:
  std::vector<Value> values_;
};

// What a write statement did.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;  // The row id the latest successful insert reported.
};

// One open database connection. Statements use bound parameters only ("?" placeholders,
// one argument each). Every statement checks the context before it starts and is interrupted
// when the context ends while it runs. Database failures come back as Error values carrying
// the database's own message.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const Args& args = {});
  // The first row, or ErrNotFound when there is none.
  Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(const base::Context& ctx, std::string_view sql,
                                 const Args& args = {});
  // Calls fn for each row as it is read, without holding the whole result; an error from fn
  // stops the reading and is returned.
  Status Each(const base::Context& ctx, std::string_view sql, const Args& args,
              const std::function<Status(const Row&)>& fn);

  // Runs fn inside a write transaction that starts with BEGIN IMMEDIATE (so that a read
  // followed by a write never fails on a lock upgrade), commits when fn succeeds and rolls
  // back on every other way out: an error from fn, a failed commit, an exception.
  Status Tx(const base::Context& ctx, const std::function<Status(Conn&)>& fn);

  // Runs statements without arguments, as one text; for the schema set-up.
  Status ExecScript(std::string_view sql);

  // False when the connection was left inside a transaction it could not end.
  bool Reusable();

 private:
  friend class Store;
  explicit Conn(std::unique_ptr<SQLite::Database> db);
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  std::unique_ptr<SQLite::Database> db_;
};

class Store;

// A connection borrowed from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease(Lease&& o) noexcept : store_(std::exchange(o.store_, nullptr)), conn_(std::move(o.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  friend class Store;
  Lease(Store* s, std::unique_ptr<Conn> c) : store_(s), conn_(std::move(c)) {}
  Store* store_;
  std::unique_ptr<Conn> conn_;
};

// The handle on the database, one per process, shared by every task. It holds no cache of its
// own; correctness rests on SQLite transactions, conditional updates and unique constraints.
class Store {
 public:
  static constexpr int kMaxConnections = 8;
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens (or creates) the database file and brings its schema up to date. key must be the
  // 32-byte instance key. On any failure the pool is closed and the error returned.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, std::string_view key);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the pool: idle connections now, leased ones when they come back. Later calls
  // that need a connection fail.
  Status Close();

  // Writes a consistent, compacted copy of the live database to path while writers go on.
  // path must not exist yet: the database refuses to overwrite a file.
  Status Snapshot(const base::Context& ctx, const std::string& path);

  // The instance key; it seals and unseals CI secret values.
  const std::string& key() const { return key_; }

  // Borrows a connection, waiting while all 8 are in use (until the context ends).
  Result<Lease> Acquire(const base::Context& ctx);

  // The statement helpers of Conn, each on a connection borrowed for the one call.
  Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const Args& args = {});
  Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(const base::Context& ctx, std::string_view sql,
                                 const Args& args = {});
  Status Each(const base::Context& ctx, std::string_view sql, const Args& args,
              const std::function<Status(const Row&)>& fn);

  // A write transaction on one borrowed connection (see Conn::Tx). Inside fn, use only the
  // Conn it is given: a second connection would wait on this transaction's lock.
  Status Tx(const base::Context& ctx, const std::function<Status(Conn&)>& fn);
  // The same, for work that produces a value (an inserted row's id, a new record).
  template <class T>
  Result<T> TxValue(const base::Context& ctx, const std::function<Result<T>(Conn&)>& fn) {
    std::optional<T> out;
    TRY(Tx(ctx, [&](Conn& c) -> Status {
      out.emplace(TRY(fn(c)));
      return {};
    }));
    return std::move(*out);
  }

  // ---- Groups, stars, group settings, protected patterns, repositories and members
  // (groups.cpp, stars.cpp, patterns.cpp, repos.cpp, members.cpp). User names and group paths
  // share one name space. Roles are stored as the text given; callers pass the canonical
  // value of access::ParseRole.

  // A private group owned by the creator, who becomes its maintainer member in the same
  // transaction. The path is trimmed and lower-cased; an empty default role means
  // "developer". "err.groupNeedsName", "err.groupPath", "err.pathUser", "err.pathGroup" or the
  // role's error.
  Result<Group> CreateGroup(const base::Context& ctx, std::int64_t creator, std::string_view name,
                            std::string_view path, std::string_view description,
                            std::string_view default_role);
  Result<Group> GroupByID(const base::Context& ctx, std::int64_t id);
  Result<Group> GroupByPath(const base::Context& ctx, std::string_view path);  // Exact path.
  // The groups in which the user has a member row, by path; none for user 0.
  Result<std::vector<Group>> ListGroups(const base::Context& ctx, std::int64_t user_id);
  Result<GroupPushMap> GroupPushTimes(const base::Context& ctx);
  // Only the owner hands the group to another member; the former owner stays a maintainer.
  // "err.ownerSame", "err.ownerOnly", "err.ownerMember".
  Status TransferGroupOwner(const base::Context& ctx, std::int64_t group_id, std::int64_t acting_id,
                            std::int64_t new_owner_id);
  // Refused with ErrGroupNotEmpty while the group owns repositories; otherwise removes the
  // group and every row that names it (members, pending members, runner opt-ins, secrets,
  // webhooks, approval rules, registration tokens) and revokes its runners. The logo file is
  // the caller's.
  Status DeleteGroup(const base::Context& ctx, std::int64_t id);

  Status SetStar(const base::Context& ctx, std::int64_t user_id, std::int64_t repo_id, bool star);
  Result<StarCounts> StarInfo(const base::Context& ctx, std::int64_t viewer_id,
                              const std::vector<std::int64_t>& repo_ids);
  // "err.visibility" unless exactly "public" or "private"; the role's error.
  Status UpdateGroup(const base::Context& ctx, std::int64_t group_id, std::string_view description,
                     std::string_view visibility, std::string_view default_role);
  // kind "repo" or "group" ("err.scope"); an empty type means no logo.
  Status SetLogoMIME(const base::Context& ctx, std::string_view kind, std::int64_t id,
                     std::string_view mime);
  // Every group member gets a row on the repository: maintainers "maintainer", the others the
  // group's default role.
  Status GrantDefaultRoles(const base::Context& ctx, std::int64_t group_id, std::int64_t repo_id);
  // Whether a repository name (kind "repo", under that owner) or a group path (kind "group",
  // against user names and group paths) is taken; any other kind counts as taken.
  Result<bool> SlugTaken(const base::Context& ctx, std::string_view kind, std::string_view name,
                         std::string_view owner_kind, std::int64_t owner_id);

  // Protected branch and tag patterns, sorted in byte order. Adding trims the pattern, refuses
  // an empty one or one holding a blank, "..", a line feed or NUL ("err.pattern") and accepts
  // a duplicate silently; removing compares exactly and reports only database failures.
  Result<std::vector<std::string>> ProtectedPatterns(const base::Context& ctx,
                                                     std::int64_t repo_id);
  Status AddProtected(const base::Context& ctx, std::int64_t repo_id, std::string_view pattern);
  Status RemoveProtected(const base::Context& ctx, std::int64_t repo_id, std::string_view pattern);
  Result<std::vector<std::string>> ProtectedTagPatterns(const base::Context& ctx,
                                                        std::int64_t repo_id);
  Status AddProtectedTag(const base::Context& ctx, std::int64_t repo_id, std::string_view pattern);
  Status RemoveProtectedTag(const base::Context& ctx, std::int64_t repo_id,
                            std::string_view pattern);

  // One transaction: the row, its default branch ("master" when empty) as a protected pattern
  // and, in a group, the members' default roles. Only the database side: the caller makes the
  // bare repository and calls DeleteRepo when that fails. "err.ownerKind", "err.repoName",
  // "err.visibility", "err.userGroupClash", "err.repoExists".
  Result<Repo> CreateRepo(const base::Context& ctx, std::string_view owner_kind,
                          std::int64_t owner_id, std::string_view name,
                          std::string_view description, std::string_view default_branch,
                          std::string_view visibility);
  Result<Repo> RepoByID(const base::Context& ctx, std::int64_t id);
  // The owner path is a user name (personal repositories) or a group path; exact name.
  Result<Repo> RepoByPath(const base::Context& ctx, std::string_view owner_path,
                          std::string_view name);
  // In the given order; the first missing id fails the call with ErrNotFound.
  Result<std::vector<Repo>> ReposByIDs(const base::Context& ctx,
                                       const std::vector<std::int64_t>& ids);
  Result<std::vector<Repo>> AllRepos(const base::Context& ctx);  // By id.
  // Pushed ones first, newest push first, then by name ignoring ASCII case, then by id.
  Result<std::vector<Repo>> ReposByOwner(const base::Context& ctx, std::int64_t user_id);
  Result<std::vector<Repo>> ReposByGroup(const base::Context& ctx, std::int64_t group_id);
  Result<std::int64_t> CountRepos(const base::Context& ctx, std::string_view owner_kind,
                                  std::int64_t owner_id, bool public_only);
  // The repositories the viewer may list, largest id first: the public ones, and for a
  // signed-in viewer their own, their groups' and those they are a member of.
  Result<std::vector<std::int64_t>> ListRepoIDs(const base::Context& ctx, std::int64_t viewer_id);
  // Private repositories with public releases on which the viewer has no role.
  Result<std::vector<std::int64_t>> ListReleaseOnlyRepoIDs(const base::Context& ctx,
                                                           std::int64_t viewer_id);
  Status UpdateRepo(const base::Context& ctx, std::int64_t id, std::string_view description,
                    std::string_view visibility);
  // Trimmed; "err.branchMissing" when empty. Does not protect the branch.
  Status SetDefaultBranch(const base::Context& ctx, std::int64_t id, std::string_view branch);
  Status SetRepoCIPaused(const base::Context& ctx, std::int64_t id, bool paused);
  // "inherit", "private" or "public", else "err.releaseVisibility".
  Status SetReleaseVisibility(const base::Context& ctx, std::int64_t id, std::string_view value);
  // The push time only moves forward.
  Status TouchPushed(const base::Context& ctx, std::int64_t id,
                     std::chrono::system_clock::time_point at);
  // One transaction that removes or clears every row naming the repository by id, so that a
  // later repository given the same id starts clean. The bare repository and its cache are
  // the caller's.
  Status DeleteRepo(const base::Context& ctx, std::int64_t id);

  // The user's role on the repository from ownership and member rows alone (no visibility, no
  // administrator flag, no pending rows); the empty role means none. User 0 gets the empty
  // role without a query; a missing user or repository gives ErrNotFound.
  Result<access::Role> EffectiveRole(const base::Context& ctx, std::int64_t user_id,
                                     std::int64_t repo_id);
  Result<access::Role> GroupRole(const base::Context& ctx, std::int64_t group_id,
                                 std::int64_t user_id);
  // scope kind "repo" or "group" ("err.scope"); a name nobody has signed in with gets a
  // pending row. The group owner keeps "maintainer" ("err.ownerRole").
  Status SetMember(const base::Context& ctx, std::string_view scope_kind, std::int64_t scope_id,
                   std::string_view username, std::string_view role);
  Status RemoveMember(const base::Context& ctx, std::string_view scope_kind, std::int64_t scope_id,
                      std::string_view username);
  // Members by user name, then pending entries by user name.
  Result<std::vector<Member>> ListMembers(const base::Context& ctx, std::string_view scope_kind,
                                          std::int64_t scope_id);
  // ---- End of groups, repositories and members.

  // Users and pending memberships (users.cpp).
  //
  // Sign-in: creates the person's user at their first sign-in (the very first user becomes
  // installation administrator) or refreshes it, and claims the memberships granted to the
  // name before. A returning person whose provider name changed takes the new name when no
  // other user and no group has it; their repositories' folder below storagePath ("repos/"
  // and the user name) moves in the same operation, and the sign-in fails with
  // "err.userMove" when it cannot move. An empty storagePath means no storage is set up yet.
  Result<User> UpsertUser(const base::Context& ctx, std::int64_t auth_id, std::string_view username,
                          std::string_view avatar_url, bool auth_admin,
                          std::string_view storage_path = {});
  Result<User> UserByID(const base::Context& ctx, std::int64_t id);
  // The name is lower-cased, not trimmed.
  Result<User> UserByUsername(const base::Context& ctx, std::string_view name);
  Status SetUserAvatar(const base::Context& ctx, std::int64_t user_id, std::string_view url,
                       std::string_view source, std::string_view mime);
  Status SetProfile(const base::Context& ctx, std::int64_t user_id, std::string_view display_name,
                    std::string_view bio);
  // Stores "en", "nl", "de", "fr" or "cuneiform"; anything else as "en".
  Status SetLanguage(const base::Context& ctx, std::int64_t user_id, std::string_view language);
  // The user whose name is the address's local part (the domain is not considered); never an
  // error: nothing when the address names nobody or the lookup fails.
  std::optional<User> UserByGitEmail(const base::Context& ctx, std::string_view email);
  std::optional<std::int64_t> UserIDByGitAuthor(const base::Context& ctx, std::string_view email);

  // Sessions, access tokens and SSH keys (sessions.cpp, tokens.cpp, sshkeys.cpp).
  //
  // Session ids are stored as their SHA-256 and the provider's access token sealed with the
  // instance key; callers see and pass the id itself.
  Result<store::Session> CreateSession(const base::Context& ctx, std::int64_t user_id,
                                       std::string_view access_token, base::Time expires_at);
  // ErrNotFound when no session has that id; does not look at the expiry.
  Result<store::Session> Session(const base::Context& ctx, std::string_view id);
  Status UpdateSessionExpiry(const base::Context& ctx, std::string_view id, base::Time expires_at);
  Status DeleteSession(const base::Context& ctx, std::string_view id);

  // A new personal access token ("wx_" and 64 hex digits), shown once; only its SHA-256 is kept.
  Result<IssuedToken> IssueToken(const base::Context& ctx, std::int64_t user_id,
                                 const TokenRequest& req);
  // IssueToken with the scopes "api" and no expiry; the clear token.
  Result<std::string> CreateToken(const base::Context& ctx, std::int64_t user_id,
                                  std::string_view name);
  // Newest first, expired ones included.
  Result<std::vector<TokenInfo>> ListTokens(const base::Context& ctx, std::int64_t user_id);
  // ErrNotFound unless the token is the user's.
  Status DeleteToken(const base::Context& ctx, std::int64_t user_id, std::int64_t token_id);
  // ErrNotFound for anything but a known "wx_" token; "err.tokenExpired" once it has expired.
  Result<TokenAuth> AuthenticateToken(const base::Context& ctx, std::string_view token);
  Result<User> UserByToken(const base::Context& ctx, std::string_view token);

  // key is the authorized-keys form without comment (see sshkey::ParseAuthorizedKey);
  // "err.sshDup" when the fingerprint is stored already, under any user.
  Status AddSSHKey(const base::Context& ctx, std::int64_t user_id, std::string_view name,
                   std::string_view public_key, std::string_view fingerprint);
  // Oldest first.
  Result<std::vector<SSHKey>> ListSSHKeys(const base::Context& ctx, std::int64_t user_id);
  Result<SSHKey> SSHKeyByFingerprint(const base::Context& ctx, std::string_view fingerprint);
  // ErrNotFound unless the key is the user's.
  Status DeleteSSHKey(const base::Context& ctx, std::int64_t user_id, std::int64_t key_id);

  // Instance administrators and contributions (admins.cpp, contributions.cpp).
  //
  // Every user, by name.
  Result<std::vector<User>> ListUsers(const base::Context& ctx);
  Result<std::int64_t> CountAdmins(const base::Context& ctx);
  // Grants or revokes the installation-administrator flag and gives the target as stored.
  // Nobody revokes their own rights, and the last administrator stays.
  Result<User> SetInstanceAdmin(const base::Context& ctx, std::int64_t acting_id,
                                std::int64_t target_id, AdminChange change);
  // Records each item once per repository, kind and ref; all or nothing.
  Status AddContributions(const base::Context& ctx, const std::vector<Contribution>& items);
  // Times of the contributions in the repositories at or after since; user_id 0: every user's.
  Result<std::vector<base::Time>> ContributionTimes(const base::Context& ctx, std::int64_t user_id,
                                                    const std::vector<std::int64_t>& repo_ids,
                                                    base::Time since);
  Result<bool> ContributionSynced(const base::Context& ctx, std::int64_t repo_id);
  Status MarkContributionSynced(const base::Context& ctx, std::int64_t repo_id);
  Status DropContributions(const base::Context& ctx, std::int64_t repo_id);

  // CI jobs (jobs.cpp).
  //
  // At start, before any runner: a job still "running" belongs to a process that is gone. Each
  // becomes "failed" with the reason "runner_system_failure", a closing line in its log and its
  // finish time (only while it is still running). Returns the number of jobs changed; the
  // first database failure ends it.
  Result<std::int64_t> FailAbandonedJobs(const base::Context& ctx);

  // Job tokens and registered runners (job_tokens.cpp, runners.cpp).
  //
  // A fresh token for the job ("wxj_" and 64 hex digits); it replaces the job's earlier one,
  // which stops working. Only its SHA-256 is kept.
  Result<std::string> CreateJobToken(const base::Context& ctx, std::int64_t job_id);
  // The job behind a job token, with its pipeline's commit and ref; ErrNotFound for a text
  // that is not a "wxj_" token (without a lookup) or matches no job. Status and repository
  // are the caller's to test.
  Result<Job> JobByToken(const base::Context& ctx, std::string_view token);
  // The runner whose token this is and that is not revoked (paused and draining ones too);
  // ErrNotFound for a text that is not a "wxr_" token (without a lookup) or matches none.
  Result<Runner> RunnerByToken(const base::Context& ctx, std::string_view token);
  // Whether the runner (id above 0) holds a running job of the repository; false when the
  // count cannot be read.
  bool RunnerRunsRepo(const base::Context& ctx, std::int64_t runner_id, std::int64_t repo_id);

 private:
  friend class Lease;
  Store(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  void release(std::unique_ptr<Conn> c);

  const std::string path_;
  const std::string key_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // Guarded by mu_.
  int open_ = 0;                             // Connections open, idle or leased; guarded by mu_.
  bool closed_ = false;                      // Guarded by mu_.
};

}  // namespace wendrix::store
