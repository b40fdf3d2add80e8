// Ref queries, existence tests and counts.
#include <algorithm>
#include <unordered_map>

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/pages.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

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

constexpr std::string_view kBranchRefs = "refs/heads/";
constexpr std::string_view kTagRefs = "refs/tags/";
// The shortest text read as an abbreviated id, as git abbreviates ids by default.
constexpr std::size_t kMinAbbrev = 7;
// More objects than ever share a prefix of 7 digits unless made to: past it, "several".
constexpr std::size_t kAbbrevListLimit = 64 * 1024;

bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The commits whose ids begin with an abbreviated id: how many (0, 1, or 2 for several) and the
// one's id. git's own reading of such a text takes a branch or tag of that name first, so the
// objects are listed by their prefix and judged by their type.
struct AbbrevMatch {
  int commits = 0;
  std::string id;
};
Result<AbbrevMatch> commitsBeginningWith(const base::Context& ctx, std::string_view git,
                                         const std::string& dir, std::string_view prefix) {
  RunOptions listing;
  listing.output_limit = kAbbrevListLimit;
  auto ids = TRY(runWith(
      ctx, git, queryArgs(dir, {"rev-parse", "--disambiguate=" + base::ToLower(prefix)}), listing));
  if (ids.limited) return AbbrevMatch{2, ""};
  const std::vector<std::string> objects = nameList(ids.out);
  if (objects.empty()) return AbbrevMatch{};
  // Each line a full id, which git reads as that object whatever refs there are.
  RunOptions types;
  types.input = base::Join(objects, "\n") + "\n";
  auto out = TRY(runWith(
      ctx, git, queryArgs(dir, {"cat-file", "--batch-check=%(objecttype) %(objectname)"}), types));
  AbbrevMatch match;
  for (std::string_view line : base::Split(out.out, "\n")) {
    if (!line.starts_with("commit ")) continue;
    if (++match.commits > 1) return AbbrevMatch{2, ""};
    match.id = std::string(line.substr(7));
  }
  return match;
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

bool IsObjectID(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && hexDigits(text);
}

bool IsAbbrevID(std::string_view text) {
  return text.size() >= kMinAbbrev && text.size() < 64 && hexDigits(text);
}

std::vector<std::string> NameCandidates(std::string_view name) {
  if (name.empty()) return {};
  if (name.starts_with("refs/")) {
    for (std::string_view kind : {kBranchRefs, kTagRefs})
      if (name.starts_with(kind) && name.size() > kind.size()) return {std::string(name)};
    return {};
  }
  std::vector<std::string> out;
  if (name.starts_with("heads/") || name.starts_with("tags/"))
    out.push_back("refs/" + std::string(name));
  out.push_back(BranchRef(name));
  out.push_back(TagRef(name));
  return out;
}

Result<Resolved> ResolveName(const base::Context& ctx, std::string_view git, const std::string& dir,
                             std::string_view name) {
  if (name.empty()) return Resolved{};
  if (IsObjectID(name)) return Resolved{"", base::ToLower(name)};
  if (IsAbbrevID(name)) {
    const AbbrevMatch match = TRY(commitsBeginningWith(ctx, git, dir, name));
    if (match.commits > 1) return Resolved{};
    if (match.commits == 1) return Resolved{"", match.id};
  }
  std::vector<std::string> candidates;
  if (name == "HEAD") {
    // HEAD as the repository has it: a branch, or nothing while that branch is missing (git's
    // own lookup would then go on to "refs/HEAD" and "refs/remotes/HEAD").
    auto head = runWith(ctx, git, queryArgs(dir, {"symbolic-ref", "-q", "HEAD"}), {});
    const std::string target = head ? base::Trim(head->out) : std::string();
    if (target.starts_with(kBranchRefs) && target.size() > kBranchRefs.size())
      candidates.push_back(target);
  } else {
    candidates = NameCandidates(name);
  }
  if (candidates.empty()) return Resolved{};
  // for-each-ref also lists what lies below a pattern, so only an exact name counts.
  auto out = TRY(run(
      ctx, git, std::nullopt,
      WithRevs(queryArgs(dir, {"for-each-ref", "--format=%(refname) %(objectname)"}), candidates)));
  std::unordered_map<std::string, std::string> present;
  for (std::string_view line : base::Split(out, "\n")) {
    const std::size_t blank = line.rfind(' ');
    if (blank != std::string_view::npos)
      present.emplace(std::string(line.substr(0, blank)), std::string(line.substr(blank + 1)));
  }
  for (const std::string& candidate : candidates) {
    auto it = present.find(candidate);
    if (it != present.end()) return Resolved{candidate, it->second};
  }
  return Resolved{};
}

Result<std::string> CommitOfID(const base::Context& ctx, std::string_view git,
                               const std::string& dir, std::string_view id) {
  if (IsObjectID(id)) return base::ToLower(id);
  if (!IsAbbrevID(id)) return std::string();
  const AbbrevMatch match = TRY(commitsBeginningWith(ctx, git, dir, id));
  return match.commits == 1 ? match.id : std::string();
}

Ancestry SplitAncestry(std::string_view rev) {
  const std::size_t at = rev.find_first_of("~^");
  if (at == std::string_view::npos || at == 0) return {std::string(rev), ""};
  for (std::size_t i = at; i < rev.size(); ++i) {
    const char c = rev[i];
    if (c != '~' && c != '^' && (c < '0' || c > '9')) return {std::string(rev), ""};
  }
  return {std::string(rev.substr(0, at)), std::string(rev.substr(at))};
}

Result<std::string> ResolveRevision(const base::Context& ctx, std::string_view git,
                                    const std::string& dir, std::string_view rev) {
  const Ancestry asked = SplitAncestry(rev);
  const Resolved named = TRY(ResolveName(ctx, git, dir, asked.name));
  if (!named.Found()) return std::string(kNoRef);
  return named.id + asked.steps;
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
  // Counted as git lists them, never held: a repository may have a great many.
  counts.branches = TRY(CountRefs(ctx, git, dir, RefKind::kBranches));
  counts.tags = TRY(CountRefs(ctx, git, dir, RefKind::kTags));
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
  std::vector<std::string> subjects;
  TRY(internal::streamFields(
      ctx, git,
      WithRevs(queryArgs(dir, {"log", "-z", "--format=%s", "-n", std::to_string(count)}), {rev}),
      {kRowMessage.subject}, [&](std::vector<internal::Field>& f) {
        if (!f[0].text.empty()) subjects.push_back(std::move(f[0].text));
        return true;
      }));
  return subjects;
}

}  // namespace wendrix::gitrepo
