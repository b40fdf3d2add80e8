// A tiny server for bench/http_load.sh: "GET /tiny" answers "ok" and a line feed through the
// router, as a small page of the real server would. Prints the bound port, then serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "http/request.h"
#include "http/router.h"
#include "http/server.h"

using namespace wendrix;

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // Every thread started below inherits the mask.

  http::Router router;
  auto ok = router.Handle("GET /tiny", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok\n");
  });
  if (!ok) {
    std::fprintf(stderr, "%s\n", ok.error().Text().c_str());
    return 1;
  }
  auto srv = http::Server::Listen(addr, router.AsHandler());
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  std::printf("%d\n", (*srv)->Port());
  std::fflush(stdout);
  (*srv)->Start();
  int sig = 0;
  sigwait(&stop, &sig);
  (*srv)->Shutdown(std::chrono::seconds(1));
  return 0;
}
