// Reading git's unified diff a file at a time: parsing it into files and numbered lines, within
// bounds, with the whole change's counts.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

namespace {

// One side of a hunk header ("-12,5" or "+14"): leading signs dropped, cut at the comma.
std::int64_t sideStart(std::string_view field) {
  field = base::TrimLeftView(field, "+-");
  if (auto comma = field.find(','); comma != std::string_view::npos) field = field.substr(0, comma);
  return internal::parseInt(field);
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The length of the quoted string at the start of s (both quotes included): a backslash skips
// the character after it, the first unescaped quote closes. None without a closing quote.
std::optional<std::size_t> quotedLength(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') return i + 1;
  }
  return std::nullopt;
}

// The quoted part at the start of s, unquoted, and what follows it.
std::optional<std::pair<std::string, std::string_view>> unquotePrefix(std::string_view s) {
  auto len = quotedLength(s);
  if (!len) return std::nullopt;
  auto text = UnquotePath(s.substr(0, *len));
  if (!text) return std::nullopt;
  return std::pair{std::move(*text), s.substr(*len)};
}

// The two names of a "diff --git" line, either of them quoted by git.
std::optional<std::pair<std::string, std::string>> splitQuotedPair(std::string_view rest) {
  if (rest.starts_with('"')) {
    auto first = unquotePrefix(rest);
    if (!first) return std::nullopt;
    std::string_view second = base::TrimView(first->second);
    if (second.empty()) return std::nullopt;
    if (second.starts_with('"')) {
      auto unq = UnquotePath(second);
      if (!unq) return std::nullopt;
      return std::pair{std::move(first->first), std::move(*unq)};
    }
    return std::pair{std::move(first->first), std::string(second)};
  }
  auto at = rest.find(" b/");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
}

// A name with git's "a/" or "b/" prefix removed (after unquoting one still in quotes).
std::string stripAB(std::string part) {
  if (part.starts_with('"')) {
    if (auto unq = UnquotePath(part)) part = std::move(*unq);
  }
  if (part.starts_with("a/") || part.starts_with("b/")) part.erase(0, 2);
  return part;
}

// The old and new path of a "diff --git " line; both empty when they cannot be read.
std::pair<std::string, std::string> splitDiffPaths(std::string_view line) {
  std::string_view rest = base::TrimView(line.substr(std::string_view("diff --git ").size()));
  auto pair = splitQuotedPair(rest);
  if (!pair) return {};
  return {stripAB(std::move(pair->first)), stripAB(std::move(pair->second))};
}

// The path of a "rename from", "rename to", "copy from" or "copy to" line.
std::string metaPath(std::string_view line) {
  auto blank = line.find(' ');
  std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  if (rest.find(' ') != std::string_view::npos && !rest.starts_with('"')) {
    if (rest.starts_with("from "))
      rest.remove_prefix(5);
    else if (rest.starts_with("to "))
      rest.remove_prefix(3);
  }
  rest = base::TrimView(rest);
  if (rest.starts_with('"')) {
    if (auto unq = UnquotePath(rest)) return std::move(*unq);
  }
  return std::string(rest);
}

}  // namespace

std::optional<std::string> UnquotePath(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;  // A quote inside must be escaped.
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i + 1 >= q.size()) return std::nullopt;  // A backslash right before the closing quote.
    c = q[i];
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
      case '\\':
        out.push_back(c);
        break;
      default:
        // Three octal digits, the first at most 3, make one byte.
        if (c < '0' || c > '3' || i + 3 >= q.size() || !isOctal(q[i + 1]) || !isOctal(q[i + 2]))
          return std::nullopt;
        out.push_back(
            static_cast<char>(((c - '0') << 6) | ((q[i + 1] - '0') << 3) | (q[i + 2] - '0')));
        i += 2;
    }
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> hunkStart(std::string_view header) {
  auto fields = base::Fields(header);
  if (fields.size() < 3) return {0, 0};
  return {sideStart(fields[1]), sideStart(fields[2])};
}

namespace {

// git's unified diff parsed a line at a time. A file is done when the next one begins or the
// text ends; only then is it handed on, so a reader holds one file's lines at a time.
class PatchParser {
 public:
  explicit PatchParser(std::size_t max_lines) : max_lines_(max_lines) {}

  // Takes one line without its line feed; a file the line closes goes to *done. False when the
  // line would pass the bound on lines kept: it is not taken, and no more may be.
  bool Line(std::string_view line, std::optional<PatchFile>* done) {
    if (line.starts_with("diff --git ")) {
      *done = close();
      auto [from, to] = splitDiffPaths(line);
      file_.emplace();
      file_->Path = std::move(to);
      old_path_ = std::move(from);
      binary_ = in_hunk_ = false;
      old_no_ = new_no_ = 0;
      return true;
    }
    if (!file_ || binary_) return true;
    PatchFile& f = *file_;
    const bool keeps = line.starts_with("@@") ||
                       (in_hunk_ && !line.empty() &&
                        (line.front() == '+' || line.front() == '-' || line.front() == ' '));
    if (keeps && max_lines_ != 0 && stored_ == max_lines_) return false;
    if (keeps) ++stored_;
    if (line.starts_with("new file mode ")) {
      f.Status = FileStatus::kAdded;
    } else if (line.starts_with("deleted file mode ")) {
      f.Status = FileStatus::kDeleted;
      if (!old_path_.empty()) f.Path = old_path_;
    } else if (line.starts_with("rename from ") || line.starts_with("copy from ")) {
      f.Status = FileStatus::kRenamed;
      f.OldPath = metaPath(line);
    } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
      f.Status = FileStatus::kRenamed;
      if (std::string p = metaPath(line); !p.empty()) f.Path = std::move(p);
    } else if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
      f.Binary = true;
      f.Lines.clear();
      f.Added = f.Deleted = 0;
      binary_ = true;
      in_hunk_ = false;
    } else if (line.starts_with("@@")) {
      auto [old_start, new_start] = hunkStart(line);
      f.Lines.push_back(DiffLine{LineKind::kHunk, 0, 0, std::string(line)});
      in_hunk_ = true;
      old_no_ = old_start - 1;
      new_no_ = new_start - 1;
    } else if (in_hunk_ && !line.empty()) {
      // A backslash line remarks on the line before (such as a missing final newline).
      switch (line.front()) {
        case '+':
          ++f.Added;
          ++new_no_;
          f.Lines.push_back(DiffLine{LineKind::kAdd, 0, new_no_, std::string(line.substr(1))});
          break;
        case '-':
          ++f.Deleted;
          ++old_no_;
          f.Lines.push_back(DiffLine{LineKind::kDel, old_no_, 0, std::string(line.substr(1))});
          break;
        case ' ':
          ++old_no_;
          ++new_no_;
          f.Lines.push_back(
              DiffLine{LineKind::kCtx, old_no_, new_no_, std::string(line.substr(1))});
          break;
        default:
          break;
      }
    }
    return true;
  }

  // The file under way, if it has a path.
  std::optional<PatchFile> Finish() { return close(); }

  // The file under way as it stands, lines read so far included; none before the first file.
  // Its lines may be taken away between two lines.
  PatchFile* Current() { return file_ ? &*file_ : nullptr; }

 private:
  // The file under way as it is handed on: one without a path is dropped, and only a renamed
  // file keeps its old path.
  std::optional<PatchFile> close() {
    std::optional<PatchFile> f = std::exchange(file_, std::nullopt);
    if (!f || f->Path.empty()) return std::nullopt;
    if (f->Status != FileStatus::kRenamed) f->OldPath.clear();
    return f;
  }

  std::size_t max_lines_;
  std::size_t stored_ = 0;  // Diff lines kept, hunk headers included.
  std::optional<PatchFile> file_;
  std::string old_path_;  // The old name of the current file's "diff --git" line.
  bool binary_ = false, in_hunk_ = false;
  std::int64_t old_no_ = 0, new_no_ = 0;
};

// How much of git's diff a read goes through to count what its bounds leave out. A diff longer
// than this is counted by git itself, at the cost of two more runs.
constexpr std::size_t kDiffCountLimit = std::size_t{256} << 20;

// git's diff counted a line at a time, as a reader that keeps nothing: the files (a section
// whose "diff --git" line repeats the one before is the same file, as a change of type is to
// git), the "+" and "-" lines of the hunks, and the same counts of one section asked for.
class DiffTally {
 public:
  void Line(std::string_view line) {
    if (line.starts_with("diff --git ")) {
      close();
      if (line != head_) ++totals_.files;
      head_.assign(line);
      ++section_;
      in_hunk_ = binary_ = false;
      added_ = deleted_ = 0;
      return;
    }
    if (section_ == 0 || binary_) return;
    if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
      binary_ = true;
      in_hunk_ = false;
      totals_.added -= added_;
      totals_.deleted -= deleted_;
      added_ = deleted_ = 0;
    } else if (line.starts_with("@@")) {
      in_hunk_ = true;
    } else if (in_hunk_ && !line.empty() && (line.front() == '+' || line.front() == '-')) {
      std::int64_t& n = line.front() == '+' ? added_ : deleted_;
      std::int64_t& total = line.front() == '+' ? totals_.added : totals_.deleted;
      ++n;
      ++total;
    }
  }
  // git's output ended: the last section is complete.
  void End() { close(); }

  // The section under way now (1 for the first), whose counts Watched answers once it is
  // complete; 0 before the first section.
  std::size_t Section() const { return section_; }
  void Watch(std::size_t section) { watch_ = section; }
  // The watched section's lines and whether it is binary; none until it is complete.
  const std::optional<PatchFile>& Watched() const { return watched_; }
  const DiffTotals& Totals() const { return totals_; }

 private:
  void close() {
    if (section_ == 0 || section_ != watch_ || watched_) return;
    PatchFile counts;
    counts.Added = added_;
    counts.Deleted = deleted_;
    counts.Binary = binary_;
    watched_ = std::move(counts);
  }

  DiffTotals totals_;
  std::string head_;  // The last "diff --git" line.
  std::size_t section_ = 0, watch_ = 0;
  bool in_hunk_ = false, binary_ = false;
  std::int64_t added_ = 0, deleted_ = 0;  // Of the section under way.
  std::optional<PatchFile> watched_;
};

// git's output cut into whole lines as it comes: the start of a line whose line feed has not
// come yet waits for the next piece, and the last line counts without one.
class WholeLines {
 public:
  template <class Take>
  Status Feed(std::string_view chunk, const Take& take) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        return {};
      }
      std::string_view line = chunk.substr(0, nl);
      if (!pending_.empty()) {
        pending_.append(line);
        line = pending_;
      }
      Status st = take(line);
      pending_.clear();
      TRY(st);
      chunk.remove_prefix(nl + 1);
    }
    return {};
  }
  // git's output ended: its last line, even without a line feed.
  template <class Take>
  Status Flush(const Take& take) {
    if (pending_.empty()) return {};
    Status st = take(pending_);
    pending_.clear();
    return st;
  }

 private:
  std::string pending_;
};

// Reads git's diff as it comes: its whole lines go to the parser, each file done to the sink,
// counted into the totals. Stops taking lines at the bounds (bytes and lines kept), or when the
// sink has enough; every line, those after the stop included, goes to the tally, so that the
// whole change and the file cut inside are counted from the same output.
class PatchReader {
 public:
  PatchReader(DiffBounds bounds, const PatchSink& sink)
      : bytes_(bounds.bytes), parser_(bounds.lines), sink_(sink) {}

  // A piece of git's output. Fails only with the sink's error.
  Status Chunk(std::string_view chunk) {
    return lines_.Feed(chunk, [this](std::string_view line) { return take(line); });
  }

  // git's output ended: its last line, even without a line feed, and the last file.
  Status End() {
    TRY(lines_.Flush([this](std::string_view line) { return take(line); }));
    tally_.End();
    if (!stopped_) {
      if (auto f = parser_.Finish()) TRY(hand(std::move(*f)));
    }
    return {};
  }

  // The reading was cut: the file under way, its lines read whole before the cut. A sink that
  // had enough leaves nothing: the file after the one it took is left out.
  std::optional<PatchFile> Rest() {
    if (enough_) return std::nullopt;
    return parser_.Finish();
  }
  // The counts of the file the cut fell in, once the tally has seen its end.
  const std::optional<PatchFile>& RestCounts() const { return tally_.Watched(); }

  // Hands on a file; the caller's own last file, whose answer changes nothing.
  Status Hand(PatchFile f) {
    TRY(hand(std::move(f)));
    return {};
  }

  bool stopped() const { return stopped_; }
  // The files handed on, and every line git printed.
  const DiffTotals& totals() const { return totals_; }
  const DiffTotals& counted() const { return tally_.Totals(); }

 private:
  Status take(std::string_view line) {
    if (!stopped_) TRY(parse(line));
    tally_.Line(line);
    return {};
  }

  Status parse(std::string_view line) {
    taken_ += line.size() + 1;
    std::optional<PatchFile> done;
    if (taken_ > bytes_ || !parser_.Line(line, &done)) {
      stop();
      return {};
    }
    if (!done) return {};
    const Take next = TRY(hand(std::move(*done)));
    if (next == Take::kEnough) {
      stop();
      enough_ = true;
    }
    return {};
  }

  // No more lines are taken; the section under way is the one the cut fell in.
  void stop() {
    stopped_ = true;
    tally_.Watch(tally_.Section());
  }

  Result<Take> hand(PatchFile f) {
    // A change of a file's type (a file that becomes a link) is two sections of one path, and
    // one file to git's count.
    if (f.Path != last_path_) ++totals_.files;
    last_path_ = f.Path;
    totals_.added += f.Added;
    totals_.deleted += f.Deleted;
    return sink_(std::move(f));
  }

  const std::size_t bytes_;  // Of git's output that lines may be taken from.
  std::size_t taken_ = 0;
  PatchParser parser_;
  DiffTally tally_;
  const PatchSink& sink_;
  WholeLines lines_;
  bool stopped_ = false, enough_ = false;
  DiffTotals totals_;      // Of the files handed on.
  std::string last_path_;  // The path of the file handed on last.
};

// A sink that keeps every file.
PatchSink gather(std::vector<PatchFile>& files) {
  return [&files](PatchFile f) -> Result<Take> {
    files.push_back(std::move(f));
    return Take::kMore;
  };
}

}  // namespace

std::vector<PatchFile> ParsePatch(std::string_view text) {
  std::vector<PatchFile> files;
  const PatchSink sink = gather(files);
  PatchReader reader({text.size() + 1, 0}, sink);
  // Without a bound nothing stops the reader, and the sink never fails.
  (void)reader.Chunk(text);
  (void)reader.End();
  return files;
}

Result<PatchRead> ReadPatch(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const DiffRange& range, DiffBounds bounds, const PatchSink& sink) {
  // The change is sized before git holds it whole.
  const internal::ChangeSize size = TRY(internal::changeSize(
      ctx, git, dir, range.revs, bounds.paths != 0 ? bounds.paths : internal::kSizeWalk));
  if (bounds.paths != 0 && size.over) return PatchRead{.cut = true, .unread = true};
  const internal::DiffPlan plan = internal::planOf(size);
  bounds.bytes = std::min(bounds.bytes, kDiffCountLimit);
  PatchReader reader(bounds, sink);
  // One git run gives the lines within the bounds and the counts of everything after them.
  const bool too_long =
      TRY(internal::streamDiff(ctx, git, dir, range.revs, plan, kDiffCountLimit,
                               [&](std::string_view chunk) { return reader.Chunk(chunk); }));
  PatchRead res;
  if (!too_long) {
    TRY(reader.End());
    if (!reader.stopped()) {
      res.whole = reader.totals();
      return res;
    }
  }
  res.cut = true;
  std::optional<PatchFile> rest = reader.Rest();
  if (!too_long) {
    if (rest) {
      // The file may have been cut inside: its counts are those of its whole section.
      if (const std::optional<PatchFile>& counts = reader.RestCounts()) {
        rest->Added = counts->Added;
        rest->Deleted = counts->Deleted;
        if (counts->Binary) {
          rest->Binary = true;
          rest->Lines.clear();
        }
      }
      TRY(reader.Hand(std::move(*rest)));
    }
    res.whole = reader.counted();
    return res;
  }
  // Too much to count as it comes: git counts the file the cut fell in, and the whole change.
  if (rest) {
    TRY(internal::fileCounts(ctx, git, dir, range.revs, plan.weight, *rest));
    TRY(reader.Hand(std::move(*rest)));
  }
  res.whole = TRY(internal::diffTotals(ctx, git, dir, range.revs, plan));
  return res;
}

Result<CommitPatchResult> CommitPatch(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& commit,
                                      std::size_t limit, std::size_t max_lines) {
  CommitPatchResult res;
  auto range = CommitRange(ctx, git, dir, commit);
  if (!range && range.error().Is(ErrCommitNotFound)) return res;
  if (!range) return Fail(range.error());
  auto read = TRY(ReadPatch(ctx, git, dir, *range, {limit, max_lines}, gather(res.files)));
  res.parents = std::move(range->parents);
  res.cut = read.cut;
  return res;
}

Result<ComparePatchResult> ComparePatch(const base::Context& ctx, std::string_view git,
                                        const std::string& dir, const std::string& base_rev,
                                        const std::string& head, std::size_t limit) {
  ComparePatchResult res;
  // Both sides are given as they stand: git answers a missing one.
  const DiffRange range{{}, {base_rev + "..." + head}};
  auto read = TRY(ReadPatch(ctx, git, dir, range, {limit, 0}, gather(res.files)));
  res.cut = read.cut;
  return res;
}

namespace {

// A file as its head is handed on: its lines left out, and its old path only when renamed, as
// the file handed on whole would have it.
PatchFile headOf(const PatchFile& f) {
  PatchFile head;
  head.Status = f.Status;
  head.Path = f.Path;
  if (f.Status == FileStatus::kRenamed) head.OldPath = f.OldPath;
  head.Binary = f.Binary;
  return head;
}

// Reads git's diff as it comes and hands it on a line at a time: after each of git's lines the
// parser's file under way is emptied of the lines it took, so no file's lines are held.
class LineReader {
 public:
  explicit LineReader(const PatchLines& out) : parser_(0), out_(out) {}

  Status Chunk(std::string_view chunk) {
    return lines_.Feed(chunk, [this](std::string_view line) { return take(line); });
  }

  // git's output ended: its last line, even without a line feed, and the last file.
  Status End() {
    TRY(lines_.Flush([this](std::string_view line) { return take(line); }));
    if (auto f = parser_.Finish()) TRY(finish(*f, false));
    return {};
  }

  // The reading was cut: the file under way when its head was handed on (a file cut before its
  // first line is left out whole, as its head may not be complete), else none.
  std::optional<PatchFile> Rest() {
    if (!begun_) return std::nullopt;
    return parser_.Finish();
  }

  // The end of the file the cut fell in, with the counts of its whole change.
  Status EndCut(const PatchFile& f) { return finish(f, true); }

 private:
  Status take(std::string_view line) {
    std::optional<PatchFile> done;
    const bool starts = line.starts_with("diff --git ");
    // Without a bound on lines kept the parser takes every line.
    (void)parser_.Line(line, &done);
    if (done) TRY(finish(*done, false));
    if (starts) begun_ = false;
    return drain();
  }

  // The lines the parser took from git's last line, handed on after their file's head.
  Status drain() {
    PatchFile* f = parser_.Current();
    if (f == nullptr || f->Lines.empty()) return {};
    // A file without a path is dropped whole, as ParsePatch drops it.
    if (!f->Path.empty()) {
      if (!begun_) TRY(out_.file(headOf(*f)));
      begun_ = true;
      for (const DiffLine& l : f->Lines) TRY(out_.line(l));
    }
    f->Lines.clear();
    return {};
  }

  Status finish(const PatchFile& f, bool cut) {
    if (!begun_) TRY(out_.file(headOf(f)));
    begun_ = false;
    PatchFile counts = headOf(f);
    counts.Added = f.Added;
    counts.Deleted = f.Deleted;
    return out_.end(counts, cut);
  }

  PatchParser parser_;
  const PatchLines& out_;
  WholeLines lines_;
  bool begun_ = false;  // The head of the file under way was handed on.
};

}  // namespace

Result<PatchStreamed> StreamPatch(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, const DiffRange& range, DiffBounds bounds,
                                  const PatchLines& out) {
  const internal::ChangeSize size = TRY(internal::changeSize(
      ctx, git, dir, range.revs, bounds.paths != 0 ? bounds.paths : internal::kSizeWalk));
  if (bounds.paths != 0 && size.over) return PatchStreamed{.cut = true, .unread = true};
  LineReader reader(out);
  const internal::DiffPlan plan = internal::planOf(size);
  const bool cut =
      TRY(internal::streamDiff(ctx, git, dir, range.revs, plan, bounds.bytes,
                               [&](std::string_view chunk) { return reader.Chunk(chunk); }));
  if (!cut) {
    TRY(reader.End());
    return PatchStreamed{};
  }
  if (std::optional<PatchFile> rest = reader.Rest()) {
    // Cut inside: its counts are git's own of its whole change.
    TRY(internal::fileCounts(ctx, git, dir, range.revs, plan.weight, *rest));
    TRY(reader.EndCut(*rest));
  }
  return PatchStreamed{.cut = true};
}

}  // namespace wendrix::gitrepo
