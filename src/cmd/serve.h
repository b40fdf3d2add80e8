// The server process: serve's start-up in its fixed order, its background tasks, the drain
// on a signal and the restart in place after a staged restore; and the choice of the storage
// path at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "http/server.h"

namespace wendrix::server {
class Server;
}

namespace wendrix::cmd {

// What a caller that embeds serve may add. on_server is called once the web server object
// exists, before anything is served (a program can keep it to call RequestRestart).
struct ServeHooks {
  std::function<void(server::Server&)> on_server;
};

// The serve command with its arguments after the word serve; the exit status.
int Serve(const std::vector<std::string>& args, const ServeHooks& hooks);

// The storage path serve starts with: the state directory's "storage_path" file wins over the
// configuration's storage_path. An unreadable file, no candidate, the state directory itself
// or a candidate that fails the probe are logged and give the empty path (the administrator
// then chooses one in the web interface); nothing here stops the start. The usable candidate
// comes back trimmed, as written.
std::string resolveStorage(base::Logger& log, const config::Config& cfg);

// Where the built-in runner's jobs reach this server. With CI on and a base URL whose host is a
// loopback address, a container on a bridge network would reach only itself there: the server
// also listens (with handler) on its address on docker's bridge at port, unless listen takes
// every address already, and jobs get base_url with that address. Empty base_url and no
// listener otherwise, or when the bridge cannot be found or bound (logged as a warning).
struct JobReach {
  std::string base_url;
  std::unique_ptr<http::Server> listener;
};
JobReach reachForJobs(base::Logger& log, const config::Config& cfg, int port,
                      const http::Handler& handler, const http::ServerOptions& opts);

}  // namespace wendrix::cmd
