// How the built-in runner's jobs reach this server when its base URL names a loopback host
// (the development setup): inside a container on a bridge network that address is the
// container itself. The server then listens on its address on docker's bridge too, and jobs get
// a base URL with that address.
#include "base/strings.h"
#include "cmd/serve.h"
#include "http/request.h"
#include "http/response.h"
#include "runner/docker.h"
#include "runner/jobenv.h"

namespace wendrix::cmd {

namespace {

// The host of "host:port" without the brackets of an IPv6 literal.
std::string_view hostOf(std::string_view listen) {
  std::size_t colon = listen.rfind(':');
  std::string_view host = colon == std::string_view::npos ? listen : listen.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return host;
}

// What the bridge listener serves: jobs authenticate with their job token, so a browser session
// is never read there and the sign-in routes are not served. The development sign-in signs in
// whoever asks, and the bridge is reachable from every container of the machine.
http::Handler tokensOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.Path();
    if (path == "/login" || path == "/logout" || path.starts_with("/auth/")) {
      return http::NotFound(w, r);
    }
    r.Header().Del("Cookie");
    next(w, r);
  };
}

}  // namespace

JobReach reachForJobs(base::Logger& log, const config::Config& cfg, int port,
                      const http::Handler& handler, const http::ServerOptions& opts) {
  JobReach out;
  if (!cfg.CI.Enabled || !runner::loopbackURL(cfg.BaseURL)) return out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto address = runner::BridgeAddress(ctx, cfg.CI.Docker);
  cancel();
  if (!address) {
    log.Warn(
        "jobs bereiken de server niet: base_url staat op een loopback-adres en de "
        "docker-bridge is niet te vinden",
        {base::ErrAttr(address.error())});
    return out;
  }
  // A listener on every address takes the bridge's connections already.
  std::string_view host = hostOf(cfg.Listen);
  if (host != "" && host != "0.0.0.0" && host != "::" && host != *address) {
    std::string addr = *address + ":" + std::to_string(port);
    auto listener = http::Server::Listen(addr, tokensOnly(handler), opts);
    if (!listener) {
      log.Warn("jobs bereiken de server niet: luisteren op de docker-bridge lukt niet",
               {{"addr", addr}, base::ErrAttr(listener.error())});
      return out;
    }
    out.listener = std::move(*listener);
  }
  out.base_url = runner::BridgedBaseURL(cfg.BaseURL, *address, port);
  log.Info("jobs bereiken de server via de docker-bridge", {{"base", out.base_url}});
  return out;
}

}  // namespace wendrix::cmd
