// Statements on one connection: binding, reading rows, cancellation and transactions. Every
// exception of the SQLite binding stops here and becomes an Error.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "store/store.h"

namespace wendrix::store {

// Values and rows.

std::int64_t Value::Int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  const std::string& s = Bytes();
  return s.empty() ? 0 : std::strtoll(s.c_str(), nullptr, 10);
}

double Value::Float() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  const std::string& s = Bytes();
  return s.empty() ? 0 : std::strtod(s.c_str(), nullptr);
}

std::string Value::Text() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) return base::Sprintf("%v", *d);
  return Bytes();
}

const std::string& Value::Bytes() const {
  static const std::string kEmpty;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  return kEmpty;
}

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

base::Time Row::Time(std::size_t i) const { return base::ParseStoredTime(values_.at(i).Text()); }

// Connections.

namespace {

Error dbError(std::string message) { return WithText(std::move(message), ErrDatabase); }
Error dbError(const SQLite::Exception& e) { return dbError(e.what()); }

// While a statement runs, SQLite calls this every few hundred instructions; a non-zero answer
// interrupts the statement, so a cancelled request does not keep a long query going.
int progressCheck(void* ctx) { return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0; }

class Watch {
 public:
  Watch(sqlite3* db, const base::Context& ctx) : db_(db) {
    sqlite3_progress_handler(db_, 500, progressCheck,
                             const_cast<void*>(static_cast<const void*>(&ctx)));
  }
  ~Watch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

// The context's own error when it ended (the statement was interrupted for it), else the
// database's error.
Error failure(const base::Context& ctx, const SQLite::Exception& e) {
  if (auto st = ctx.Err(); !st) return st.error();
  return dbError(e);
}

void bindAll(SQLite::Statement& st, const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    const Value& v = args[i];
    if (v.IsNull()) {
      st.bind(idx);
    } else if (v.IsInt()) {
      st.bind(idx, static_cast<int64_t>(v.Int()));
    } else if (v.IsFloat()) {
      st.bind(idx, v.Float());
    } else if (v.IsText()) {
      st.bind(idx, v.Bytes());
    } else {
      st.bind(idx, static_cast<const void*>(v.Bytes().data()), static_cast<int>(v.Bytes().size()));
    }
  }
}

void readRow(SQLite::Statement& st, Row& row) {
  auto& values = row.values();
  const int n = st.getColumnCount();
  values.clear();
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    SQLite::Column c = st.getColumn(i);
    switch (c.getType()) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<long long>(c.getInt64()));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(c.getDouble());
        break;
      case SQLITE_TEXT:
        values.emplace_back(c.getString());
        break;
      case SQLITE_BLOB:
        values.emplace_back(Blob{c.getString()});
        break;
      default:
        values.emplace_back();
    }
  }
}

}  // namespace

// A prepared statement for one run: the connection's kept one for the text when it has one,
// else a new one. When the run ends the statement is reset, its bindings are cleared and it
// is kept for the next run (unless the connection keeps enough or one for the text already).
// A statement whose run failed is not kept.
class Conn::Loan {
 public:
  Loan(Conn& c, std::string_view sql) : conn_(c), sql_(sql) {
    if (auto it = c.kept_.find(sql_); it != c.kept_.end()) {
      st_ = std::move(it->second);
      c.kept_.erase(it);
    } else {
      st_ = std::make_unique<SQLite::Statement>(*c.db_, sql_);
    }
  }
  ~Loan() {
    // tryReset also clears the binding's own record of the finished run.
    if (st_->tryReset() != SQLITE_OK || !done_ || conn_.kept_.size() >= kKeptStatements) return;
    try {
      st_->clearBindings();
    } catch (const SQLite::Exception&) {
      return;
    }
    conn_.kept_.try_emplace(std::move(sql_), std::move(st_));
  }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

  // Binds the arguments; their count must match the placeholders.
  Status Bind(const Args& args) {
    if (st_->getBindParameterCount() != static_cast<int>(args.size())) {
      return Fail(Errorf("statement takes %d arguments, %d given", st_->getBindParameterCount(),
                         static_cast<int>(args.size())));
    }
    bindAll(*st_, args);
    return {};
  }
  SQLite::Statement& operator*() { return *st_; }
  SQLite::Statement* operator->() { return st_.get(); }
  // The run ended without an error: the statement may be kept.
  void Done() { done_ = true; }

 private:
  Conn& conn_;
  std::string sql_;
  std::unique_ptr<SQLite::Statement> st_;
  bool done_ = false;
};

Conn::Conn(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  try {
    // No mutex of SQLite's own: the pool hands a connection to one thread at a time.
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    db->setBusyTimeout(Store::kBusyTimeoutMs);
    db->exec("PRAGMA foreign_keys=ON");
    // Pages read through a memory map instead of copied through the 2 MB page cache: the end of
    // a large value (a job's log, read every few seconds while the job runs) is reached only by
    // walking its chain of overflow pages, which costs a copy and a system call per page
    // without the map.
    db->exec("PRAGMA mmap_size=268435456");
    return std::unique_ptr<Conn>(new Conn(std::move(db)));
  } catch (const SQLite::Exception& e) {
    return Fail(dbError(e));
  }
}

Result<ExecResult> Conn::Exec(const base::Context& ctx, std::string_view sql, const Args& args) {
  TRY(ctx.Err());
  Watch watch(db_->getHandle(), ctx);
  try {
    Loan st(*this, sql);
    TRY(st.Bind(args));
    while (st->executeStep()) {
    }
    st.Done();
    return ExecResult{sqlite3_changes64(db_->getHandle()), db_->getLastInsertRowid()};
  } catch (const SQLite::Exception& e) {
    return Fail(failure(ctx, e));
  }
}

Result<Row> Conn::QueryRow(const base::Context& ctx, std::string_view sql, const Args& args) {
  TRY(ctx.Err());
  Watch watch(db_->getHandle(), ctx);
  try {
    Loan st(*this, sql);
    TRY(st.Bind(args));
    const bool found = st->executeStep();
    st.Done();
    if (!found) return Fail(ErrNotFound);
    Row row;
    readRow(*st, row);
    return row;
  } catch (const SQLite::Exception& e) {
    return Fail(failure(ctx, e));
  }
}

Result<std::vector<Row>> Conn::Query(const base::Context& ctx, std::string_view sql,
                                     const Args& args) {
  std::vector<Row> rows;
  TRY(Each(ctx, sql, args, [&](const Row& r) -> Status {
    rows.push_back(r);
    return {};
  }));
  return rows;
}

Status Conn::Each(const base::Context& ctx, std::string_view sql, const Args& args,
                  const std::function<Status(const Row&)>& fn) {
  TRY(ctx.Err());
  Watch watch(db_->getHandle(), ctx);
  try {
    Loan st(*this, sql);
    TRY(st.Bind(args));
    Row row;
    Status status;
    while (status && st->executeStep()) {
      readRow(*st, row);
      status = fn(row);
    }
    st.Done();
    return status;
  } catch (const SQLite::Exception& e) {
    return Fail(failure(ctx, e));
  }
}

Status Conn::Tx(const base::Context& ctx, const std::function<Status(Conn&)>& fn) {
  TRY(Exec(ctx, "BEGIN IMMEDIATE"));
  // Rolls back on every way out that does not reach a successful commit, an exception from
  // fn included. A rollback outside a transaction is skipped.
  struct Guard {
    sqlite3* db;
    bool committed = false;
    ~Guard() {
      if (!committed && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } guard{db_->getHandle()};
  TRY(fn(*this));
  TRY(Exec(ctx, "COMMIT"));
  guard.committed = true;
  return {};
}

Result<Conn::Bytes> Conn::ReadBytes(const base::Context& ctx, std::string_view table,
                                    std::string_view column, std::int64_t rowid,
                                    std::int64_t offset, std::int64_t max) {
  TRY(ctx.Err());
  sqlite3* h = db_->getHandle();
  sqlite3_blob* blob = nullptr;
  const int opened = sqlite3_blob_open(h, "main", std::string(table).c_str(),
                                       std::string(column).c_str(), rowid, 0, &blob);
  if (opened != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(h);
    sqlite3_blob_close(blob);
    if (message.starts_with("no such rowid")) return Fail(ErrNotFound);
    return Fail(dbError(message));
  }
  Bytes out;
  out.Size = sqlite3_blob_bytes(blob);
  const std::int64_t from = std::max<std::int64_t>(offset, 0);
  const std::int64_t n =
      std::clamp<std::int64_t>(out.Size - from, 0, std::max<std::int64_t>(max, 0));
  int read = SQLITE_OK;
  if (n > 0) {
    out.Data.resize(static_cast<std::size_t>(n));
    read = sqlite3_blob_read(blob, out.Data.data(), static_cast<int>(n), static_cast<int>(from));
  }
  const std::string message = read == SQLITE_OK ? "" : sqlite3_errmsg(h);
  sqlite3_blob_close(blob);
  if (read != SQLITE_OK) return Fail(dbError(message));
  return out;
}

Status Conn::ExecScript(std::string_view sql) {
  try {
    db_->exec(std::string(sql));
    return {};
  } catch (const SQLite::Exception& e) {
    return Fail(dbError(e));
  }
}

bool Conn::Reusable() {
  sqlite3* h = db_->getHandle();
  if (sqlite3_get_autocommit(h)) return true;
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(h) != 0;
}

}  // namespace wendrix::store
