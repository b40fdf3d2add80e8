// The administration of backup servers, on web pages under "/admin/backup" and in the JSON
// API under "/api/v1/admin/backup", for installation administrators: the list, adding one (its
// key shown once), one server with what the backup server itself reports (status, archives,
// settings, fetched with signed calls under one 8 s limit), a new key, renaming, removal after
// a disconnect notice, and the actions the backup server offers for signed calls. Changes are
// written to the log as "backup audit" lines.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/client.h"
#include "backup/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

// One backup server with what it reports; the connection as stored after the calls (they may
// have recorded the peer's versions).
struct BackupServerView {
  backup::Conn Conn;
  std::optional<backup::RemoteStatus> Remote;
  std::vector<backup::Archive> Archives;
  std::optional<backup::RemoteConfig> Config;
  std::string RemoteErr;  // The first failed call's text.
};
BackupServerView backupServerView(Server& srv, const base::Context& ctx, const backup::Conn& c);

// Tells the backup server it is disconnected (5 s at most, its answer ignored), forgets the
// connection and deletes its database snapshot.
Status removeBackupServer(Server& srv, const base::Context& ctx, std::string_view by,
                          const backup::Conn& c);

// Runs the backup server's action of that name with the parameters (a JSON object): only an
// action it flags for signed calls, a rollback only when "confirm" repeats "archive", path
// placeholders filled as one segment each. The backup server's answer, whatever its status;
// failures carry their status (409 not connected, 404 not offered, 400 missing parameters, 502
// the backup server not reached).
Result<backup::Client::Answer> backupAction(Server& srv, const base::Context& ctx,
                                            std::string_view by, std::string_view name,
                                            nlohmann::json params, const backup::Conn& c);

// Web pages and forms.
void adminBackup(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminBackupAdd(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminBackupServer(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminBackupKey(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminBackupRename(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminBackupRemove(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminBackupAct(Server& srv, http::ResponseWriter& w, http::Request& r);

// API rows.
void apiAdminBackup(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminBackupAdd(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminBackupServer(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminBackupRename(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminBackupKey(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminBackupRemove(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminBackupAction(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
