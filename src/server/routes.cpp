// The route table of the site, registered in one place in a fixed order, and the middleware
// chain around it.
#include <memory>
#include <stdexcept>
#include <string_view>

#include "http/request.h"
#include "http/router.h"
#include "server/server.h"
#include "server/static.h"

namespace wendrix::server {

namespace {

// "GET /healthz": touches neither store nor storage, so it answers before a storage path is
// chosen and while a restore waits.
void healthz(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

struct Route {
  std::string_view pattern;
  http::Handler handler;
};

}  // namespace

http::Handler Server::Handler() {
  auto page = [this](void (Server::*handler)(http::ResponseWriter&, http::Request&)) {
    return http::Handler(
        [this, handler](http::ResponseWriter& w, http::Request& r) { (this->*handler)(w, r); });
  };
  // The page templates first: one that does not parse stops start-up before anything serves.
  mustTemplates();
  const Route routes[] = {
      {"GET /assets/{file}", asset},
      {"POST /-/lang", page(&Server::switchLang)},
      {"GET /healthz", healthz},
      {"GET /login", page(&Server::login)},
      {"GET /auth/callback", page(&Server::callback)},
      {"POST /logout", page(&Server::logout)},
      {"GET /users/{username}/avatar", page(&Server::userAvatar)},
      {"GET /{owner}/{repo}/info/refs", page(&Server::gitHTTP)},
      {"POST /{owner}/{repo}/git-upload-pack", page(&Server::gitHTTP)},
      {"POST /{owner}/{repo}/git-receive-pack", page(&Server::gitHTTP)},
  };

  auto router = std::make_shared<http::Router>();
  for (const Route& route : routes) (void)router->Handle(route.pattern, route.handler);
  if (auto ok = router->Err(); !ok) {
    throw std::logic_error("route table: " + ok.error().Text());
  }
  http::Handler h = [router](http::ResponseWriter& w, http::Request& r) {
    router->ServeHTTP(w, r);
  };
  h = gate(std::move(h));
  h = backupWatch(std::move(h));
  h = secure(std::move(h));
  h = withSession(std::move(h));
  return realIP(std::move(h));
}

}  // namespace wendrix::server
