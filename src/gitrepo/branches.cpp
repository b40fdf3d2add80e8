// Branch listing, counts and branch writes.
#include "gitrepo/branches.h"

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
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

Status CreateBranch(const base::Context& ctx, std::string_view git, const std::string& dir,
                    const std::string& name, const std::string& revision) {
  if (HasTag(ctx, git, dir, name)) return Fail(Error::Localised("err.branchIsTag", {name}));
  // A bare name is its branch's before its tag's.
  const std::string start = TRY(NameRef(ctx, git, dir, revision));
  auto id = TRY(run(ctx, git, std::nullopt,
                    WithRevs({"-C", dir, "rev-parse", "--verify"}, {start + "^{commit}"})));
  TRY(run(ctx, git, std::nullopt, WithRevs({"-C", dir, "branch"}, {name, base::Trim(id)})));
  return {};
}

Status DeleteBranch(const base::Context& ctx, std::string_view git, const std::string& dir,
                    const std::string& name) {
  TRY(run(ctx, git, std::nullopt, WithRevs({"-C", dir, "branch", "-D"}, {name})));
  return {};
}

Status RenameBranch(const base::Context& ctx, std::string_view git, const std::string& dir,
                    const std::string& old_name, const std::string& new_name) {
  if (HasTag(ctx, git, dir, new_name)) return Fail(Error::Localised("err.branchIsTag", {new_name}));
  TRY(run(ctx, git, std::nullopt, WithRevs({"-C", dir, "branch", "-m"}, {old_name, new_name})));
  return {};
}

Status SetHEAD(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& name) {
  if (name.empty()) return Fail(Error("leeg branch"));
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "symbolic-ref", "HEAD"}, {BranchRef(name)})));
  return {};
}

}  // namespace wendrix::gitrepo
