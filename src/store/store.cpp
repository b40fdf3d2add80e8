// The store handle: opening, the connection pool, snapshots.
#include "store/store.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "store/schema.h"

namespace wendrix::store {

const Error ErrNotFound("niet gevonden");
const Error ErrDatabase("databasefout");

namespace {
const Error kErrClosed("database is closed");
}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::string_view key) {
  if (key.size() != 32) return Fail(Error("geheime sleutel moet 32 bytes zijn"));
  std::unique_ptr<Store> s(new Store(path, std::string(key)));
  // Every failure below closes the pool (through the handle's destructor) before returning.
  auto ctx = base::Context::Background();
  {
    auto lease = s->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    // The write-ahead log is a property of the file: once set, readers proceed while one
    // writer writes, for every later connection too. Two programs switching one new file at
    // once can meet halfway, each holding a read lock the other's switch waits for; SQLite then
    // answers "locked" at once, without the busy wait, to one of them, which tries again.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      auto wal = (*lease)->ExecScript("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
      if (wal) break;
      if (!base::Contains(wal.error().Text(), "database is locked") ||
          std::chrono::steady_clock::now() >= give_up) {
        return Fail(wal.error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The schema is written under the write lock taken before anything is read: a second
    // program opening the same new file waits for the first (busy timeout) instead of failing
    // when its read of the schema went stale under the first one's writes.
    // Foreign keys are off while the schema is brought up to date: rebuilding a table must
    // neither cascade into the rows that refer to it nor rewrite their references. They can only
    // be switched outside a transaction, and are on again before the connection serves.
    TRY((*lease)->ExecScript("PRAGMA foreign_keys=OFF"));
    Status set_up = [&]() -> Status {
      TRY((*lease)->ExecScript("BEGIN IMMEDIATE"));
      if (auto st = setupSchema(**lease); !st) {
        (void)(*lease)->ExecScript("ROLLBACK");
        return Fail(st.error());
      }
      return (*lease)->ExecScript("COMMIT");
    }();
    Status keys_on = (*lease)->ExecScript("PRAGMA foreign_keys=ON");
    TRY(set_up);
    TRY(keys_on);
  }
  return s;
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  return {};  // The connections close as idle goes out of scope.
}

Result<Lease> Store::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !idle_.empty() || open_ < kMaxConnections; };
  std::stop_token tok = ctx.Token();
  if (auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, tok, *deadline, ready);
  } else {
    cv_.wait(lock, tok, ready);
  }
  if (closed_) return Fail(kErrClosed);
  if (!ready()) {
    TRY(ctx.Err());
    return Fail(base::ErrDeadlineExceeded);
  }
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  ++open_;
  lock.unlock();
  auto c = Conn::Open(path_);
  if (!c) {
    lock.lock();
    --open_;
    lock.unlock();
    cv_.notify_one();
    return Fail(c.error());
  }
  return Lease(this, std::move(*c));
}

void Store::release(std::unique_ptr<Conn> c) {
  // A connection stuck inside a transaction would hand its locks to the next caller.
  bool keep = c->Reusable();
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  c.reset();  // Closed outside the lock when it was not kept.
}

Lease::~Lease() {
  if (store_ && conn_) store_->release(std::move(conn_));
}

Result<ExecResult> Store::Exec(const base::Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard turn(write_mu_);
  auto lease = TRY(Acquire(ctx));
  return lease->Exec(ctx, sql, args);
}

Result<Row> Store::QueryRow(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto lease = TRY(Acquire(ctx));
  return lease->QueryRow(ctx, sql, args);
}

Result<std::vector<Row>> Store::Query(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  auto lease = TRY(Acquire(ctx));
  return lease->Query(ctx, sql, args);
}

Status Store::Each(const base::Context& ctx, std::string_view sql, const Args& args,
                   const std::function<Status(const Row&)>& fn) {
  auto lease = TRY(Acquire(ctx));
  return lease->Each(ctx, sql, args, fn);
}

Status Store::Tx(const base::Context& ctx, const std::function<Status(Conn&)>& fn) {
  std::lock_guard turn(write_mu_);
  auto lease = TRY(Acquire(ctx));
  return lease->Tx(ctx, fn);
}

Status Store::Snapshot(const base::Context& ctx, const std::string& path) {
  // A copy only reads: writers go on meanwhile, so it does not take their turn.
  auto lease = TRY(Acquire(ctx));
  TRY(lease->Exec(ctx, "VACUUM INTO ?", {path}));
  return {};
}

}  // namespace wendrix::store
