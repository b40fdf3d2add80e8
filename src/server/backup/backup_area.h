// The backup area's own state (Server::area): the one keeper of the connections of this
// process, the limiter of failed key checks, the lock of the one restore at a time and the
// restart that follows a staged restore. Made on first use from the server's state directory;
// without one backups are not available. Also the backup tree of a protocol request, the rows
// of the administrators' compatibility banner, and wireBackup, which joins the area to the
// server's callbacks. Uses backup.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/client.h"
#include "backup/conn.h"
#include "backup/limiter.h"
#include "backup/tree.h"

namespace wendrix::server {

class Server;

class BackupArea {
 public:
  explicit BackupArea(Server& srv);
  ~BackupArea();  // A restart not yet asked for is dropped.
  BackupArea(const BackupArea&) = delete;
  BackupArea& operator=(const BackupArea&) = delete;

  // Null while the server has no state directory.
  backup::Manager* Manager() { return manager_.get(); }
  // The signed caller of backup servers over the one shared HTTP client (15 s a call), and a
  // copy of it whose calls may take the given time instead.
  backup::Client Client() const { return backup::Client{manager_.get(), http_, nullptr}; }
  backup::Client ClientWithin(std::chrono::milliseconds timeout) const;
  // Null without a state directory. Tells the connected backup servers of every change.
  backup::Notifier* Notifier() { return notifier_.get(); }
  // Failed key checks per client address, for the five protocol endpoints only.
  backup::updateLimiter KeyFailures;
  // Held while a restore stages its archive; only ever tried.
  std::mutex Restoring;

  // Calls the server's RequestRestart after the delay, on a task of its own, so the answer
  // that announced it reaches the client first. Does nothing without RequestRestart.
  void RestartAfter(std::chrono::milliseconds delay);

 private:
  Server& srv_;
  std::unique_ptr<backup::Manager> manager_;
  std::shared_ptr<const http::Client> http_;
  std::unique_ptr<backup::Notifier> notifier_;  // Ends before the manager it reads.
  std::mutex restartMu_;
  std::jthread restart_;  // Guarded by restartMu_.
};

BackupArea& backupArea(Server& srv);
// The connections' keeper, or null without a state directory.
inline backup::Manager* backupManager(Server& srv) { return backupArea(srv).Manager(); }

// The tree of one protocol request for the connection (empty for a restore): the state
// directory, the current storage path as the data disk, and snapshots of the store made under
// a context no request ends.
backup::Tree backupTree(Server& srv, std::string_view conn_id);

// One row of the administrators' banner: a connected backup server whose protocol does not fit.
struct BackupCompatIssue {
  std::string ID;
  std::string Name;
  bool WendrixTooOld = false;  // Else the backup server is too old.
  int Protocol = 0;            // Ours.
  int Min = 0;                 // The oldest backup server protocol we accept.
  int PeerProtocol = 0;
  int PeerMin = 1;  // 1 when none is stored.
  std::string PeerVersion;
};
// None without a state directory or when the connections cannot be read; else one row per
// incompatible connection, in the list's order.
std::vector<BackupCompatIssue> backupCompatIssues(Server& srv);

// Sets the server's callbacks that reach this area: the change notice (OnBackupChange, which
// wakes the notifier and returns at once) and
// the banner rows of administrators' pages (BackupBanner). The site's assembly calls it once.
void wireBackup(Server& srv);

}  // namespace wendrix::server
