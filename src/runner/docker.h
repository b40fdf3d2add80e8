// The docker client as the runner drives it: the client's environment (built from scratch, the
// job's variables passed through a private file instead),
// the names of a job's containers and network, and the texts that tell the job log which image
// runs. Uses base.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/log.h"

namespace wendrix::runner {

// The names of a job's container, service network and service containers carry the
// installation's id before the job's, so that installations sharing an engine never meet:
// "wendrix-job-<install>-<job>", "wendrix-<install>-<job>" and
// "wendrix-svc-<install>-<job>-<index>". Without an id the plain forms ("wendrix-job-<job>",
// ...) remain.
std::string jobContainer(std::string_view install_id, std::int64_t job_id);
std::string serviceNetwork(std::string_view install_id, std::int64_t job_id);
std::string serviceContainer(std::string_view install_id, std::int64_t job_id, int index);
// Whether a container or network name is one of the installation's (any of the forms above
// with its id).
bool installationName(std::string_view name, std::string_view install_id);

// What a container receives of a job's variables, and the environment of the docker client
// that starts it. The client's environment is built from PATH, HOME and the client's
// connection settings of the server's environment and holds none of the variables: the client
// (a Go program) reads variables of its own (GODEBUG, TMPDIR, proxies, ...), which a job must
// not be able to set on the host. The variables go into a 0600 env file in a private folder
// of their own, handed over with "--env-file". A value that such a file cannot carry (a line
// break, a carriage return, bytes that are not UTF-8) is exported instead by a shell file
// that the job container runs before its script (entry and mount), which only a job
// container can do: for a service container such a value is refused.
class DockerEnv {
 public:
  // Where the job container finds the shell file.
  static constexpr std::string_view kShellFile = "/run/wendrix-env.sh";

  DockerEnv() = default;
  DockerEnv(const DockerEnv&) = delete;
  DockerEnv& operator=(const DockerEnv&) = delete;
  ~DockerEnv();  // Removes the private folder.

  // script: the job script the container runs after the shell file (its path in the
  // container); empty for a service container. "variable %q cannot reach a container" for a
  // name that is empty or holds "=", a blank, a control character or a leading "#", for a
  // NUL in a value, and for a value that needs the shell file where there is none or whose
  // name the shell cannot export.
  Status Build(const std::map<std::string, std::string>& vars, std::string_view script = {});
  const base::Env& env() const { return env_; }
  // "--env-file" with its path, and the shell file's "-v" mount when there is one; empty
  // without variables.
  const std::vector<std::string>& args() const { return args_; }
  // What the job container runs with sh: the shell file when there is one, else the script.
  std::string entry() const;

 private:
  base::Env env_;
  std::vector<std::string> args_;
  std::string script_;
  bool shell_ = false;
  std::string dir_;  // The private folder of the files; empty when none.
};

// The server's environment without the job's variables: what every other docker call sees.
base::Env baseDockerEnv();

// The labels of a job's containers and network: the installation (its state folder and its
// id), so that installations sharing an engine never touch each other's, the job's id, and
// the run that made them (a random token of one run of the job), by which the run tells its
// own objects from any other that holds one of their names.
inline constexpr std::string_view kInstallLabel = "wendrix.install";
inline constexpr std::string_view kInstallIDLabel = "wendrix.install-id";
inline constexpr std::string_view kJobLabel = "wendrix.job";
inline constexpr std::string_view kRunLabel = "wendrix.run";
struct RunMark {
  std::string install;     // The state folder.
  std::string install_id;  // The installation's id.
  std::int64_t job = 0;
  std::string run;  // The run's token; empty: the run made nothing it could remove.
};
// The "--label" pairs of the four labels.
std::vector<std::string> jobLabels(const RunMark& mark);

// What a run asks the engine of an object before it removes it: its id and the values of the
// installation-id and run labels, one line, separated by tabs.
enum class ObjectKind { kContainer, kNetwork };
std::vector<std::string> inspectArgs(ObjectKind kind, const std::string& name);
// The object's id when that answer shows it was made by the run (installation id and run
// token both equal, the token not empty); empty otherwise.
std::string madeByRun(std::string_view inspected, const RunMark& mark);
// Removes the named container ("rm -f") or network ("network rm") by its id, only when the
// engine shows it was made by the run; anything else of that name is left alone. On a fresh
// 30-second context; outcome ignored.
void removeMade(const std::string& docker, ObjectKind kind, const std::string& name,
                const RunMark& mark);

// At start, before the jobs a previous process left running are failed: every container, then
// every network, that carries the installation's label and a name with its id, and belongs to
// no job in keep (the jobs running in this process), is removed ("rm -f", "network rm"),
// whatever killed the process that started it. Another installation's objects are never
// touched, also when it labels them with the same state folder. Returns how many were
// removed; an empty installation or id removes nothing.
Result<int> RemoveLeftovers(const base::Context& ctx, const std::string& docker,
                            const std::string& install, const std::string& install_id,
                            const std::set<std::int64_t>& keep);

// serve's start: RemoveLeftovers of the installation, keeping nothing, when the docker program
// is there; bounded to a minute, its outcome logged (a failure as a warning), its failure never
// stopping the start. Whether it ran and succeeded.
bool RemoveLeftoversAtStart(const base::Context& ctx, base::Logger& log, const std::string& docker,
                            const std::string& install, const std::string& install_id);

// This machine's IPv4 address on the engine's default bridge ("bridge"): the gateway of its
// subnet, else the address of its device on this machine. Job containers on any bridge network
// of the engine reach the host there. An error when the engine does not answer or its bridge
// is not on this machine.
Result<std::string> BridgeAddress(const base::Context& ctx, const std::string& docker);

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

}  // namespace wendrix::runner
