// Tree listings and file contents.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

using internal::queryArgs;
using internal::revOrHead;

namespace {

// How many bytes git itself looks at to call a file binary.
constexpr std::size_t kBinaryWindow = 8000;

// One record of ls-tree -z: "mode type id<TAB>name"; the name is as stored. None for a record
// of another shape.
std::optional<Entry> parseRecord(std::string_view rec) {
  auto tab = rec.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto meta = base::Fields(rec.substr(0, tab));
  if (meta.size() != 3) return std::nullopt;
  return Entry{std::move(meta[0]), std::move(meta[1]), std::move(meta[2]),
               std::string(rec.substr(tab + 1))};
}

// ls-tree -z: each record ended by NUL.
std::vector<Entry> parseTree(std::string_view out) {
  std::vector<Entry> entries;
  for (const auto& rec : base::Split(out, std::string_view("\0", 1))) {
    if (auto e = parseRecord(rec)) entries.push_back(std::move(*e));
  }
  return entries;
}

// ls-tree's answer for an unborn HEAD, an empty history or a revision that does not exist.
bool noTree(const Error& err) {
  return emptyHistory(err) || err.Text().starts_with("fatal: Not a valid object name");
}

// The cut position moved back to the start of a character it would split, so a cut file
// never ends in half a character; bytes that are no valid UTF-8 are cut where they are.
std::size_t runeBoundary(std::string_view s, std::size_t cut) {
  std::size_t start = cut;
  while (start > 0 && cut - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  if (start == cut) return cut;
  const auto lead = static_cast<unsigned char>(s[start]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return start + len > cut ? start : cut;
}

}  // namespace

Result<std::vector<Entry>> Tree(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& rev,
                                const std::string& path) {
  std::string object = path.empty() ? rev : rev + ":" + path;
  auto out =
      TRY(run(ctx, git, std::nullopt, WithRevs(queryArgs(dir, {"ls-tree", "-z"}), {object})));
  return parseTree(out);
}

Result<std::vector<Entry>> TreeAll(const base::Context& ctx, std::string_view git,
                                   const std::string& dir, const std::string& rev) {
  auto out = run(ctx, git, std::nullopt,
                 WithRevs(queryArgs(dir, {"ls-tree", "-r", "-t", "-z"}), {revOrHead(rev)}));
  if (!out) {
    // ls-tree names an unborn HEAD or a missing revision "not a valid object name".
    if (noTree(out.error())) return std::vector<Entry>{};
    return Fail(out.error());
  }
  return parseTree(*out);
}

Status WalkTree(const base::Context& ctx, std::string_view git, const std::string& dir,
                const std::string& rev, const std::function<bool(Entry&&)>& each) {
  Status st = internal::streamRecords(
      ctx, git, WithRevs(queryArgs(dir, {"ls-tree", "-r", "-t", "-z"}), {revOrHead(rev)}),
      [&](std::string_view rec) {
        auto e = parseRecord(rec);
        return !e || each(std::move(*e));
      });
  if (!st && noTree(st.error())) return {};
  return st;
}

namespace internal {

// What the record handler returns through the stream to stop git early; never leaves
// streamRecords.
const Error kRecordsDone("enough records");

Status streamRecords(const base::Context& ctx, std::string_view git, std::vector<std::string> args,
                     const std::function<bool(std::string_view)>& each, std::size_t max) {
  auto slot = TRY(gitSlot(ctx));
  std::string pending;  // A record that the last chunk cut off, at most max bytes of it.
  auto hold = [&](std::string_view piece) {
    pending.append(piece.substr(0, std::min(piece.size(), max - std::min(max, pending.size()))));
  };
  auto sink = [&](std::string_view chunk) -> Status {
    for (;;) {
      const std::size_t nul = chunk.find('\0');
      if (nul == std::string_view::npos) {
        hold(chunk);
        return {};
      }
      std::string_view rec = chunk.substr(0, std::min(nul, max));
      if (!pending.empty()) {
        hold(chunk.substr(0, nul));
        rec = pending;
      }
      if (!each(rec)) return Fail(kRecordsDone);
      pending.clear();
      chunk.remove_prefix(nul + 1);
    }
  };
  Status st = stream(ctx, sink, git, std::move(args));
  if (!st && st.error().Is(kRecordsDone)) return {};
  if (st && !pending.empty()) (void)each(pending);
  return st;
}

}  // namespace internal

Result<BlobContent> Blob(const base::Context& ctx, std::string_view git, const std::string& dir,
                         const std::string& rev, const std::string& path, std::int64_t limit) {
  std::size_t cut = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  // One byte past the limit tells a longer file from one of exactly the limit.
  RunOptions opts;
  opts.output_limit =
      std::max(cut < std::numeric_limits<std::size_t>::max() ? cut + 1 : cut, kBinaryWindow);
  auto res = TRY(runWith(ctx, git, WithRevs(queryArgs(dir, {"show"}), {rev + ":" + path}), opts));
  if (res.out.find('\0') != std::string::npos) return BlobContent{"", true};
  if (res.out.size() <= cut) return BlobContent{std::move(res.out), false};
  res.out.resize(runeBoundary(res.out, cut));
  res.out += kCutMarker;
  return BlobContent{std::move(res.out), false};
}

Result<std::int64_t> BlobSize(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& rev,
                              const std::string& path) {
  auto out = TRY(run(ctx, git, std::nullopt,
                     WithRevs(queryArgs(dir, {"cat-file", "-s"}), {rev + ":" + path})));
  std::string_view text = base::TrimView(out);
  std::int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Fail(Error(base::Sprintf("blobgrootte %q is geen getal", text)));
  return size;
}

}  // namespace wendrix::gitrepo
