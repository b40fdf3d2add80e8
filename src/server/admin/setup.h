// The storage setup: the guard of every administrator page (adminOnly), the setup page with
// the disk's figures and its form (opSetStorage of admin_ops.h), the program's own usage of
// the storage directory counted in the background, and the read-cache forms of the page.
// Uses state, store, the read-cache administration (admin_cache.h) and the request pipeline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "diskusage/diskusage.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The signed-in installation administrator. Otherwise it has answered: 302 to "/login" for a
// visitor, 403 with "err.noStorageAdmin" as plain text for anyone else.
std::optional<store::User> adminOnly(http::ResponseWriter& w, http::Request& r);

// The figures of the disk block: used = total - free - reserved (never below 0) and its
// rounded share of the total, 0 to 100 (0 for a total of 0).
struct DiskFigures {
  std::uint64_t used = 0;
  int percent = 0;
};
DiskFigures diskFigures(const diskusage::Space& space);

// The program's own usage of one directory: a count of the bytes below it that runs on its
// own thread, at most one at a time, bounded by a deadline, and reused for a while. A caller
// whose result is stale starts a count (unless one runs) and waits a short moment for it.
class UsageCounter {
 public:
  // Counts the bytes below the directory; fails on a walk error or when ctx ends.
  using CountFunc =
      std::function<Result<std::uint64_t>(const base::Context& ctx, const std::string& dir)>;
  struct Options {
    std::chrono::steady_clock::duration fresh = std::chrono::minutes(5);
    std::chrono::steady_clock::duration wait = std::chrono::seconds(2);
    std::chrono::steady_clock::duration deadline = std::chrono::minutes(15);
  };
  explicit UsageCounter(CountFunc count);
  UsageCounter(CountFunc count, Options opts);
  ~UsageCounter();  // Ends a running count and waits for its thread.
  UsageCounter(const UsageCounter&) = delete;
  UsageCounter& operator=(const UsageCounter&) = delete;

  struct Answer {
    std::uint64_t bytes = 0;
    bool running = false;  // A count is under way; bytes, if any, is the previous result.
    bool ok = false;       // A count of this directory has finished at some time.
  };
  Answer Get(const std::string& dir);

 private:
  struct Task {
    std::thread thread;
    std::function<void()> cancel;
    bool ended = false;  // Guarded by mu_; the thread takes mu_ no more once it is set.
  };
  void start(const std::string& dir, std::uint64_t generation);
  void reap();  // Joins the threads whose count has ended; mu_ held.

  CountFunc count_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable done_;  // Notified whenever a count ends.
  // The record of one directory, guarded by mu_.
  std::string path_;
  std::uint64_t n_ = 0;
  std::optional<std::chrono::steady_clock::time_point> at_;  // The last good count's end.
  bool running_ = false;
  std::uint64_t generation_ = 0;  // Counts started; only the newest one stores its result.
  std::uint64_t finished_ = 0;    // The newest generation that ended.
  std::list<Task> tasks_;         // Counts of a directory given up on end soon after.
};

// The process's counter over the file system (state::DirSize).
UsageCounter::Answer wendrixUsage(const std::string& dir);

// GET "/setup" and POST "/setup" (field "path").
void setupPage(Server& srv, http::ResponseWriter& w, http::Request& r);
void setupSave(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST "/setup/cache" (fields "cache_path", "max_mb") and POST "/setup/cache/clear".
void setupCacheSave(Server& srv, http::ResponseWriter& w, http::Request& r);
void setupCacheClear(Server& srv, http::ResponseWriter& w, http::Request& r);

// Renders the page "setup" with the error text and the path submitted (both may be empty).
void renderSetup(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view err,
                 std::string_view submitted);

}  // namespace wendrix::server
