// The machine's docker engine for the CI tests that run real containers: started when it is not
// running (idempotent, safe from several test programs at once), a tiny image made from
// Debian's busybox-static with "docker import" (no registry is reachable), and a registry of
// Debian's docker-registry on 127.0.0.1 for the tests that pull.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/exec.h"
#include "support/testutil.h"

namespace wendrix::testing {

// Starts dockerd when "docker info" does not answer; waits until it does (at most 30 s, less
// when dockerd exits). The error of a failed start ends with the last lines of dockerd's log;
// it is remembered in the build folder, so later calls in the same ctest run fail at once.
Status EnsureDockerEngine();

// Where a start of the engine keeps its traces; Machine() gives the machine's own.
struct EngineStart {
  std::string marker;  // Holds the run key and the reason of a failed start.
  std::string run_key;
  std::string log = "/var/log/dockerd.log";
  std::string lock = "/tmp/wendrix-test-dockerd.lock";
  std::string pidfile = "/var/run/docker.pid";
  std::string containerd_pidfile = "/var/run/docker/containerd/containerd.pid";
  std::optional<base::Env> env;  // The environment of docker and dockerd; absent: ours.
  static EngineStart Machine();
};
// EnsureDockerEngine with the given traces (a test of the start itself uses stand-ins).
Status StartDockerEngine(const EngineStart& s);

// The image "wendrix-test/busybox:1": busybox and its applets in /bin, nothing else.
inline constexpr const char* kBusyboxImage = "wendrix-test/busybox:1";
Status EnsureBusyboxImage();

// Runs the docker client with the arguments; the output, or an error with its standard error.
Result<std::string> Docker(const std::vector<std::string>& args);

// A registry on 127.0.0.1 with its storage in a temporary folder; stopped by the destructor.
class LocalRegistry {
 public:
  LocalRegistry() = default;
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;
  ~LocalRegistry();
  Status Start();
  // "127.0.0.1:PORT".
  const std::string& host() const { return host_; }

 private:
  TempDir dir_;
  std::string host_;
  pid_t pid_ = -1;
};

}  // namespace wendrix::testing
