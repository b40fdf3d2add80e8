#include "server/core/server.h"

#include <mutex>

#include "gitrepo/bare.h"
#include "store/repos.h"

namespace wendrix::server {

Server::Server() = default;

Server::~Server() {
  // An area's object may still run tasks that use the server (the read cache's refreshes):
  // they end here, while every field is still there.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> areas;
  {
    std::lock_guard lock(areaMu_);
    areas.swap(areas_);
  }
  while (!areas.empty()) areas.pop_back();
}

std::shared_ptr<void> Server::areaSlot(std::type_index type,
                                       const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(areaMu_);
  for (const auto& [t, obj] : areas_)
    if (t == type) return obj;
  // Made under the lock: two first uses at once must not make two objects. A constructor
  // that itself asks for another area would wait on this lock forever, so area objects only
  // take the Server and reach other areas later, when they run.
  std::shared_ptr<void> obj = make();
  areas_.emplace_back(type, obj);
  return obj;
}

Result<std::string> repoDir(Server& srv, const store::Repo& repo) {
  std::string storage = srv.StoragePath();
  if (storage.empty()) return "";
  return gitrepo::Dir(storage, repo.OwnerPath, repo.Name);
}

std::string Server::StoragePath() {
  {
    std::shared_lock lock(storageMu_);
    if (storageSet_) return storage_;
  }
  std::unique_lock lock(storageMu_);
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
