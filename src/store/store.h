// The metadata store: every account, repository, membership, CI and issue row of the
// installation lives in one SQLite database file, reached only through a Store. The Store owns
// a pool of at most 8 connections (each with a 5-second busy timeout, foreign keys on and the
// write-ahead log); a connection serves one thread at a time. Opening brings the schema up to
// date in place (schema.cpp). This header is only that core: the pool, connections, leases,
// transactions, the statement helpers and ErrNotFound. Uses: base.
//
// Adding a table family: its records and operations go in their own header,
// store/<family>.h (the CI families, which make a library of their own, in store/ci/), as free
// functions in namespace wendrix::store whose first parameters are
// (Store& st, const base::Context& ctx, ...), e.g.
//   Result<Repo> RepoByPath(Store& st, const base::Context& ctx, std::string_view owner_path,
//                           std::string_view name);
// defined in store/<family>.cpp with the shared routines of store/core.h. A single statement
// runs on st (st.QueryRow, st.Exec, ...); work of several statements runs inside one
// transaction, st.Tx(ctx, [&](Conn& c) { ... }), using only c. Statements take bound
// parameters only. Closed sets (kinds, statuses) are enums in the record and become their
// stored text inside the family's source. The store touches only the database: work on disk
// belongs to the operation that calls it. Callers include only the families they use; this
// header and the families that exist do not change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace wendrix::store {

// What every single-row lookup answers when no row matches; compare with err.Is(ErrNotFound).
extern const Error ErrNotFound;  // "niet gevonden"
// What every failure of the database itself wraps (a locked or read-only file, a full disk, a
// broken statement): compare with err.Is(ErrDatabase). Such an error reads as the database's
// own message, which is for the log, never for the person who asked.
extern const Error ErrDatabase;  // "databasefout"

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

  // A TEXT or BLOB column of one row read in place, without loading the whole value: its
  // length in bytes and at most max bytes from offset on (none from or past the end).
  // ErrNotFound when the row does not exist. table and column are the program's own names.
  struct Bytes {
    std::int64_t Size = 0;
    std::string Data;
  };
  Result<Bytes> ReadBytes(const base::Context& ctx, std::string_view table, std::string_view column,
                          std::int64_t rowid, std::int64_t offset, std::int64_t max);

  // Runs statements without arguments, as one text; for the schema set-up.
  Status ExecScript(std::string_view sql);

  // False when the connection was left inside a transaction it could not end.
  bool Reusable();

 private:
  friend class Store;
  class Loan;
  explicit Conn(std::unique_ptr<SQLite::Database> db);
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);

  // The most statements kept prepared, by their text.
  static constexpr std::size_t kKeptStatements = 64;

  std::unique_ptr<SQLite::Database> db_;
  // Prepared statements kept for their next use, reset and without bindings; a statement in
  // use is out of the map, so a query run from inside another's row callback prepares its own.
  // Declared after db_: they are finalised before the database closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> kept_;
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

 private:
  friend class Lease;
  Store(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  void release(std::unique_ptr<Conn> c);

  const std::string path_;
  const std::string key_;

  // Writers of this process take turns here before they ask the database for its write lock,
  // so a busy moment is a queue, not a race that a writer can lose until its busy timeout ends.
  // Recursive: a statement written from inside a transaction's callback waits on the database,
  // as before, instead of on this lock.
  std::recursive_mutex write_mu_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // Guarded by mu_.
  int open_ = 0;                             // Connections open, idle or leased; guarded by mu_.
  bool closed_ = false;                      // Guarded by mu_.
};

}  // namespace wendrix::store
