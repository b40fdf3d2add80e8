// The repository settings page.
#include "server/settingspages/settings_page.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "access/roles.h"
#include "http/request.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/mr/approvals.h"
#include "server/repo/repo_guard.h"
#include "server/settings/secret_choices.h"
#include "server/settings/secrets.h"
#include "server/settingspages/scope_parts.h"
#include "store/ci/stale_manual.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repo_stale.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Builds the repository settings page by gathering each tab's data into one view and rendering it
// once. A reader gets only the tab name and their role label; from maintainer rank up, the view
// also receives members, secrets, branch and tag patterns, webhooks, approvals and stale-job days.
// All of this is loaded whichever tab is open, because the tab only tells the template and the
// webhook section what is selected. Store reads made directly here fall back to an empty list or a
// default, so one failed read does not stop the page.
tmpl::Value sortedPatterns(Result<std::vector<std::string>> patterns) {
  tmpl::List out;
  if (!patterns) return tmpl::Value(std::move(out));
  std::sort(patterns->begin(), patterns->end());
  for (std::string& p : *patterns) out.push_back(tmpl::Value(std::move(p)));
  return tmpl::Value(std::move(out));
}

// The members of the repository; a user's repository lists its owner first, as maintainer.
tmpl::Value repoMembers(Server& srv, const base::Context& ctx, const store::Repo& repo) {
  auto members = store::ListMembers(*srv.Store, ctx, store::ScopeKind::kRepo, repo.ID)
                     .value_or(std::vector<store::Member>{});
  // Stays 0 for a repository that no user owns and when the owner's row can't be read; the list
  // then shows the stored rows with no one marked as owner.
  std::int64_t owner_id = 0;
  if (repo.OwnerKind == store::RepoOwner::kUser) {
    if (auto owner = store::UserByID(*srv.Store, ctx, repo.OwnerID)) {
      // A row the owner got before rows for owners were refused is shown once, as owner.
      std::erase_if(members, [&](const store::Member& m) { return m.UserID == owner->ID; });
      owner_id = owner->ID;
      store::Member m;
      m.UserID = owner->ID;
      m.Username = owner->Username;
      m.AvatarURL = owner->AvatarURL;
      m.Role = access::Role(access::kMaintainer);
      // The insert must follow the erase above, which would otherwise remove this new entry too,
      // since both carry the owner's id.
      members.insert(members.begin(), std::move(m));
    }
  }
  // The owner stays a maintainer: marked as owner, without a remove form.
  return memberList(members, owner_id);
}

// The tab links of a maintainer's page, in their order, each with its label's key.
tmpl::Value tabLinks() {
  // These names must match what settingsTab returns, or a link would open the general tab instead.
  static const std::pair<const char*, const char*> kTabs[] = {
      {"general", "set.general"}, {"members", "set.members"}, {"branches", "set.branches"},
      {"tags", "set.tags"},       {"secrets", "set.secrets"}, {"webhooks", "set.webhooks"},
      {"approvals", "appr.tab"}};
  tmpl::List out;
  for (const auto& [name, key] : kTabs) {
    out.push_back(tmpl::Value(tmpl::Map{{"Name", name}, {"Key", key}}));
  }
  return tmpl::Value(std::move(out));
}

}  // namespace

// Matching is exact and case-sensitive, so "Members" or an empty value gives "general". The
// aliases come back as the main name, so later code compares against one spelling per tab.
std::string settingsTab(std::string_view value) {
  if (value == "members" || value == "leden") return "members";
  if (value == "secrets" || value == "geheimen") return "secrets";
  if (value == "branches" || value == "tags" || value == "webhooks" || value == "approvals") {
    return std::string(value);
  }
  return "general";
}

void settings(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  View v = repoView(srv, w, r, g.repo, g.role, "title.settings");
  v.Page = "settings";
  v.Set("Wide", true);
  const std::string tab = settingsTab(r.Query().Get("tab"));
  v.Set("Tab", tab);
  v.Set("RoleLabel", g.role.Value());
  // Comparing ranks rather than names also lets in a role ranked above maintainer.
  if (g.role.Rank() >= access::Role(access::kMaintainer).Rank()) {
    const base::Context& ctx = r.Context();
    const store::Repo& repo = g.repo;
    v.Set("SettingsTabs", tabLinks());
    v.Set("Members", repoMembers(srv, ctx, repo));
    secretPanel(srv, ctx, v, store::ScopeKind::kRepo, repo.ID, &repo);
    // Read here because the webhook section below takes ownership of the list.
    std::vector<SecretChoice> choices = repoSecretChoices(srv, r, repo);
    v.Set("Patterns", sortedPatterns(store::ProtectedPatterns(*srv.Store, ctx, repo.ID)));
    v.Set("TagPatterns", sortedPatterns(store::ProtectedTagPatterns(*srv.Store, ctx, repo.ID)));
    webhookSection(srv, r, v, tab, store::ScopeKind::kRepo, repo.ID, std::move(choices));
    fillApproval(srv, r, v, repo);
    // 0 stands in when the repository's own value can't be read; the server-wide default travels
    // separately, so the template can tell the two apart.
    v.Set("StaleDays", store::RepoStaleManualDays(*srv.Store, ctx, repo.ID).value_or(0));
    v.Set("StaleDaysDefault",
          store::StaleManualDays(*srv.Store, ctx).value_or(store::kDefaultStaleManualDays));
  }
  srv.render(w, "settings", std::move(v));
}

}  // namespace wendrix::server
