// The delivery queue.
#include "webhook/queue.h"

#include <system_error>
#include <utility>

namespace wendrix::webhook {

Queue::Queue(Options opts) : opts_(opts), ctx_(base::Context::Background()) {
  if (opts_.capacity == 0) opts_.capacity = 1;
  if (opts_.workers == 0) opts_.workers = 1;
  auto [ctx, cut] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cut_ = std::move(cut);
  for (std::size_t i = 0; i < opts_.workers; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // No delivery at all would be a start-up failure.
      break;                        // Fewer scopes at once.
    }
  }
}

Queue::~Queue() { Stop(std::chrono::milliseconds(0)); }

void Queue::Push(Entry entry) {
  if (entry.lanes.empty()) return;
  auto e = std::make_shared<const Entry>(std::move(entry));
  std::vector<waiting> pushed_out;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = true;
    } else {
      while (q_.size() >= opts_.capacity) {
        pushed_out.push_back(std::move(q_.begin()->second));
        q_.erase(q_.begin());
      }
      q_.emplace(next_seq_++, waiting{e, e->lanes});
    }
  }
  cv_.notify_all();
  // The reports write rows and log lines, so they run outside the lock.
  if (refused && e->dropped) e->dropped(Dropped::kShutdown, e->lanes);
  for (const waiting& w : pushed_out)
    if (w.entry->dropped) w.entry->dropped(Dropped::kQueueFull, w.lanes);
}

bool Queue::takeNext(job& out) {
  // The oldest event first, so a scope's events leave in the order they came: a later event of
  // a busy scope waits behind the earlier one still on the list.
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    std::vector<Lane>& lanes = it->second.lanes;
    for (auto l = lanes.begin(); l != lanes.end(); ++l) {
      if (busy_.contains(*l)) continue;
      out = job{it->second.entry, *l};
      busy_.insert(*l);
      lanes.erase(l);
      if (lanes.empty()) q_.erase(it);
      return true;
    }
  }
  return false;
}

void Queue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ending_) return;
    job j;
    if (takeNext(j)) {
      lock.unlock();
      if (j.entry->deliver) j.entry->deliver(ctx_, j.lane);
      j.entry.reset();
      lock.lock();
      busy_.erase(j.lane);
      cv_.notify_all();  // The scope is free again, and Stop may be waiting for the end.
      continue;
    }
    if (closed_ && q_.empty()) return;
    cv_.wait(lock);
  }
}

void Queue::Stop(std::chrono::milliseconds limit) {
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    closed_ = true;
    cv_.notify_all();
    finished = cv_.wait_for(lock, limit, [this] { return q_.empty() && busy_.empty(); });
    ending_ = true;
  }
  cv_.notify_all();
  if (!finished) cut_();
  workers_.clear();  // Joins: each ends once its delivery, cut short or not, has ended.
  std::map<std::uint64_t, waiting> left;
  {
    std::lock_guard lock(mu_);
    left.swap(q_);
  }
  for (const auto& [seq, w] : left)
    if (w.entry->dropped) w.entry->dropped(Dropped::kShutdown, w.lanes);
}

}  // namespace wendrix::webhook
