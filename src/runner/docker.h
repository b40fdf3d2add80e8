// The docker client as the runner drives it: the client's environment (built from scratch, the
// job's variables that the client itself would read passed through a private file instead),
// the names of a job's containers and network, and the texts that tell the job log which image
// runs. Uses base.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace wendrix::runner {

std::string jobContainer(std::int64_t job_id);                 // "wendrix-job-%d"
std::string serviceNetwork(std::int64_t job_id);               // "wendrix-%d"
std::string serviceContainer(std::int64_t job_id, int index);  // "wendrix-svc-%d-%d"

// Whether the docker client reads a variable of this name itself (PATH, HOME, LD_*, DOCKER_*,
// and *_PROXY in any case): such a variable must not reach the client's own environment.
bool clientVariable(std::string_view name);

// The environment of a docker client run and what it hands to a container. Built from PATH,
// HOME and the client's connection settings of the server's environment, then the variables:
// each one goes into the client's environment and is named with "-e", except the client's own
// (clientVariable), which are written to a 0600 file in a private folder of their own and
// handed over with "--env-file". Nothing else of the server's environment reaches the client.
class DockerEnv {
 public:
  DockerEnv() = default;
  DockerEnv(const DockerEnv&) = delete;
  DockerEnv& operator=(const DockerEnv&) = delete;
  ~DockerEnv();  // Removes the private file.

  // "variable %q cannot reach a container" for a name that is empty or holds "=" or NUL, and
  // for a value with a line break that has to go through the file.
  Status Build(const std::map<std::string, std::string>& vars);
  const base::Env& env() const { return env_; }
  // The "-e" pairs and, when needed, "--env-file" with its path.
  const std::vector<std::string>& args() const { return args_; }

 private:
  base::Env env_;
  std::vector<std::string> args_;
  std::string dir_;  // The private folder of the env file; empty when none.
};

// The server's environment without the job's variables: what every other docker call sees.
base::Env baseDockerEnv();

// Whether the program runs: a path to an executable file, or a name found on PATH.
bool programFound(std::string_view program);

// An image reference that could act as a docker option or be taken apart: empty, beginning
// with "-", or holding a control character or blank.
bool refusedRef(std::string_view ref);

// The output of the image inspection: the id on the first line, repository digests after it.
struct ImageFacts {
  std::string id;
  std::vector<std::string> digests;
};
ImageFacts parseImageInspect(std::string_view out);

// The reference's last path element without tag or digest.
std::string imageName(std::string_view ref);
// The digest entry of the image's repository, else the first well-formed one, else empty.
std::string matchingDigest(std::string_view image, const std::vector<std::string>& digests);
// "Using docker image %s ..." and what is known of its id and digest.
std::vector<std::string> dockerImageLines(std::string_view image, std::string_view id,
                                          const std::vector<std::string>& digests);
// The lines of a preset (alias not empty) or a plain image.
std::vector<std::string> imageLog(std::string_view alias, std::string_view base,
                                  std::string_view tag, std::string_view id,
                                  const std::vector<std::string>& tag_digests,
                                  const std::vector<std::string>& base_digests);

// "rm -f" of the container on a fresh 30-second context; outcome ignored.
void removeContainer(const std::string& docker, const std::string& name);

}  // namespace wendrix::runner
