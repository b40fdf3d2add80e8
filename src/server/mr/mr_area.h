// The merge-request area's own state (Server::area): the merge requests being merged right now
// (mergingMR). A merge holds its merge request's id from before it pushes until it ends, so a
// second merge of the same request waits and then finds it merged, and the after-push
// processing leaves that request's source branch to the merge; and the way to the issue
// closing of the issues area. Uses base and issueops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "issueops/closing.h"

namespace wendrix::server {

class Server;

class MRArea {
 public:
  // The merge of one merge request; ends when this goes.
  class MergeHold {
   public:
    MergeHold(MergeHold&& o) noexcept : area_(o.area_), id_(o.id_) { o.area_ = nullptr; }
    MergeHold& operator=(MergeHold&&) = delete;
    MergeHold(const MergeHold&) = delete;
    ~MergeHold();

   private:
    friend class MRArea;
    MergeHold(MRArea* area, std::int64_t id) : area_(area), id_(id) {}
    MRArea* area_;
    std::int64_t id_;
  };

  // Holds the merge request's id, first waiting while another merge holds it; the context's
  // error when it ends while waiting.
  Result<MergeHold> HoldMerge(const base::Context& ctx, std::int64_t id);
  // Whether a merge holds the id now.
  bool Merging(std::int64_t id);

  // What closing issues by keywords needs of the issues area, which sits above this one: its
  // environment with the issue event as hook. Set by the site's assembly; unset, a merge closes
  // no issues.
  std::function<issueops::Env()> IssueEnv;

 private:
  std::mutex mu_;
  std::condition_variable_any released_;
  std::set<std::int64_t> merging_;  // Guarded by mu_.
};

MRArea& mrArea(Server& srv);
inline bool mergingMR(Server& srv, std::int64_t id) { return mrArea(srv).Merging(id); }

}  // namespace wendrix::server
