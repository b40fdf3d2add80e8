/*
 * Keeps the set of merge request ids being merged. HoldMerge waits until an id is free, inserts it
 * and returns a hold whose destructor erases it and wakes the waiters.
 */
#include "server/mr/mr_area.h"

#include "server/core/server.h"

namespace wendrix::server {

MRArea& mrArea(Server& srv) { return srv.area<MRArea>(); }

MRArea::MergeHold::~MergeHold() {
  if (!area_) return;
  {
    std::lock_guard lock(area_->mu_);
    area_->merging_.erase(id_);
  }
  // Waiters for different ids share this one condition variable, so waking a single one could miss
  // the right one.
  area_->released_.notify_all();
}

Result<MRArea::MergeHold> MRArea::HoldMerge(const base::Context& ctx, std::int64_t id) {
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.Token();
  auto free = [&] { return !merging_.contains(id); };
  if (auto deadline = ctx.Deadline()) {
    released_.wait_until(lock, stop, *deadline, free);
  } else {
    released_.wait(lock, stop, free);
  }
  if (!free()) {
    TRY(ctx.Err());
    return Fail(base::ErrCanceled);
  }
  merging_.insert(id);
  return MergeHold(this, id);
}

bool MRArea::Merging(std::int64_t id) {
  std::lock_guard lock(mu_);
  return merging_.contains(id);
}

}  // namespace wendrix::server
