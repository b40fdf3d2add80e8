// The webhook receiver of bench/push_hooks.sh and bench/push_hanging_hooks.sh. Every request's
// body is kept as the file <folder>/<n> (n counts from 1), then the line "<n> <path> <arrival>"
// is added to <folder>/log, the arrival in seconds since 1970 with nanoseconds as date +%s.%N
// writes it; the answer is "ok", or with "hang" none at all: the request is held until its
// client goes away. Prints the bound port, then serves until SIGINT or SIGTERM.
//   hook_receiver <address> <folder> [hang]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/files.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

using namespace wendrix;

int main(int argc, char** argv) {
  const bool hang = argc == 4 && std::string(argv[3]) == "hang";
  if (argc != 3 && !hang) {
    std::fputs("usage: hook_receiver <address> <folder> [hang]\n", stderr);
    return 2;
  }
  const std::string folder = argv[2];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // Every thread started below inherits the mask.

  std::mutex mu;
  int count = 0;
  auto handle = [&](http::ResponseWriter& w, http::Request& r) {
    auto body = r.Body().ReadAll();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    char line[128];
    std::unique_lock lock(mu);
    const int n = ++count;
    std::snprintf(line, sizeof line, " %lld.%09lld\n", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    const std::string entry = std::to_string(n) + " " + r.Path() + line;
    bool kept = !!base::WriteFileAtomic(folder + "/" + std::to_string(n), body ? *body : "", 0644);
    if (std::FILE* log = std::fopen((folder + "/log").c_str(), "a")) {
      kept = std::fputs(entry.c_str(), log) >= 0 && kept;
      kept = std::fclose(log) == 0 && kept;
    } else {
      kept = false;
    }
    if (!kept) std::fprintf(stderr, "hook_receiver: cannot record request %d\n", n);
    if (hang) {
      lock.unlock();
      const base::Context& client = r.Context();
      const base::Context stopping = r.Stopping();
      while (!client.Done() && stopping.Sleep(std::chrono::milliseconds(50))) {
      }
      return;
    }
    (void)w.Write("ok");
  };
  auto srv = http::Server::Listen(argv[1], handle);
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
