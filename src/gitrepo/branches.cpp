// Branch listing, counts and branch writes.
#include "gitrepo/branches.h"

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/namelease.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_intent.h"
#include "gitrepo/run.h"
#include "gitrepo/tags.h"

namespace wendrix::gitrepo {

using internal::parseInt;
using internal::queryArgs;

Result<std::vector<BranchTip>> BranchTips(const base::Context& ctx, std::string_view git,
                                          const std::string& dir) {
  // "lstrip=2" keeps the name exact where the short form would say "heads/x" because a tag x
  // exists too.
  auto out = TRY(run(
      ctx, git, std::nullopt,
      queryArgs(dir, {"for-each-ref",
                      "--format=%(refname:lstrip=2)%00%(objectname)%00%(subject)%00%(creatordate:"
                      "unix)",
                      "refs/heads"})));
  std::vector<BranchTip> tips;
  for (const auto& line : base::Split(base::TrimRightView(out, "\n"), "\n")) {
    if (line.empty()) continue;
    auto f = base::Split(line, std::string_view("\0", 1));
    if (f.size() < 4 || f[0].empty()) continue;
    tips.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])});
  }
  return tips;
}

Result<AheadBehindCounts> AheadBehind(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& base_rev,
                                      const std::string& branch) {
  auto out = TRY(run(
      ctx, git, std::nullopt,
      WithRevs({"-C", dir, "rev-list", "--left-right", "--count"}, {base_rev + "..." + branch})));
  auto f = base::Fields(out);
  if (f.size() != 2) return AheadBehindCounts{};
  return AheadBehindCounts{parseInt(f[1]), parseInt(f[0])};
}

Result<RefChanges> CreateBranch(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& name,
                                const std::string& revision) {
  if (HasTag(ctx, git, dir, name)) return Fail(Error::Localised("err.branchIsTag", {name}));
  // What the revision reads: its commit, its branch before its tag (then its parent steps),
  // and nothing else.
  const std::string start = TRY(ResolveRevision(ctx, git, dir, revision));
  auto id = run(ctx, git, std::nullopt,
                WithRevs({"-C", dir, "rev-parse", "--verify"}, {start + "^{commit}"}));
  // A start that names no commit is the caller's mistake, said in its words; git's own text
  // stays for the log.
  if (!id) {
    return Fail(WithText(id.error().Text(), Error::Localised("err.branchStart", {revision})));
  }
  const std::string commit = base::Trim(*id);
  // Judged again behind the gate, where no other change makes a tag of the name meanwhile.
  NameGate gate = TRY(NameGate::Take(ctx, dir, {name}));
  if (HasTag(ctx, git, dir, name)) return Fail(Error::Localised("err.branchIsTag", {name}));
  RefChanges made;
  made.Add(BranchRef(name), "", commit);
  AboutToMove(made);
  // git makes the branch only where none was.
  TRY(run(ctx, git, std::nullopt, WithRevs({"-C", dir, "branch"}, {name, commit})));
  return made;
}

Result<RefChanges> DeleteBranch(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& name) {
  const std::string ref = BranchRef(name);
  const std::string id = TRY(RefID(ctx, git, dir, ref));
  if (id.empty()) return Fail(Errorf("error: branch '%s' not found.", name));
  RefChanges gone;
  gone.Add(ref, id, "");
  AboutToMove(gone);
  // Only while the branch still names what was read: the change reported is the one made.
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "update-ref", "--no-deref", "-d"}, {ref, id})));
  return gone;
}

Result<RefChanges> RenameBranch(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& old_name,
                                const std::string& new_name) {
  if (HasTag(ctx, git, dir, new_name)) return Fail(Error::Localised("err.branchIsTag", {new_name}));
  const std::string from = BranchRef(old_name);
  const std::string to = BranchRef(new_name);
  // The new name by git's rules for branch names, as a rename by git checks it. "--branch"
  // takes the one argument after it as the name whatever its text (it reads no options there,
  // nor "--end-of-options").
  TRY(run(ctx, git, std::nullopt, {"-C", dir, "check-ref-format", "--branch", new_name}));
  const std::string id = TRY(RefID(ctx, git, dir, from));
  if (id.empty()) return Fail(Errorf("error: refname %s not found", from));
  // One transaction: the new name is made and the old one removed together, each only where
  // the ref is as read, so the move reported is the one made; behind the gate, where no other
  // change makes a tag of the new name meanwhile.
  RunOptions opts;
  opts.input = "create " + to + " " + id + "\ndelete " + from + " " + id + "\n";
  RefChanges moved;
  moved.Add(from, id, "");
  moved.Add(to, "", id);
  {
    NameGate gate = TRY(NameGate::Take(ctx, dir, {new_name}));
    if (HasTag(ctx, git, dir, new_name))
      return Fail(Error::Localised("err.branchIsTag", {new_name}));
    AboutToMove(moved);
    TRY(runWith(ctx, git, {"-C", dir, "update-ref", "--no-deref", "--stdin"}, opts));
  }
  // HEAD follows the branch it named, as a rename by git moves it.
  auto head = runWith(ctx, git, {"-C", dir, "symbolic-ref", "-q", "HEAD"}, {});
  if (head && base::Trim(head->out) == from) TRY(SetHEAD(ctx, git, dir, new_name));
  return moved;
}

Status SetHEAD(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& name) {
  if (name.empty()) return Fail(Error("leeg branch"));
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "symbolic-ref", "HEAD"}, {BranchRef(name)})));
  return {};
}

}  // namespace wendrix::gitrepo
