/*
 * Runs git's housekeeping on one repository as a series of child processes, one after another.
 * Maintain puts the directory in front of each argument list and hands it to runNice, which adds
 * the priority prefix and configuration overrides and turns the outcome into output plus an
 * optional error. The garbage collection decides the result: its failure ends the work, while a
 * failed task only adds a line of output, unless isSkippableMaint dismisses it.
 */
#include "gitrepo/maintain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/exec.h"
#include "base/strings.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

namespace {

// The program's path on the search path, or empty.
std::string lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const auto& dir : base::Split(path, ":")) {
    // An empty entry in PATH means the current directory: "/usr/bin::/bin" tries "/usr/bin/nice",
    // "./nice", then "/bin/nice".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    // A directory can pass the X_OK check too, so only a regular file counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace

NiceOutput runNice(const base::Context& ctx, std::string_view git,
                   const std::vector<std::string>& args) {
  base::Command cmd;
  if (std::string nice = lookPath("nice"); !nice.empty()) cmd.argv = {nice, "-n", "19"};
  // Without these, "gc --auto" and maintenance go to the background and report success at
  // once, out of reach of the time limit and the cancellation.
  std::vector<std::string> all = {"-c", "gc.autoDetach=false", "-c",
                                  "maintenance.autoDetach=false"};
  // "-c" is an option of git itself, so the overrides must stand before the subcommand in args.
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& arg : GitArgv(git, all)) cmd.argv.push_back(std::move(arg));
  base::Env env = base::Env::FromProcess();
  // isSkippableMaint looks for English phrases in git's errors; a translated message would not
  // match.
  env.Set("LC_ALL", "C");
  cmd.env = std::move(env);

  NiceOutput result;
  auto run = base::Run(ctx, cmd);
  if (!run) {
    result.error = run.error();
    return result;
  }
  result.out = std::move(run->out);
  if (!run->ok()) {
    std::string text = base::Trim(run->err);
    result.error = wendrix::Error(text.empty() ? base::ExitText(*run) : text);
  }
  return result;
}

bool isSkippableMaint(const wendrix::Error* err) {
  if (!err) return true;
  std::string text = base::ToLower(err->Text());
  for (std::string_view ignorable :
       {"is not a git command", "unknown subcommand", "unknown command", "no pack files",
        "nothing to repack", "nothing to do"}) {
    if (base::Contains(text, ignorable)) return true;
  }
  return false;
}

MaintResult Maintain(const base::Context& ctx, std::string_view git, const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  MaintResult res;
  res.Dir = dir;
  // Returns a copy of res, so the other fields must be set before the call.
  auto finish = [&] {
    res.Duration = std::chrono::steady_clock::now() - start;
    return res;
  };
  if (dir.empty()) {
    res.Error = "leeg pad";
    return finish();
  }
  std::vector<std::string> lines;
  auto withDir = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", dir};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  };

  NiceOutput gc = runNice(ctx, git, withDir(GCAutoArgs));
  if (std::string out = base::Trim(gc.out); !out.empty()) lines.push_back(out);
  if (gc.error) {
    res.Error = gc.error->Text();
    res.Output = base::Join(lines, "\n");
    return finish();
  }
  for (const auto& task : extraMaintTasks) {
    // A context that has ended skips the remaining tasks but still leaves OK true, because the
    // garbage collection succeeded.
    if (ctx.Done()) break;
    NiceOutput ran = runNice(ctx, git, withDir(task));
    if (std::string out = base::Trim(ran.out); !out.empty()) lines.push_back(out);
    if (ran.error && !isSkippableMaint(&*ran.error)) lines.push_back(ran.error->Text());
  }
  res.OK = true;
  res.Output = base::Join(lines, "\n");
  return finish();
}

}  // namespace wendrix::gitrepo
