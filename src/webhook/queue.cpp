// The delivery queue.
#include "webhook/queue.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace wendrix::webhook {

Queue::Queue(Options opts) : opts_(opts), ctx_(base::Context::Background()) {
  if (opts_.capacity == 0) opts_.capacity = 1;
  if (opts_.workers == 0) opts_.workers = 1;
  auto [ctx, cut] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cut_ = std::move(cut);
  for (std::size_t i = 0; i < opts_.workers + opts_.spare; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // No delivery at all would be a start-up failure.
      break;                        // Fewer scopes at once.
    }
  }
}

Queue::~Queue() { Stop(std::chrono::milliseconds(0)); }

Queue::party Queue::partyOf(const Entry& e) {
  if (e.owner.id != 0) return {static_cast<int>(e.owner.kind), e.owner.id};
  return {2 + static_cast<int>(e.lanes.front().kind), e.lanes.front().id};
}

void Queue::forget(const waiting& w) {
  auto it = queued_.find(w.who);
  if (it != queued_.end() && --it->second == 0) queued_.erase(it);
}

std::map<std::uint64_t, Queue::waiting>::iterator Queue::victim(const party& who) {
  // The owner with the most waiting events, the new one counted; on a tie the new event's
  // owner, else the one whose waiting event is oldest.
  auto count = [&](const party& p) {
    auto it = queued_.find(p);
    return (it == queued_.end() ? 0 : it->second) + (p == who ? 1 : 0);
  };
  party most = who;
  std::size_t most_n = count(who);
  for (const auto& [seq, w] : q_) {  // In arrival order: the first of a count is the oldest.
    if (std::size_t n = count(w.who); n > most_n) {
      most = w.who;
      most_n = n;
    }
  }
  for (auto it = q_.begin(); it != q_.end(); ++it)
    if (it->second.who == most) return it;
  return q_.end();  // The new event's owner has nothing else waiting: the new event goes.
}

void Queue::Push(Entry entry) {
  if (entry.lanes.empty()) return;
  const party who = partyOf(entry);
  auto e = std::make_shared<const Entry>(std::move(entry));
  std::vector<waiting> pushed_out;
  bool refused = false, full = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = true;
    } else {
      while (q_.size() >= opts_.capacity) {
        auto it = victim(who);
        if (it == q_.end()) {
          full = true;
          break;
        }
        forget(it->second);
        pushed_out.push_back(std::move(it->second));
        q_.erase(it);
      }
      if (!full) {
        q_.emplace(next_seq_++, waiting{e, e->lanes, who});
        ++queued_[who];
      }
    }
  }
  cv_.notify_all();
  // The reports write rows and log lines, so they run outside the lock.
  if (refused && e->dropped) e->dropped(Dropped::kShutdown, e->lanes);
  if (full && e->dropped) e->dropped(Dropped::kQueueFull, e->lanes);
  for (const waiting& w : pushed_out)
    if (w.entry->dropped) w.entry->dropped(Dropped::kQueueFull, w.lanes);
}

bool Queue::takeNext(job& out) {
  // Each owner's oldest lane that may start. A lane that an earlier event still waits on, or
  // that is being delivered, waits: a scope's events leave in the order they came.
  struct candidate {
    std::map<std::uint64_t, waiting>::iterator event;
    std::size_t lane = 0;
  };
  std::map<party, candidate> first;
  std::set<Lane> taken = busy_;
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    const std::vector<Lane>& lanes = it->second.lanes;
    for (std::size_t l = 0; l < lanes.size(); ++l) {
      if (!taken.insert(lanes[l]).second) continue;
      first.try_emplace(it->second.who, candidate{it, l});
    }
  }
  if (first.empty()) return false;
  auto heldBy = [&](const party& p) {
    auto it = held_.find(p);
    return it == held_.end() ? std::size_t{0} : it->second;
  };
  // The owner holding the fewest workers; among equals the one whose lane waited longest.
  auto best = first.begin();
  for (auto it = first.begin(); it != first.end(); ++it) {
    const std::size_t h = heldBy(it->first), bh = heldBy(best->first);
    if (h < bh || (h == bh && it->second.event->first < best->second.event->first)) best = it;
  }
  const std::size_t running = busy_.size();
  if (running >= opts_.workers) {
    // Every worker is held: a spare one only for an owner below its share.
    std::set<party> owners;
    for (const auto& [p, n] : queued_) owners.insert(p);
    for (const auto& [p, n] : held_) owners.insert(p);
    const std::size_t share = std::max<std::size_t>(1, opts_.workers / owners.size());
    if (running >= opts_.workers + opts_.spare || heldBy(best->first) >= share) return false;
  }
  auto [event, l] = best->second;
  std::vector<Lane>& lanes = event->second.lanes;
  out = job{event->second.entry, lanes[l], event->second.who};
  busy_.insert(lanes[l]);
  ++held_[out.who];
  lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(l));
  if (lanes.empty()) {
    forget(event->second);
    q_.erase(event);
  }
  return true;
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
      if (auto it = held_.find(j.who); it != held_.end() && --it->second == 0) held_.erase(it);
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
    queued_.clear();
  }
  for (const auto& [seq, w] : left)
    if (w.entry->dropped) w.entry->dropped(Dropped::kShutdown, w.lanes);
}

}  // namespace wendrix::webhook
