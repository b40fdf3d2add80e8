// Forks, branch transfers between repositories, and merges in scratch clones.
#include "gitrepo/merge.h"

#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/commit.h"
#include "gitrepo/internal.h"
#include "gitrepo/namelease.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_intent.h"
#include "gitrepo/run.h"
#include "gitrepo/tags.h"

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

Result<RefChanges> PushBranch(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& remote,
                              const std::string& branch, const base::Env& env) {
  const std::string ref = BranchRef(branch);
  const std::string id = TRY(RefID(ctx, git, dir, ref));
  if (id.empty()) return Fail(classifyGit(Errorf("src refspec %s does not match any", ref)));
  const std::string was = TRY(RefID(ctx, git, remote, ref));
  if (was == id) return RefChanges{};
  // Only a fast-forward: the remote's commit must be part of what is pushed (it is not even
  // known here when the remote has commits of its own).
  if (!was.empty() && !run(ctx, git, std::nullopt,
                           WithRevs({"-C", dir, "merge-base", "--is-ancestor"}, {was, id}))) {
    return Fail(ErrNotFastForward);
  }
  RefChanges pushed;
  pushed.Add(ref, was, id);
  AboutToMove(pushed);
  // And only while the remote's branch is still as read, so the move reported is the one made.
  auto out = runIn(
      ctx, git, env,
      WithRevs({"-C", dir, "push", "--receive-pack=" + PinnedService(git, "receive-pack", remote),
                "--force-with-lease=" + ref + ":" + was},
               {remote, id + ":" + ref}));
  if (!out) {
    std::string text = out.error().Text();
    // git's wordings of a refused update that is not a fast-forward, or of a branch that moved
    // since it was read.
    if (base::Contains(text, "non-fast-forward") || base::Contains(text, "fetch first") ||
        base::Contains(text, "stale info"))
      return Fail(ErrNotFastForward);
    return Fail(classifyGit(out.error()));
  }
  return pushed;
}

Result<RefChanges> FetchBranch(const base::Context& ctx, std::string_view git,
                               const std::string& src, const std::string& dir,
                               const std::string& src_branch, const std::string& dst_branch) {
  const std::string from = BranchRef(src_branch);
  const std::string to = BranchRef(dst_branch);
  const std::string id = TRY(RefID(ctx, git, src, from));
  if (id.empty()) return Fail(Errorf("fatal: couldn't find remote ref %s", from));
  // The commit comes over by its id, then the branch is set to it only where it is as read:
  // the copy reported is the one made, whatever moves either branch meanwhile.
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "fetch", "--quiet", "--no-tags", "--no-write-fetch-head",
                    "--upload-pack=" + PinnedService(git, "upload-pack", src)},
                   {src, id})));
  const std::string was = TRY(RefID(ctx, git, dir, to));
  if (was == id) return RefChanges{};
  // A branch it makes never shares its name with a tag: judged behind the gate, where no other
  // change makes a tag of the name meanwhile. Moving a branch that is there needs no judgement.
  std::optional<NameGate> gate;
  if (was.empty()) {
    gate.emplace(TRY(NameGate::Take(ctx, dir, {dst_branch})));
    if (HasTag(ctx, git, dir, dst_branch))
      return Fail(Error::Localised("err.branchIsTag", {dst_branch}));
  }
  RefChanges copied;
  copied.Add(to, was, id);
  AboutToMove(copied);
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "update-ref", "--no-deref"}, {to, id, was})));
  return copied;
}

Result<RefChanges> Merge(const base::Context& ctx, std::string_view git, const std::string& dir,
                         const std::string& scratch, const MergeRequest& req) {
  // A target no branch could be named is refused before any work.
  if (!internal::safeBranch(req.target)) return Fail(Error::Localised("edit.badBranch"));
  // A target that is not there is said so, not passed off as git refusing a change.
  if (TRY(RefID(ctx, git, dir, BranchRef(req.target))).empty())
    return Fail(Error::Localised("err.targetMissing", {req.target}));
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
  // The target's id as cloned: the push replaces only that.
  const std::string base = TRY(headID(ctx, git, env, clone));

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

  const std::string made = TRY(headID(ctx, git, env, clone));

  base::Env push_env = PushEnv(req.role, req.protected_branches, {}, env);
  const std::string ref = BranchRef(req.target);
  RefChanges pushed;
  pushed.Add(ref, base, made);
  AboutToMove(pushed);
  TRY(pushExpecting(ctx, git, push_env, clone, dir, ref, base));
  return pushed;
}

}  // namespace wendrix::gitrepo
