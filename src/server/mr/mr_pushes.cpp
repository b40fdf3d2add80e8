// The "pushed" events of merge requests.
#include "server/mr/mr_pushes.h"

#include <chrono>

#include "base/context.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "server/core/server.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"

namespace wendrix::server {

namespace {

// The push's processing has no request to end it, so a hung git must not hold it for ever.
constexpr auto kPushesLimit = std::chrono::seconds(60);

}  // namespace

void recordMRPushes(Server& srv, std::string_view branch, const std::string& old_id,
                    const std::string& new_id, const store::Repo& repo, const store::User& pusher) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (!srv.Store || dir.empty() || branch.empty() || new_id.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPushesLimit);
  auto mrs = store::OpenMergeRequestsBySource(*srv.Store, ctx, repo.ID, branch);
  if (!mrs || mrs->empty()) return;
  const bool fresh = old_id.empty() || gitrepo::allZero(old_id);
  const std::string range = fresh ? new_id : old_id + ".." + new_id;
  auto subjects = gitrepo::Subjects(ctx, srv.Git, dir, range, fresh ? 1 : kPushedSubjects);
  if (!subjects || subjects->empty()) return;
  const std::string body = base::Join(*subjects, "\n");
  for (const store::MergeRequest& mr : *mrs) {
    (void)store::AddMREvent(*srv.Store, ctx, repo.ID, mr.ID, pusher.ID, store::MREventKind::kPushed,
                            body);
  }
}

}  // namespace wendrix::server
