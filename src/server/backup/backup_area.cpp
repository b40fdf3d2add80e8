/*
 * Keeps what one server needs to talk to its backup servers: the manager of connections, a shared
 * HTTP client and a notifier built on both. backupTree turns the server's paths, log and store
 * into the object that the manifest, file and restore handlers work through. RestartAfter runs a
 * delayed restart on a thread that the destructor stops and joins. wireBackup installs callbacks
 * that look the area up again whenever they run.
 */
#include "server/backup/backup_area.h"

#include <condition_variable>

#include "backup/protocol.h"
#include "backup/restored.h"
#include "base/context.h"
#include "base/log.h"
#include "server/core/server.h"
#include "store/store.h"
#include "tmpl/value.h"

namespace wendrix::server {

// Without a state directory all three pointers stay null. Otherwise the order matters: Client()
// reads manager_ and http_, so the notifier comes last.
BackupArea::BackupArea(Server& srv) : srv_(srv) {
  if (srv.StateDir.empty()) return;
  manager_ = std::make_unique<backup::Manager>(srv.StateDir);
  http_ = backup::NewHTTPClient();
  notifier_ = std::make_unique<backup::Notifier>(Client());
}

// The client borrows the manager, so it must not outlive this area.
backup::Client BackupArea::ClientWithin(std::chrono::milliseconds timeout) const {
  return backup::Client{manager_.get(), backup::NewHTTPClient(timeout), nullptr};
}

BackupArea::~BackupArea() {
  std::lock_guard lock(restartMu_);
  if (restart_.joinable()) {
    // The stop request wakes the waiting thread, so the join does not sit out the delay.
    restart_.request_stop();
    restart_.join();
  }
}

void BackupArea::RestartAfter(std::chrono::milliseconds delay) {
  std::function<void()> restart = srv_.RequestRestart;
  if (!restart) return;
  std::lock_guard lock(restartMu_);
  // restart_ stays joinable after its thread has ended, so an area starts at most one restart and
  // the first call's delay holds.
  if (restart_.joinable()) return;  // Asked for already.
  restart_ = std::jthread([restart = std::move(restart), delay](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false and nothing notifies cv, so only the full delay or a stop
    // request ends the wait.
    cv.wait_for(lock, stop, delay, [] { return false; });
    if (!stop.stop_requested()) restart();
  });
}

BackupArea& backupArea(Server& srv) { return srv.area<BackupArea>(); }

backup::Tree backupTree(Server& srv, std::string_view conn_id) {
  backup::Tree tree;
  tree.StateDir = srv.StateDir;
  tree.DataDir = srv.StoragePath();
  tree.ConnID = std::string(conn_id);
  tree.Git = srv.Git;
  if (base::Logger* log = srv.Log) {
    tree.LeftOut = [log](std::string_view logical, std::string_view key) {
      if (key.empty()) {
        log->Warn("restore laat weg", {{"path", logical}});
      } else {
        log->Warn("restore laat weg", {{"path", logical}, {"key", key}});
      }
    };
  }
  // The archive's database keeps the product's schema only and is judged against the data
  // disk it is restored onto; what of its schema stays behind is told as left out.
  tree.CheckDatabase = [data = tree.DataDir, told = tree.LeftOut](const std::string& db) {
    // data and told are copies, so the check stays valid when the tree is moved; told is empty
    // without a log.
    return backup::PrepareRestoredDatabase(db, data, [&](std::string_view what) {
      if (told) told("state/wendrix.db", what);
    });
  };
  if (store::Store* db = srv.Store) {
    // The copy goes on when the request that asked for it is gone: the next manifest needs it.
    tree.Snapshot = [db](const std::string& path) {
      return db->Snapshot(base::Context::Background(), path);
    };
  }
  return tree;
}

std::vector<BackupCompatIssue> backupCompatIssues(Server& srv) {
  std::vector<BackupCompatIssue> rows;
  backup::Manager* mgr = backupManager(srv);
  if (!mgr) return rows;
  auto conns = mgr->List();
  if (!conns) return rows;
  for (const backup::Conn& c : *conns) {
    std::string_view verdict = c.Compat();
    if (verdict != backup::kWendrixTooOld && verdict != backup::kBackupTooOld) continue;
    // A stored peer minimum of 0 becomes 1, while 3 stays 3.
    rows.push_back(BackupCompatIssue{
        .ID = c.ID,
        .Name = c.Name,
        .WendrixTooOld = verdict == backup::kWendrixTooOld,
        .Protocol = backup::Protocol,
        .Min = backup::MinProtocol,
        .PeerProtocol = c.PeerProtocol,
        .PeerMin = c.PeerMinProtocol > 0 ? c.PeerMinProtocol : 1,
        .PeerVersion = c.PeerVersion,
    });
  }
  return rows;
}

void wireBackup(Server& srv) {
  srv.OnBackupChange = [&srv] {
    if (backup::Notifier* n = backupArea(srv).Notifier()) n->Changed();
  };
  srv.BackupBanner = [&srv] {
    tmpl::List rows;
    for (const BackupCompatIssue& row : backupCompatIssues(srv)) {
      tmpl::Map m;
      m["ID"] = row.ID;
      m["Name"] = row.Name;
      m["WendrixTooOld"] = row.WendrixTooOld;
      m["Protocol"] = static_cast<std::int64_t>(row.Protocol);
      m["Min"] = static_cast<std::int64_t>(row.Min);
      m["PeerProtocol"] = static_cast<std::int64_t>(row.PeerProtocol);
      m["PeerMin"] = static_cast<std::int64_t>(row.PeerMin);
      m["PeerVersion"] = row.PeerVersion;
      rows.emplace_back(std::move(m));
    }
    return rows;
  };
}

}  // namespace wendrix::server
