#include "support/dockerengine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace wendrix::testing {

namespace {

// One start at a time across test programs: the lock file serialises them.
constexpr const char* kStartScript = R"SH(
exec 9>/tmp/wendrix-test-dockerd.lock
flock 9
if ! docker info --format '{{.ServerVersion}}' >/dev/null 2>&1; then
  command -v dockerd >/dev/null || { echo "dockerd is not installed (scripts/setup installs docker.io)" >&2; exit 1; }
  setsid nohup dockerd --pidfile /var/run/docker.pid >/var/log/dockerd.log 2>&1 </dev/null 9>&- &
  i=0
  until docker info --format '{{.ServerVersion}}' >/dev/null 2>&1; do
    i=$((i+1)); [ $i -le 120 ] || { echo "dockerd did not answer; see /var/log/dockerd.log" >&2; exit 1; }
    sleep 0.25
  done
fi
)SH";

constexpr const char* kImageScript = R"SH(
exec 9>/tmp/wendrix-test-dockerd.lock
flock 9
docker image inspect "$1" >/dev/null 2>&1 && exit 0
[ -x /bin/busybox ] || { echo "busybox is not installed (scripts/setup installs busybox-static)" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/tmp" "$root/etc"
cp /bin/busybox "$root/bin/busybox"
for a in $(/bin/busybox --list); do [ "$a" = busybox ] || ln -s busybox "$root/bin/$a"; done
echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
tar -C "$root" -c . | docker import - "$1" >/dev/null
)SH";

Status runScript(const std::string& script, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"bash", "-c", script, "script"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(120);
  base::Output out = RunCommand(cmd);
  if (!out.ok()) return Fail(Error(base::Trim(out.err + out.out)));
  return {};
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

Status EnsureDockerEngine() { return runScript(kStartScript, {}); }

Status EnsureBusyboxImage() {
  TRY(EnsureDockerEngine());
  return runScript(kImageScript, {kBusyboxImage});
}

Result<std::string> Docker(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"docker"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(120);
  base::Output out = RunCommand(cmd);
  if (!out.ok()) return Fail(Error("docker " + base::Join(args, " ") + ": " + base::Trim(out.err)));
  return out.out;
}

LocalRegistry::~LocalRegistry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Status LocalRegistry::Start() {
  int port = freePort();
  host_ = "127.0.0.1:" + std::to_string(port);
  std::string config = dir_.Write("config.yml",
                                  "version: 0.1\n"
                                  "log:\n  level: error\n"
                                  "storage:\n  filesystem:\n    rootdirectory: " +
                                      dir_.Sub("data") + "\nhttp:\n  addr: " + host_ + "\n");
  std::string bin = "/usr/bin/docker-registry";
  if (!base::Exists(bin)) return Fail(Error("docker-registry is not installed"));
  std::vector<std::string> argv{bin, "serve", config};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dir_.Sub("registry.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error("docker-registry does not start"));
  bool up = WaitFor(
      [&] {
        base::Command probe;
        probe.argv = {"curl", "-sf", "-o", "/dev/null", "http://" + host_ + "/v2/"};
        return RunCommand(probe).ok();
      },
      std::chrono::seconds(20));
  if (!up)
    return Fail(Error("docker-registry does not answer: " +
                      base::ReadFile(dir_.Sub("registry.log")).value_or("")));
  return {};
}

}  // namespace wendrix::testing
