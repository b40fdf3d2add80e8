#include "gitrepo/run.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/slots.h"
#include "base/strings.h"
#include "gitrepo/gate.h"
#include "gitrepo/internal.h"

namespace wendrix::gitrepo {

namespace {

// git commands of ours that run at once: beyond a few per core they only add memory and
// descriptors, so the rest wait their turn (as long as their context lets them).
base::Slots& gitSlots() {
  static base::Slots slots(
      std::clamp<std::size_t>(4 * std::max(1u, std::thread::hardware_concurrency()), 8, 64));
  return slots;
}

constexpr std::string_view kNoMonitor = "core.fsmonitor=false";

// The hook folder pinned for dir: its own "hooks" for a bare repository of the storage, as an
// absolute path (git takes a relative one from wherever the hook runs); "" for anything else.
std::string hookFolder(std::string_view dir) {
  std::string abs = base::AbsPath(base::TrimRightView(dir, "/"));
  if (!abs.ends_with(".git")) return "";
  return base::JoinPath(abs, "hooks");
}

}  // namespace

namespace internal {

Result<base::Slots::Lease> gitSlot(const base::Context& ctx) {
  auto slot = gitSlots().Acquire(ctx, std::chrono::hours(24));
  if (!slot) {
    if (auto ended = ctx.Err(); !ended) return Fail(ended.error());
    return Fail(Error("git: no room for another git process"));
  }
  return std::move(*slot);
}

}  // namespace internal

std::vector<std::string> PinnedOptions(std::string_view dir) {
  std::vector<std::string> out;
  if (std::string hooks = hookFolder(dir); !hooks.empty()) {
    out.emplace_back("-c");
    out.push_back("core.hooksPath=" + hooks);
  }
  out.emplace_back("-c");
  out.emplace_back(kNoMonitor);
  return out;
}

void PinEnv(base::Env& env, std::string_view dir) {
  // Settings of an inherited GIT_CONFIG_PARAMETERS would come after these and win. Emptied
  // rather than removed, so that it also empties an inherited one where the environment is laid
  // over the server's own (git reads an empty value as no settings).
  env.Set("GIT_CONFIG_PARAMETERS", "");
  std::vector<std::pair<std::string, std::string>> pins;
  if (std::string hooks = hookFolder(dir); !hooks.empty())
    pins.emplace_back("core.hooksPath", hooks);
  pins.emplace_back("core.fsmonitor", "false");
  env.Set("GIT_CONFIG_COUNT", std::to_string(pins.size()));
  for (std::size_t i = 0; i < pins.size(); ++i) {
    env.Set("GIT_CONFIG_KEY_" + std::to_string(i), pins[i].first);
    env.Set("GIT_CONFIG_VALUE_" + std::to_string(i), pins[i].second);
  }
}

std::string PinnedService(std::string_view git, std::string_view service, std::string_view dir) {
  std::string cmd = base::ShellQuote(git.empty() ? std::string_view("git") : git);
  for (const std::string& opt : PinnedOptions(dir)) cmd += " " + base::ShellQuote(opt);
  return cmd + " " + base::ShellQuote(service);
}

std::vector<std::string> GitArgv(std::string_view git, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 5);
  argv.emplace_back(git.empty() ? std::string_view("git") : git);
  // git's own leading options as the server writes them: "-c key=value" and "-C dir"; a later
  // "-C" that is relative continues from the one before.
  std::size_t i = 0;
  std::string dir;
  while (i + 1 < args.size() && (args[i] == "-c" || args[i] == "-C")) {
    if (args[i] == "-C")
      dir = dir.empty() || base::IsAbsPath(args[i + 1]) ? args[i + 1]
                                                        : base::JoinPath(dir, args[i + 1]);
    i += 2;
  }
  argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
  if (dir.empty()) {
    argv.emplace_back("-c");
    argv.emplace_back(kNoMonitor);
  } else {
    for (std::string& opt : PinnedOptions(dir)) argv.push_back(std::move(opt));
  }
  argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return argv;
}

Result<RunOutput> runWith(const base::Context& ctx, std::string_view git,
                          const std::vector<std::string>& args, const RunOptions& opts) {
  base::Command cmd;
  cmd.argv = GitArgv(git, args);
  base::Env env = opts.env ? *opts.env : base::Env::FromProcess();
  env.Set("LC_ALL", "C");
  cmd.env = std::move(env);
  cmd.input = opts.input;
  cmd.output_limit = opts.output_limit;
  cmd.stderr_to_stdout = opts.combine_output;
  // SIGTERM if the server dies: git then removes its lock files and ends its own children.
  cmd.death_signal = SIGTERM;
  std::optional<base::Gate::Pass> turn;
  if (opts.heavy) turn = TRY(HeavyTurn(ctx));
  auto slot = TRY(internal::gitSlot(ctx));
  auto res = base::Run(ctx, cmd);
  if (!res) return Fail(res.error());
  if (res->limited) return RunOutput{std::move(res->out), true};
  if (!res->ok() && !(opts.allowed_exit != 0 && res->exit_code == opts.allowed_exit)) {
    std::string text = base::Trim(opts.combine_output ? res->out : res->err);
    if (text.empty()) text = base::ExitText(*res);
    return Fail(Error(std::move(text)));
  }
  return RunOutput{std::move(res->out), false};
}

Result<std::string> run(const base::Context& ctx, std::string_view git,
                        const std::optional<base::Env>& env, const std::vector<std::string>& args) {
  RunOptions opts;
  opts.env = env;
  auto out = TRY(runWith(ctx, git, args, opts));
  return std::move(out.out);
}

bool emptyHistory(const Error& err) {
  std::string text = err.Text();
  return base::Contains(text, "does not have any commits") ||
         base::Contains(text, "bad default revision") || base::Contains(text, "ambiguous argument");
}

bool allZero(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

std::optional<std::string> BranchOfRef(std::string_view ref) {
  constexpr std::string_view kPrefix = "refs/heads/";
  if (!ref.starts_with(kPrefix) || ref.size() == kPrefix.size()) return std::nullopt;
  return std::string(ref.substr(kPrefix.size()));
}

std::string BranchRef(std::string_view name) { return "refs/heads/" + std::string(name); }

std::string TagRef(std::string_view name) { return "refs/tags/" + std::string(name); }

std::vector<std::string> WithRevs(std::vector<std::string> args, std::vector<std::string> revs,
                                  std::vector<std::string> paths) {
  args.reserve(args.size() + revs.size() + paths.size() + 2);
  args.emplace_back("--end-of-options");
  for (std::string& rev : revs) args.push_back(std::move(rev));
  if (!paths.empty()) {
    args.emplace_back("--");
    for (std::string& path : paths) args.push_back(std::move(path));
  }
  return args;
}

}  // namespace wendrix::gitrepo
