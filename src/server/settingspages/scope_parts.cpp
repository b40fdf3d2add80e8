// The parts the two settings pages share.
#include "server/settingspages/scope_parts.h"

#include <utility>

#include "server/core/view.h"
#include "server/settings/hook_targets.h"
#include "server/webhooks/webhook_forms.h"

namespace wendrix::server {

// Prepares the member list and webhook data that both settings pages put into their templates. The
// member list is built purely from its arguments, while the webhook section reads hooks and copy
// targets for the request and stores them in the caller's view. A member counts as owner only when
// not pending and with a nonzero id equal to the owner's, so an owner id of 0 marks nobody.
tmpl::Value memberList(const std::vector<store::Member>& members, std::int64_t owner_id) {
  tmpl::List out;
  for (const store::Member& m : members) {
    out.push_back(
        tmpl::Value(tmpl::Map{{"UserID", m.UserID},
                              {"Username", m.Username},
                              {"AvatarURL", m.AvatarURL},
                              {"Role", m.Role.Value()},
                              {"Pending", m.Pending},
                              {"Owner", !m.Pending && m.UserID != 0 && m.UserID == owner_id}}));
  }
  return tmpl::Value(std::move(out));
}

void webhookSection(Server& srv, http::Request& r, View& v, std::string_view tab,
                    store::ScopeKind kind, std::int64_t scope_id,
                    std::vector<SecretChoice> secrets) {
  v.Set("Hooks", hookViewsValue(hookViews(srv, r, kind, scope_id)));
  tmpl::List targets;
  for (const HookTarget& t : hookTargets(srv, r)) {
    targets.push_back(
        tmpl::Value(tmpl::Map{{"Value", t.Value}, {"Label", t.Label}, {"Group", t.Group}}));
  }
  // An empty list hides the copy buttons and the dialog.
  v.Set("HookTargets", tmpl::Value(std::move(targets)));
  // Runs last and takes over the secret choices, which are not used again here.
  fillHookEdit(srv, r, v, tab, kind, scope_id, std::move(secrets));
}

}  // namespace wendrix::server
