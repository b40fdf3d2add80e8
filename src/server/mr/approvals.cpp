// Approval rules on the settings pages.
#include "server/mr/approvals.h"

#include <algorithm>

#include "access/roles.h"
#include "http/form.h"
#include "http/request.h"
#include "server/admin/admin_ops.h"
#include "server/core/answer.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "server/repo/scope_guards.h"

namespace wendrix::server {

namespace {

// Both callers run this last, after the lock fields and the warning text have been filled in.
tmpl::Value panelValue(const ApprovalView& a) {
  return tmpl::Value(tmpl::Map{
      {"MaintainerRequired", a.MaintainerRequired},
      {"RequiredCount", a.RequiredCount},
      {"DevelopersApprove", a.DevelopersApprove},
      {"Locked", a.Locked},
      {"GroupPath", a.GroupPath},
      {"Maintainers", a.Maintainers},
      {"Warn", a.Warn},
      {"WarnText", a.WarnText},
  });
}

ApprovalView panelOf(const store::ApprovalPolicy& policy, int maintainers) {
  ApprovalView a;
  a.MaintainerRequired = policy.MaintainerRequired;
  // A stored count below 1 is shown as 1, and the warning below is worked out from this raised
  // count.
  a.RequiredCount = std::max(policy.RequiredCount, 1);
  a.DevelopersApprove = policy.DevelopersApprove;
  a.Maintainers = maintainers;
  // With 3 approvals required and 2 maintainers the panel warns; with 2 and 2 it does not. When
  // MaintainerRequired is off it stays quiet however few maintainers there are.
  a.Warn = a.MaintainerRequired && a.Maintainers < a.RequiredCount;
  return a;
}

// Where a policy form goes back to, with the outcome as its one-shot message.
void answerSave(Server& srv, http::ResponseWriter& w, http::Request& r, const std::string& back,
                const Status& saved) {
  if (saved) {
    srv.redirect(w, r, back, tr(r, "flash.saved"), "");
  } else {
    srv.redirect(w, r, back, "", formError(srv, r, saved.error()));
  }
}

}  // namespace

void paintApprovalWarn(const http::Request& r, ApprovalView& a) {
  if (!a.Warn) return;
  // Required 3 with 1 maintainer picks "appr.warn.many.one"; required 1 with none picks
  // "appr.warn.one.many", since zero takes the plural. Panels from panelOf never need "one.one",
  // because 1 of 1 does not warn.
  const std::string key = std::string("appr.warn.") + (a.RequiredCount == 1 ? "one" : "many") +
                          "." + (a.Maintainers == 1 ? "one" : "many");
  a.WarnText = tr(r, key, a.RequiredCount, a.Maintainers);
}

void fillApproval(Server& srv, http::Request& r, View& v, const store::Repo& repo) {
  auto applied = store::EffectiveApproval(*srv.Store, r.Context(), repo);
  if (!applied) return;
  // A count that cannot be read becomes 0, so the panel still appears, and it warns if a
  // maintainer's approval is required.
  const int maintainers = store::ProjectMaintainerCount(*srv.Store, r.Context(), repo).value_or(0);
  ApprovalView a = panelOf(applied->Policy, maintainers);
  // LockedBy is empty when no group's rules apply; otherwise it holds the path that the panel
  // shows as GroupPath.
  a.Locked = !applied->LockedBy.empty();
  a.GroupPath = applied->LockedBy;
  paintApprovalWarn(r, a);
  v.Set("Approval", panelValue(a));
}

void fillGroupApproval(Server& srv, http::Request& r, View& v, const store::Group& group) {
  // Reads the rules stored for the group's own scope, so Locked and GroupPath keep their defaults.
  auto policy = store::GetApproval(*srv.Store, r.Context(), store::ScopeKind::kGroup, group.ID);
  if (!policy) return;
  const int maintainers =
      store::GroupMaintainerCount(*srv.Store, r.Context(), group.ID).value_or(0);
  ApprovalView a = panelOf(*policy, maintainers);
  paintApprovalWarn(r, a);
  v.Set("Approval", panelValue(a));
}

Result<store::ApprovalPolicy> approvalFromForm(http::Request& r) {
  store::ApprovalPolicy p;
  // Whatever the field holds that is no count of the range is refused with the range, never
  // saved as another number.
  auto count = http::FormInt(r.FormValue("required_count"));
  // Text that is not a number is passed on as 0, which lies outside 1..100, so ApprovalCount
  // refuses it with the same range error as any other bad count.
  p.RequiredCount = TRY(store::ApprovalCount(count ? *count : 0));
  // Browsers leave an unticked checkbox out of the form, so a missing field means off.
  p.MaintainerRequired = r.FormValue("maintainer_required") == "1";
  p.DevelopersApprove = r.FormValue("developers_approve") == "1";
  return p;
}

void saveRepoApproval(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kMaintainer);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  // Runs before the form is parsed, so the posted fields are kept for a refused form as well.
  keepDraft(r, "approval", {"maintainer_required", "required_count", "developers_approve"});
  const std::string back = "/" + g.repo.OwnerPath + "/" + g.repo.Name + "/-/settings?tab=approvals";
  auto policy = approvalFromForm(r);
  // A form error is wrapped here as a 400, while an error of the save operation is passed on
  // unchanged. Both reach answerSave, which redirects to the approvals tab with the message.
  answerSave(srv, w, r, back,
             policy ? opSaveRepoApproval(srv, r.Context(), *policy, g.user, g.repo)
                    : Status(Fail(opError(400, policy.error()))));
}

void saveGroupApproval(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // This guard yields the group but the handler takes the acting user from who(r), unlike the
  // repository form, where the guard result carries both.
  auto g = guardGroup(srv, w, r, access::kMaintainer);
  if (!g) return;
  if (!csrfOK(w, r)) return;
  keepDraft(r, "approval", {"maintainer_required", "required_count", "developers_approve"});
  const std::string back = "/groups/" + g->Group.Path + "?tab=settings";
  auto policy = approvalFromForm(r);
  answerSave(srv, w, r, back,
             policy ? opSaveGroupApproval(srv, r.Context(), *policy, who(r).User, g->Group)
                    : Status(Fail(opError(400, policy.error()))));
}

}  // namespace wendrix::server
