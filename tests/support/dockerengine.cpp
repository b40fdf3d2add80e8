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

// One start at a time across test programs: the lock file ($4) serialises them. $1 is the
// marker file, $2 the key of the test run and $3 dockerd's log; $5 and $6 are the pid files of
// dockerd and of the containerd it runs. A start that fails leaves the marker with the run's key
// and the reason (the engine's own words: the end of its log), so that every later docker test of
// the same run fails at once with that reason instead of trying again; a later run tries afresh.
// A dockerd that exits is seen at once, not after the whole wait.
//
// An engine killed without its stop leaves its pid files, and their numbers go to other processes
// in time: dockerd then refuses to start ("pid file found") and its containerd supervisor would
// take the stranger for its containerd. A pid file counts only while its number is the program's
// own; a dockerd still on its way up is waited for, never doubled.
constexpr const char* kStartScript = R"SH(
marker=$1 key=$2 log=$3 pidfile=$5 cpidfile=$6
up() { timeout 20 docker info --format '{{.ServerVersion}}' >/dev/null 2>&1; }
running() {
  p=
  [ -f "$1" ] && read -r p <"$1"
  case $p in ''|*[!0-9]*) return 1;; esac
  [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && echo "$p"
}
fail() {
  { printf '%s\n' "$key"; printf '%s\n' "$1"; } >"$marker.$$" && mv -f "$marker.$$" "$marker"
  printf '%s\n' "$1" >&2
  exit 1
}
exec 9>"$4"
flock 9
if up; then rm -f "$marker"; exit 0; fi
if [ -f "$marker" ] && [ "$(head -n 1 "$marker")" = "$key" ]; then
  printf 'the docker engine did not start earlier in this test run: %s\n' "$(tail -n +2 "$marker")" >&2
  exit 1
fi
command -v dockerd >/dev/null || fail "dockerd is not installed (scripts/setup installs docker.io)"
if ! pid=$(running "$pidfile" dockerd); then
  rm -f "$pidfile"
  running "$cpidfile" containerd >/dev/null || rm -f "$cpidfile"
  setsid nohup dockerd --pidfile "$pidfile" >"$log" 2>&1 </dev/null 9>&- &
  pid=$!
fi
i=0
until up; do
  kill -0 "$pid" 2>/dev/null ||
    fail "dockerd exited while starting; the end of $log:
$(tail -n 15 "$log")"
  i=$((i+1))
  [ $i -le 120 ] ||
    fail "dockerd did not answer within 30 s; the end of $log:
$(tail -n 15 "$log")"
  sleep 0.25
done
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

Status runScript(const std::string& script, const std::vector<std::string>& args,
                 std::optional<base::Env> env = std::nullopt) {
  base::Command cmd;
  cmd.argv = {"bash", "-c", script, "script"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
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

// The test run this program belongs to: the ctest process that started it (its id and start
// time, which together never repeat), else this program alone.
std::string runKey() {
  auto started = [](pid_t pid) -> std::string {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->rfind(')') == std::string::npos) return "";
    // After the name in parentheses: field 3 onward; the start time is field 22.
    std::vector<std::string> f = base::Fields(stat->substr(stat->rfind(')') + 1));
    return f.size() > 19 ? f[19] : "";
  };
  const pid_t parent = ::getppid();
  auto comm = base::ReadFile("/proc/" + std::to_string(parent) + "/comm");
  const pid_t run = comm && base::Trim(*comm) == "ctest" ? parent : ::getpid();
  return std::to_string(run) + "@" + started(run);
}

}  // namespace

EngineStart EngineStart::Machine() {
  EngineStart s;
  s.marker = WENDRIX_BUILD_DIR "/docker-engine-failed";
  s.run_key = runKey();
  return s;
}

Status StartDockerEngine(const EngineStart& s) {
  return runScript(kStartScript,
                   {s.marker, s.run_key, s.log, s.lock, s.pidfile, s.containerd_pidfile}, s.env);
}

Status EnsureDockerEngine() { return StartDockerEngine(EngineStart::Machine()); }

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
