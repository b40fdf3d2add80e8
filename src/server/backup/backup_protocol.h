// The backup protocol as this installation serves it: the five endpoints under
// "/api/v1/backup/" that a backup server calls with its Backupserver-Key. Every answer carries
// "Cache-Control: no-store" and this build's protocol headers; errors are {"error": text} in
// the protocol's own Dutch texts. Manifest, file and restore refuse a backup server whose
// protocol does not fit with 426. A restore stages the uploaded archive, freezes every write
// of the process and restarts it, and the next start puts the archive in place.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// GET "/api/v1/backup/info": this installation and the connection as the backup server sees
// them.
void backupInfo(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST "/api/v1/backup/connect": the backup server's address and identifier.
void backupConnect(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET "/api/v1/backup/manifest": every file a backup holds, the database as a fresh copy.
void backupManifest(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET "/api/v1/backup/file?path=…": one file of the manifest, streamed.
void backupFile(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST "/api/v1/backup/restore": a gzip-compressed tar archive to put in place at a restart.
void backupRestore(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
