// The machine's docker engine for the CI tests that run real containers: started when it is not
// running (idempotent, safe from several test programs at once), a tiny image made from
// Debian's busybox-static with "docker import" (no registry is reachable), and a registry of
// Debian's docker-registry on 127.0.0.1 for the tests that pull.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "support/testutil.h"

namespace wendrix::testing {

// Starts dockerd when "docker info" does not answer; waits until it does (at most 30 s).
Status EnsureDockerEngine();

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
