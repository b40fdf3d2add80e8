// Parsing git's unified diff into files and numbered lines.
#include <optional>

#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/internal.h"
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

std::vector<PatchFile> parsePatch(std::string_view text, std::size_t max_lines, bool* capped);

// The files of a diff read up to a limit: only whole lines are parsed, since the last one may
// have been cut in the middle; at most max_lines diff lines (0: all). Cut when either stopped
// it.
std::vector<PatchFile> parseWholeLines(const DiffText& diff, std::size_t max_lines, bool* cut) {
  std::string_view text = diff.text;
  if (diff.cut) {
    auto nl = text.rfind('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
  }
  bool capped = false;
  std::vector<PatchFile> files = parsePatch(text, max_lines, &capped);
  *cut = diff.cut || capped;
  return files;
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

std::vector<PatchFile> ParsePatch(std::string_view text) { return parsePatch(text, 0, nullptr); }

namespace {

std::vector<PatchFile> parsePatch(std::string_view text, std::size_t max_lines, bool* capped) {
  std::vector<PatchFile> files;
  std::size_t stored = 0;  // Diff lines kept, hunk headers included.
  std::string old_path;    // The old name of the current file's "diff --git" line.
  bool binary = false, in_hunk = false;
  std::int64_t old_no = 0, new_no = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;

    if (line.starts_with("diff --git ")) {
      auto [from, to] = splitDiffPaths(line);
      PatchFile f;
      f.Path = std::move(to);
      files.push_back(std::move(f));
      old_path = std::move(from);
      binary = in_hunk = false;
      old_no = new_no = 0;
      continue;
    }
    if (files.empty() || binary) continue;
    PatchFile& f = files.back();
    const bool keeps = line.starts_with("@@") ||
                       (in_hunk && !line.empty() &&
                        (line.front() == '+' || line.front() == '-' || line.front() == ' '));
    if (keeps && max_lines != 0 && stored == max_lines) {
      if (capped) *capped = true;
      break;
    }
    if (keeps) ++stored;
    if (line.starts_with("new file mode ")) {
      f.Status = FileStatus::kAdded;
    } else if (line.starts_with("deleted file mode ")) {
      f.Status = FileStatus::kDeleted;
      if (!old_path.empty()) f.Path = old_path;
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
      binary = true;
      in_hunk = false;
    } else if (line.starts_with("@@")) {
      auto [old_start, new_start] = hunkStart(line);
      f.Lines.push_back(DiffLine{LineKind::kHunk, 0, 0, std::string(line)});
      in_hunk = true;
      old_no = old_start - 1;
      new_no = new_start - 1;
    } else if (in_hunk && !line.empty()) {
      // A backslash line remarks on the line before (such as a missing final newline).
      switch (line.front()) {
        case '+':
          ++f.Added;
          ++new_no;
          f.Lines.push_back(DiffLine{LineKind::kAdd, 0, new_no, std::string(line.substr(1))});
          break;
        case '-':
          ++f.Deleted;
          ++old_no;
          f.Lines.push_back(DiffLine{LineKind::kDel, old_no, 0, std::string(line.substr(1))});
          break;
        case ' ':
          ++old_no;
          ++new_no;
          f.Lines.push_back(DiffLine{LineKind::kCtx, old_no, new_no, std::string(line.substr(1))});
          break;
        default:
          break;
      }
    }
  }
  std::vector<PatchFile> kept;
  kept.reserve(files.size());
  for (PatchFile& f : files) {
    if (f.Path.empty()) continue;
    if (f.Status != FileStatus::kRenamed) f.OldPath.clear();
    kept.push_back(std::move(f));
  }
  return kept;
}

}  // namespace

Result<CommitPatchResult> CommitPatch(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& commit,
                                      std::size_t limit, std::size_t max_lines) {
  auto ids = TRY(internal::revParents(ctx, git, dir, commit));
  CommitPatchResult res;
  if (ids.empty()) return res;
  res.parents.assign(ids.begin() + 1, ids.end());
  std::string base = res.parents.empty() ? TRY(internal::emptyTree(ctx, git, dir)) : res.parents[0];
  std::vector<std::string> revs = {base, commit};
  {
    auto diff = TRY(internal::rawDiff(ctx, git, dir, revs, limit));
    res.files = parseWholeLines(diff, max_lines, &res.cut);
  }
  // The last file may have been cut inside: its counts are git's own, not the lines read.
  if (res.cut && !res.files.empty())
    TRY(internal::fileCounts(ctx, git, dir, revs, res.files.back()));
  return res;
}

Result<ComparePatchResult> ComparePatch(const base::Context& ctx, std::string_view git,
                                        const std::string& dir, const std::string& base_rev,
                                        const std::string& head, std::size_t limit) {
  std::vector<std::string> revs = {base_rev + "..." + head};
  ComparePatchResult res;
  {
    auto diff = TRY(internal::rawDiff(ctx, git, dir, revs, limit));
    res.files = parseWholeLines(diff, 0, &res.cut);
  }
  if (res.cut && !res.files.empty())
    TRY(internal::fileCounts(ctx, git, dir, revs, res.files.back()));
  return res;
}

}  // namespace wendrix::gitrepo
