// Helpers shared by the query sources of this module; not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slots.h"
#include "gitrepo/diff.h"

namespace wendrix::gitrepo::internal {

// "-c core.quotePath=false -C dir" followed by the arguments.
std::vector<std::string> queryArgs(const std::string& dir, std::initializer_list<std::string> args);

// The revision, or "HEAD" when it is empty.
inline std::string revOrHead(const std::string& rev) { return rev.empty() ? "HEAD" : rev; }

// A decimal integer filling the whole text, else 0.
std::int64_t parseInt(std::string_view s);

// The first 10 characters of an id, empty when it is shorter.
inline std::string shortID(const std::string& sha) {
  return sha.size() >= 10 ? sha.substr(0, 10) : std::string();
}

// The non-empty lines of the trimmed text (lines themselves untrimmed).
std::vector<std::string> nameList(std::string_view out);

// The id of the empty tree in the repository's object format (SHA-1 or SHA-256), the diff base
// of a root commit.
Result<std::string> emptyTree(const base::Context& ctx, std::string_view git,
                              const std::string& dir);

// The commit's id followed by its parents' ids ("rev-list --parents -n 1"); empty when git names
// nothing.
Result<std::vector<std::string>> revParents(const base::Context& ctx, std::string_view git,
                                            const std::string& dir, const std::string& commit);

// The first parent, or the empty tree for a root commit; ErrCommitNotFound when git names
// nothing.
Result<std::string> diffBase(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& commit);

// Writes the settings every repository gets at its creation: smart HTTP both ways and
// receiving into the current branch.
Status applySettings(std::string_view git, const std::string& dir);

// A branch name that git could read as an option, or that the write commands refuse to take
// from a user: empty, beginning with "-", holding "..", white space or a control character.
bool safeBranch(std::string_view name);

// Whether a run's cost grows with what it reads (diffs, archives): then it takes a place at the
// gate of large git reads (gate.h).
enum class Weight { kLight, kHeavy };

// Runs git with exactly the arguments and hands its standard output to the sink as it comes
// (archives, raw files, diffs). A sink error stops git and is returned; a failed git is its
// standard error, trimmed (at most 64 KiB kept). A heavy run holds its place at the gate only
// while its sink keeps up: one that waits on a slow client gives the place up and takes a new
// turn before it reads on, so a slow reader never keeps other reads out.
Status stream(const base::Context& ctx, const std::function<Status(std::string_view)>& sink,
              std::string_view git, std::vector<std::string> args, Weight weight = Weight::kLight);

// A place among the git processes that run at once, held for one run; waits for one as long
// as the context lets it.
Result<base::Slots::Lease> gitSlot(const base::Context& ctx);

// Runs git with exactly the arguments in a place of gitSlot and hands each record of its
// standard output (the text before each NUL; a last one without NUL too) to each as it comes,
// none held; each returns false to stop git there, which is no failure. A record longer than
// max bytes is handed on as its first max bytes, the rest read and dropped. A failed git is
// stream's failure.
Status streamRecords(const base::Context& ctx, std::string_view git, std::vector<std::string> args,
                     const std::function<bool(std::string_view)>& each,
                     std::size_t max = std::numeric_limits<std::size_t>::max());

// One field of a record that streamFields read: its text up to the field's bound, and whether
// the field was longer (then cut at a character boundary).
struct Field {
  std::string text;
  bool cut = false;
};
// Runs git with exactly the arguments in a place of gitSlot, reading its standard output as
// NUL-ended fields, caps.size() to a record (the last field of the output may lack its NUL, as
// "-z" prints commits), and hands each record to each as it comes; each returns false to stop
// git there, which is no failure. A field is held up to its bound in caps: what lies past it
// is read and dropped. A failed git is stream's failure.
Status streamFields(const base::Context& ctx, std::string_view git, std::vector<std::string> args,
                    const std::vector<std::size_t>& caps,
                    const std::function<bool(std::vector<Field>&)>& each);

// A folder removed with everything in it when the guard goes.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};




// What a diff range changes before git looks for renames, counted by reading only the trees
// that differ: files added, deleted and changed in place (a renamed file is a deletion and an
// addition). Counting stops once more than its bound of paths changed (over).
// A change of at most kLightPaths paths is weighed too: the bytes of its changed files, both
// sides, counted until they pass kLightBytes (links counted, a submodule's commit not).
struct ChangeSize {
  std::size_t added = 0, deleted = 0, modified = 0;
  bool over = false;
  std::uint64_t bytes = 0;
  std::size_t paths() const { return added + deleted + modified; }
};
// The change of the revisions as git diff takes them (two revisions, or one "a...b", which
// compares b with the merge base), counted up to max paths. Fails as git fails for a revision
// it cannot find.
Result<ChangeSize> changeSize(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::vector<std::string>& revs,
                              std::size_t max);

// How far the count goes for a diff that has no bound of its own: a larger change is looked at
// as one past the rename limit.
inline constexpr std::size_t kSizeWalk = 20000;
// git's own rename limit: it looks for renamed files that were edited too only while the
// deleted files times the added files stay within its square. Its matching of files by their
// base names passes that limit by, at a few kilobytes a file (900 MB for 100,000 renames), so a
// change past it is asked for renames of unchanged files only.
inline constexpr std::size_t kRenameLimit = 1000;
// The rename option of git diff for a change of that size: "--find-renames" within the rename
// limit, else "--find-renames=100%" (files moved with their content unchanged).
std::string renameOption(const ChangeSize& size);

// A change that git diffs in little time and memory whatever else runs: at most this many
// changed paths, of at most this many bytes on both sides together. Its diff takes no place at
// the gate of large git reads, so it never waits behind large ones.
inline constexpr std::size_t kLightPaths = 300;
inline constexpr std::uint64_t kLightBytes = std::uint64_t{2} << 20;
Weight weightOf(const ChangeSize& size);

// How git diffs a change, decided from its size before git runs: the rename option
// (renameOption) and the weight of each diff run (weightOf).
struct DiffPlan {
  std::string renames;
  Weight weight = Weight::kHeavy;
};
DiffPlan planOf(const ChangeSize& size);
// planOf the change of the revisions counted up to kSizeWalk paths.
Result<DiffPlan> planOfRevs(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::vector<std::string>& revs);

// git's unified diff over the revisions (after "--end-of-options") handed to the sink as it
// comes, at most limit bytes of it; true when git printed more and was stopped. A sink error
// stops git and is returned. git runs as planOfRevs says, or as the plan given says.
Result<bool> streamDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                        const std::vector<std::string>& revs, std::size_t limit,
                        const DiffChunks& sink);
Result<bool> streamDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                        const std::vector<std::string>& revs, const DiffPlan& plan,
                        std::size_t limit, const DiffChunks& sink);

// The same diff gathered whole, at most limit bytes of it.
Result<DiffText> rawDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                         const std::vector<std::string>& revs, std::size_t limit);

// git's own count of the whole diff over the revisions, run as the plan given says; without
// one, a change of more than kSizeWalk changed paths fails with ErrChangeTooLarge (git would
// hold every path to count them) and a smaller one is counted as planOf says.
Result<DiffTotals> diffTotals(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::vector<std::string>& revs);
Result<DiffTotals> diffTotals(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::vector<std::string>& revs,
                              const DiffPlan& plan);

// Sets the file's line counts (or its binary mark) to git's own count of its change over the
// revisions, for a file whose diff was read only in part; git's run has the weight of the
// whole change's plan.
Status fileCounts(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::vector<std::string>& revs, Weight weight, PatchFile& file);

}  // namespace wendrix::gitrepo::internal
