// Webhook definitions and their delivery log.
#include "store/webhooks.h"

#include "base/utf8.h"
#include "store/core.h"
#include "store/secrets_internal.h"

namespace wendrix::store {

namespace {

// Keeps the webhooks of repositories and groups, and a short log of their deliveries, in the
// database. Reads share one column list and one row reader, while creating and updating share the
// same defaults for empty fields. Creation runs in a single transaction that checks the bound,
// copies the secrets and then inserts the row. Statements on a single webhook's definition match
// its scope as well as its id, so an id from another scope finds nothing. The delivery log is
// keyed by webhook id alone and trims itself on each insert.
constexpr std::string_view kWebhookColumns =
    "id, scope_kind, scope_id, name, preset, url_template, headers_json, body_template, "
    "events_json, branch_filter, active, method, fields_json";

// Reads by position, so the indexes 0 to 12 must follow the order of kWebhookColumns; a column
// added in the middle shifts those after it.
Webhook scanWebhook(const Row& r) {
  Webhook h;
  h.ID = r.Int(0);
  // Any text other than the group kind reads as a repository.
  h.Scope = r.Text(1) == kKindGroup ? ScopeKind::kGroup : ScopeKind::kRepo;
  h.ScopeID = r.Int(2);
  h.Name = r.Text(3);
  h.Preset = r.Text(4);
  h.URLTemplate = r.Text(5);
  // Undecodable or null JSON reads as empty, never as an error.
  h.Headers = stringMapFromJSON(r.Text(6));
  h.BodyTemplate = r.Text(7);
  h.Events = stringListFromJSON(r.Text(8));
  h.BranchFilter = r.Text(9);
  h.Active = r.Bool(10);
  h.Method = r.Text(11);
  h.Fields = r.Text(12);
  return h;
}

// The columns a create or update writes, after the defaults are filled in.
struct Definition {
  std::string preset, headers, events, method;
};

// Used by both create and update, so a preset or method left empty is written as "generic" or
// "POST" either way, and the stored row carries the filled-in value.
Definition definitionOf(const Webhook& h) {
  return Definition{h.Preset.empty() ? "generic" : h.Preset, stringMapJSON(h.Headers),
                    stringListJSON(h.Events), h.Method.empty() ? "POST" : h.Method};
}

}  // namespace

Result<std::int64_t> CreateWebhook(Store& st, const base::Context& ctx, const Webhook& hook) {
  // The caller's hook is const, so the flag is set on a copy. The empty secret list makes the
  // shared path below skip its copying step, while the bound still applies.
  Webhook active = hook;
  active.Active = true;
  return CreateWebhookWithSecrets(st, ctx, active, {});
}

Result<std::int64_t> CreateWebhookWithSecrets(Store& st, const base::Context& ctx,
                                              const Webhook& hook,
                                              const std::vector<SecretSource>& secrets) {
  Definition d = definitionOf(hook);
  return st.TxValue<std::int64_t>(ctx, [&](Conn& c) -> Result<std::int64_t> {
    // Counted inside the write transaction, so two creations at once cannot pass the bound
    // together.
    auto held =
        TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM webhooks WHERE scope_kind = ? AND scope_id = ?",
                       {ScopeKindText(hook.Scope), hook.ScopeID}));
    // The count excludes the webhook being added: with 19 held the twentieth is accepted, with 20
    // held the next is refused.
    if (held.Int(0) >= static_cast<std::int64_t>(kWebhooksPerScope))
      return Fail(Error::Localised("err.whLimit", {static_cast<std::int64_t>(kWebhooksPerScope)}));
    for (const SecretSource& s : secrets) {
      // Any failed copy ends the body with its error, which rolls back the secrets copied before
      // it. Copying ahead of the insert means the webhook row is not written until its secrets are
      // in place.
      TRY(detail::copySecret(c, ctx, s.Kind, s.ID, s.Name, hook.Scope, hook.ScopeID));
    }
    auto ins = TRY(c.Exec(ctx,
                          "INSERT INTO webhooks (scope_kind, scope_id, name, preset, url_template, "
                          "headers_json, body_template, events_json, branch_filter, active, "
                          "method, fields_json, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {ScopeKindText(hook.Scope), hook.ScopeID, hook.Name, d.preset,
                           hook.URLTemplate, d.headers, hook.BodyTemplate, d.events,
                           hook.BranchFilter, hook.Active, d.method, hook.Fields, now()}));
    return ins.last_insert_id;
  });
}

Result<std::vector<Webhook>> ListWebhooks(Store& st, const base::Context& ctx, ScopeKind kind,
                                          std::int64_t scope_id) {
  std::vector<Webhook> out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kWebhookColumns) +
                  " FROM webhooks WHERE scope_kind = ? AND scope_id = ? ORDER BY id",
              {ScopeKindText(kind), scope_id}, [&](const Row& r) -> Status {
                // Rows arrive one at a time in id order, so the list runs from oldest to newest.
                // If reading fails partway, TRY returns the error and the partial list is dropped.
                out.push_back(scanWebhook(r));
                return {};
              }));
  return out;
}

Result<Webhook> WebhookByID(Store& st, const base::Context& ctx, ScopeKind kind,
                            std::int64_t scope_id, std::int64_t id) {
  // The scope is part of the condition, so a webhook that exists elsewhere gives the same
  // ErrNotFound as an unknown id.
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kWebhookColumns) +
                                 " FROM webhooks WHERE id = ? AND scope_kind = ? AND scope_id = ?",
                             {id, ScopeKindText(kind), scope_id}));
  return scanWebhook(row);
}

Status UpdateWebhook(Store& st, const base::Context& ctx, const Webhook& hook,
                     std::optional<bool> active) {
  Definition d = definitionOf(hook);
  // A flag not given keeps the stored one: -1 stands for none in the statement.
  const std::int64_t flag = active ? (*active ? 1 : 0) : -1;
  // The flag is bound twice, once for the test and once for the value. With -1 the CASE keeps the
  // stored flag; with 0 or 1 it writes that number. Doing this in one statement avoids reading the
  // flag first and overwriting a change made in between. The order of the values must follow the
  // question marks.
  auto res = TRY(st.Exec(ctx,
                         "UPDATE webhooks SET name = ?, preset = ?, url_template = ?, "
                         "headers_json = ?, body_template = ?, events_json = ?, "
                         "branch_filter = ?, method = ?, fields_json = ?, "
                         "active = CASE WHEN ? < 0 THEN active ELSE ? END "
                         "WHERE id = ? AND scope_kind = ? AND scope_id = ?",
                         {hook.Name, d.preset, hook.URLTemplate, d.headers, hook.BodyTemplate,
                          d.events, hook.BranchFilter, d.method, hook.Fields, flag, flag, hook.ID,
                          ScopeKindText(hook.Scope), hook.ScopeID}));
  // SQLite counts a matched row even when its values stay the same, so zero means that the scope
  // has no such webhook, not that nothing changed.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

Status DeleteWebhook(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                     std::int64_t id) {
  // The delivery log goes with the row through its cascade.
  auto res =
      TRY(st.Exec(ctx, "DELETE FROM webhooks WHERE id = ? AND scope_kind = ? AND scope_id = ?",
                  {id, ScopeKindText(kind), scope_id}));
  // Zero rows covers both an unknown id and a webhook of another scope.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

Status SetWebhookActive(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                        std::int64_t id, bool active) {
  // Touches only the flag, so switching a webhook on or off cannot overwrite a definition edited
  // at the same time.
  TRY(st.Exec(ctx,
              "UPDATE webhooks SET active = ? WHERE id = ? AND scope_kind = ? AND scope_id = ?",
              {active, id, ScopeKindText(kind), scope_id}));
  return {};
}

Status AddDelivery(Store& st, const base::Context& ctx, std::int64_t webhook_id,
                   std::string_view event_type, int status_code, std::string_view error) {
  // Cut by characters, not bytes, so a multi-byte character is not split; the stored text can
  // therefore be longer than 500 bytes.
  std::string text = base::CutRunes(error, kDeliveryErrorMax);
  // The log is only ever read through its newest rows; older ones go as new ones come, so a
  // busy webhook's log stays small.
  return st.Tx(ctx, [&](Conn& c) -> Status {
    // Inserted before the trim, so the new row counts among those kept. Both statements share one
    // transaction, and a failed trim also takes back the insert.
    TRY(c.Exec(ctx,
               "INSERT INTO webhook_deliveries (webhook_id, event_type, status_code, error, "
               "created_at) VALUES (?, ?, ?, ?, ?)",
               {webhook_id, event_type, status_code, text, now()}));
    // The numbered parameters let the webhook id be bound once and used twice. If a webhook holds
    // deliveries 1 to 8 and 9 is added, the inner query picks 9 down to 2 and row 1 is deleted.
    // The outer test on webhook_id is needed too: without it the logs of other webhooks would be
    // deleted.
    TRY(c.Exec(ctx,
               "DELETE FROM webhook_deliveries WHERE webhook_id = ?1 AND id NOT IN "
               "(SELECT id FROM webhook_deliveries WHERE webhook_id = ?1 "
               "ORDER BY id DESC LIMIT ?2)",
               {webhook_id, static_cast<long long>(kDeliveriesKept)}));
    return {};
  });
}

Result<std::vector<Delivery>> RecentDeliveries(Store& st, const base::Context& ctx,
                                               std::int64_t webhook_id) {
  std::vector<Delivery> out;
  // Ordered by id, as the trim in AddDelivery is, so both agree on which rows are newest. The
  // limit also holds when more rows than that are stored.
  TRY(st.Each(ctx,
              "SELECT event_type, status_code, error, created_at FROM webhook_deliveries "
              "WHERE webhook_id = ? ORDER BY id DESC LIMIT ?",
              {webhook_id, static_cast<long long>(kDeliveriesKept)}, [&](const Row& r) -> Status {
                Delivery d;
                d.EventType = r.Text(0);
                d.StatusCode = static_cast<int>(r.Int(1));
                d.Error = r.Text(2);
                d.CreatedAt = r.Time(3);
                out.push_back(std::move(d));
                return {};
              }));
  return out;
}

}  // namespace wendrix::store
