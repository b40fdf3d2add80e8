/*
 * Answers the five calls a backup server makes, each through keyed, which admits the key, checks
 * the protocol where data moves and then hands the connection to the inner handler. The manifest
 * lists what the file call later streams one path at a time, and both build their tree with the
 * connection's ID. Restore takes the area's Restoring lock, has writes refused, stages the upload
 * and asks the area for a restart once the answer is out. Inner handlers use the manager without a
 * null check because keyed has already answered 404 when there is none.
 */
#include "server/backup/backup_protocol.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/conn.h"
#include "backup/protocol.h"
#include "backup/tree.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "server/backup/backup_area.h"
#include "server/core/api.h"
#include "server/core/credentials.h"
#include "server/core/server.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kConnectLimit = 64 << 10;
// The cast comes before the shift because 64 << 30 does not fit a 32-bit int; the limit is
// 68,719,476,736 bytes, or 64 GiB.
constexpr std::int64_t kRestoreLimit = std::int64_t{64} << 30;
constexpr std::size_t kChunk = 1 << 20;
// The restart waits this long after the restore's answer, so the backup server hears it first.
constexpr auto kRestartDelay = 300ms;

void backupErr(http::ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status, json{{"error", text}});
}

using Inner = void (*)(Server&, http::ResponseWriter&, http::Request&, const backup::Conn&);

// The key check around every endpoint and, for those that move data, the protocol check.
// A key that fits no connection counts against the client's address; a valid key is never
// refused by that count.
void keyed(Server& srv, http::ResponseWriter& w, http::Request& r, bool need_compat, Inner inner) {
  // Set before anything is written, so the refusals below carry these headers too.
  w.Header().Set("Cache-Control", "no-store");
  backup::SetOwnHeaders(w.Header());
  BackupArea& area = backupArea(srv);
  backup::Manager* mgr = area.Manager();
  if (!mgr) return backupErr(w, 404, "backup niet beschikbaar");
  auto conn = mgr->Admit(bearerToken(r), r.Header());
  if (!conn) {
    if (area.KeyFailures.allow(backup::clientIP(r), backup::updateLimiter::Clock::now()))
      return backupErr(w, 401, "ongeldige Backupserver-Key");
    return backupErr(w, 429, "te veel mislukte pogingen");
  }
  // Info and connect pass false for need_compat, so a backup server with an unfit protocol can
  // still register and read the verdict from info.
  if (need_compat && conn->Incompatible()) {
    std::string_view verdict = conn->Compat();
    return writeJSON(w, 426,
                     json{{"compat", verdict},
                          {"error", backup::CompatErrorText(verdict)},
                          {"min_protocol", backup::MinProtocol},
                          {"protocol", backup::Protocol}});
  }
  inner(srv, w, r, *conn);
}

void info(Server& srv, http::ResponseWriter& w, http::Request&, const backup::Conn& c) {
  auto instance = backupManager(srv)->InstanceID();
  if (!instance) return backupErr(w, 500, instance.error().Text());
  writeJSON(w, 200,
            json{{"instance_id", *instance},
                 {"base_url", srv.Cfg.BaseURL},
                 {"name", c.Name},
                 {"server_url", c.ServerURL},
                 {"server_id", c.ServerID},
                 {"has_storage", !srv.StoragePath().empty()},
                 {"protocol", backup::Protocol},
                 {"min_protocol", backup::MinProtocol},
                 {"version", backup::Version()},
                 {"compat", c.Compat()}});
}

void connect(Server& srv, http::ResponseWriter& w, http::Request& r, const backup::Conn& c) {
  r.SetBodyLimit(kConnectLimit);
  auto body = r.Body().ReadAll();
  if (!body) return backupErr(w, 400, "ongeldige JSON");
  auto req = backup::ParseConnect(*body);
  if (!req) return backupErr(w, 400, req.error().Text());
  backup::Manager& mgr = *backupManager(srv);
  auto updated = mgr.Connect(c.ID, req->ServerURL, req->ServerID);
  if (!updated) return backupErr(w, 500, updated.error().Text());
  // The connection is stored by now, so an identifier that cannot be read is sent as an empty
  // string instead of failing the call.
  std::string instance = mgr.InstanceID().value_or("");
  if (srv.Log) {
    srv.Log->Info("backup audit", {{"action", "connect"},
                                   {"id", updated->ID},
                                   {"name", updated->Name},
                                   {"server", updated->ServerURL},
                                   {"server_id", updated->ServerID}});
  }
  writeJSON(w, 200, json{{"instance_id", instance}, {"server_url", updated->ServerURL}});
}

void manifest(Server& srv, http::ResponseWriter& w, http::Request&, const backup::Conn& c) {
  auto instance = backupManager(srv)->InstanceID();
  if (!instance) return backupErr(w, 500, instance.error().Text());
  auto built = backupTree(srv, c.ID).Build(*instance);
  if (!built) return backupErr(w, 500, built.error().Text());
  writeJSON(w, 200, backup::ManifestJSON(*built));
}

void file(Server& srv, http::ResponseWriter& w, http::Request& r, const backup::Conn& c) {
  std::string logical = r.Query().Get("path");
  auto opened = backupTree(srv, c.ID).Open(logical);
  // The finer reason (outside the list, no data disk, missing, a link) stays here.
  if (!opened) return backupErr(w, 404, "bestand niet gevonden");
  // The headers must be complete before WriteHeader. A HEAD request gets the same size and time
  // and stops before the body.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(opened->Size()));
  w.Header().Set("X-Backup-Mtime", std::to_string(opened->MTimeMillis()));
  w.WriteHeader(200);
  if (r.Method() == "HEAD") return;
  std::string buf(kChunk, '\0');
  // left is fixed at the start, so a file that grows meanwhile is not sent past that size. With
  // full reads, 2,621,440 bytes go out as 1,048,576, 1,048,576 and 524,288.
  for (std::int64_t left = opened->Size(); left > 0;) {
    auto n = opened->Read(buf.data(),
                          static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    // A file that shrank or failed midway cuts the answer off; the client sees the cut.
    if (!n || *n == 0) return w.Abort();
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    left -= static_cast<std::int64_t>(*n);
  }
}

void restore(Server& srv, http::ResponseWriter& w, http::Request& r, const backup::Conn& c) {
  BackupArea& area = backupArea(srv);
  // A second restore is turned away at once rather than queued; the lock is held until this
  // function returns, which covers the whole staging.
  std::unique_lock lock(area.Restoring, std::try_to_lock);
  if (!lock) return backupErr(w, 409, "er loopt al een restore");
  // From here on every write of the process is refused, so nothing accepted now is lost when
  // the archive replaces the data.
  srv.SetRestoreActive(true);
  r.SetBodyLimit(kRestoreLimit);
  auto staged = backupTree(srv, "").Stage(r.Body());
  if (!staged) {
    // Only a failed staging lifts the write stop. After a success it stays on, since a write
    // accepted then would be lost when the next start puts the archive in place.
    srv.SetRestoreActive(false);
    if (srv.Log)
      srv.Log->Warn("backup audit", {{"action", "restore_failed"}, base::ErrAttr(staged.error())});
    return backupErr(w, 400, staged.error().Text());
  }
  if (srv.Log) {
    srv.Log->Warn(
        "backup audit",
        {{"action", "restore_staged"}, {"files", *staged}, {"id", c.ID}, {"name", c.Name}});
  }
  // Without RequestRestart the archive stays staged until the process is started again by other
  // means, and the answer says so with restarting false.
  const bool restarting = static_cast<bool>(srv.RequestRestart);
  writeJSON(w, 202, json{{"files", *staged}, {"restarting", restarting}});
  (void)w.Flush();
  // The delay runs on the area's thread, so this handler returns without waiting for it.
  if (restarting) area.RestartAfter(kRestartDelay);
}

}  // namespace

void backupInfo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  keyed(srv, w, r, false, info);
}
void backupConnect(Server& srv, http::ResponseWriter& w, http::Request& r) {
  keyed(srv, w, r, false, connect);
}
void backupManifest(Server& srv, http::ResponseWriter& w, http::Request& r) {
  keyed(srv, w, r, true, manifest);
}
void backupFile(Server& srv, http::ResponseWriter& w, http::Request& r) {
  keyed(srv, w, r, true, file);
}
// The protocol check comes before restore runs, so an unfit backup server is refused before the
// write stop is set or anything is staged.
void backupRestore(Server& srv, http::ResponseWriter& w, http::Request& r) {
  keyed(srv, w, r, true, restore);
}

}  // namespace wendrix::server
