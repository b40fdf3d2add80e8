// Graph history, ancestry, conflict checks and committer times.
#include "gitrepo/history.h"

#include <optional>
#include <unordered_map>

#include "base/exec.h"
#include "base/strings.h"
#include "gitrepo/gate.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

using internal::parseInt;
using internal::shortID;

namespace {

// git's exit status for an unknown option or a usage error.
constexpr int kUsageExit = 129;

std::vector<GraphRef> parseGraphRefs(std::string_view out) {
  std::vector<GraphRef> refs;
  for (const auto& raw : base::Split(out, "\n")) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto f = base::Split(line, std::string_view("\0", 1));
    if (f.size() < 3) continue;
    GraphRef r;
    const std::string& full = f[2];
    if (full.starts_with("refs/tags/")) {
      r.Kind = GraphRefKind::kTag;
      r.Name = full.substr(10);
    } else if (full.starts_with("refs/heads/")) {
      r.Kind = GraphRefKind::kBranch;
      r.Name = full.substr(11);
    } else {
      continue;
    }
    r.SHA = f[1].empty() ? std::move(f[0]) : std::move(f[1]);
    if (r.SHA.empty() || r.Name.empty()) continue;
    refs.push_back(std::move(r));
  }
  return refs;
}

// Runs git directly (not through run()): the caller decides by the exit status.
Result<base::Output> runStatus(const base::Context& ctx, std::string_view git,
                               std::vector<std::string> args, bool combine_output) {
  base::Command cmd;
  cmd.argv = GitArgv(git, args);
  cmd.env = base::Env::FromProcess().Set("LC_ALL", "C");
  cmd.stderr_to_stdout = combine_output;
  return base::Run(ctx, cmd);
}

// The weight of merging b into a: light when the changes of both since their merge base are.
// A pair without a merge base (or a revision git cannot find) weighs as heavy; the merge then
// says what is wrong.
Result<internal::Weight> mergeWeight(const base::Context& ctx, std::string_view git,
                                     const std::string& dir, const std::string& a,
                                     const std::string& b) {
  for (const std::string& side : {a + "..." + b, b + "..." + a}) {
    auto size = internal::changeSize(ctx, git, dir, {side}, internal::kLightPaths);
    if (!size) {
      TRY(ctx.Err());
      return internal::Weight::kHeavy;
    }
    if (internal::weightOf(*size) == internal::Weight::kHeavy) return internal::Weight::kHeavy;
  }
  return internal::Weight::kLight;
}

}  // namespace

std::string_view KindText(GraphRefKind k) { return k == GraphRefKind::kTag ? "tag" : "branch"; }

Result<GraphHistoryResult> GraphHistory(const base::Context& ctx, std::string_view git,
                                        const std::string& dir, int limit) {
  if (limit <= 0) limit = 40;
  GraphHistoryResult res;
  // Each field ended by NUL, each bounded: a commit's subject (or author) of any size costs the
  // graph no more than its bound.
  constexpr std::size_t kID = 64;
  Status log = internal::streamFields(
      ctx, git,
      {"-C", dir, "log", "-z", "--all", "--date-order",
       "--format=%H%x00%P%x00%an%x00%ae%x00%at%x00%s", "-n" + std::to_string(limit)},
      {kID, kID * 64, kNameBytes, kNameBytes, kID, kRowMessage.subject},
      [&](std::vector<internal::Field>& f) {
        GraphCommit c;
        c.SHA = std::move(f[0].text);
        c.Short = shortID(c.SHA);
        c.Parents = base::Fields(f[1].text);
        c.Author = std::move(f[2].text);
        c.Email = std::move(f[3].text);
        c.Unix = parseInt(f[4].text);
        c.Subject = std::move(f[5].text);
        res.commits.push_back(std::move(c));
        return true;
      });
  if (!log) {
    if (emptyHistory(log.error()) || base::Contains(log.error().Text(), "does not have any refs"))
      return res;
    return Fail(log.error());
  }
  // The labels stream past and only a bounded share is kept: a repository of many branches or
  // tags (thousands on one commit) would otherwise hand the graph all of them.
  std::unordered_map<std::string, std::size_t> onCommit;
  for (const GraphCommit& c : res.commits) onCommit.emplace(c.SHA, 0);
  std::size_t outside = 0;
  std::string pending;
  auto keepLine = [&](std::string_view line) {
    std::vector<GraphRef> one = parseGraphRefs(line);
    if (one.empty()) return;
    auto it = onCommit.find(one.front().SHA);
    if (it != onCommit.end() ? it->second++ >= kGraphLabelsPerCommit
                             : outside++ >= kGraphLabelsOutside)
      return;
    res.refs.push_back(std::move(one.front()));
  };
  auto sink = [&](std::string_view chunk) -> Status {
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      keepLine(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    return {};
  };
  TRY(internal::stream(
      ctx, sink, git,
      {"-C", dir, "for-each-ref", "--format=%(objectname)%00%(*objectname)%00%(refname)",
       "refs/heads", "refs/tags"}));
  if (!pending.empty()) keepLine(pending);
  return res;
}

bool IsAncestor(const base::Context& ctx, std::string_view git, const std::string& dir,
                const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto out =
      runStatus(ctx, git, WithRevs({"-C", dir, "merge-base", "--is-ancestor"}, {a, b}), false);
  return out && out->exit_code == 0;
}

Result<bool> Conflicts(const base::Context& ctx, std::string_view git, const std::string& dir,
                       const std::string& a, const std::string& b) {
  // Merging the trees reads every file both sides changed: unless both sides' changes since
  // their merge base are light, it takes a place at the gate.
  std::optional<base::Gate::Pass> turn;
  if (TRY(mergeWeight(ctx, git, dir, a, b)) == internal::Weight::kHeavy) turn = TRY(HeavyTurn(ctx));
  auto out =
      TRY(runStatus(ctx, git, WithRevs({"-C", dir, "merge-tree", "--write-tree"}, {a, b}), true));
  if (out.exit_code == 0) return false;
  if (out.exit_code == 1) return true;
  if (out.exit_code == kUsageExit || base::Contains(out.out, "unknown option"))
    return conflictsLegacy(ctx, git, dir, a, b);
  return Fail(Errorf("merge-tree: %w (%s)", Error(base::ExitText(out)), base::Trim(out.out)));
}

Result<bool> conflictsLegacy(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& a, const std::string& b) {
  // A git too old for "--write-tree" may not know "--end-of-options" either, so the ids are
  // screened here instead.
  for (const std::string* id : {&a, &b})
    if (id->empty() || id->starts_with('-'))
      return Fail(Error(base::Sprintf("merge-tree: ongeldige revisie %q", *id)));
  auto mb = TRY(run(ctx, git, std::nullopt, {"-C", dir, "merge-base", a, b}));
  std::string base_id = base::Trim(mb);
  auto out = TRY(run(ctx, git, std::nullopt, {"-C", dir, "merge-tree", base_id, a, b}));
  return base::Contains(out, "changed in both") || base::Contains(out, "CONFLICT");
}

Result<std::string> CommitterTimestamp(const base::Context& ctx, std::string_view git,
                                       const std::string& dir, const std::string& commit) {
  if (commit.empty()) return Fail(Error("sha ontbreekt"));
  auto out = TRY(
      run(ctx, git, std::nullopt, WithRevs({"-C", dir, "show", "-s", "--format=%cI"}, {commit})));
  std::string ts = base::Trim(out);
  if (ts.empty()) return Fail(Error("geen committer-tijd"));
  return ts;
}

}  // namespace wendrix::gitrepo
