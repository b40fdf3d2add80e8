// The storage setup page and its forms, the administrator guard and the usage counter.
#include "server/admin/setup.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_cache.h"
#include "server/admin/admin_ops.h"
#include "server/admin/update_panel.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "state/state.h"
#include "tmpl/value.h"

namespace wendrix::server {

namespace {

// Takes all values from a single cacheInfo call, so the figures shown together belong to the same
// reading.
tmpl::Value cachePanel(Server& srv) {
  CacheInfo info = cacheInfo(srv);
  tmpl::List locs;
  for (const CacheLocation& l : info.locations)
    locs.push_back(tmpl::Map{{"what", l.what}, {"path", l.path}, {"disk", l.disk}});
  return tmpl::Map{
      {"path", info.path},       {"max_mb", info.max_mb},       {"enabled", info.enabled},
      {"bytes", info.bytes},     {"max_bytes", info.max_bytes}, {"entries", info.entries},
      {"hits", info.hits},       {"misses", info.misses},       {"locations", std::move(locs)},
      {"bytes_h", info.bytes_h}, {"max_h", info.max_h}};
}

}  // namespace

// An empty result means that the response has already been written, so callers must return without
// writing anything more.
std::optional<store::User> adminOnly(http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  if (!user) return std::nullopt;
  if (user->InstanceAdmin) return user;
  http::WriteError(w, tr(r, "err.noStorageAdmin"), 403);
  return std::nullopt;
}

DiskFigures diskFigures(const diskusage::Space& space) {
  DiskFigures out;
  // Without a total there is no share to compute; returning the zeros here also avoids a division
  // by zero below.
  if (space.total == 0) return out;
  // Compared without adding, so huge figures cannot wrap around.
  if (space.free < space.total && space.reserved < space.total - space.free)
    out.used = space.total - space.free - space.reserved;
  // The rounded share, in a width where used * 100 cannot wrap around.
  using u128 = unsigned __int128;
  const u128 used = std::min(out.used, space.total);
  // Adding half the total before dividing rounds to the nearest percent: 5 used of 8 gives (500 +
  // 4) / 8 = 63, where plain division would give 62.
  out.percent = static_cast<int>((used * 100 + space.total / 2) / space.total);
  out.percent = std::clamp(out.percent, 0, 100);
  return out;
}

// --- The usage counter ---

UsageCounter::UsageCounter(CountFunc count) : UsageCounter(std::move(count), Options{}) {}

UsageCounter::UsageCounter(CountFunc count, Options opts) : count_(std::move(count)), opts_(opts) {}

// Each thread takes mu_ when its count ends, so joining under the lock would deadlock. The tasks
// are therefore cancelled under the lock, moved to a local list and joined after it is released.
// Splicing keeps each Task at its address, which its thread still refers to.
UsageCounter::~UsageCounter() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    for (Task& t : tasks_) t.cancel();
    tasks.splice(tasks.end(), tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void UsageCounter::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // Joining with mu_ held cannot block on the lock here, because the thread sets ended as its
    // last act under it.
    it->thread.join();
    it = tasks_.erase(it);
  }
}

// Called with mu_ held. The new thread touches its Task only under that lock, so the assignments
// here are complete before it can.
void UsageCounter::start(const std::string& dir, std::uint64_t generation) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.deadline);
  Task& task = tasks_.emplace_back();
  task.cancel = std::move(cancel);
  task.thread = std::thread([this, ctx = std::move(ctx), dir, generation, &task] {
    // The walk runs without the lock, so other callers can still get the previous result.
    Result<std::uint64_t> n = count_(ctx, dir);
    {
      std::lock_guard lock(mu_);
      // Both tests are needed. After a switch from A to B and back to A, the first count of A
      // matches the path but carries an old generation, and must not clear the flag of the newer
      // count.
      if (path_ == dir && generation == generation_) {
        running_ = false;
        // A failed count keeps the last good result, which stays stale when there is none.
        if (n) {
          n_ = *n;
          at_ = std::chrono::steady_clock::now();
        }
      }
      // An older, cancelled count can end after a newer one, so the maximum keeps this from going
      // backwards. It advances on failure too, which releases the callers waiting for that count.
      finished_ = std::max(finished_, generation);
      task.cancel();  // Releases the deadline.
      task.ended = true;
    }
    done_.notify_all();
  });
}

UsageCounter::Answer UsageCounter::Get(const std::string& dir) {
  std::unique_lock lock(mu_);
  reap();
  if (path_ != dir) {
    // The count of the previous directory is of no use any more.
    for (Task& t : tasks_) t.cancel();
    path_ = dir;
    n_ = 0;
    // With no time of a good count, the new directory is stale at once and a count starts below.
    at_.reset();
    running_ = false;
  }
  // A failed count does not move at_, so a stale result stays stale and the next call tries again.
  const bool stale = !at_ || std::chrono::steady_clock::now() - *at_ >= opts_.fresh;
  std::uint64_t waitFor = 0;
  if (stale && !running_) {
    running_ = true;
    // Incremented before use, so generations start at 1 and a waitFor of 0 can stand for nothing
    // to wait for.
    waitFor = ++generation_;
    start(dir, waitFor);
  } else if (running_) {
    waitFor = generation_;
  }
  if (stale && waitFor != 0)
    done_.wait_for(lock, opts_.wait, [&] { return finished_ >= waitFor || path_ != dir; });
  // The wait releases mu_, so another caller may have switched directories. The fields then
  // describe that other directory, and this caller gets no figure.
  if (path_ != dir) return {0, true, false};
  return {n_, running_, at_.has_value()};
}

UsageCounter::Answer wendrixUsage(const std::string& dir) {
  // Created on the first call and shared by all later ones, so requests for the same directory
  // reuse one count.
  static UsageCounter counter(
      [](const base::Context& ctx, const std::string& d) -> Result<std::uint64_t> {
        state::SizeResult size = state::DirSize(ctx, d);
        if (size.error) return Fail(*size.error);
        return size.total;
      });
  return counter.Get(dir);
}

// --- The page and its forms ---

void renderSetup(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view err,
                 std::string_view submitted) {
  View v = srv.view(w, r, "title.storage");
  v.Page = "setup";
  // A refused cache form answers with this page at once: its fields as they were sent.
  if (auto typed = requestDraft(r)) v.Draft = std::move(typed);
  if (!err.empty()) v.Err = std::string(err);
  v.Set("MinFree", state::Format(state::kMinFree));

  // The path just submitted comes first, then the one in use, then the one saved in the state
  // directory.
  std::string shown = base::Trim(submitted);
  if (shown.empty()) shown = srv.StoragePath();
  if (shown.empty() && !srv.StateDir.empty()) {
    if (auto saved = state::Read(srv.StateDir)) shown = *saved;
  }
  v.Set("StoragePath", shown);
  if (!shown.empty()) {
    state::Inspection ins = state::Inspect(shown);
    const diskusage::Space& sp = ins.space;
    if (sp.total != 0) {
      DiskFigures fig = diskFigures(sp);
      v.Set("StorageFree", state::Format(sp.free));
      v.Set("StorageTotal", state::Format(sp.total));
      v.Set("StorageReserved", state::Format(sp.reserved));
      v.Set("HasReserved", sp.reserved != 0);
      v.Set("StorageUsed", state::Format(fig.used));
      v.Set("StoragePercent", fig.percent);
      // May hold the page for up to two seconds, the counter's default wait, when no fresh result
      // exists.
      UsageCounter::Answer own = wendrixUsage(ins.path);
      if (own.ok) v.Set("StorageWendrix", state::Format(own.bytes));
      v.Set("StoragePartial", own.running);
    }
    // An error handed in by the caller takes precedence over the one found by the inspection.
    if (!ins.ok() && v.Err.empty()) v.Err = trErr(r, *ins.error);
  }
  v.Set("Cache", cachePanel(srv));
  attachUpdate(srv, v, r);
  srv.render(w, "setup", std::move(v));
}

void setupPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r)) return;
  renderSetup(srv, w, r, "", "");
}

void setupSave(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r) || !csrfOK(w, r)) return;
  std::string raw = r.FormValue("path");
  auto set = opSetStorage(srv, raw);
  if (!set) {
    // Only errors with status 500 or above are logged; refused input is just shown on the page.
    if (statusOf(set.error()) >= 500 && srv.Log)
      srv.Log->Error("request", {{"path", std::string(r.Path())}, base::ErrAttr(set.error())});
    renderSetup(srv, w, r, trErr(r, set.error()), base::Trim(raw));
    return;
  }
  std::string notice = tr(r, set->Moved ? "err.storageMoved" : "err.storageSet", set->Disk.path,
                          state::Format(set->Disk.space.free));
  srv.redirect(w, r, "/", notice, "");
}

void setupCacheSave(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r) || !csrfOK(w, r)) return;
  // Must come before the page is rendered on failure, since renderSetup picks the draft up from
  // the request.
  keepDraft(r, "cache", {"cache_path", "max_mb"});
  auto mb = parseMaxMB(r.FormValue("max_mb"));
  // A size that does not parse skips opSetCache and joins the same error path, so nothing is
  // changed.
  Status set = mb ? opSetCache(srv, r.FormValue("cache_path"), *mb) : Status(Fail(mb.error()));
  if (!set) {
    if (statusOf(set.error()) >= 500 && srv.Log)
      srv.Log->Error("request", {{"path", std::string(r.Path())}, base::ErrAttr(set.error())});
    renderSetup(srv, w, r, trErr(r, set.error()), "");
    return;
  }
  srv.redirect(w, r, "/setup", tr(r, "setup.cacheSaved"), "");
}

void setupCacheClear(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r) || !csrfOK(w, r)) return;
  clearReadCache(srv);
  // Redirecting after the POST means that reloading the page does not clear the cache again.
  srv.redirect(w, r, "/setup", tr(r, "setup.cacheCleared"), "");
}

}  // namespace wendrix::server
