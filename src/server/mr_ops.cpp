// Opening a merge request.
#include "server/mr_ops.h"

#include "server/activity.h"
#include "server/errors.h"
#include "server/refops.h"
#include "server/repo_guard.h"
#include "server/server.h"

namespace wendrix::server {

// Opens a merge request for a user who may write code: it settles the two branch names, stores the
// request, marks it as a draft if asked and records a contribution dated by the request's creation
// time. Only the role, branch and create steps can make the call fail.
Result<store::MergeRequest> opCreateMR(Server& s, const base::Context& ctx,
                                       const store::User& user, const store::Repo& repo,
                                       std::string_view title, std::string_view description,
                                       std::string_view source_in, std::string_view target_in,
                                       bool draft) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (!role.CanWriteCode()) return Fail(forbidden());
  const std::string source = safeRev(source_in, "");
  // The target falls back to the default branch, the source to nothing, which is refused. Source
  // "main" without a target, where "main" is the default, is refused too, as both names are equal.
  const std::string target = safeRev(target_in, repo.DefaultBranch);
  if (source.empty() || source == target) {
    return Fail(opError(400, Error::Localised("err.branches")));
  }
  auto made = store::CreateMergeRequest(*s.Store, ctx, repo.ID, user.ID, title, description,
                                        source, target);
  if (!made) return Fail(opError(400, made.error()));
  store::MergeRequest mr = *made;
  if (draft) {
    (void)store::SetDraft(*s.Store, ctx, mr.ID, true);
    mr.Draft = true;
  }
  // FIXME: the first merge-request pipeline and the "opened" webhook once the merge-request
  // pipelines and webhooks of merge requests exist.
  recordContribution(s, user.ID, repo.ID, "merge_request", "mr:" + std::to_string(mr.ID),
                     mr.CreatedAt);
  return mr;
}

}  // namespace wendrix::server
