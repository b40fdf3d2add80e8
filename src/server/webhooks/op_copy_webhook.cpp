// Copying a webhook with the secrets it needs.
#include "server/webhooks/op_copy_webhook.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "server/admin/admin_ops.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// The ID alone does not identify a scope: repository 7 and group 7 differ in Kind.
bool sameScope(const scopeRef& a, const scopeRef& b) { return a.Kind == b.Kind && a.ID == b.ID; }

// FindAndConsume moves the start of the input past each match, so the loop ends at the last one.
// The set drops names found more than once, also across several calls.
void addRefs(const re2::RE2& re, std::string_view text, std::set<std::string>& out) {
  re2::StringPiece in(text.data(), text.size());
  std::string name;
  while (re2::RE2::FindAndConsume(&in, re, &name)) out.insert(name);
}

}  // namespace

std::vector<std::string> hookSecretRefs(const store::Webhook& hook) {
  // Compiled once. "{{ secret.HOOK_KEY }}" yields HOOK_KEY, with or without the inner spaces;
  // "{{secret.2A}}" does not match because a name starts with a letter or an underscore.
  static const re2::RE2 kRef(R"(\{\{\s*secret\.([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  std::set<std::string> names;
  addRefs(kRef, hook.URLTemplate, names);
  addRefs(kRef, hook.BodyTemplate, names);
  // Header names are templates as well, so both halves of each pair are searched.
  for (const auto& [name, value] : hook.Headers) {
    addRefs(kRef, name, names);
    addRefs(kRef, value, names);
  }
  return {names.begin(), names.end()};
}

std::vector<scopeRef> secretScopes(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                   std::int64_t id) {
  // The order matters: opCopyWebhook takes a secret from the first scope that holds it. When the
  // repository cannot be read, the list ends with the repository itself.
  std::vector<scopeRef> out{{kind, id}};
  if (kind != store::ScopeKind::kRepo) return out;
  auto repo = store::RepoByID(*srv.Store, ctx, id);
  if (repo && repo->OwnerKind == store::RepoOwner::kGroup) {
    out.push_back({store::ScopeKind::kGroup, repo->OwnerID});
  }
  return out;
}

std::set<std::string> secretNames(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                  std::int64_t id) {
  std::set<std::string> out;
  auto list = store::ListSecrets(*srv.Store, ctx, kind, id);
  if (!list) return out;
  for (const store::SecretMeta& s : *list) out.insert(s.Name);
  return out;
}

Result<scopeRef> resolveTarget(Server& srv, const base::Context& ctx, std::string_view type,
                               std::string_view target) {
  // Blanks go first, then slashes at both ends, so " /team/app/ " is read as "team/app".
  std::string_view text = base::TrimView(target);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::string kind = base::ToLower(base::TrimView(type));
  if (kind == "group") {
    auto g = store::GroupByPath(*srv.Store, ctx, text);
    if (!g) return Fail(notFound(g.error()));
    return scopeRef{store::ScopeKind::kGroup, g->ID};
  }
  if (kind == "repo" || kind == "project") {
    // The last slash divides owner and name, because group paths may be nested: "a/b/c" is
    // repository "c" of "a/b". Text without a slash is refused without a lookup.
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return Fail(notFound());
    auto repo = store::RepoByPath(*srv.Store, ctx, text.substr(0, slash), text.substr(slash + 1));
    if (!repo) return Fail(notFound(repo.error()));
    return scopeRef{store::ScopeKind::kRepo, repo->ID};
  }
  // The API has refused other types in copyTargetOf already; the copy form relies on this line.
  return Fail(opError(400, Error::Localised("err.scope")));
}

// Rights, name, events and the source of each secret are all settled before the single write near
// the end, so a refusal up to that point leaves nothing behind.
Result<CopyResult> opCopyWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                 std::int64_t scope_id, std::int64_t id, const store::User& actor,
                                 const CopyTarget& target) {
  TRY(manageScope(srv, ctx, kind, scope_id, actor));
  auto source = store::WebhookByID(*srv.Store, ctx, kind, scope_id, id);
  if (!source) return Fail(notFound(source.error()));
  const scopeRef from{kind, scope_id};
  const scopeRef to = TRY(resolveTarget(srv, ctx, target.Type, target.Target));
  if (auto may = manageScope(srv, ctx, to.Kind, to.ID, actor); !may) {
    // A scope the actor may not manage is reported like one that does not exist.
    if (statusOf(may.error()) == 403) return Fail(notFound());
    return Fail(may.error());
  }

  // A name asked for is used as it is, even in the source's own scope. Otherwise "Deploy" copied
  // into its own scope becomes "Deploy (2)"; the 2 is fixed, so a second copy of "Deploy" is given
  // the same name.
  std::string name = base::Trim(target.Name);
  if (name.empty()) {
    name = source->Name;
    if (sameScope(from, to)) name += " (2)";
  }
  // Starts from the whole row so that fields not named below, such as Active and the templates,
  // carry over. The ID and both scope fields must be replaced, as they still describe the source.
  store::Webhook copy = *source;
  copy.ID = 0;
  copy.Scope = to.Kind;
  copy.ScopeID = to.ID;
  copy.Name = name;
  if (target.Events) {
    if (target.Events->empty()) return Fail(opError(400, Error::Localised("err.pickEvent")));
    copy.Events = *target.Events;
  }

  // Where each referenced secret may come from: the source itself, then its group, but the
  // group only for an actor who maintains it, so a repository maintainer never moves a
  // group's secret out of the group.
  std::vector<std::pair<scopeRef, std::set<std::string>>> holders;
  for (const scopeRef& s : secretScopes(srv, ctx, from.Kind, from.ID)) {
    // The source passes without a second check, its rights being settled at the top. Secrets of a
    // skipped group are reported as missing unless the target sees them already.
    if (!sameScope(s, from) && !manageScope(srv, ctx, s.Kind, s.ID, actor)) continue;
    holders.emplace_back(s, secretNames(srv, ctx, s.Kind, s.ID));
  }
  // Names the target can already use, its own or its group's, are left alone, and the copy then
  // works with the target's value. So a copy into a sibling repository of the same group does not
  // duplicate the group's secrets.
  std::set<std::string> visible;
  for (const scopeRef& s : secretScopes(srv, ctx, to.Kind, to.ID)) {
    visible.merge(secretNames(srv, ctx, s.Kind, s.ID));
  }
  CopyResult out;
  std::vector<store::SecretSource> plans;
  for (const std::string& ref : hookSecretRefs(*source)) {
    if (visible.contains(ref)) continue;
    // The first holder wins: if the source repository and its group both have TOKEN, the
    // repository's is planned.
    auto holder = std::find_if(holders.begin(), holders.end(),
                               [&](const auto& h) { return h.second.contains(ref); });
    if (holder == holders.end()) {
      out.Missing.push_back(ref);
      continue;
    }
    // A plan holds the scope and the name, not the value; the store does the copying.
    plans.push_back({holder->first.Kind, holder->first.ID, ref});
    out.Copied.push_back(ref);
  }

  auto newID = store::CreateWebhookWithSecrets(*srv.Store, ctx, copy, plans);
  if (!newID) return Fail(opError(400, newID.error()));
  // Read back so that the caller gets the row as stored. An error here is a 500, and the copy
  // exists by then.
  auto stored = store::WebhookByID(*srv.Store, ctx, to.Kind, to.ID, *newID);
  if (!stored) return Fail(opError(500, stored.error()));
  out.Hook = std::move(*stored);
  return out;
}

}  // namespace wendrix::server
