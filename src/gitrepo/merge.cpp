// Forks, branch transfers between repositories, and merges in scratch clones.
#include "gitrepo/merge.h"

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/commit.h"
#include "gitrepo/internal.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

const Error ErrNotFastForward("not fast-forward");

namespace {

const Error kMergeConflict = Error::Localised("err.mergeConflict");

Result<RunOutput> runIn(const base::Context& ctx, std::string_view git, const base::Env& env,
                        const std::vector<std::string>& args, bool combine_output = false) {
  RunOptions opts;
  opts.env = env;
  opts.combine_output = combine_output;
  return runWith(ctx, git, args, opts);
}

// One git run in the scratch clone; its failure classified.
Status step(const base::Context& ctx, std::string_view git, const base::Env& env,
            const std::vector<std::string>& args, bool combine_output = false) {
  if (auto out = runIn(ctx, git, env, args, combine_output); !out)
    return Fail(classifyGit(out.error()));
  return {};
}

}  // namespace

Status Fork(std::string_view git, const std::string& src, const std::string& dst,
            const std::string& hook_program) {
  TRY(base::MakeDirs(base::DirName(dst), 0755));
  auto ctx = base::Context::Background();
  // Repositories reached by their paths: their git services get the pinned settings themselves.
  TRY(run(ctx, git, std::nullopt,
          {"clone", "--bare", "--quiet", "--upload-pack=" + PinnedService(git, "upload-pack", src),
           "--", src, dst}));
  // The fork stands on its own: nothing may fetch from or push to its source by name.
  (void)run(ctx, git, std::nullopt, {"-C", dst, "remote", "remove", "origin"});
  TRY(internal::applySettings(git, dst));
  return InstallHook(dst, hook_program);
}

Status PushBranch(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::string& remote, const std::string& branch, const base::Env& env) {
  std::string ref = BranchRef(branch);
  auto out = runIn(
      ctx, git, env,
      WithRevs({"-C", dir, "push", "--receive-pack=" + PinnedService(git, "receive-pack", remote)},
               {remote, ref + ":" + ref}));
  if (out) return {};
  std::string text = out.error().Text();
  // git's two wordings of a refused update that is not a fast-forward.
  if (base::Contains(text, "non-fast-forward") || base::Contains(text, "fetch first"))
    return Fail(ErrNotFastForward);
  return Fail(classifyGit(out.error()));
}

Status FetchBranch(const base::Context& ctx, std::string_view git, const std::string& src,
                   const std::string& dir, const std::string& src_branch,
                   const std::string& dst_branch) {
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "fetch", "--quiet", "--no-tags",
                    "--upload-pack=" + PinnedService(git, "upload-pack", src)},
                   {src, "+" + BranchRef(src_branch) + ":" + BranchRef(dst_branch)})));
  return {};
}

Status Merge(const base::Context& ctx, std::string_view git, const std::string& dir,
             const std::string& scratch, const MergeRequest& req) {
  // A target no branch could be named is refused before any work.
  if (!internal::safeBranch(req.target)) return Fail(Error::Localised("edit.badBranch"));
  auto work = prepareWork(scratch, req.name, req.email);
  if (!work) return Fail(classifyGit(work.error()));
  const std::string& clone = work->clone;
  const base::Env& env = work->env;

  TRY(step(ctx, git, env,
           {"clone", "--upload-pack=" + PinnedService(git, "upload-pack", dir), "--", dir, clone}));
  // Both branches by their full names: the clone also holds the repository's tags, and a tag
  // named like either branch must not stand in for it. The work goes on a detached HEAD at the
  // target, which the push then moves.
  if (auto out = runIn(ctx, git, env,
                       WithRevs({"-C", clone, "switch", "--quiet", "--detach"},
                                {"refs/remotes/origin/" + req.target}));
      !out)
    return Fail(classifyGit(Errorf("doelbranch %s: %w", req.target, out.error())));

  std::string source = "refs/remotes/origin/" + req.source;
  if (req.squash) {
    if (!runIn(ctx, git, env, WithRevs({"-C", clone, "merge", "--squash"}, {source})))
      return Fail(kMergeConflict);
    // git explains "nothing to commit" on standard output.
    TRY(step(ctx, git, env, {"-C", clone, "commit", "-m", req.message}, true));
  } else if (!runIn(ctx, git, env,
                    WithRevs({"-C", clone, "merge", "--no-ff", "--no-edit", "-m", req.message},
                             {source}))) {
    return Fail(kMergeConflict);
  }

  base::Env push_env = PushEnv(req.role, req.protected_branches, {}, env);
  return step(
      ctx, git, push_env,
      WithRevs({"-C", clone, "push", "--receive-pack=" + PinnedService(git, "receive-pack", dir)},
               {"origin", "HEAD:" + BranchRef(req.target)}));
}

}  // namespace wendrix::gitrepo
