/*
 * Settles the storage directory and hands it out under a reader/writer lock: later reads share it,
 * while the first read or an adoption takes it exclusively. AdoptStorage calls the hook after
 * releasing the lock, so the hook may itself call StoragePath without deadlock.
 */
#include "server/server.h"

#include <mutex>

#include "server/gitcache.h"
#include "server/maintain.h"

namespace wendrix::server {

Server::Server()
    : gitMaint_(std::make_unique<GitMaintState>()),
      refresher_(std::make_unique<CacheRefresher>(
          [this](const base::Context& ctx, const store::Repo& repo) {
            refreshCache(*this, ctx, repo);
          })) {}

Server::~Server() = default;

std::string Server::StoragePath() {
  {
    std::shared_lock lock(storageMu_);
    if (storageSet_) return storage_;
  }
  std::unique_lock lock(storageMu_);
  // Tested again because another thread may have set the path between the two locks.
  if (!storageSet_) {
    storage_ = Cfg.StoragePath;
    storageSet_ = true;
  }
  return storage_;
}

void Server::AdoptStorage(const std::string& path) {
  {
    std::unique_lock lock(storageMu_);
    storage_ = path;
    storageSet_ = true;
  }
  if (!path.empty() && AfterStorage) AfterStorage(path);
}

}  // namespace wendrix::server
