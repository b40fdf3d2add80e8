/*
 * Lets installation administrators manage the registered backup servers, through web pages and
 * through a JSON API. Both sets of handlers check the caller, find the connection by the path's id
 * and then use the same three functions: backupServerView to read a server's state,
 * removeBackupServer to drop it and backupAction to run something on it. The backup manager holds
 * the connections, and the area's client talks to the remote side under a time limit. Web handlers
 * answer a POST with a redirect and a message, API handlers with a status and JSON.
 */
#include "server/backup/backup_admin.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "backup/instant.h"
#include "backup/protocol.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/cookie.h"
#include "http/form.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "secretbox/secretbox.h"
#include "server/admin/setup.h"
#include "server/backup/backup_area.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "store/store.h"
#include "tmpl/value.h"

namespace wendrix::server {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Carries a new key across the redirect from the POST that made it to the server's page. After 60
// seconds the browser drops it.
constexpr std::string_view kKeyCookie = "wendrix_backup_key";
constexpr int kKeyCookieSeconds = 60;
// Shared by the status, archives and config calls of one view together, not granted to each.
constexpr auto kViewLimit = 8s;
constexpr auto kDisconnectLimit = 5s;
// Covers both the fetching of the action list and the action itself.
constexpr auto kActionLimit = 60s;

// Also the path of the key cookie, so a change here moves where the browser sends that cookie.
std::string serverPage(std::string_view id) { return "/admin/backup/s/" + http::PathEscape(id); }

// Rounds down to whole seconds: 12:00:05.900 becomes 12:00:05.
base::Time seconds(backup::Instant t) { return std::chrono::floor<std::chrono::seconds>(t); }

// An instant that was never set becomes null, not a date at the start of the epoch.
json timeJSON(backup::Instant t) {
  return backup::IsZero(t) ? json(nullptr) : json(base::FormatRFC3339(seconds(t)));
}

// The connection as the API shows it; the key's digest and signing secret never leave.
json connJSON(const backup::Conn& c) {
  json j{{"id", c.ID},
         {"name", c.Name},
         {"key_hint", c.KeyHint},
         {"created_at", timeJSON(c.CreatedAt)},
         {"created_by", c.CreatedBy},
         {"connected", c.Connected()},
         {"server_url", c.ServerURL},
         {"server_id", c.ServerID},
         {"compat", c.Compat()},
         {"protocol",
          {{"wendrix", backup::Protocol},
           {"wendrix_min", backup::MinProtocol},
           {"backup", c.PeerProtocol},
           {"backup_min", c.PeerMinProtocol},
           {"backup_version", c.PeerVersion}}}};
  // Before the first connection these two keys are absent, not null.
  if (c.Connected()) {
    j["connected_at"] = timeJSON(c.ConnectedAt);
    j["last_seen"] = timeJSON(c.LastSeen);
  }
  return j;
}

// The server object: the connection object's keys and the view's, all in ascending order (a
// map), while the backup server's records inside keep their field order.
nlohmann::ordered_json serverJSON(const BackupServerView& v) {
  using ojson = nlohmann::ordered_json;
  // The map does the sorting: whatever order the keys are added in below, the final loop copies
  // them out ascending.
  std::map<std::string, ojson> keys;
  const json conn = connJSON(v.Conn);
  // json and ordered_json are different types, so each value crosses over as text. Its nested keys
  // come out sorted, since json keeps them that way.
  for (const auto& [key, value] : conn.items()) keys[key] = ojson::parse(value.dump());
  ojson archives = ojson::array();
  for (const backup::Archive& a : v.Archives) archives.push_back(backup::ToJSON(a));
  keys["archives"] = std::move(archives);
  // "remote" and "config" appear only when they were fetched, whereas "archives" and
  // "remote_error" are present in every answer, if need be as an empty list and an empty string.
  if (v.Remote) keys["remote"] = backup::ToJSON(*v.Remote);
  if (v.Config) keys["config"] = backup::ToJSON(*v.Config);
  keys["remote_error"] = v.RemoteErr;
  ojson out = ojson::object();
  for (auto& [key, value] : keys) out[key] = std::move(value);
  return out;
}

// The connection as the templates read it. Seen stands beside LastSeen because seconds() turns an
// unset instant into an ordinary time, which cannot be told from a real one. A peer minimum of 0
// is given as 1.
tmpl::Value connValue(const backup::Conn& c) {
  std::string_view compat = c.Compat();
  return tmpl::Map{{"ID", c.ID},
                   {"Name", c.Name},
                   {"Page", serverPage(c.ID)},
                   {"KeyHint", c.KeyHint},
                   {"CreatedAt", seconds(c.CreatedAt)},
                   {"CreatedBy", c.CreatedBy},
                   {"ServerURL", c.ServerURL},
                   {"ServerID", c.ServerID},
                   {"Connected", c.Connected()},
                   {"LastSeen", seconds(c.LastSeen)},
                   {"Seen", !backup::IsZero(c.LastSeen)},
                   {"Incompatible", c.Incompatible()},
                   {"WendrixTooOld", compat == backup::kWendrixTooOld},
                   {"PeerProtocol", c.PeerProtocol},
                   {"PeerMinProtocol", c.PeerMinProtocol > 0 ? c.PeerMinProtocol : 1},
                   {"PeerVersion", c.PeerVersion}};
}

// Flattens the nested sync statistics and rollback state into one map. Synced and Archived say
// whether the time next to them was ever set.
tmpl::Value statusValue(const backup::RemoteStatus& s) {
  return tmpl::Map{{"Version", s.Version},
                   {"LastSync", seconds(s.LastSync)},
                   {"Synced", !backup::IsZero(s.LastSync)},
                   {"SyncError", s.SyncError},
                   {"Syncs", s.Syncs},
                   {"Notifies", s.Notifies},
                   {"MirrorBytes", s.MirrorBytes},
                   {"Files", s.LastStats.Files},
                   {"Downloaded", s.LastStats.Downloaded},
                   {"Deleted", s.LastStats.Deleted},
                   {"Archives", s.Archives},
                   {"LastArchive", seconds(s.LastArchive)},
                   {"Archived", !backup::IsZero(s.LastArchive)},
                   {"ArchiveError", s.ArchiveError},
                   {"RollbackState", s.Rollback.State},
                   {"RollbackArchive", s.Rollback.Archive},
                   {"RollbackError", s.Rollback.Error}};
}

// Keeps the fields in the order in which the backup server sent them.
tmpl::Value configValue(const backup::RemoteConfig& c) {
  tmpl::List fields;
  for (const backup::RemoteField& f : c.Fields) {
    fields.push_back(
        tmpl::Map{{"Key", f.Key}, {"Label", f.Label}, {"Help", f.Help}, {"Value", f.Value}});
  }
  return tmpl::Map{{"Fields", std::move(fields)}, {"RestartPending", c.RestartPending}};
}

// The overview's model: every connection, the identifier, the limit.
tmpl::Map backupList(Server& srv) {
  tmpl::Map m;
  tmpl::List servers;
  std::string instance;
  // Without a manager, or when its list cannot be read, the model has no servers and the page can
  // still be drawn.
  if (backup::Manager* mgr = backupManager(srv)) {
    for (const backup::Conn& c : mgr->List().value_or(std::vector<backup::Conn>{}))
      servers.push_back(connValue(c));
    instance = mgr->InstanceID().value_or("");
  }
  // Has to come before the next line, which moves the list away and with it the count.
  m["CanAdd"] = servers.size() < backup::kMaxConns;
  m["Servers"] = std::move(servers);
  m["InstanceID"] = instance;
  m["Max"] = static_cast<std::int64_t>(backup::kMaxConns);
  return m;
}

// The manager's fixed errors in the person's words; anything else as it reads.
std::string backupErrText(const http::Request& r, const Error& err) {
  // The limit is put into the text here, because the fixed error itself is only compared by
  // identity.
  if (err.Is(backup::ErrTooMany))
    return tr(r, "backup.err.tooMany", static_cast<std::int64_t>(backup::kMaxConns));
  if (err.Is(backup::ErrUnknown)) return tr(r, "backup.err.unknown");
  return trErr(r, err);
}

// Takes the whole connection but writes only its id and name, so that no key material reaches the
// log. Without a logger nothing is recorded.
void audit(Server& srv, std::string_view action, std::string_view by, const backup::Conn& c) {
  if (!srv.Log) return;
  srv.Log->Info(
      "backup audit",
      {{"action", std::string(action)}, {"by", std::string(by)}, {"id", c.ID}, {"name", c.Name}});
}

// The one-time key, sealed with the instance key, for this server's page alone.
void showKeyOnce(Server& srv, http::ResponseWriter& w, std::string_view id, std::string_view key) {
  // If sealing fails no cookie is set; the caller still redirects, and the page then has no key to
  // show.
  auto sealed = secretbox::SealText(srv.Store->key(), key);
  if (!sealed) {
    if (srv.Log) srv.Log->Error("backup key cookie", {base::ErrAttr(sealed.error())});
    return;
  }
  http::Cookie c;
  c.name = std::string(kKeyCookie);
  c.value = *sealed;
  // takeKeyOnce must use the same name and path, otherwise the browser treats its deletion as a
  // different cookie and keeps this one.
  c.path = serverPage(id);
  c.max_age = kKeyCookieSeconds;
  c.http_only = true;
  c.secure = srv.secureCookies();
  c.same_site = http::SameSite::kStrict;
  http::SetCookie(w, c);
}

// The key of the cookie, which this answer deletes; empty when there is none that opens.
std::string takeKeyOnce(Server& srv, http::ResponseWriter& w, const http::Request& r,
                        std::string_view id) {
  auto sealed = r.CookieValue(kKeyCookie);
  if (!sealed || sealed->empty()) return "";
  http::Cookie c;
  c.name = std::string(kKeyCookie);
  c.path = serverPage(id);
  // A negative age makes the browser drop the cookie at once. This happens before the value is
  // opened, so one that does not open is removed too.
  c.max_age = -1;
  c.http_only = true;
  c.secure = srv.secureCookies();
  c.same_site = http::SameSite::kStrict;
  http::SetCookie(w, c);
  return secretbox::OpenText(srv.Store->key(), *sealed).value_or("");
}

// The connection of the path's id; otherwise it has answered 404.
std::optional<backup::Conn> connFromPath(http::ResponseWriter& w, http::Request& r, Server& srv) {
  // A result also proves that there is a manager, which is why callers use backupManager(srv)
  // afterwards without checking it.
  backup::Manager* mgr = backupManager(srv);
  std::optional<backup::Conn> c = mgr ? mgr->Get(r.PathValue("id")) : std::nullopt;
  if (!c) http::NotFound(w, r);
  return c;
}

// Missing keys and values that are not strings both read as "": {"archive": 5} counts as no
// archive given.
std::string textParam(const json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? base::Trim(it->get<std::string>()) : "";
}

// The one text of a backup server's failed answer for a person.
std::string remoteText(int status, std::string_view body) {
  // Parsing without exceptions gives a discarded value on bad input, which is not an object. So
  // {"error": "busy"} reads "busy", while an HTML error page falls through to the text of the
  // status.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return std::string(http::StatusText(status));
}

// The API's door: an installation administrator, and a state directory to keep backups in.
bool apiAdminOK(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Rights come first, so someone who is no administrator gets the same refusal whether or not
  // backups are available here.
  if (!apiUser(r).InstanceAdmin) {
    writeAPIErr(srv, w, r, forbidden());
    return false;
  }
  if (!backupManager(srv)) {
    writeAPIErr(srv, w, r, opError(404, Error::Localised("backup.err.unknown")));
    return false;
  }
  return true;
}

// The API's counterpart of connFromPath: an empty result means the error has been written and the
// handler must just return.
std::optional<backup::Conn> apiConn(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!apiAdminOK(srv, w, r)) return std::nullopt;
  auto c = backupManager(srv)->Get(r.PathValue("id"));
  if (!c) writeAPIErr(srv, w, r, opError(404, Error::Localised("backup.err.unknown")));
  return c;
}

// The body's "name": absent or empty gives "", a body that is not JSON an error.
Result<std::string> nameOfBody(http::Request& r) {
  auto read = readJSON(r);
  if (!read) return Fail(errJSON());
  const json& body = *read;
  // A JSON null, {} and {"name": null} all give "", while [1] and {"name": 5} are errors.
  if (body.is_null()) return std::string();
  if (!body.is_object()) return Fail(errJSON());
  auto it = body.find("name");
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(errJSON());
  return it->get<std::string>();
}

}  // namespace

// Does not fail: trouble with the remote side ends up in RemoteErr, next to whatever could be
// fetched. A server that is not connected is returned as it is, without any call.
BackupServerView backupServerView(Server& srv, const base::Context& ctx, const backup::Conn& c) {
  BackupServerView v{c, std::nullopt, {}, std::nullopt, ""};
  if (!c.Connected()) return v;
  BackupArea& area = backupArea(srv);
  backup::Manager* mgr = area.Manager();
  auto [limited, cancel] = base::WithTimeout(ctx, kViewLimit);
  const backup::Client client = area.Client();
  // Wrapped in a lambda so that the early return still reaches cancel() and the second look at the
  // connection below.
  [&] {
    auto status = client.Status(limited, c);
    if (!status) {
      // Without a status the other two calls are skipped, so a server that is down is not tried
      // three times.
      v.RemoteErr = status.error().Text();
      return;
    }
    v.Remote = std::move(*status);
    auto archives = client.Archives(limited, c);
    if (archives) {
      v.Archives = std::move(*archives);
    } else {
      // The config is still asked for after this, and its own error is kept only if none is
      // recorded yet, so the first failure is the one shown.
      v.RemoteErr = archives.error().Text();
    }
    auto config = client.Config(limited, c);
    if (config) {
      v.Config = std::move(*config);
    } else if (v.RemoteErr.empty()) {
      v.RemoteErr = config.error().Text();
    }
  }();
  cancel();
  if (mgr) {
    // Reads the record again after the calls, so the view shows what the manager holds now and not
    // the caller's older copy. If the connection was removed meanwhile, the older copy stays.
    if (auto fresh = mgr->Get(c.ID)) v.Conn = std::move(*fresh);
  }
  return v;
}

// Takes leave of the remote side while the connection still exists, then removes the record and
// last the snapshot.
Status removeBackupServer(Server& srv, const base::Context& ctx, std::string_view by,
                          const backup::Conn& c) {
  BackupArea& area = backupArea(srv);
  backup::Manager* mgr = area.Manager();
  if (!mgr) return Fail(backup::ErrUnknown);
  if (c.Connected()) {
    // The result of this call is ignored on purpose: a backup server that is gone for good must
    // not prevent its own removal, and costs at most five seconds.
    auto [limited, cancel] = base::WithTimeout(ctx, kDisconnectLimit);
    const json empty = json::object();
    (void)area.Client().Call(limited, c, "POST", "/api/v1/admin/disconnect", &empty);
    cancel();
  }
  // A failure ends the function here, with the snapshot still in place and nothing in the audit
  // log.
  TRY(mgr->Remove(c.ID));
  backupTree(srv, c.ID).RemoveSnapshot();
  audit(srv, "remove", by, c);
  return {};
}

// Runs an action that the backup server itself offers: the name is looked up in its current list,
// and method and path are taken from there. An error means that no answer came or that the request
// was refused here; an answer of any status, 500 included, is returned as a result for the caller
// to judge.
Result<backup::Client::Answer> backupAction(Server& srv, const base::Context& ctx,
                                            std::string_view by, std::string_view name, json params,
                                            const backup::Conn& c) {
  if (!c.Connected()) return Fail(opError(409, Error::Localised("backup.err.none")));
  // A null or a list becomes an empty object, since the code below looks up and sets keys.
  if (!params.is_object()) params = json::object();
  auto [limited, cancel] = base::WithTimeout(ctx, kActionLimit);
  const backup::Client client = backupArea(srv).ClientWithin(kActionLimit);
  auto actions = client.Actions(limited, c);
  if (!actions) return Fail(opError(502, actions.error()));
  const backup::RemoteAction* action = nullptr;
  for (const backup::RemoteAction& a : *actions) {
    // Only actions marked as signed count. The pointer refers into the fetched list, which must
    // therefore stay alive until the call has been made.
    if (a.Name == name && a.Signed) action = &a;
  }
  // A path of another host is never offered: calls go to the registered backup server only.
  if (!action || !action->Path.starts_with("/"))
    return Fail(opError(404, Error::Localised("backup.err.action")));
  // Checked here and not in a handler, so that web form and API both have to repeat the archive's
  // name in "confirm". Both values are trimmed before they are compared.
  if (name == "rollback") {
    std::string archive = textParam(params, "archive");
    if (archive.empty()) return Fail(opError(400, Error::Localised("backup.err.archive")));
    if (textParam(params, "confirm") != archive)
      return Fail(opError(400, Error::Localised("backup.err.confirm")));
  }
  // Sets the text "false", not a boolean, and leaves a value the caller gave untouched.
  if (name == "sync" && !params.contains("wait")) params["wait"] = "false";
  std::string path = action->Path;
  // Fills the placeholders of the path: "/archives/{name}/check" with the name "a b" becomes
  // "/archives/a%20b/check". Escaping keeps a value within its own segment, and an empty one is
  // refused because it would change the path. A used parameter is erased so that it is not sent in
  // the body as well.
  for (const std::string& p : action->Params) {
    std::string value = textParam(params, p.c_str());
    if (value.empty()) return Fail(opError(400, Error::Localised("backup.err.archive")));
    path = base::ReplaceAll(path, "{" + p + "}", http::PathEscape(value));
    params.erase(p);
  }
  // A GET goes out without a body, so parameters that are not part of its path are dropped.
  const bool get = action->Method == "GET";
  auto answer = client.Call(limited, c, action->Method, path, get ? nullptr : &params);
  if (!answer) return Fail(opError(502, answer.error()));
  // Whatever is not a GET is recorded once an answer came, also when its status reports a failure;
  // the status is part of the entry. Rollbacks are logged as warnings.
  if (!get && srv.Log) {
    std::string archive = textParam(params, "archive");
    const bool rollback = name == "rollback";
    base::Logger& log = *srv.Log;
    const base::Level level = rollback ? base::Level::kWarn : base::Level::kInfo;
    const std::string action_name = rollback ? "rollback" : "remote";
    if (archive.empty()) {
      log.Log(level, "backup audit",
              {{"action", action_name},
               {"by", std::string(by)},
               {"id", c.ID},
               {"name", c.Name},
               {"remote_action", std::string(name)},
               {"status", answer->Status}});
    } else {
      log.Log(level, "backup audit",
              {{"action", action_name},
               {"by", std::string(by)},
               {"id", c.ID},
               {"name", c.Name},
               {"remote_action", std::string(name)},
               {"status", answer->Status},
               {"archive", archive}});
    }
  }
  return std::move(*answer);
}

// adminOnly has to write the refusal itself, because the handlers here simply return when it gives
// nothing. The same goes for csrfOK in the POST handlers.
void adminBackup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r)) return;
  View v = srv.view(w, r, "title.admin");
  v.Page = "adminbackup";
  v.Set("Backup", backupList(srv));
  srv.render(w, "adminbackup", std::move(v));
}

void adminBackupAdd(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me || !csrfOK(w, r)) return;
  backup::Manager* mgr = backupManager(srv);
  if (!mgr) return http::NotFound(w, r);
  keepDraft(r, "backup-add", {"name"});
  auto added = mgr->Add(r.PostFormValue("name"), me->Username);
  if (!added) return srv.redirect(w, r, "/admin/backup", "", backupErrText(r, added.error()));
  audit(srv, "add", me->Username, added->Connection);
  // The key travels in the sealed cookie, not in the redirect's address or message. The cookie is
  // a header, so it must be set before the redirect is written.
  showKeyOnce(srv, w, added->Connection.ID, added->Key);
  srv.redirect(w, r, serverPage(added->Connection.ID), tr(r, "backup.ok.key"), "");
}

void adminBackupServer(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r)) return;
  auto c = connFromPath(w, r, srv);
  if (!c) return;
  // Must run before the page is rendered, as it sets a header. Since it also deletes the cookie,
  // loading the page again no longer shows the key.
  std::string key = takeKeyOnce(srv, w, r, c->ID);
  BackupServerView sv = backupServerView(srv, r.Context(), *c);
  tmpl::Map current;
  current["Conn"] = connValue(sv.Conn);
  current["RemoteErr"] = sv.RemoteErr;
  // An empty value stands for a part that was not fetched, so the template can test for it.
  current["Remote"] = sv.Remote ? statusValue(*sv.Remote) : tmpl::Value();
  current["Config"] = sv.Config ? configValue(*sv.Config) : tmpl::Value();
  tmpl::List archives;
  for (const backup::Archive& a : sv.Archives) {
    archives.push_back(
        tmpl::Map{{"Name", a.Name}, {"CreatedAt", seconds(a.CreatedAt)}, {"Size", a.Size}});
  }
  current["Archives"] = std::move(archives);
  // Ends in a slash so that an action's name can follow; adminBackupAct reads that name from the
  // path.
  current["Act"] = serverPage(sv.Conn.ID) + "/act/";
  // Starts from the overview's model because both pages use the "adminbackup" template; Current,
  // NewKey and the page name are what set this one apart.
  tmpl::Map model = backupList(srv);
  model["Current"] = std::move(current);
  model["NewKey"] = key;
  View v = srv.view(w, r, "title.admin");
  v.Page = "adminbackupserver";
  v.Set("Backup", std::move(model));
  srv.render(w, "adminbackup", std::move(v));
}

// Gives an existing connection a new key, then audits and shows it the way adminBackupAdd does for
// a first one.
void adminBackupKey(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me || !csrfOK(w, r)) return;
  auto c = connFromPath(w, r, srv);
  if (!c) return;
  auto rotated = backupManager(srv)->RotateKey(c->ID, me->Username);
  if (!rotated) return srv.redirect(w, r, serverPage(c->ID), "", backupErrText(r, rotated.error()));
  audit(srv, "new_key", me->Username, rotated->Connection);
  showKeyOnce(srv, w, c->ID, rotated->Key);
  srv.redirect(w, r, serverPage(c->ID), tr(r, "backup.ok.key"), "");
}

// The page's address is built from the id, so it stays valid under the new name.
void adminBackupRename(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me || !csrfOK(w, r)) return;
  auto c = connFromPath(w, r, srv);
  if (!c) return;
  keepDraft(r, "backup-rename", {"name"});
  auto renamed = backupManager(srv)->Rename(c->ID, r.PostFormValue("name"));
  if (!renamed) return srv.redirect(w, r, serverPage(c->ID), "", backupErrText(r, renamed.error()));
  srv.redirect(w, r, serverPage(c->ID), tr(r, "backup.ok.renamed"), "");
}

void adminBackupRemove(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me || !csrfOK(w, r)) return;
  auto c = connFromPath(w, r, srv);
  if (!c) return;
  auto removed = removeBackupServer(srv, r.Context(), me->Username, *c);
  // A failed removal returns to the server's page, but a successful one goes to the overview,
  // because the server's page would then answer 404.
  if (!removed) return srv.redirect(w, r, serverPage(c->ID), "", backupErrText(r, removed.error()));
  srv.redirect(w, r, "/admin/backup", tr(r, "backup.ok.revoked"), "");
}

void adminBackupAct(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me || !csrfOK(w, r)) return;
  auto c = connFromPath(w, r, srv);
  if (!c) return;
  const std::string name = r.PathValue("name");
  const std::string back = serverPage(c->ID);
  // An extra tick asked for only on the web form, checked before the backup server is contacted.
  // The repeated archive name is checked later, in backupAction.
  if (name == "rollback" && r.PostFormValue("understood") != "1")
    return srv.redirect(w, r, back, "", tr(r, "backup.err.understood"));
  json params = json::object();
  for (const auto& [key, value] : r.PostForm().Entries()) {
    // Leaves out the form's own fields and empty ones, and keeps the first value of a repeated
    // key: archive=, archive=a, archive=b gives "a".
    if (key == "csrf" || key == "understood" || value.empty() || params.contains(key)) continue;
    params[key] = value;
  }
  auto answer = backupAction(srv, r.Context(), me->Username, name, params, *c);
  if (!answer) return srv.redirect(w, r, back, "", backupErrText(r, answer.error()));
  // The backup server did answer, but not with success, so its own words go into the message.
  if (answer->Status >= 300) {
    return srv.redirect(w, r, back, "",
                        tr(r, "backup.err.remote", remoteText(answer->Status, answer->Body)));
  }
  if (name == "rollback") {
    return srv.redirect(w, r, back, tr(r, "backup.ok.rollback", r.PostFormValue("archive")), "");
  }
  srv.redirect(w, r, back, tr(r, "backup.ok.action"), "");
}

void apiAdminBackup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!apiAdminOK(srv, w, r)) return;
  // apiAdminOK has just made sure that there is a manager, so the pointer can be followed.
  backup::Manager& mgr = *backupManager(srv);
  json servers = json::array();
  for (const backup::Conn& c : mgr.List().value_or(std::vector<backup::Conn>{}))
    servers.push_back(connJSON(c));
  writeJSON(w, 200,
            json{{"instance_id", mgr.InstanceID().value_or("")},
                 {"max_servers", backup::kMaxConns},
                 {"servers", std::move(servers)}});
}

void apiAdminBackupAdd(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!apiAdminOK(srv, w, r)) return;
  auto name = nameOfBody(r);
  if (!name) return writeAPIErr(srv, w, r, name.error());
  const store::User me = apiUser(r);
  auto added = backupManager(srv)->Add(*name, me.Username);
  if (!added) {
    // Reaching the limit is a conflict the caller can solve by removing a server; other failures
    // count as the server's own.
    int status = added.error().Is(backup::ErrTooMany) ? 409 : 500;
    return writeAPIErr(srv, w, r, opError(status, added.error()));
  }
  audit(srv, "add", me.Username, added->Connection);
  json out = connJSON(added->Connection);
  // connJSON leaves the key out, so it is added by hand here and after a rotation, the two API
  // answers that carry it.
  out["key"] = added->Key;
  writeJSON(w, 201, out);
}

void apiAdminBackupServer(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto c = apiConn(srv, w, r);
  if (!c) return;
  // Answers 200 even if the backup server could not be reached; "remote_error" then holds the
  // reason.
  writeJSON(w, 200, serverJSON(backupServerView(srv, r.Context(), *c)));
}

void apiAdminBackupRename(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto c = apiConn(srv, w, r);
  if (!c) return;
  auto name = nameOfBody(r);
  if (!name) return writeAPIErr(srv, w, r, name.error());
  auto renamed = backupManager(srv)->Rename(c->ID, *name);
  if (!renamed) return writeAPIErr(srv, w, r, opError(400, renamed.error()));
  writeJSON(w, 200, connJSON(*renamed));
}

void apiAdminBackupKey(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto c = apiConn(srv, w, r);
  if (!c) return;
  // Comes before the rotation, so a request refused for its body leaves the current key in force.
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  const store::User me = apiUser(r);
  auto rotated = backupManager(srv)->RotateKey(c->ID, me.Username);
  if (!rotated) return writeAPIErr(srv, w, r, opError(500, rotated.error()));
  audit(srv, "new_key", me.Username, rotated->Connection);
  json out = connJSON(rotated->Connection);
  out["key"] = rotated->Key;
  writeJSON(w, 201, out);
}

// Shares removeBackupServer with the web page, so a failed goodbye to the remote side does not
// turn into an error here either.
void apiAdminBackupRemove(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto c = apiConn(srv, w, r);
  if (!c) return;
  auto removed = removeBackupServer(srv, r.Context(), apiUser(r).Username, *c);
  if (!removed) return writeAPIErr(srv, w, r, opError(500, removed.error()));
  w.WriteHeader(204);
}

void apiAdminBackupAction(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto c = apiConn(srv, w, r);
  if (!c) return;
  json params = json::object();
  // A request without a body is allowed and means no parameters, so JSON is read only if something
  // was sent. Valid JSON that is not an object is ignored and also means no parameters.
  if (r.Body().Done() == false && r.Header().Get("Content-Length") != "0") {
    auto body = readJSON(r);
    if (!body) return writeAPIErr(srv, w, r, errJSON());
    if (body->is_object()) params = std::move(*body);
  }
  auto answer = backupAction(srv, r.Context(), apiUser(r).Username, r.PathValue("name"),
                             std::move(params), *c);
  if (!answer) return writeAPIErr(srv, w, r, answer.error());
  w.Header().Set("Content-Type", "application/json");
  // Status and body of the backup server are passed on unchanged, its errors included. Only errors
  // from backupAction itself take this API's own error form.
  w.WriteHeader(answer->Status);
  (void)w.Write(answer->Body);
}

}  // namespace wendrix::server
