// Commit queries: pages of the log, single commits, ranges, messages, the last commit of a
// path and of every path.
#include <algorithm>

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

using internal::parseInt;
using internal::queryArgs;
using internal::revOrHead;
using internal::shortID;

const Error ErrCommitNotFound("commit niet gevonden");

namespace {

constexpr char kFieldSep = '\x1f';
constexpr const char* kFullFormat = "--format=%H%x1f%an%x1f%ae%x1f%ad%x1f%at%x1f%s%x1f%b%x1e";
constexpr const char* kMessageFormat = "--format=%an%x1f%ae%x1f%P%x1f%s%x1f%b%x1e";
constexpr const char* kLastFormat = "--format=%H%x1f%an%x1f%ae%x1f%at%x1f%s";
constexpr const char* kTouchFormat = "--format=%H%x1f%an%x1f%at%x1f%s";
constexpr const char* kPushedFormat = "--format=%H%x1f%ae%x1f%an%x1f%at";

// The records of a log printed with a 0x1E record separator, each split at 0x1F.
std::vector<std::vector<std::string>> records(std::string_view out) {
  std::vector<std::vector<std::string>> recs;
  for (const auto& piece : base::Split(out, "\x1e")) {
    std::string_view rec = base::TrimView(piece);
    if (rec.empty()) continue;
    recs.push_back(base::Split(rec, std::string_view(&kFieldSep, 1)));
  }
  return recs;
}

std::vector<Commit> parseFullLog(std::string_view out) {
  std::vector<Commit> commits;
  for (auto& f : records(out)) {
    if (f.size() < 6) continue;
    Commit c;
    c.SHA = std::move(f[0]);
    c.Short = shortID(c.SHA);
    c.Author = std::move(f[1]);
    c.Email = std::move(f[2]);
    c.Date = std::move(f[3]);
    c.Unix = parseInt(f[4]);
    c.Subject = std::move(f[5]);
    if (f.size() > 6) c.Body = base::Trim(f[6]);
    commits.push_back(std::move(c));
  }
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
                                    int count) {
  if (count <= 0) count = 1;
  std::vector<std::string> args =
      queryArgs(dir, {"log", kFullFormat, "--date=short", "-n" + std::to_string(count)});
  if (skip > 0) args.push_back("--skip=" + std::to_string(skip));
  auto out = run(ctx, git, std::nullopt, WithRevs(std::move(args), {revOrHead(rev)}));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<Commit>{};
    return Fail(out.error());
  }
  return parseFullLog(*out);
}

Result<std::vector<Commit>> Log(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& rev, int count) {
  return LogPage(ctx, git, dir, rev, 0, count);
}

Result<Commit> Show(const base::Context& ctx, std::string_view git, const std::string& dir,
                    const std::string& rev) {
  auto commits = TRY(LogPage(ctx, git, dir, rev, 0, 1));
  if (commits.empty()) return Fail(ErrCommitNotFound);
  return std::move(commits.front());
}

Result<std::vector<Commit>> RangeLog(const base::Context& ctx, std::string_view git,
                                     const std::string& dir, const std::string& old_id,
                                     const std::string& new_id, int limit) {
  if (allZero(new_id)) return std::vector<Commit>{};
  // git takes a negative count as no limit.
  std::string count = "--max-count=" + std::to_string(limit > 0 ? limit : -1);
  auto out = run(ctx, git, std::nullopt,
                 rangeArgs(dir, {"log", kFullFormat, "--date=short", count}, old_id, new_id));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<Commit>{};
    return Fail(out.error());
  }
  return parseFullLog(*out);
}

Result<std::vector<std::string>> RangeMessages(const base::Context& ctx, std::string_view git,
                                               const std::string& dir, const std::string& old_id,
                                               const std::string& new_id, int limit) {
  if (allZero(new_id)) return std::vector<std::string>{};
  std::string count = "--max-count=" + std::to_string(limit > 0 ? limit : -1);
  // "-z" ends each message with a NUL, which no message holds.
  auto out = run(ctx, git, std::nullopt,
                 rangeArgs(dir, {"log", "-z", "--format=%B", count}, old_id, new_id));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<std::string>{};
    return Fail(out.error());
  }
  std::vector<std::string> messages;
  for (const std::string& piece : base::Split(*out, std::string_view("\0", 1))) {
    if (!base::TrimView(piece).empty()) messages.push_back(piece);
  }
  return messages;
}

Result<std::vector<Message>> Messages(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& rev, int count) {
  count = std::clamp(count, 1, 100);
  auto out = run(ctx, git, std::nullopt,
                 WithRevs(queryArgs(dir, {"log", "--reverse", kMessageFormat, "--date=short",
                                          "-n" + std::to_string(count)}),
                          {revOrHead(rev)}));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<Message>{};
    return Fail(out.error());
  }
  std::vector<Message> msgs;
  for (auto& f : records(*out)) {
    if (f.size() < 4) continue;
    Message m;
    m.Author = std::move(f[0]);
    m.Email = std::move(f[1]);
    m.Merge = base::Fields(f[2]).size() >= 2;
    m.Subject = std::move(f[3]);
    if (f.size() > 4) m.Body = base::Trim(f[4]);
    msgs.push_back(std::move(m));
  }
  return msgs;
}

Result<Commit> LastCommit(const base::Context& ctx, std::string_view git, const std::string& dir,
                          const std::string& rev, const std::string& path) {
  std::vector<std::string> paths;
  if (!path.empty()) paths.push_back(path);
  auto out =
      run(ctx, git, std::nullopt,
          WithRevs(queryArgs(dir, {"log", "-1", kLastFormat}), {revOrHead(rev)}, std::move(paths)));
  if (!out) {
    // With a path after "--" git names a missing revision (or the unborn HEAD of an empty
    // repository) a "bad revision"; that is no error here either.
    if (emptyHistory(out.error()) ||
        (!path.empty() && out.error().Text().starts_with("fatal: bad revision")))
      return Commit{};
    return Fail(out.error());
  }
  auto f = base::Split(base::TrimView(*out), std::string_view(&kFieldSep, 1));
  if (f.size() < 5) return Commit{};
  Commit c;
  c.SHA = std::move(f[0]);
  c.Short = shortID(c.SHA);
  c.Author = std::move(f[1]);
  c.Email = std::move(f[2]);
  c.Unix = parseInt(f[3]);
  c.Subject = std::move(f[4]);
  return c;
}

Result<std::unordered_map<std::string, Commit>> Touch(const base::Context& ctx,
                                                      std::string_view git, const std::string& dir,
                                                      const std::string& rev) {
  // "-z" prints every path unquoted and NUL-terminated, so the keys are the names as stored
  // and match the names of the tree listings.
  auto out = run(ctx, git, std::nullopt,
                 WithRevs(queryArgs(dir, {"log", kTouchFormat, "--name-only", "-z", "-n", "400"}),
                          {revOrHead(rev)}));
  std::unordered_map<std::string, Commit> touched;
  if (!out) {
    if (emptyHistory(out.error())) return touched;
    return Fail(out.error());
  }
  const Commit* current = nullptr;
  Commit header;
  bool after_header = false;
  for (auto& piece : base::Split(*out, std::string_view("\0", 1))) {
    if (piece.find(kFieldSep) != std::string::npos) {
      auto f = base::Split(piece, std::string_view(&kFieldSep, 1));
      after_header = true;
      if (f.size() < 4) continue;
      header = Commit{};
      header.SHA = std::move(f[0]);
      header.Short = shortID(header.SHA);
      header.Author = std::move(f[1]);
      header.Unix = parseInt(f[2]);
      header.Subject = std::move(f[3]);
      current = &header;
      continue;
    }
    // git separates a header from its first path with one line feed.
    std::string_view path = piece;
    if (after_header && path.starts_with('\n')) path.remove_prefix(1);
    after_header = false;
    if (path.empty() || current == nullptr) continue;
    std::string key(path);
    while (true) {
      // A key already set was set by a newer commit, which also set every parent.
      if (!touched.emplace(key, *current).second) break;
      auto slash = key.rfind('/');
      if (slash == std::string::npos) break;
      key.resize(slash);
      if (key.empty() || key == ".") break;
    }
  }
  return touched;
}

Result<std::vector<PushedCommit>> CommitsSince(const base::Context& ctx, std::string_view git,
                                               const std::string& dir, const std::string& old_id,
                                               const std::string& new_id) {
  if (allZero(new_id)) return std::vector<PushedCommit>{};
  auto out = run(ctx, git, std::nullopt, rangeArgs(dir, {"log", kPushedFormat}, old_id, new_id));
  if (!out) {
    if (emptyHistory(out.error())) return std::vector<PushedCommit>{};
    return Fail(out.error());
  }
  std::vector<PushedCommit> commits;
  for (const auto& raw : base::Split(*out, "\n")) {
    std::string_view line = base::TrimView(raw);
    if (line.empty() || line.find(kFieldSep) == std::string_view::npos) continue;
    auto f = base::Split(line, std::string_view(&kFieldSep, 1));
    if (f.size() < 4) continue;
    commits.push_back(
        PushedCommit{std::move(f[0]), std::move(f[1]), std::move(f[2]), parseInt(f[3])});
  }
  return commits;
}

}  // namespace wendrix::gitrepo
