// The CI area's own state (Server::area): the built-in runner, absent while CI is off. serve
// hands it the runner before serving; the area's families read it through ciRunner. Uses
// runner.
#pragma once

#include <memory>

namespace wendrix::runner {
class Runner;
}

namespace wendrix::server {

class Server;

struct CIArea {
  std::shared_ptr<runner::Runner> Runner;
};

CIArea& ciArea(Server& srv);
// The runner, or null while CI is off.
inline std::shared_ptr<runner::Runner> ciRunner(Server& srv) { return ciArea(srv).Runner; }
// Starts the runner's next pass at once (a job became ready); nothing while CI is off.
void wakeRunner(Server& srv);

}  // namespace wendrix::server
