// Read queries on a bare repository: commit pages and ranges, single commits, trees, file
// contents and sizes, refs, branch and tag names, existence tests and counts. Every query takes
// a cancellation context, the git program and the repository directory first, runs git through
// run() and parses its output into plain records; nothing is cached or kept. User-given
// revisions follow "--end-of-options" and paths follow "--", so neither can act as an option.
// An empty repository, an unborn HEAD or a missing revision gives an empty result where the
// query says so. Uses base.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::gitrepo {

// One commit as pages, events and the API see it.
struct Commit {
  std::string SHA;
  std::string Short;      // The first 10 characters of SHA; empty when SHA is shorter.
  std::string Author;     // Author name.
  std::string Email;      // Author e-mail.
  std::string Date;       // Author date "YYYY-MM-DD" in the author's zone; full log format only.
  std::int64_t Unix = 0;  // Author time in seconds since 1970.
  std::string Subject;
  std::string Body;  // The rest of the message, trimmed; empty when not asked for.
  bool Cut = false;  // The message is longer than Subject and Body hold: its bound cut them.
};

// One tree entry. Name is the name inside the listed directory (Tree) or the full path from the
// root (TreeAll), exactly as stored: names are read NUL-separated, never quoted.
struct Entry {
  std::string Mode;  // "100644", "040000", "160000", ...
  std::string Type;  // "blob", "tree" or "commit" (a submodule).
  std::string SHA;
  std::string Name;
};

// One branch for listings (filled by the branch listing).
struct BranchTip {
  std::string Name;     // Short name.
  std::string SHA;      // The tip's id.
  std::string Subject;  // The tip commit's subject.
  std::string Date;     // The creator date as decimal seconds since 1970.
};

// One tag for the tags page (filled by the tag listing).
struct TagInfo {
  std::string Name;
  bool Annotated = false;  // The ref points to a tag object.
  std::string Message;     // An annotated tag's message, trimmed; empty for a light tag.
  std::string CommitSHA;   // The commit, peeled through the tag object.
  std::string CommitSubject;
  std::int64_t Unix = 0;  // Tagger date of an annotated tag, committer date of a light one.
};

// One commit brought in by a push.
struct PushedCommit {
  std::string SHA;
  std::string Email;  // Author e-mail.
  std::string Name;   // Author name.
  std::int64_t Unix = 0;
};

// One commit message for merge-request texts.
struct Message {
  std::string Subject;
  std::string Body;  // Trimmed.
  std::string Author;
  std::string Email;
  bool Merge = false;  // More than one parent.
  bool Cut = false;    // The message is longer than Subject and Body hold.
};

// Show's answer for a revision that names no commit: "commit niet gevonden".
extern const Error ErrCommitNotFound;

// The marker after a cut file: a line break, "…", a blank and the Dutch word (13 bytes).
inline constexpr std::string_view kCutMarker = "\n\xE2\x80\xA6 afgekapt";

// How much of a commit's message a query keeps: the subject and the body each up to their
// bound in bytes, cut at a character boundary (the commit then marked Cut). git's output past a
// bound is read and dropped, never held, so a message of any size costs a query no more than
// its bound. Authors' names and e-mails are kept up to kNameBytes.
struct MessageBound {
  std::size_t subject = 0;
  std::size_t body = 0;
};
// A commit among others (lists, histories, events) and a commit shown on its own.
inline constexpr MessageBound kRowMessage{1 << 10, 4 << 10};
inline constexpr MessageBound kPageMessage{16 << 10, 64 << 10};
inline constexpr std::size_t kNameBytes = 1 << 10;

// Commit queries, newest first unless said otherwise. An empty revision stands for HEAD.
Result<std::vector<Commit>> LogPage(const base::Context& ctx, std::string_view git,
                                    const std::string& dir, const std::string& rev, int skip,
                                    int count, MessageBound bound = kRowMessage);
Result<std::vector<Commit>> Log(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& rev, int count);
// ErrCommitNotFound when the revision names no commit. The message is kept to kPageMessage.
Result<Commit> Show(const base::Context& ctx, std::string_view git, const std::string& dir,
                    const std::string& rev);
// The commits reachable from new_id and not from old_id (all of them when old_id is all
// zeros); nothing, without running git, when new_id is all zeros. A limit above 0 keeps only
// the newest limit commits, and git stops there.
Result<std::vector<Commit>> RangeLog(const base::Context& ctx, std::string_view git,
                                     const std::string& dir, const std::string& old_id,
                                     const std::string& new_id, int limit = 0);
// The messages of the commits RangeLog lists, in its order and window (blank ones left out), as
// their authors wrote them: the first paragraph keeps its line feeds, which the subject of a
// Commit folds into blanks. Each is kept to kPageMessage.body bytes.
Result<std::vector<std::string>> RangeMessages(const base::Context& ctx, std::string_view git,
                                               const std::string& dir, const std::string& old_id,
                                               const std::string& new_id, int limit = 0);
// The newest count (1..100) messages, oldest first, each kept to the bound.
Result<std::vector<Message>> Messages(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& rev, int count,
                                      MessageBound bound = kRowMessage);
// The newest commit touching path (the whole tree when empty); a zero Commit when there is none.
Result<Commit> LastCommit(const base::Context& ctx, std::string_view git, const std::string& dir,
                          const std::string& rev, const std::string& path);
// For every path and directory touched by the newest commits, the newest of them, held
// compact: each commit once, each path once in one text, the paths sorted. What it costs is
// the paths' bytes and some 50 more a path, however many paths each commit touched.
struct Touched {
  struct Path {
    std::uint32_t at = 0, len = 0;  // In names.
    std::uint32_t commit = 0;       // In commits.
  };
  std::vector<Commit> commits;
  std::string names;        // Every path, one after the other.
  std::vector<Path> paths;  // Sorted by path.

  // From the commits and (path, index in commits) pairs: of a path given more than once the
  // first pair counts; a pair whose index lies past the commits is left out.
  static Touched Of(std::vector<Commit> commits,
                    const std::vector<std::pair<std::string_view, std::uint32_t>>& paths);
  // The newest commit that touched the path, or null.
  const Commit* Find(std::string_view path) const;
  std::string_view Name(const Path& p) const { return std::string_view(names).substr(p.at, p.len); }
};
// The newest 400 commits are read, as git prints them, and at most kTouchPaths paths: the
// paths of older commits past that bound are left out.
inline constexpr std::size_t kTouchPaths = 250000;
Result<Touched> Touch(const base::Context& ctx, std::string_view git, const std::string& dir,
                      const std::string& rev);
Result<std::vector<PushedCommit>> CommitsSince(const base::Context& ctx, std::string_view git,
                                               const std::string& dir, const std::string& old_id,
                                               const std::string& new_id);
// Every commit that a branch reaches, each once, read by one git run however many branches
// there are; nothing for an empty history.
Result<std::vector<PushedCommit>> BranchCommits(const base::Context& ctx, std::string_view git,
                                                const std::string& dir);

// Tree and file queries. Tree lists one directory (the root when path is empty); a missing
// path or revision is an error.
Result<std::vector<Entry>> Tree(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& rev,
                                const std::string& path);
Result<std::vector<Entry>> TreeAll(const base::Context& ctx, std::string_view git,
                                   const std::string& dir, const std::string& rev);
// TreeAll's entries handed to each one at a time as git prints them, none held; each returns
// false to stop git there. No history or no such revision: no entries and no error.
Status WalkTree(const base::Context& ctx, std::string_view git, const std::string& dir,
                const std::string& rev, const std::function<bool(Entry&&)>& each);

struct BlobContent {
  std::string text;     // At most limit bytes, then kCutMarker when the file is longer.
  bool binary = false;  // The file holds a NUL byte; text is then empty.
};
// A file's contents for display. git is stopped once more than limit bytes (and at least
// git's 8000-byte binary-detection window) were read, so a huge file costs no memory; a NUL
// byte within what was read marks the file binary.
Result<BlobContent> Blob(const base::Context& ctx, std::string_view git, const std::string& dir,
                         const std::string& rev, const std::string& path, std::int64_t limit);
Result<std::int64_t> BlobSize(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& rev,
                              const std::string& path);

// Ref queries and tests.
// Full ref name to object id (an annotated tag maps to its tag object).
Result<std::unordered_map<std::string, std::string>> Refs(const base::Context& ctx,
                                                          std::string_view git,
                                                          const std::string& dir);
Result<std::vector<std::string>> Branches(const base::Context& ctx, std::string_view git,
                                          const std::string& dir);
Result<std::vector<std::string>> Tags(const base::Context& ctx, std::string_view git,
                                      const std::string& dir);
// What a name from a page, a form or the API reads. A repository holds refs of every name a
// pusher chose, outside branches and tags too ("refs/stable/1.0", "refs/remotes/main"), and
// git's own lookup of a name tries several of them, some before the branch; so a name is never
// handed to git as it is, but read here by one rule, everywhere:
//   1. a full object id (40 or 64 hexadecimal digits) is that object;
//   2. 7 to 63 hexadecimal digits are the one commit whose id begins with them, when a commit's
//      does; when several do, the name reads nothing (git would refuse it as ambiguous);
//   3. HEAD is the branch the repository's HEAD points at;
//   4. otherwise the first of NameCandidates that the repository has: its branch, then its tag.
// Nothing else: no other ref, no revision expression ("main~1" is no name).

// A full object id, in either case.
bool IsObjectID(std::string_view text);
// 7 to 63 hexadecimal digits, in either case: a text that may abbreviate an object id.
bool IsAbbrevID(std::string_view text);

// The full ref names a name may stand for, in the order they are tried: a name that spells a
// branch or tag in full ("refs/heads/x", "refs/tags/x") is that ref alone, and one that begins
// with "heads/" or "tags/" first that ref, as git reads it; then the branch of that name, then
// the tag (before the tag, where git's own order for a short name would take the tag). None
// for the empty name and for the full name of a ref outside branches and tags.
std::vector<std::string> NameCandidates(std::string_view name);

// A revision git finds nothing for, whatever refs the repository holds (no ref can have a
// component that begins with "."): what a name that reads nothing reaches git as, so that git's
// own lookup never takes another ref in its place.
inline constexpr std::string_view kNoRef = "refs/.none";

// What a name reads.
struct Resolved {
  std::string ref;  // The branch's or tag's full ref name; empty for an object id.
  std::string id;   // The object (a tag's own object for an annotated tag); empty for nothing.
  bool Found() const { return !id.empty(); }
  // What git is asked for it: the object id, or kNoRef.
  std::string Rev() const { return id.empty() ? std::string(kNoRef) : id; }
};
// What the name reads, by the rule above; nothing (no error) for a name that reads nothing.
Result<Resolved> ResolveName(const base::Context& ctx, std::string_view git, const std::string& dir,
                             std::string_view name);
// The commit an id from a page or the API names, for what takes commit ids only: a full id as
// it is (lower-cased), an abbreviated one (7 to 63 hexadecimal digits) as the one commit whose id
// begins with it; empty for any other text and when no commit, or several, match. Branches and
// tags are not asked: a branch named like a commit's abbreviated id never stands in for it.
Result<std::string> CommitOfID(const base::Context& ctx, std::string_view git,
                               const std::string& dir, std::string_view id);

// A name followed by parent steps, each "~" or "^" with an optional decimal count ("main~2",
// "v1^", "HEAD~1^2"): the name and the steps. For a text with anything else after its name, or
// with no name before its steps, the whole text and no steps.
struct Ancestry {
  std::string name;
  std::string steps;
};
Ancestry SplitAncestry(std::string_view rev);
// What a revision typed by a user reads: its name read by ResolveName, then its parent steps.
// Gives what git is asked for it: the name's object id followed by the steps, or kNoRef when the
// name reads nothing.
Result<std::string> ResolveRevision(const base::Context& ctx, std::string_view git,
                                    const std::string& dir, std::string_view rev);

// Whether the repository has the ref of exactly that full name; false for a name that does not
// begin with "refs/" (without running git) and on any failure.
bool HasRef(const base::Context& ctx, std::string_view git, const std::string& dir,
            const std::string& ref);
// The id the ref of exactly that full name points at (a tag's object for an annotated tag);
// empty when the repository has no such ref.
Result<std::string> RefID(const base::Context& ctx, std::string_view git, const std::string& dir,
                          const std::string& ref);
// False for an empty name (without running git) and on any failure.
bool HasBranch(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& name);
bool HasCommit(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& id);

struct Counts {
  std::int64_t commits = 0;  // Reachable from the revision.
  std::int64_t branches = 0;
  std::int64_t tags = 0;
};
// Commits reachable from the revision (none for an empty history, also of a revision that
// does not exist), and the repository's branches and tags.
Result<Counts> Stats(const base::Context& ctx, std::string_view git, const std::string& dir,
                     const std::string& rev);
// "git log --oneline from..to", trimmed: one line per commit.
Result<std::string> DiffStat(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& from, const std::string& to);
// The subjects of the newest count commits, each kept to kRowMessage.subject bytes; the revision
// is passed as it is (no HEAD default).
Result<std::vector<std::string>> Subjects(const base::Context& ctx, std::string_view git,
                                          const std::string& dir, const std::string& rev,
                                          int count);

}  // namespace wendrix::gitrepo
