// Ref queries, existence tests and counts.
#include <unordered_set>

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "names/names.h"

namespace wendrix::gitrepo {

using internal::nameList;
using internal::parseInt;
using internal::queryArgs;
using internal::revOrHead;

namespace {

// The name without "refs/heads/" or "refs/tags/": git's own short form would say "heads/x"
// for a branch x when a tag x exists too.
constexpr const char* kShortNameFormat = "--format=%(refname:lstrip=2)";

Result<std::vector<std::string>> shortNames(const base::Context& ctx, std::string_view git,
                                            const std::string& dir, const char* prefix) {
  auto out =
      TRY(run(ctx, git, std::nullopt, queryArgs(dir, {"for-each-ref", kShortNameFormat, prefix})));
  return nameList(out);
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> Refs(const base::Context& ctx,
                                                          std::string_view git,
                                                          const std::string& dir) {
  auto out = TRY(run(ctx, git, std::nullopt,
                     queryArgs(dir, {"for-each-ref", "--format=%(objectname) %(refname)"})));
  std::unordered_map<std::string, std::string> refs;
  for (const auto& line : base::Split(base::TrimView(out), "\n")) {
    auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    refs[line.substr(blank + 1)] = line.substr(0, blank);
  }
  return refs;
}

Result<std::vector<std::string>> Branches(const base::Context& ctx, std::string_view git,
                                          const std::string& dir) {
  return shortNames(ctx, git, dir, "refs/heads");
}

Result<std::vector<std::string>> Tags(const base::Context& ctx, std::string_view git,
                                      const std::string& dir) {
  return shortNames(ctx, git, dir, "refs/tags");
}

std::vector<std::string> NameCandidates(std::string_view name) {
  if (name.empty()) return {};
  if (name.starts_with("refs/")) return {std::string(name)};
  std::vector<std::string> out;
  if (names::NamesAnotherRef(name)) out.push_back("refs/" + std::string(name));
  out.push_back(BranchRef(name));
  out.push_back(TagRef(name));
  return out;
}

Result<std::string> NameRef(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::string& name) {
  if (name.empty()) return name;
  const std::vector<std::string> candidates = NameCandidates(name);
  // for-each-ref also lists what lies below a pattern, so only an exact name counts.
  auto out =
      TRY(run(ctx, git, std::nullopt,
              WithRevs(queryArgs(dir, {"for-each-ref", "--format=%(refname)"}), candidates)));
  const std::vector<std::string> lines = base::Split(out, "\n");
  const std::unordered_set<std::string> present(lines.begin(), lines.end());
  for (const std::string& candidate : candidates)
    if (present.contains(candidate)) return candidate;
  // git's own lookup would go on to refs that only stand in for it.
  if (names::NamesAnotherRef(name)) return std::string(kNoRef);
  return name;
}

bool HasRef(const base::Context& ctx, std::string_view git, const std::string& dir,
            const std::string& ref) {
  if (!ref.starts_with("refs/")) return false;
  // "--verify" takes the name as the one ref it is.
  return run(ctx, git, std::nullopt,
             WithRevs(queryArgs(dir, {"show-ref", "--verify", "--quiet"}), {ref}))
      .has_value();
}

Result<std::string> RefID(const base::Context& ctx, std::string_view git, const std::string& dir,
                          const std::string& ref) {
  // The ref of exactly that name: git's lookup of a name would go on to other refs when it is
  // missing ("refs/refs/heads/x" for "refs/heads/x"), and for-each-ref also lists what lies
  // below it.
  auto out =
      TRY(run(ctx, git, std::nullopt,
              WithRevs({"-C", dir, "for-each-ref", "--format=%(refname) %(objectname)"}, {ref})));
  for (std::string_view line : base::Split(out, "\n")) {
    if (line.size() > ref.size() && line.starts_with(ref) && line[ref.size()] == ' ')
      return std::string(line.substr(ref.size() + 1));
  }
  return std::string();
}

bool HasBranch(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& name) {
  if (name.empty()) return false;
  return HasRef(ctx, git, dir, BranchRef(name));
}

bool HasCommit(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& id) {
  auto out = run(ctx, git, std::nullopt, WithRevs(queryArgs(dir, {"cat-file", "-t"}), {id}));
  return out && base::TrimView(*out) == "commit";
}

Result<Counts> Stats(const base::Context& ctx, std::string_view git, const std::string& dir,
                     const std::string& rev) {
  Counts counts;
  auto out = run(ctx, git, std::nullopt,
                 WithRevs(queryArgs(dir, {"rev-list", "--count"}), {revOrHead(rev)}));
  if (!out) {
    // On an unborn HEAD rev-list finds no starting point at all and answers with its usage
    // text; that is an empty history as well. The revision's history is empty, not the
    // repository: its branches and tags are counted all the same (a default branch that does
    // not exist beside branches that do).
    if (!emptyHistory(out.error()) && !out.error().Text().starts_with("usage: git rev-list"))
      return Fail(out.error());
  } else {
    counts.commits = parseInt(base::TrimView(*out));
  }
  counts.branches = static_cast<std::int64_t>(TRY(Branches(ctx, git, dir)).size());
  counts.tags = static_cast<std::int64_t>(TRY(shortNames(ctx, git, dir, "refs/tags")).size());
  return counts;
}

Result<std::string> DiffStat(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& from, const std::string& to) {
  auto out = TRY(run(ctx, git, std::nullopt,
                     WithRevs(queryArgs(dir, {"log", "--oneline"}), {from + ".." + to})));
  return base::Trim(out);
}

Result<std::vector<std::string>> Subjects(const base::Context& ctx, std::string_view git,
                                          const std::string& dir, const std::string& rev,
                                          int count) {
  if (count <= 0) count = 1;
  auto out = TRY(
      run(ctx, git, std::nullopt,
          WithRevs(queryArgs(dir, {"log", "--format=%s", "-n", std::to_string(count)}), {rev})));
  std::vector<std::string> subjects;
  for (auto& line : base::Split(base::TrimRightView(out, "\n"), "\n"))
    if (!line.empty()) subjects.push_back(std::move(line));
  return subjects;
}

}  // namespace wendrix::gitrepo
