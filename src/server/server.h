// The web layer's Server, one per process: the fields serve sets before anything uses it, the
// storage path behind its own reader/writer lock, the rewrite of every repository's hook and
// the site's HTTP handler. This is the core that the route table, the middleware chain and the
// pages build on. Uses config, store, gitrepo and http.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "http/response.h"

namespace wendrix::store {
class Store;
}
namespace wendrix::auth {
class Mailer;
class Provider;
}  // namespace wendrix::auth

namespace wendrix::server {

class Server {
 public:
  // Set by serve before the server is used; read-only afterwards.
  config::Config Cfg;                    // The whole configuration, copied.
  store::Store* Store = nullptr;         // Owned by serve; outlives the server's use.
  std::shared_ptr<auth::Provider> Auth;  // The sign-in provider for auth.mode.
  // Mail through the account server: only when the provider can send mail and a client secret
  // is configured; may be absent.
  std::shared_ptr<auth::Mailer> Mail;
  bool Dev = false;             // Sign-in mode "dev".
  std::string Git;              // The git program.
  std::string HookBin;          // The program every pre-receive hook runs.
  base::Logger* Log = nullptr;  // May be absent.
  std::string StateDir;         // May be empty.
  // Hands a newly adopted, non-empty storage path to the CI runner and the SSH listener.
  std::function<void(const std::string& path)> AfterStorage;
  // Asks serve to restart once a staged restore waits (drain, close the store, run afresh).
  std::function<void()> RequestRestart;

  // The current storage directory; empty while none is chosen. The first call adopts the
  // configuration's storage_path unless a path was adopted before.
  std::string StoragePath();
  // Makes the path the current one (an empty path too, so the configuration is no longer
  // consulted) and then, for a non-empty path, calls AfterStorage outside the lock.
  void AdoptStorage(const std::string& path);

  // Rewrites the pre-receive hook of every repository whose bare directory exists on the
  // storage path, so each runs the current HookBin, and fills a missing push time from the
  // newest commit of its branches and tags. Does nothing without storage path, hook program
  // or store; never fails (write failures are logged per repository).
  void RefreshHooks();

  // The handler of the whole site; called once at start, after the storage path was adopted.
  http::Handler Handler();

  // The background loops serve starts; each returns when the context ends.
  void GitMaintenanceSweeper(const base::Context& ctx);
  void StaleManualSweeper(const base::Context& ctx);

 private:
  std::shared_mutex storageMu_;
  std::string storage_;      // Guarded by storageMu_.
  bool storageSet_ = false;  // Guarded by storageMu_.
};

}  // namespace wendrix::server
