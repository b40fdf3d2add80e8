#include "server/server.h"

#include <cassert>
#include <mutex>

#include "http/request.h"
#include "http/router.h"

namespace wendrix::server {

namespace {

// "GET /healthz": touches neither store nor storage, so it answers before a storage path is
// chosen and while a restore waits.
void healthz(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

}  // namespace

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

http::Handler Server::Handler() {
  auto router = std::make_shared<http::Router>();
  auto added = router->Handle("GET /healthz", healthz);
  assert(added && "the fixed route table registers without conflicts");
  (void)added;
  return [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
}

}  // namespace wendrix::server
