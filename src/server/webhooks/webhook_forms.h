// Webhooks on the settings pages (webhook_forms.cpp): the list of a scope's webhooks with their
// event badges and last deliveries, the edit form's draft (template "webhookform", scripts
// "/assets/webhook.js" and "/assets/hookcopy.js"), and the two form routes of either scope:
// save ("POST …/webhooks", a new webhook or an update) and remove ("POST …/webhooks/delete"),
// each answering 303 to the webhook section of the scope's settings page. Only maintainers
// pass (adminScope). Uses the webhook operations of this area, the settings guards and the
// secret choices of the settings area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/fwd.h"
#include "i18n/i18n.h"
#include "server/settings/draft_from.h"
#include "server/settings/secret_choices.h"
#include "store/kinds.h"
#include "store/webhooks.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;
struct View;

// One row of the webhook list.
struct HookView {
  std::int64_t ID = 0;
  std::string Name;
  std::string Preset;
  std::string URL;  // The URL template, placeholders unexpanded.
  std::string Method;
  std::string Filter;
  std::string Events;  // The event names joined with ", ".
  std::vector<std::string> Badges;
  // At most the 8 newest, newest first; the errors in the reader's language.
  std::vector<store::Delivery> Deliveries;
};

// The scope's webhooks in id order; a list that cannot be read gives none, deliveries that
// cannot be read none for that webhook.
std::vector<HookView> hookViews(Server& srv, http::Request& r, store::ScopeKind kind,
                                std::int64_t scope_id);
// One label per event name: the five main events translated, every other name as it is.
std::vector<std::string> eventBadges(const i18n::Lang& lang,
                                     const std::vector<std::string>& events);

// Sets HookEdit (a new webhook's draft unless the query's "hook" names a webhook of the scope
// and the tab is the one that shows the form: "webhooks" for a repository, "settings" for a
// group) and HookSecrets (the offered names, plus the edited webhook's secret when it is no
// longer offered, so the form still shows it).
void fillHookEdit(Server& srv, http::Request& r, View& v, std::string_view tab,
                  store::ScopeKind kind, std::int64_t scope_id, std::vector<SecretChoice> secrets);

tmpl::Value hookViewsValue(const std::vector<HookView>& hooks);
tmpl::Value draftValue(const HookDraft& d);

// "POST /{owner}/{repo}/-/webhooks" and "POST /{owner}/{repo}/-/webhooks/delete".
void repoWebhookPost(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoWebhookDelete(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /groups/{path}/webhooks" and "POST /groups/{path}/webhooks/delete".
void groupWebhookPost(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupWebhookDelete(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
