// The container step of a run: images resolved and described in the log, service containers on
// a network of the job's own, the job container attached to the log, and everything removed.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/format.h"
#include "base/strings.h"
#include "runner/docker.h"
#include "runner/joblog.h"
#include "runner/runner.h"
#include "runner/workspace.h"
#include "runnercfg/settings.h"

namespace wendrix::runner {

namespace {

constexpr std::string_view kInspectFormat = "{{.Id}}\n{{range .RepoDigests}}{{.}}\n{{end}}";

Error refused(std::string_view ref) { return Errorf("image reference %q refused", ref); }

// The engine's own refusal of a job container (a name in use, a network it cannot find,
// limits it will not apply, an engine the client cannot reach): the client exits with 125 and
// says so on its error stream in a line of its own that begins "docker: ". A script that exits
// with 125 prints no such line of the client's. An image that is not on the machine and may not
// be pulled ("--pull" "never") is the job's own, as its script is: that refusal is the
// container's error with docker's status, and its line stays in the log.
std::optional<std::string> engineRefusal(const base::Output& out, std::string_view err_tail) {
  if (out.term_signal != 0 || out.exit_code != 125) return std::nullopt;
  for (const std::string& line : base::Split(err_tail, "\n")) {
    if (!line.starts_with("docker: ")) continue;
    if (line.find("No such image: ") != std::string::npos) return std::nullopt;
    return base::Trim(line);
  }
  return std::nullopt;
}

constexpr std::size_t kErrTail = 4096;  // Of the client's error stream, for its own refusal.

// Runs the command with both output streams written into the sink as they come; the context's
// end kills the client. started runs once the client runs, before its output is read. err_tail
// (when given) receives the last bytes of the error stream.
Result<base::Output> runInto(const base::Context& ctx, const base::Command& cmd, logSink& sink,
                             const std::function<void()>& started = {},
                             std::string* err_tail = nullptr) {
  auto proc = TRY(base::Process::Start(ctx, cmd, {.in = false, .out = true, .err = true}));
  if (started) started();
  base::CancelFd cancel(ctx);
  int fds[2] = {proc.stdout_fd(), proc.stderr_fd()};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  bool ended = false;
  char buf[65536];
  while (open[0] || open[1]) {
    pollfd p[3];
    int n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
      if (open[i]) idx[i] = n, p[n++] = {fds[i], POLLIN, 0};
    int ic = n;
    p[n++] = {cancel.fd(), POLLIN, 0};
    int rc = ::poll(p, static_cast<nfds_t>(n), ctx.RemainingMs(-1));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[ic].revents || ctx.Done()) {
      ended = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (idx[i] < 0 || !(p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        open[i] = false;
        continue;
      }
      std::string_view got(buf, static_cast<std::size_t>(r));
      sink.Write(got);
      if (i == 1 && err_tail) {
        err_tail->append(got);
        if (err_tail->size() > kErrTail) err_tail->erase(0, err_tail->size() - kErrTail);
      }
    }
  }
  if (ended) proc.Kill();
  base::Output out = proc.Wait();
  if (ended) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    return Fail(base::ErrCanceled);
  }
  return out;
}

}  // namespace

Runner::Inspected Runner::inspectImage(const base::Context& ctx, const std::string& image) const {
  std::string img = base::Trim(image);
  if (img.empty() || refusedRef(img)) return {};
  auto out =
      execOut(ctx, dockerProgram(),
              {"image", "inspect", "--format", std::string(kInspectFormat), img}, baseDockerEnv());
  if (!out) return {};
  ImageFacts f = parseImageInspect(*out);
  return {f.id, f.digests};
}

Runner::Resolved Runner::resolveImage(const base::Context& ctx, const std::string& image,
                                      bool later) const {
  std::string img = base::Trim(image);
  control c = controls();
  std::map<std::string, images::Override> overrides;
  if (c.set && c.presets) {
    overrides = *c.presets;
  } else if (Presets) {
    overrides = *Presets;
  }
  auto presets = images::Effective(overrides);
  if (!presets) return {"", {}, Fail(Errorf("runner_system_failure: %w", presets.error()))};
  const images::Preset* preset = nullptr;
  for (const auto& p : *presets)
    if (p.Name == img) preset = &p;

  std::string docker = dockerProgram();
  if (!programFound(docker)) {
    Resolved r;
    if (preset) {
      r.lines = imageLog(preset->Name, preset->From, preset->From, "", {}, {});
    } else {
      r.lines = dockerImageLines(img, "", {});
      r.image = img;
    }
    r.err = Fail(Errorf(
        "runner_system_failure: docker (%s) is not available; the job only runs in a container",
        docker));
    return r;
  }

  if (preset) {
    auto built = preset->Ensure(ctx, docker);
    if (!built) {
      return {"", imageLog(preset->Name, preset->From, "", "", {}, {}),
              Fail(Errorf("runner_system_failure: preset %s: %w", preset->Name, built.error()))};
    }
    Resolved r;
    r.image = built->ref;
    if (refusedRef(r.image)) return {"", {}, Fail(refused(r.image))};
    if (built->built)
      r.lines.push_back(base::Sprintf("Building image preset %s ...", preset->Name));
    Inspected tag = inspectImage(ctx, r.image);
    Inspected base;
    if (r.image != preset->From) base = inspectImage(ctx, preset->From);
    for (auto& l : imageLog(preset->Name, preset->From, r.image, tag.id, tag.digests, base.digests))
      r.lines.push_back(std::move(l));
    return r;
  }

  if (refusedRef(img)) return {"", {}, Fail(refused(img))};
  if (c.pull == "always") (void)execOut(ctx, docker, {"pull", "--quiet", img}, baseDockerEnv());
  if (later) return {img, {}, {}, img};
  Inspected facts = inspectImage(ctx, img);
  return {img, dockerImageLines(img, facts.id, facts.digests), {}};
}

Result<Runner::Services> Runner::startServices(const base::Context& ctx, const store::Job& j,
                                               const std::vector<store::Service>& resolved,
                                               const RunMark& mark) const {
  std::string docker = dockerProgram();
  std::string net = serviceNetwork(InstallID, j.ID);
  std::vector<std::string> create{"network", "create"};
  for (auto& l : jobLabels(mark)) create.push_back(std::move(l));
  create.push_back(net);
  // A network of that name, whoever made it, fails the job and stays as it is: the start's
  // sweep removes what earlier runs of this installation left.
  auto made = execOut(ctx, docker, create, baseDockerEnv());
  if (!made) return Fail(Errorf("runner_system_failure: docker network: %w", made.error()));

  auto started = std::make_shared<std::vector<std::string>>();
  auto cleanup = [docker, net, started, mark] {
    for (const auto& name : *started) removeMade(docker, ObjectKind::kContainer, name, mark);
    removeMade(docker, ObjectKind::kNetwork, net, mark);
  };

  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const store::Service& s = resolved[i];
    std::string name = serviceContainer(InstallID, j.ID, static_cast<int>(i));
    auto fail = [&](const std::string& text) -> Result<Services> {
      cleanup();
      return Fail(Errorf("runner_system_failure: service %s: %s", s.Name, text));
    };
    if (refusedRef(s.Name)) return fail(refused(s.Name).Text());
    DockerEnv env;
    if (auto st = env.Build(s.Variables); !st) return fail(st.error().Text());
    std::vector<std::string> args{"run", "-d", "--name", name};
    for (auto& l : jobLabels(mark)) args.push_back(std::move(l));
    args.insert(args.end(), {"--network", net});
    if (!s.Alias.empty()) {
      args.push_back("--network-alias");
      args.push_back(s.Alias);
    }
    args.insert(args.end(), env.args().begin(), env.args().end());
    if (!s.Entrypoint.empty()) {
      args.push_back("--entrypoint");
      args.push_back(s.Entrypoint.front());
    }
    args.push_back(s.Name);
    if (s.Entrypoint.size() > 1)
      args.insert(args.end(), s.Entrypoint.begin() + 1, s.Entrypoint.end());
    args.insert(args.end(), s.Command.begin(), s.Command.end());
    // Counted before the run, so that a container created by a run that then failed goes too;
    // one that held the name already is not the run's and stays.
    started->push_back(name);
    auto out = execOut(ctx, docker, args, env.env());
    if (!out) return fail(out.error().Text());
  }
  return Services{net, cleanup};
}

Status Runner::execContainer(const base::Context& ctx, logSink& sink, const std::string& work,
                             const std::map<std::string, std::string>& env, const store::Job& j,
                             int* exit_code) const {
  // Without services nothing else comes between the image and its container, so the image's
  // facts for the log are read while the container starts rather than before: each docker
  // client costs a noticeable start of its own.
  Resolved img = resolveImage(ctx, j.Image, j.Services.empty());
  for (const auto& l : img.lines) sink.emit(l);
  if (!img.err) {
    sink.closeSection();
    return img.err;
  }
  std::vector<store::Service> services = j.Services;
  for (auto& s : services) {
    Resolved r = resolveImage(ctx, s.Name);
    for (const auto& l : r.lines) sink.emit(l);
    if (!r.err) {
      sink.closeSection();
      return r.err;
    }
    s.Name = r.image;
  }

  control c = controls();
  std::string network = Network.empty() ? "bridge" : Network;
  // What this run makes carries its token; only that is ever removed.
  auto token = base::RandomHex(8);
  if (!token) {
    sink.closeSection();
    return Fail(Errorf("runner_system_failure: %w", token.error()));
  }
  const RunMark mark{Install, InstallID, j.ID, *token};
  std::function<void()> cleanup;
  if (!services.empty()) {
    auto started = startServices(ctx, j, services, mark);
    if (!started) {
      sink.closeSection();
      return Fail(started.error());
    }
    network = started->network;
    cleanup = started->cleanup;
  }
  // The section of the preparation ends with the image's description, also on a failure.
  auto describe = [&] {
    if (!img.later.empty()) {
      Inspected facts = inspectImage(ctx, img.later);
      for (const auto& l : dockerImageLines(img.later, facts.id, facts.digests)) sink.emit(l);
      img.later.clear();
    }
    sink.closeSection();
  };
  if (img.later.empty()) describe();

  std::string docker = dockerProgram();
  std::string name = jobContainer(InstallID, j.ID);
  // A container that holds the name already makes the engine refuse the run (the job's
  // failure); it is left as it is.
  struct Leave {
    std::string docker, name;
    RunMark mark;
    std::function<void()> cleanup;
    bool removed = false;  // The client ended by itself, and "--rm" removed the container.
    ~Leave() {
      if (!removed) removeMade(docker, ObjectKind::kContainer, name, mark);
      if (cleanup) cleanup();
    }
  } leave{docker, name, mark, cleanup};

  if (refusedRef(img.image)) {
    describe();
    return Fail(refused(img.image));
  }
  DockerEnv denv;
  if (auto built = denv.Build(env, "/workspace/.wendrix-job.sh"); !built) {
    describe();
    return Fail(built.error());
  }
  base::Command cmd;
  cmd.argv = {docker, "run", "--rm", "--name", name};
  for (auto& l : jobLabels(mark)) cmd.argv.push_back(std::move(l));
  cmd.argv.insert(cmd.argv.end(),
                  {"--network", network, "-v", work + ":/workspace", "-w", "/workspace"});
  // A runner whose settings were never applied still limits its jobs' processes.
  std::vector<std::string> limits = c.set ? c.runArgs : runnercfg::Defaults().RunArgs();
  cmd.argv.insert(cmd.argv.end(), limits.begin(), limits.end());
  if (c.pull == "never") {
    cmd.argv.push_back("--pull");
    cmd.argv.push_back("never");
  }
  cmd.argv.insert(cmd.argv.end(), denv.args().begin(), denv.args().end());
  for (const char* a : {"--entrypoint", "sh"}) cmd.argv.push_back(a);
  cmd.argv.push_back(img.image);
  cmd.argv.push_back(denv.entry());
  cmd.env = denv.env();

  const bool pending = !img.later.empty();
  std::string errTail;
  auto out = runInto(ctx, cmd, sink, pending ? std::function<void()>(describe) : nullptr, &errTail);
  if (!img.later.empty()) describe();  // The client did not start.
  sink.flush();
  if (!out) return Fail(Errorf("container ended with an error: %w", out.error()));
  // A client that ended by itself with the script's status waited for "--rm" to remove the
  // container; a client that was stopped, or a status of docker's own (125 and up), leaves it
  // to the removal on the way out.
  leave.removed = out->term_signal == 0 && out->exit_code >= 0 && out->exit_code < 125;
  if (exit_code && out->term_signal == 0) *exit_code = out->exit_code;
  if (auto refusal = engineRefusal(*out, errTail))
    return Fail(Errorf("runner_system_failure: %s", *refusal));
  if (!out->ok())
    return Fail(Errorf("container ended with an error: %w", Error(base::ExitText(*out))));
  return {};
}

}  // namespace wendrix::runner
