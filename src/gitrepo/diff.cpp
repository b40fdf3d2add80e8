// Change lists, raw diffs and file texts.
#include "gitrepo/diff.h"

#include <map>
#include <set>

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

using internal::queryArgs;

// Reads change lists, raw diffs, totals and file texts by running git. Change lists join two runs
// over the same revisions, one for statuses and one for line counts, by path; raw diffs are
// streamed to a sink up to a byte limit. The size of a change is usually measured first and turned
// into a DiffPlan, which sets the rename option and weight of the runs that follow. A commit is
// compared with its first parent, or with the empty tree when it has none; two revisions are
// compared from their merge base. The public functions at the end pick the revisions for these
// shared readers.
const Error ErrChangeTooLarge("wijziging te groot");

namespace {

// Comparisons refuse an empty revision because git reads a missing side of "a...b" as HEAD and
// would answer a question nobody asked.
const Error kEmptyComparison("lege vergelijking");
// What a diff read's own sink answers once the limit is reached, to stop git; never returned.
const Error kEnoughRead("genoeg gelezen");

// The pieces of git's -z output; when the output was cut, the last piece may be a path cut in
// the middle, so it goes.
std::vector<std::string> nulPieces(std::string_view out, bool cut) {
  // The separator needs its explicit length: built from the literal alone it would be an empty
  // view. Complete output ends in a NUL, so its last piece is empty, and the parsers skip it.
  auto pieces = base::Split(out, std::string_view("\0", 1));
  if (cut && !pieces.empty()) pieces.pop_back();
  return pieces;
}

// Records have no fixed length: "M", "a.c" takes two pieces, while "R087", "old.c", "new.c" takes
// three, the digits being git's similarity score. Reading the wrong number would turn paths into
// statuses for the rest of the list.
std::vector<Change> parseNameStatus(const std::vector<std::string>& pieces) {
  std::vector<Change> changes;
  std::size_t i = 0;
  while (i < pieces.size()) {
    const std::string& status = pieces[i];
    if (status.empty()) {
      ++i;
      continue;
    }
    // Output that was cut can end in a status without its path; that record is dropped, here and
    // for renames below.
    if (i + 1 >= pieces.size()) break;
    if (status[0] == 'R' || status[0] == 'C') {
      if (i + 2 >= pieces.size()) break;
      Change c;
      c.OldPath = pieces[i + 1];
      c.Path = pieces[i + 2];
      // A copy has no status of its own: it counts as modified, with OldPath naming its source.
      c.Status = status[0] == 'R' ? ChangeStatus::kRenamed : ChangeStatus::kModified;
      changes.push_back(std::move(c));
      i += 3;
      continue;
    }
    Change c;
    c.Path = pieces[i + 1];
    // Other letters, such as "T" for a change of type, fall to modified.
    if (status == "A")
      c.Status = ChangeStatus::kAdded;
    else if (status == "D")
      c.Status = ChangeStatus::kRemoved;
    else
      c.Status = ChangeStatus::kModified;
    changes.push_back(std::move(c));
    i += 2;
  }
  return changes;
}

// "added<TAB>deleted<TAB>path": the path keeps any tab of its own.
bool splitNumstat(std::string_view rec, std::string_view* added, std::string_view* deleted,
                  std::string_view* path) {
  // Only the first two tabs separate, so "3", "1" and a path "a<TAB>b" come out whole. When a tab
  // is missing the outputs are left untouched.
  auto t1 = rec.find('\t');
  if (t1 == std::string_view::npos) return false;
  auto t2 = rec.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return false;
  *added = rec.substr(0, t1);
  *deleted = rec.substr(t1 + 1, t2 - t1 - 1);
  *path = rec.substr(t2 + 1);
  return true;
}

// Accepts digits only: an empty text, a sign or a blank gives false and leaves the output
// untouched.
bool decimal(std::string_view s, std::int64_t* v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  *v = internal::parseInt(s);
  return true;
}

// Both members are keyed by the new path of a rename, as Change::Path is. The pair holds added,
// then deleted lines; a file for which git prints "-" goes to binary and gets no counts.
struct Numstat {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
  std::set<std::string> binary;
};

Numstat parseNumstat(const std::vector<std::string>& pieces) {
  Numstat ns;
  std::size_t i = 0;
  while (i < pieces.size()) {
    std::string_view piece = base::TrimRightView(pieces[i], "\n");
    ++i;
    if (piece.empty()) continue;
    std::string_view added, deleted, path;
    if (!splitNumstat(piece, &added, &deleted, &path)) continue;
    std::string key;
    if (path.empty()) {
      // A rename or copy: the old and the new path follow as pieces of their own.
      if (i + 1 >= pieces.size()) break;
      // The index is already past the record, so pieces[i] is the old path and pieces[i + 1] the
      // new one: "5<TAB>2<TAB>", "old.c", "new.c" stores {5, 2} under "new.c".
      key = pieces[i + 1];
      i += 2;
    } else {
      key = std::string(path);
    }
    if (added == "-" || deleted == "-") {
      ns.binary.insert(key);
      continue;
    }
    std::int64_t a = 0, d = 0;
    if (decimal(added, &a) && decimal(deleted, &d)) ns.counts[key] = {a, d};
  }
  return ns;
}

// One "git diff" over the revisions, of the weight given; exit status 1 is no failure.
Result<RunOutput> gitDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                          std::initializer_list<std::string> opts,
                          const std::vector<std::string>& revs, std::size_t limit,
                          internal::Weight weight) {
  // The options go in before WithRevs adds the revisions, since nothing after "--end-of-options"
  // is read as an option.
  std::vector<std::string> args = queryArgs(dir, {"diff"});
  args.insert(args.end(), opts.begin(), opts.end());
  args = WithRevs(std::move(args), revs);
  RunOptions ro;
  ro.allowed_exit = 1;
  ro.output_limit = limit;
  ro.heavy = weight == internal::Weight::kHeavy;
  return runWith(ctx, git, args, ro);
}

Result<std::vector<Change>> diffChanges(const base::Context& ctx, std::string_view git,
                                        const std::string& dir,
                                        const std::vector<std::string>& revs, std::size_t limit,
                                        std::size_t max_paths) {
  // A max_paths of 0 means the caller sets no bound: the measuring walk then stops at kSizeWalk,
  // and a change over that only influences the plan instead of failing.
  const internal::ChangeSize size = TRY(
      internal::changeSize(ctx, git, dir, revs, max_paths != 0 ? max_paths : internal::kSizeWalk));
  if (max_paths != 0 && size.over) return Fail(ErrChangeTooLarge);
  const internal::DiffPlan plan = internal::planOf(size);
  auto names =
      TRY(gitDiff(ctx, git, dir, {"--name-status", plan.renames, "-z"}, revs, limit, plan.weight));
  // Must use the same rename option as the run above. Otherwise one list could hold a rename where
  // the other holds a deletion and an addition, and the counts would not match their paths.
  auto stats =
      TRY(gitDiff(ctx, git, dir, {"--numstat", plan.renames, "-z"}, revs, limit, plan.weight));
  std::vector<Change> changes = parseNameStatus(nulPieces(names.out, names.limited));
  Numstat ns = parseNumstat(nulPieces(stats.out, stats.limited));
  // A path without a numstat record, for instance because that output was cut, stays in the list
  // with its counts as they were.
  for (Change& c : changes) {
    if (auto it = ns.counts.find(c.Path); it != ns.counts.end()) {
      c.Added = it->second.first;
      c.Deleted = it->second.second;
    }
    if (ns.binary.count(c.Path)) {
      c.Binary = true;
      c.Added = c.Deleted = 0;
    }
  }
  return changes;
}

// In a diff, "a...b" runs from the merge base of a and b to b, so changes made only on a do not
// appear.
std::string threeDot(const std::string& a, const std::string& b) { return a + "..." + b; }

}  // namespace

// There is no default case, so a compiler can warn when an enumerator is added without a text; a
// value outside the enum reads "modified".
std::string_view StatusText(ChangeStatus s) {
  switch (s) {
    case ChangeStatus::kAdded:
      return "added";
    case ChangeStatus::kRemoved:
      return "removed";
    case ChangeStatus::kRenamed:
      return "renamed";
    case ChangeStatus::kModified:
      break;
  }
  return "modified";
}

// A file that is gone reads "deleted" here but "removed" in the ChangeStatus overload, so the two
// texts are not interchangeable.
std::string_view StatusText(FileStatus s) {
  switch (s) {
    case FileStatus::kAdded:
      return "added";
    case FileStatus::kDeleted:
      return "deleted";
    case FileStatus::kRenamed:
      return "renamed";
    case FileStatus::kModified:
      break;
  }
  return "modified";
}

std::string_view KindText(LineKind k) {
  switch (k) {
    case LineKind::kHunk:
      return "hunk";
    case LineKind::kAdd:
      return "add";
    case LineKind::kDel:
      return "del";
    case LineKind::kCtx:
      break;
  }
  return "ctx";
}

namespace internal {

// Without "-w" the id is only computed and nothing is written to the repository. git knows the
// empty tree even where no such object is stored.
Result<std::string> emptyTree(const base::Context& ctx, std::string_view git,
                              const std::string& dir) {
  RunOptions ro;  // Empty standard input.
  // Inside the repository, so the id is of its own object format.
  auto out = TRY(runWith(ctx, git, {"-C", dir, "hash-object", "-t", "tree", "--stdin"}, ro));
  return base::Trim(out.out);
}

// The first id is the commit itself and its parents follow in order: a merge gives three or more
// ids, a root commit one.
Result<std::vector<std::string>> revParents(const base::Context& ctx, std::string_view git,
                                            const std::string& dir, const std::string& commit) {
  auto out = TRY(run(ctx, git, std::nullopt,
                     WithRevs({"-C", dir, "rev-list", "--parents", "-n", "1"}, {commit})));
  return base::Fields(out);
}

Result<std::string> diffBase(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& commit) {
  auto ids = TRY(revParents(ctx, git, dir, commit));
  if (ids.empty()) return Fail(ErrCommitNotFound);
  // The first parent is the base for merges too, so the diff of a merge shows what it brought into
  // the branch it was made on.
  if (ids.size() >= 2) return ids[1];
  return emptyTree(ctx, git, dir);
}

// Measures the change to choose the plan, then streams; a caller that already has a plan uses the
// overload below and saves the measuring. Both return true when the diff was cut at the limit.
Result<bool> streamDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                        const std::vector<std::string>& revs, std::size_t limit,
                        const DiffChunks& sink) {
  const DiffPlan plan = TRY(planOfRevs(ctx, git, dir, revs));
  return streamDiff(ctx, git, dir, revs, plan, limit, sink);
}

Result<bool> streamDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                        const std::vector<std::string>& revs, const DiffPlan& plan,
                        std::size_t limit, const DiffChunks& sink) {
  std::vector<std::string> args =
      WithRevs(queryArgs(dir, {"diff", "--no-color", plan.renames, "--unified=3"}), revs);
  std::size_t left = limit;
  bool cut = false;
  Status st = stream(
      ctx,
      [&](std::string_view chunk) -> Status {
        // With a limit of 10 and chunks of 6 and 7 bytes, the first passes whole and leaves 4; of
        // the second 4 bytes pass and the diff counts as cut. Output of exactly 10 bytes is not
        // cut.
        if (chunk.size() <= left) {
          left -= chunk.size();
          return sink(chunk);
        }
        // git printed more than the limit: what fits goes on, and git is stopped.
        if (left > 0) TRY(sink(chunk.substr(0, left)));
        left = 0;
        cut = true;
        return Fail(kEnoughRead);
      },
      git, std::move(args), plan.weight);
  // Tested before the status, because stopping git early makes the run itself fail. An error from
  // the caller's sink returns before cut is set, so it is reported below as a real failure.
  if (cut) return true;
  TRY(st);
  return false;
}

// The limit counts bytes, so a cut text may end in the middle of a line.
Result<DiffText> rawDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                         const std::vector<std::string>& revs, std::size_t limit) {
  DiffText out;
  out.cut = TRY(streamDiff(ctx, git, dir, revs, limit, [&](std::string_view chunk) -> Status {
    out.text.append(chunk);
    return {};
  }));
  return out;
}

// Refuses a change over the walk's bound before any diff is run, unlike diffChanges without a
// max_paths. The overload that takes a plan leaves this check to its caller.
Result<DiffTotals> diffTotals(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::vector<std::string>& revs) {
  const ChangeSize size = TRY(changeSize(ctx, git, dir, revs, kSizeWalk));
  if (size.over) return Fail(ErrChangeTooLarge);
  return diffTotals(ctx, git, dir, revs, planOf(size));
}

Result<DiffTotals> diffTotals(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::vector<std::string>& revs,
                              const DiffPlan& plan) {
  // One short line: " 3 files changed, 10 insertions(+), 2 deletions(-)", parts left out at 0.
  auto out = TRY(gitDiff(ctx, git, dir, {"--shortstat", plan.renames}, revs, 4096, plan.weight));
  DiffTotals t;
  // Parts are recognised by their second word, not by position: "3 files changed, 2 deletions(-)"
  // gives 3 files, 0 added and 2 deleted. The prefixes match singular and plural alike, and empty
  // output leaves all three at 0.
  for (const std::string& part : base::Split(base::Trim(out.out), ",")) {
    const std::vector<std::string> words = base::Fields(part);
    if (words.size() < 2) continue;
    const std::int64_t n = internal::parseInt(words[0]);
    if (words[1].starts_with("file"))
      t.files = n;
    else if (words[1].starts_with("insertion"))
      t.added = n;
    else if (words[1].starts_with("deletion"))
      t.deleted = n;
  }
  return t;
}

Status fileCounts(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::vector<std::string>& revs, Weight weight, PatchFile& file) {
  // Only the file's paths: the old one too, so git still sees a rename as one.
  std::vector<std::string> args = revs;
  args.push_back("--");
  // "literal" turns off pattern matching, so a file named "a[1].txt" matches itself and not
  // "a1.txt".
  args.push_back(":(literal)" + file.Path);
  if (!file.OldPath.empty() && file.OldPath != file.Path)
    args.push_back(":(literal)" + file.OldPath);
  auto out =
      TRY(gitDiff(ctx, git, dir, {"--numstat", "--find-renames", "-z"}, args, kDiffLimit, weight));
  Numstat ns = parseNumstat(nulPieces(out.out, out.limited));
  if (ns.binary.contains(file.Path)) {
    // A binary file loses any lines parsed for it. A path git gives no counts for keeps the ones
    // it came with.
    file.Binary = true;
    file.Added = file.Deleted = 0;
    file.Lines.clear();
  } else if (auto it = ns.counts.find(file.Path); it != ns.counts.end()) {
    file.Added = it->second.first;
    file.Deleted = it->second.second;
  }
  // git counts a change of type (a file that becomes a link) as one path of two sections: the
  // section that deletes the file adds nothing, the one that makes it deletes nothing.
  if (file.Status == FileStatus::kDeleted) file.Added = 0;
  // A file of 10 lines replaced by a link counts as 1 added and 10 deleted: the deleting section
  // keeps 0 and 10, the adding one 1 and 0.
  if (file.Status == FileStatus::kAdded) file.Deleted = 0;
  return {};
}

}  // namespace internal

Result<std::vector<Change>> CommitFileChanges(const base::Context& ctx, std::string_view git,
                                              const std::string& dir, const std::string& commit,
                                              std::size_t limit, std::size_t max_paths) {
  auto base = TRY(internal::diffBase(ctx, git, dir, commit));
  return diffChanges(ctx, git, dir, {base, commit}, limit, max_paths);
}

Result<std::vector<Change>> CompareChanges(const base::Context& ctx, std::string_view git,
                                           const std::string& dir, const std::string& a,
                                           const std::string& b, std::size_t limit,
                                           std::size_t max_paths) {
  if (a.empty() || b.empty()) return Fail(kEmptyComparison);
  return diffChanges(ctx, git, dir, {threeDot(a, b)}, limit, max_paths);
}

Result<DiffText> CommitDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::string& commit, std::size_t limit) {
  auto base = TRY(internal::diffBase(ctx, git, dir, commit));
  return internal::rawDiff(ctx, git, dir, {base, commit}, limit);
}

// Picks the same base as diffBase but keeps the whole parent list from the one rev-list run, so
// callers need not ask git again.
Result<DiffRange> CommitRange(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& commit) {
  auto ids = TRY(internal::revParents(ctx, git, dir, commit));
  if (ids.empty()) return Fail(ErrCommitNotFound);
  DiffRange range;
  range.parents.assign(ids.begin() + 1, ids.end());
  const std::string base =
      range.parents.empty() ? TRY(internal::emptyTree(ctx, git, dir)) : range.parents[0];
  range.revs = {base, commit};
  return range;
}

// Runs no git, so a revision that does not exist only shows as a failure when the range is read. A
// comparison has no parents to report.
Result<DiffRange> CompareRange(const std::string& base_rev, const std::string& head) {
  if (base_rev.empty() || head.empty()) return Fail(kEmptyComparison);
  return DiffRange{{}, {threeDot(base_rev, head)}};
}

Result<bool> StreamDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                        const DiffRange& range, std::size_t limit, const DiffChunks& sink) {
  return internal::streamDiff(ctx, git, dir, range.revs, limit, sink);
}

Result<DiffTotals> RangeTotals(const base::Context& ctx, std::string_view git,
                               const std::string& dir, const DiffRange& range) {
  return internal::diffTotals(ctx, git, dir, range.revs);
}

Result<DiffText> CompareDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& a, const std::string& b, std::size_t limit) {
  if (a.empty() || b.empty()) return Fail(kEmptyComparison);
  return internal::rawDiff(ctx, git, dir, {threeDot(a, b)}, limit);
}

Result<std::string> BlobText(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& rev, const std::string& path, std::size_t limit) {
  RunOptions ro;
  // One byte past the limit tells a file of exactly the limit from a longer one.
  ro.output_limit = limit + 1;
  auto out = TRY(runWith(ctx, git, WithRevs({"-C", dir, "show"}, {rev + ":" + path}), ro));
  // With a limit of 100 up to 101 bytes are read: a file of 100 is returned whole, and one of 101
  // is refused rather than returned cut.
  if (out.limited || out.out.size() > limit)
    return Fail(Error(base::Sprintf("bestand groter dan %d bytes", limit)));
  return std::move(out.out);
}

// Returns only the output, so a caller cannot tell from the result whether git ended with 0 or
// with the allowed status.
Result<std::string> runAllow(const base::Context& ctx, std::string_view git,
                             const std::optional<base::Env>& env, int allowed_exit,
                             const std::vector<std::string>& args) {
  RunOptions ro;
  ro.env = env;
  ro.allowed_exit = allowed_exit;
  auto out = TRY(runWith(ctx, git, args, ro));
  return std::move(out.out);
}

}  // namespace wendrix::gitrepo
