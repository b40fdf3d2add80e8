// The middleware layers every request passes, outermost first: realIP, withSession, secure,
// backupWatch and gate. realIP stands outside so every later layer sees the client address;
// secure stands outside the freeze and the gate so their 503 answers carry the headers too.
// realIP also names the client network whose share the request's large git reads take.
#include <array>
#include <string_view>
#include <utility>

#include "base/netip.h"
#include "gitrepo/gate.h"
#include "http/request.h"
#include "http/response.h"
#include "realip/realip.h"
#include "server/core/errors.h"
#include "server/core/server.h"

namespace wendrix::server {

namespace {

// The answer to a write while a restore is staged; the plain-text writer adds one more line
// feed, as the backup protocol's clients expect.
constexpr std::string_view kRestoringText = "backup wordt teruggezet; Wendrix herstart zo\n";

// The paths that work while no storage path is set, besides everything under "/assets/".
constexpr std::array<std::string_view, 12> kWithoutStorage = {
    "/login",
    "/logout",
    "/auth/callback",
    "/setup",
    "/-/info",
    "/healthz",
    "/api/v1/ci/spec",
    "/api/v1/ci/presets",
    "/api/v1/openapi.json",
    "/api/v1/webhooks/openapi.json",
    "/api/v1/admin/storage",
    "/api/v1/admin/self-update",
};

bool isReadMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

bool allowsWithoutStorage(const http::Request& r) {
  std::string_view path = r.Path();
  if (path.starts_with("/assets/")) return true;
  // The runner protocol answers for itself: a bad token is 401 before its own 503.
  if (path.starts_with("/api/v1/runner/") || path == "/api/v1/runners/register") return true;
  for (std::string_view allowed : kWithoutStorage)
    if (path == allowed) return true;
  return false;
}

bool isGitPath(std::string_view path) {
  return path.ends_with("/info/refs") || path.ends_with("/git-upload-pack") ||
         path.ends_with("/git-receive-pack");
}

std::string noStorageText(const http::Request& r) { return tr(r, "err.noStorage") + "\n"; }

http::Handler Server::realIP(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    realip::Apply(r, Cfg.ProxySet());
    // The request's large git reads take their turns in its client network's share.
    auto host = base::SplitHostPort(r.RemoteAddr());
    const gitrepo::ReadsFor reads(Cfg.ClientGroups().Key(host ? host->host : r.RemoteAddr()));
    next(w, r);
  };
}

http::Handler Server::secure(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    for (const auto& [name, value] : http::SecurityHeaders()) w.Header().Set(name, value);
    next(w, r);
  };
}

http::Handler Server::backupWatch(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (isReadMethod(r.Method())) {
      next(w, r);
      return;
    }
    if (RestoreActive()) {
      http::WriteError(w, kRestoringText, 503);
      return;
    }
    next(w, r);
    std::string_view path = r.Path();
    if (!path.starts_with("/api/v1/backup/") && !path.ends_with("/git-upload-pack"))
      BackupChanged();
  };
}

http::Handler Server::gate(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (allowsWithoutStorage(r) || !StoragePath().empty()) {
      next(w, r);
      return;
    }
    if (isGitPath(r.Path()) || std::string_view(r.Path()).starts_with("/api/")) {
      http::WriteError(w, noStorageText(r), 503);
      return;
    }
    const principal& p = who(r);
    if (p.OK && p.User.InstanceAdmin) {
      http::Redirect(w, r, "/setup", 302);
      return;
    }
    next(w, r);
  };
}

}  // namespace wendrix::server
