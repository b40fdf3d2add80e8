#include "gitrepo/run.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include "base/slots.h"
#include "base/strings.h"

namespace wendrix::gitrepo {

namespace {

// git commands of ours that run at once: beyond a few per core they only add memory and
// descriptors, so the rest wait their turn (as long as their context lets them).
base::Slots& gitSlots() {
  static base::Slots slots(
      std::clamp<std::size_t>(4 * std::max(1u, std::thread::hardware_concurrency()), 8, 64));
  return slots;
}

}  // namespace

Result<RunOutput> runWith(const base::Context& ctx, std::string_view git,
                          const std::vector<std::string>& args, const RunOptions& opts) {
  base::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.emplace_back(git.empty() ? std::string_view("git") : git);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::Env env = opts.env ? *opts.env : base::Env::FromProcess();
  env.Set("LC_ALL", "C");
  cmd.env = std::move(env);
  cmd.input = opts.input;
  cmd.output_limit = opts.output_limit;
  cmd.stderr_to_stdout = opts.combine_output;
  // SIGTERM if the server dies: git then removes its lock files and ends its own children.
  cmd.death_signal = SIGTERM;
  auto slot = gitSlots().Acquire(ctx, std::chrono::hours(24));
  if (!slot) {
    if (auto ended = ctx.Err(); !ended) return Fail(ended.error());
    return Fail(Error("git: no room for another git process"));
  }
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

}  // namespace wendrix::gitrepo
