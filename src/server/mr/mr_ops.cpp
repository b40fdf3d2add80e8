// Opening a merge request.
#include "server/mr/mr_ops.h"

#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/mr/mr_pipelines.h"
#include "server/repo/activity.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

Result<store::MergeRequest> opCreateMR(Server& s, const base::Context& ctx, const store::User& user,
                                       const store::Repo& repo, std::string_view title,
                                       std::string_view description, std::string_view source_in,
                                       std::string_view target_in, bool draft) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (!role.CanWriteCode()) return Fail(forbidden());
  const std::string source = safeRev(source_in, "");
  const std::string target = safeRev(target_in, repo.DefaultBranch);
  if (source.empty() || source == target) {
    return Fail(opError(400, Error::Localised("err.branches")));
  }
  auto made = store::CreateMergeRequest(*s.Store, ctx, repo.ID, user.ID, title, description, source,
                                        target);
  if (!made) return Fail(opError(400, made.error()));
  store::MergeRequest mr = *made;
  if (draft) {
    (void)store::SetDraft(*s.Store, ctx, mr.ID, true);
    mr.Draft = true;
  }
  // A source branch that exists already gets the merge request's first pipeline.
  const std::string head = branchHead(s, ctx, repoDir(s, repo), mr.SourceBranch);
  if (!head.empty()) startOneMergePipeline(s, ctx, repo, mr, head, user.Username, "");
  // FIXME: the "opened" webhook once the webhooks of merge requests exist.
  recordContribution(s, user.ID, repo.ID, "merge_request", "mr:" + std::to_string(mr.ID),
                     mr.CreatedAt);
  return mr;
}

}  // namespace wendrix::server
