// Commit queries: pages of the log, single commits, ranges, messages, the last commit of a
// path and of every path.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

using internal::parseInt;
using internal::queryArgs;
using internal::revOrHead;
using internal::shortID;

const Error ErrCommitNotFound("commit niet gevonden");

namespace internal {

// What the field handler returns through the stream to stop git early; never leaves
// streamFields.
const Error kFieldsDone("enough commits");

Status streamFields(const base::Context& ctx, std::string_view git, std::vector<std::string> args,
                    const std::vector<std::size_t>& caps,
                    const std::function<bool(std::vector<Field>&)>& each) {
  if (caps.empty()) return {};
  auto slot = TRY(gitSlot(ctx));
  std::vector<Field> rec(caps.size());
  std::size_t at = 0;  // The field being read.
  // The field's next piece, of which no more is held than one byte past its bound (which tells
  // a longer field from one of exactly the bound).
  auto put = [&](std::string_view piece) {
    Field& f = rec[at];
    const std::size_t room = caps[at] + 1 - std::min(caps[at] + 1, f.text.size());
    f.text.append(piece.substr(0, std::min(room, piece.size())));
  };
  // Ends the field; after the record's last one hands the record on. False: stop git.
  auto close = [&]() -> bool {
    Field& f = rec[at];
    if (f.text.size() > caps[at]) {
      f.text.resize(base::CutBytes(f.text, caps[at]).size());
      f.cut = true;
    }
    if (++at < rec.size()) return true;
    at = 0;
    const bool more = each(rec);
    for (Field& done : rec) {
      done.text.clear();
      done.cut = false;
    }
    return more;
  };
  auto sink = [&](std::string_view chunk) -> Status {
    for (;;) {
      const std::size_t nul = chunk.find('\0');
      put(chunk.substr(0, nul));
      if (nul == std::string_view::npos) return {};
      if (!close()) return Fail(kFieldsDone);
      chunk.remove_prefix(nul + 1);
    }
  };
  Status st = stream(ctx, sink, git, std::move(args));
  if (!st && st.error().Is(kFieldsDone)) return {};
  // "-z" separates commits: the last commit's last field has no NUL after it.
  if (st && at + 1 == rec.size()) (void)close();
  return st;
}

}  // namespace internal

namespace {

// The most bytes kept of an object id, a date or a time (and four times it of the parents).
constexpr std::size_t kIDBytes = 64;

constexpr char kFieldSep = '\x1f';
// The fields of a commit, each ended by NUL ("-z" ends each commit with one too): git stops a
// message at a NUL byte, so no field holds one.
constexpr const char* kFullFormat = "--format=%H%x00%an%x00%ae%x00%ad%x00%at%x00%s%x00%b";
constexpr const char* kMessageFormat = "--format=%an%x00%ae%x00%P%x00%s%x00%b";
constexpr const char* kLastFormat = "--format=%H%x00%an%x00%ae%x00%at%x00%s";
constexpr const char* kTouchFormat = "--format=%H%x1f%an%x1f%at%x1f%s";
constexpr const char* kPushedFormat = "--format=%H%x1f%ae%x1f%an%x1f%at";

// The most bytes Touch holds of one record of git's output (a path, or a commit's header with
// its subject, which is then cut to its bound).
constexpr std::size_t kTouchRecord = 64 << 10;

// The most bytes of paths that Touch gathers.
constexpr std::size_t kTouchBytes = 32 << 20;

// Each path once, the first time it comes, in one text; then sorted into a Touched.
class TouchedPaths {
 public:
  TouchedPaths() = default;
  TouchedPaths(const TouchedPaths&) = delete;
  TouchedPaths& operator=(const TouchedPaths&) = delete;

  // False when the path came before.
  bool Add(std::string_view path, std::uint32_t commit) {
    const Touched::Path p{static_cast<std::uint32_t>(names_.size()),
                          static_cast<std::uint32_t>(path.size()), commit};
    names_.append(path);
    if (seen_.insert(p).second) return true;
    names_.resize(p.at);
    return false;
  }
  std::size_t Count() const { return seen_.size(); }
  std::size_t Bytes() const { return names_.size(); }

  Touched Done(std::vector<Commit> commits) {
    Touched t;
    t.commits = std::move(commits);
    t.paths.assign(seen_.begin(), seen_.end());
    seen_.clear();
    t.names = std::move(names_);
    std::sort(t.paths.begin(), t.paths.end(), [&t](const Touched::Path& a, const Touched::Path& b) {
      return t.Name(a) < t.Name(b);
    });
    return t;
  }

 private:
  std::string_view name(const Touched::Path& p) const {
    return std::string_view(names_).substr(p.at, p.len);
  }
  struct Hash {
    const TouchedPaths* of;
    std::size_t operator()(const Touched::Path& p) const {
      return std::hash<std::string_view>()(of->name(p));
    }
  };
  struct Same {
    const TouchedPaths* of;
    bool operator()(const Touched::Path& a, const Touched::Path& b) const {
      return of->name(a) == of->name(b);
    }
  };
  std::string names_;
  std::unordered_set<Touched::Path, Hash, Same> seen_{16, Hash{this}, Same{this}};
};

// The bounds of kFullFormat's fields.
std::vector<std::size_t> fullCaps(MessageBound bound) {
  return {kIDBytes, kNameBytes, kNameBytes, kIDBytes, kIDBytes, bound.subject, bound.body};
}

// Runs git log with kFullFormat and "-z" and reads its commits with their fields bounded.
Result<std::vector<Commit>> fullLog(const base::Context& ctx, std::string_view git,
                                    std::vector<std::string> args, MessageBound bound) {
  std::vector<Commit> commits;
  TRY(internal::streamFields(ctx, git, std::move(args), fullCaps(bound),
                             [&](std::vector<internal::Field>& f) {
                               Commit c;
                               c.SHA = std::move(f[0].text);
                               c.Short = shortID(c.SHA);
                               c.Author = std::move(f[1].text);
                               c.Email = std::move(f[2].text);
                               c.Date = std::move(f[3].text);
                               c.Unix = parseInt(f[4].text);
                               c.Subject = std::move(f[5].text);
                               c.Body = base::Trim(f[6].text);
                               c.Cut = f[5].cut || f[6].cut;
                               commits.push_back(std::move(c));
                               return true;
                             }));
  return commits;
}

// "new" and, when old is a real id, "^old": the commits of new that old lacks. The caret form
// can follow "--end-of-options", where "--not" would be read as a revision.
std::vector<std::string> rangeArgs(const std::string& dir, std::initializer_list<std::string> head,
                                   const std::string& old_id, const std::string& new_id) {
  std::vector<std::string> revs{new_id};
  if (!allZero(old_id)) revs.push_back("^" + old_id);
  return WithRevs(queryArgs(dir, head), std::move(revs));
}

}  // namespace

Result<std::vector<Commit>> LogPage(const base::Context& ctx, std::string_view git,
                                    const std::string& dir, const std::string& rev, int skip,
                                    int count, MessageBound bound) {
  if (count <= 0) count = 1;
  std::vector<std::string> args =
      queryArgs(dir, {"log", "-z", kFullFormat, "--date=short", "-n" + std::to_string(count)});
  if (skip > 0) args.push_back("--skip=" + std::to_string(skip));
  auto out = fullLog(ctx, git, WithRevs(std::move(args), {revOrHead(rev)}), bound);
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<Commit>{};
    return Fail(out.error());
  }
  return out;
}

Result<std::vector<Commit>> Log(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& rev, int count) {
  return LogPage(ctx, git, dir, rev, 0, count);
}

Result<Commit> Show(const base::Context& ctx, std::string_view git, const std::string& dir,
                    const std::string& rev) {
  auto commits = TRY(LogPage(ctx, git, dir, rev, 0, 1, kPageMessage));
  if (commits.empty()) return Fail(ErrCommitNotFound);
  return std::move(commits.front());
}

Result<std::vector<Commit>> RangeLog(const base::Context& ctx, std::string_view git,
                                     const std::string& dir, const std::string& old_id,
                                     const std::string& new_id, int limit) {
  if (allZero(new_id)) return std::vector<Commit>{};
  // git takes a negative count as no limit.
  std::string count = "--max-count=" + std::to_string(limit > 0 ? limit : -1);
  auto out = fullLog(
      ctx, git, rangeArgs(dir, {"log", "-z", kFullFormat, "--date=short", count}, old_id, new_id),
      kRowMessage);
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<Commit>{};
    return Fail(out.error());
  }
  return out;
}

Result<std::vector<std::string>> RangeMessages(const base::Context& ctx, std::string_view git,
                                               const std::string& dir, const std::string& old_id,
                                               const std::string& new_id, int limit) {
  if (allZero(new_id)) return std::vector<std::string>{};
  std::string count = "--max-count=" + std::to_string(limit > 0 ? limit : -1);
  // "-z" ends each message with a NUL, which no message holds.
  std::vector<std::string> messages;
  Status st = internal::streamFields(
      ctx, git, rangeArgs(dir, {"log", "-z", "--format=%B", count}, old_id, new_id),
      {kPageMessage.body}, [&](std::vector<internal::Field>& f) {
        if (!base::TrimView(f[0].text).empty()) messages.push_back(std::move(f[0].text));
        return true;
      });
  if (!st) {
    if (emptyHistory(st.error())) return std::vector<std::string>{};
    return Fail(st.error());
  }
  return messages;
}

Result<std::vector<Message>> Messages(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& rev, int count,
                                      MessageBound bound) {
  count = std::clamp(count, 1, 100);
  std::vector<Message> msgs;
  Status st = internal::streamFields(
      ctx, git,
      WithRevs(queryArgs(dir, {"log", "-z", "--reverse", kMessageFormat, "--date=short",
                               "-n" + std::to_string(count)}),
               {revOrHead(rev)}),
      {kNameBytes, kNameBytes, kIDBytes * 4, bound.subject, bound.body},
      [&](std::vector<internal::Field>& f) {
        Message m;
        m.Author = std::move(f[0].text);
        m.Email = std::move(f[1].text);
        m.Merge = base::Fields(f[2].text).size() >= 2;
        m.Subject = std::move(f[3].text);
        m.Body = base::Trim(f[4].text);
        m.Cut = f[3].cut || f[4].cut;
        msgs.push_back(std::move(m));
        return true;
      });
  if (!st) {
    if (emptyHistory(st.error())) return std::vector<Message>{};
    return Fail(st.error());
  }
  return msgs;
}

Result<Commit> LastCommit(const base::Context& ctx, std::string_view git, const std::string& dir,
                          const std::string& rev, const std::string& path) {
  std::vector<std::string> paths;
  if (!path.empty()) paths.push_back(path);
  Commit c;
  Status st =
      internal::streamFields(ctx, git,
                             WithRevs(queryArgs(dir, {"log", "-z", "-1", kLastFormat}),
                                      {revOrHead(rev)}, std::move(paths)),
                             {kIDBytes, kNameBytes, kNameBytes, kIDBytes, kRowMessage.subject},
                             [&](std::vector<internal::Field>& f) {
                               c.SHA = std::move(f[0].text);
                               c.Short = shortID(c.SHA);
                               c.Author = std::move(f[1].text);
                               c.Email = std::move(f[2].text);
                               c.Unix = parseInt(f[3].text);
                               c.Subject = std::move(f[4].text);
                               c.Cut = f[4].cut;
                               return false;
                             });
  if (!st) {
    // With a path after "--" git names a missing revision (or the unborn HEAD of an empty
    // repository) a "bad revision"; that is no error here either.
    if (emptyHistory(st.error()) ||
        (!path.empty() && st.error().Text().starts_with("fatal: bad revision")))
      return Commit{};
    return Fail(st.error());
  }
  return c;
}

Result<Touched> Touch(const base::Context& ctx, std::string_view git, const std::string& dir,
                      const std::string& rev) {
  std::vector<Commit> commits;
  TouchedPaths paths;
  bool after_header = false;
  // Read as git prints it, one record (a commit's header, or one of its paths) at a time.
  // "-z" prints every path unquoted and NUL-terminated, so the paths are the names as stored and
  // match the names of the tree listings.
  Status st = internal::streamRecords(
      ctx, git,
      WithRevs(queryArgs(dir, {"log", kTouchFormat, "--name-only", "-z", "-n", "400"}),
               {revOrHead(rev)}),
      [&](std::string_view rec) {
        if (rec.find(kFieldSep) != std::string_view::npos) {
          auto f = base::Split(rec, std::string_view(&kFieldSep, 1));
          after_header = f.size() >= 4;
          if (!after_header) return true;
          Commit c;
          c.SHA = std::move(f[0]);
          c.Short = shortID(c.SHA);
          c.Author = base::CutBytes(f[1], kNameBytes);
          c.Unix = parseInt(f[2]);
          c.Cut = f[3].size() > kRowMessage.subject;
          c.Subject = base::CutBytes(f[3], kRowMessage.subject);
          commits.push_back(std::move(c));
          return true;
        }
        // git separates a header from its first path with one line feed.
        std::string_view path = rec;
        if (after_header && path.starts_with('\n')) path.remove_prefix(1);
        after_header = false;
        if (path.empty() || commits.empty()) return true;
        const auto newest = static_cast<std::uint32_t>(commits.size() - 1);
        // A path given already was given by a newer commit, which also gave its folders.
        while (paths.Add(path, newest)) {
          const std::size_t slash = path.rfind('/');
          if (slash == std::string_view::npos) break;
          path = path.substr(0, slash);
          if (path.empty() || path == ".") break;
        }
        return paths.Count() < kTouchPaths && paths.Bytes() < kTouchBytes;
      },
      kTouchRecord);
  if (!st && !emptyHistory(st.error())) return Fail(st.error());
  if (!st) return Touched{};
  return paths.Done(std::move(commits));
}

namespace {

// The log of kPushedFormat, one commit a line.
std::vector<PushedCommit> parsePushed(std::string_view out);

}  // namespace

Result<std::vector<PushedCommit>> CommitsSince(const base::Context& ctx, std::string_view git,
                                               const std::string& dir, const std::string& old_id,
                                               const std::string& new_id) {
  if (allZero(new_id)) return std::vector<PushedCommit>{};
  auto out = run(ctx, git, std::nullopt, rangeArgs(dir, {"log", kPushedFormat}, old_id, new_id));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<PushedCommit>{};
    return Fail(out.error());
  }
  return parsePushed(*out);
}

Result<std::vector<PushedCommit>> BranchCommits(const base::Context& ctx, std::string_view git,
                                                const std::string& dir) {
  auto out = run(ctx, git, std::nullopt, queryArgs(dir, {"log", kPushedFormat, "--branches"}));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<PushedCommit>{};
    return Fail(out.error());
  }
  return parsePushed(*out);
}

namespace {

std::vector<PushedCommit> parsePushed(std::string_view out) {
  std::vector<PushedCommit> commits;
  for (const auto& raw : base::Split(out, "\n")) {
    std::string_view line = base::TrimView(raw);
    if (line.empty() || line.find(kFieldSep) == std::string_view::npos) continue;
    auto f = base::Split(line, std::string_view(&kFieldSep, 1));
    if (f.size() < 4) continue;
    commits.push_back(
        PushedCommit{std::move(f[0]), std::move(f[1]), std::move(f[2]), parseInt(f[3])});
  }
  return commits;
}

}  // namespace

Touched Touched::Of(std::vector<Commit> commits,
                    const std::vector<std::pair<std::string_view, std::uint32_t>>& paths) {
  TouchedPaths gathered;
  for (const auto& [path, commit] : paths) {
    if (commit < commits.size()) (void)gathered.Add(path, commit);
  }
  return gathered.Done(std::move(commits));
}

const Commit* Touched::Find(std::string_view path) const {
  auto it = std::lower_bound(paths.begin(), paths.end(), path,
                             [this](const Path& p, std::string_view v) { return Name(p) < v; });
  if (it == paths.end() || Name(*it) != path) return nullptr;
  return &commits[it->commit];
}

}  // namespace wendrix::gitrepo
