// The webhook list, the edit form's fields and the two form routes.
#include "server/webhooks/webhook_forms.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/scope_guards.h"
#include "server/settings/op_delete_webhook.h"
#include "server/settings/save_webhook_record.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Every event a form offers, in the order of its check boxes.
constexpr std::string_view kFormEvents[] = {"push",
                                            "merge_request",
                                            "pipeline_success",
                                            "pipeline_failure",
                                            "release_published",
                                            "issue",
                                            "issue_opened",
                                            "issue_closed",
                                            "issue_reopened",
                                            "issue_updated",
                                            "issue_comment",
                                            "merge_request_comment"};

// A form's id, else 0, which names no webhook.
std::int64_t formID(std::string_view text) { return idOf(text).value_or(0); }

// A kind other than store::kKindGroup counts as a repository. The four routes at the end of the
// namespace pass just the two constants, so no third value comes in from them.
store::ScopeKind scopeKind(std::string_view kind) {
  return kind == store::kKindGroup ? store::ScopeKind::kGroup : store::ScopeKind::kRepo;
}

// The webhook section of the scope's settings page: the address adminScope gives, up to "?".
std::string hookBack(const AdminScope& scope, store::ScopeKind kind, bool fragment) {
  // Without a "?" find gives npos, and substr then keeps the whole address. A Back of "/x?tab=a"
  // becomes "/x", so the tab added below is the single query of the result.
  std::string base = scope.Back.substr(0, scope.Back.find('?'));
  if (kind == store::ScopeKind::kRepo) return base + "?tab=webhooks";
  // A group has no webhooks tab of its own: the section is part of "settings". The fragment makes
  // the browser jump to it after a save; a removal returns to the top of the tab.
  return base + (fragment ? "?tab=settings#webhooks" : "?tab=settings");
}

// The save route of both scopes. A failed guard ends the handler with nothing written here, the
// answer being left to the guard. Both checks come before the draft is kept or a row is touched,
// and the later save relies on them because it checks no rights itself.
void webhookPost(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind) {
  auto scope = adminScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  const store::ScopeKind sk = scopeKind(kind);
  const std::string back = hookBack(*scope, sk, true);
  // Kept before the save is tried, so a refused form can be shown again: fillHookEdit asks for the
  // draft under the same name, "webhook". The names listed must match those draftOfForm reads, and
  // "event_*" stands for the check boxes.
  keepDraft(r, "webhook",
            {"id",   "name",   "preset",       "branch_filter", "url",    "username", "avatar",
             "icon", "alias",  "token",        "chat",          "server", "topic",    "homeserver",
             "room", "method", "content_type", "headers",       "body",   "event_*"});
  WebhookDef def;
  for (std::string_view ev : kFormEvents) {
    // The value must be exactly "1". Events are gathered in table order, not in the order sent,
    // and a name outside the table is ignored: "event_issue=1&event_push=1" gives push, then
    // issue.
    if (r.FormValue("event_" + std::string(ev)) == "1") def.Events.emplace_back(ev);
  }
  def.Preset = r.FormValue("preset");
  def.Filter = r.FormValue("branch_filter");
  webhook::Input& in = def.In;
  in.URL = r.FormValue("url");
  in.Username = r.FormValue("username");
  in.Avatar = r.FormValue("avatar");
  in.Icon = r.FormValue("icon");
  in.Alias = r.FormValue("alias");
  in.Token = r.FormValue("token");
  in.Chat = r.FormValue("chat");
  in.Server = r.FormValue("server");
  in.Topic = r.FormValue("topic");
  in.Homeserver = r.FormValue("homeserver");
  in.Room = r.FormValue("room");
  in.Method = r.FormValue("method");
  in.ContentType = r.FormValue("content_type");
  in.Headers = r.FormValue("headers");
  in.Body = r.FormValue("body");
  // The scope's id comes from the guard, never from the form. A missing or unreadable form id
  // becomes 0, which saveWebhookRecord takes as a new webhook; a positive id rewrites that webhook
  // of this scope.
  auto saved = saveWebhookRecord(srv, r.Context(), sk, scope->ID, formID(r.FormValue("id")),
                                 base::Trim(r.FormValue("name")), def);
  // Refusal and success lead to the same address and differ in the argument that carries the text:
  // the last one for an error, the one before it for a notice.
  if (!saved) return srv.redirect(w, r, back, "", formError(srv, r, saved.error()));
  srv.redirect(w, r, back, tr(r, "flash.webhookSaved"), "");
}

// The remove route of both scopes, with the same guards in the same order as the save. No draft is
// kept, as there is no typed content to bring back.
void webhookDelete(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind) {
  auto scope = adminScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  const store::ScopeKind sk = scopeKind(kind);
  const std::string back = hookBack(*scope, sk, false);
  // The operation checks the signed-in user's rights once more and counts an id the scope does not
  // have as removed. Sending the same form twice therefore shows the success notice both times.
  auto done =
      opDeleteWebhook(srv, r.Context(), sk, scope->ID, formID(r.FormValue("id")), who(r).User);
  // What arrives here is a refused right or a store failure, not a missing webhook. The log gets
  // the error with the path, the user the translated text; the logger may be absent, hence the
  // test.
  if (!done) {
    if (srv.Log) srv.Log->Error("request", {base::ErrAttr(done.error()), {"path", r.Path()}});
    return srv.redirect(w, r, back, "", trErr(r, done.error()));
  }
  srv.redirect(w, r, back, tr(r, "flash.webhookRemoved"), "");
}

tmpl::Value textList(const std::vector<std::string>& items) {
  tmpl::List out;
  for (const std::string& s : items) out.push_back(tmpl::Value(s));
  return tmpl::Value(std::move(out));
}

// The draft of a webhook form as it was posted: every event box ticked with "1" is on.
HookDraft draftOfForm(const http::Values& f) {
  // The field names are those webhookPost hands to keepDraft. A new form field has to be added in
  // both places, and in draftValue, to survive a refused save.
  HookDraft d;
  d.ID = formID(f.Get("id"));
  d.Name = f.Get("name");
  d.Preset = f.Get("preset");
  d.Filter = f.Get("branch_filter");
  d.URL = f.Get("url");
  d.Username = f.Get("username");
  d.Avatar = f.Get("avatar");
  d.Icon = f.Get("icon");
  d.Alias = f.Get("alias");
  d.Token = f.Get("token");
  d.Chat = f.Get("chat");
  d.Server = f.Get("server");
  d.Topic = f.Get("topic");
  d.Home = f.Get("homeserver");
  d.Room = f.Get("room");
  d.Method = f.Get("method");
  d.CType = f.Get("content_type");
  d.Headers = f.Get("headers");
  d.Body = f.Get("body");
  // The ticked boxes are collected first because they feed two places: the six main flags and the
  // Extra list.
  std::vector<std::string> events;
  for (std::string_view ev : kFormEvents) {
    if (f.Get("event_" + std::string(ev)) == "1") events.emplace_back(ev);
  }
  auto on = [&](std::string_view ev) {
    return std::find(events.begin(), events.end(), ev) != events.end();
  };
  d.OnPush = on("push");
  d.OnMR = on("merge_request");
  d.OnOK = on("pipeline_success");
  d.OnFail = on("pipeline_failure");
  d.OnRel = on("release_published");
  d.OnIssue = on("issue");
  // The whole list goes in, main events included. With push and issue_closed ticked, OnPush is set
  // above and the issue_closed entry of Extra is on.
  d.Extra = extraEvents(events);
  // An empty preset or method gets the value a new form starts with, so a posted draft never
  // reaches the template with either one blank.
  if (d.Preset.empty()) d.Preset = "custom";
  if (d.Method.empty()) d.Method = "POST";
  return d;
}

tmpl::Value choiceValue(const SecretChoice& c) {
  return tmpl::Value(tmpl::Map{{"Name", c.Name}, {"Source", c.Source}, {"Label", c.Label}});
}

}  // namespace

// Gives one badge per event in the order stored, so the result is as long as the input and an
// empty list gives no badges.
std::vector<std::string> eventBadges(const i18n::Lang& lang,
                                     const std::vector<std::string>& events) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"push", "set.ev.push"},
      {"merge_request", "set.ev.mr"},
      {"pipeline_failure", "set.ev.fail"},
      {"pipeline_success", "set.ev.ok"},
      {"release_published", "set.ev.release"}};
  std::vector<std::string> out;
  for (const std::string& ev : events) {
    // The name itself is the fallback label. For push and issue_opened the result is the
    // translation of "set.ev.push" followed by the plain text "issue_opened".
    std::string label = ev;
    for (const auto& [name, key] : kLabels) {
      if (ev == name) label = i18n::T(lang, key, base::Args{});
    }
    out.push_back(std::move(label));
  }
  return out;
}

// Runs one query for the list and another per webhook for its deliveries, so the cost grows with
// the number of webhooks in the scope.
std::vector<HookView> hookViews(Server& srv, http::Request& r, store::ScopeKind kind,
                                std::int64_t scope_id) {
  auto hooks = store::ListWebhooks(*srv.Store, r.Context(), kind, scope_id);
  if (!hooks) return {};
  const i18n::Lang lang = langOf(r);
  std::vector<HookView> out;
  for (const store::Webhook& h : *hooks) {
    HookView v;
    v.ID = h.ID;
    v.Name = h.Name;
    v.Preset = h.Preset;
    v.URL = h.URLTemplate;
    v.Method = h.Method;
    v.Filter = h.BranchFilter;
    v.Events = base::Join(h.Events, ", ");
    v.Badges = eventBadges(lang, h.Events);
    // A failed read turns into an empty list for this webhook alone, and the other rows still show
    // theirs.
    v.Deliveries = store::RecentDeliveries(*srv.Store, r.Context(), h.ID)
                       .value_or(std::vector<store::Delivery>{});
    // The cap holds whatever number the store returns. resize cuts from the end, which drops the
    // oldest since the newest come first.
    if (v.Deliveries.size() > store::kDeliveriesKept) v.Deliveries.resize(store::kDeliveriesKept);
    // The log holds the English text of a failure; what the delivery itself found is shown in
    // the reader's language, a receiver's or the network's own text as it came.
    static constexpr std::string_view kDeliveryTexts[] = {"err.wh", "err.header", "err.preset"};
    // Runs after the cut, so just the deliveries shown are translated. It changes the copies in
    // this view, not the stored log.
    for (store::Delivery& d : v.Deliveries)
      d.Error = i18n::FromEnglish(lang, d.Error, kDeliveryTexts);
    out.push_back(std::move(v));
  }
  return out;
}

// The draft is settled in three steps, each replacing the one before: an empty form, the stored
// webhook the query names, then a refused form's own content. The secrets are taken by value
// because one may be added to the list.
void fillHookEdit(Server& srv, http::Request& r, View& v, std::string_view tab,
                  store::ScopeKind kind, std::int64_t scope_id, std::vector<SecretChoice> secrets) {
  HookDraft draft;
  draft.Preset = "custom";
  draft.Method = "POST";
  draft.Extra = extraEvents();
  const std::string_view formTab = kind == store::ScopeKind::kGroup ? "settings" : "webhooks";
  // On a tab that does not show the form the id stays 0 and no lookup is made. For a repository
  // "?tab=webhooks&hook=7" loads webhook 7, while the same query on another tab leaves the form
  // empty.
  const std::int64_t id = tab == formTab ? formID(base::Trim(r.Query().Get("hook"))) : 0;
  if (id > 0) {
    // The lookup is bound to the scope, so the id of another scope's webhook finds nothing and the
    // empty draft remains.
    if (auto hook = store::WebhookByID(*srv.Store, r.Context(), kind, scope_id, id)) {
      draft = draftFrom(*hook);
    }
  }
  // A refused form comes back as it was sent, the webhook it edited included.
  if (const http::Values* posted = draftFields(v, "webhook")) {
    // Replaces the whole draft instead of merging, so a field the user emptied stays empty and
    // does not fall back to the stored value.
    draft = draftOfForm(*posted);
    // The posted id is checked again, since the webhook may have been removed meanwhile or belong
    // to another scope. With ID 0 the content is kept and the next save creates a webhook.
    if (draft.ID > 0 && !store::WebhookByID(*srv.Store, r.Context(), kind, scope_id, draft.ID))
      draft.ID = 0;
  }
  // An empty token counts as offered; otherwise the list would gain a nameless choice.
  bool offered = draft.Token.empty();
  for (const SecretChoice& c : secrets) offered = offered || c.Name == draft.Token;
  // The added choice has an empty source and its own name as label. With A and B offered and a
  // draft that names OLD, the list becomes A, B, OLD.
  if (!offered) secrets.push_back({draft.Token, "", draft.Token});
  tmpl::List choices;
  for (const SecretChoice& c : secrets) choices.push_back(choiceValue(c));
  v.Set("HookSecrets", tmpl::Value(std::move(choices)));
  v.Set("HookEdit", draftValue(draft));
}

tmpl::Value hookViewsValue(const std::vector<HookView>& hooks) {
  tmpl::List out;
  for (const HookView& h : hooks) {
    // Declared inside the loop because it is moved into the row below; each webhook starts with a
    // fresh list.
    tmpl::List deliveries;
    for (const store::Delivery& d : h.Deliveries) {
      deliveries.push_back(tmpl::Value(tmpl::Map{{"EventType", d.EventType},
                                                 {"StatusCode", d.StatusCode},
                                                 {"Error", d.Error},
                                                 {"CreatedAt", d.CreatedAt}}));
    }
    out.push_back(tmpl::Value(tmpl::Map{{"ID", h.ID},
                                        {"Name", h.Name},
                                        {"Preset", h.Preset},
                                        {"URL", h.URL},
                                        {"Method", h.Method},
                                        {"Filter", h.Filter},
                                        {"Events", h.Events},
                                        {"Badges", textList(h.Badges)},
                                        {"Deliveries", tmpl::Value(std::move(deliveries))}}));
  }
  return tmpl::Value(std::move(out));
}

// Every field of HookDraft appears here under its own name, and the template can read just what
// this map holds. Extra becomes a list of maps in the order of the draft.
tmpl::Value draftValue(const HookDraft& d) {
  tmpl::List extra;
  for (const HookEventChoice& c : d.Extra) {
    extra.push_back(tmpl::Value(tmpl::Map{{"Name", c.Name}, {"Key", c.Key}, {"On", c.On}}));
  }
  return tmpl::Value(tmpl::Map{{"ID", d.ID},           {"Name", d.Name},
                               {"Preset", d.Preset},   {"Filter", d.Filter},
                               {"URL", d.URL},         {"Username", d.Username},
                               {"Avatar", d.Avatar},   {"Icon", d.Icon},
                               {"Alias", d.Alias},     {"Token", d.Token},
                               {"Chat", d.Chat},       {"Server", d.Server},
                               {"Topic", d.Topic},     {"Home", d.Home},
                               {"Room", d.Room},       {"Method", d.Method},
                               {"CType", d.CType},     {"Headers", d.Headers},
                               {"Body", d.Body},       {"OnPush", d.OnPush},
                               {"OnMR", d.OnMR},       {"OnOK", d.OnOK},
                               {"OnFail", d.OnFail},   {"OnRel", d.OnRel},
                               {"OnIssue", d.OnIssue}, {"Extra", tmpl::Value(std::move(extra))}});
}

// The four route functions fix the kind in code, so the scope's kind depends on the route and not
// on anything in the request.
void repoWebhookPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  webhookPost(srv, w, r, store::kKindRepo);
}
void repoWebhookDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  webhookDelete(srv, w, r, store::kKindRepo);
}
void groupWebhookPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  webhookPost(srv, w, r, store::kKindGroup);
}
void groupWebhookDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  webhookDelete(srv, w, r, store::kKindGroup);
}

}  // namespace wendrix::server
