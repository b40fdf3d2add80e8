// Pages of branches, tags and folder entries, streamed.
#include "gitrepo/pages.h"

#include <unordered_map>

#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

using internal::parseInt;
using internal::queryArgs;

namespace {

const char* kindPrefix(RefKind kind) {
  return kind == RefKind::kBranches ? "refs/heads" : "refs/tags";
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The record of "<unix> <name>" as the listing prints it; each record after the first begins
// with the line feed that ended the one before.
bool parseRefRecord(std::string_view rec, RefRow& row) {
  if (rec.starts_with('\n')) rec.remove_prefix(1);
  const std::size_t blank = rec.find(' ');
  if (blank == std::string_view::npos || blank + 1 >= rec.size()) return false;
  row.Unix = parseInt(rec.substr(0, blank));
  row.Name.assign(rec.substr(blank + 1));
  return true;
}

// ls-tree's one record: "mode type id<TAB>name".
bool parseTreeRecord(std::string_view rec, Entry& e) {
  const std::size_t tab = rec.find('\t');
  if (tab == std::string_view::npos) return false;
  auto meta = base::Fields(rec.substr(0, tab));
  if (meta.size() != 3) return false;
  e = Entry{std::move(meta[0]), std::move(meta[1]), std::move(meta[2]),
            std::string(rec.substr(tab + 1))};
  return true;
}

}  // namespace

bool NameHolds(std::string_view name, std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > name.size()) return false;
  for (std::size_t at = 0; at + text.size() <= name.size(); ++at) {
    std::size_t i = 0;
    while (i < text.size() && lowerASCII(name[at + i]) == lowerASCII(text[i])) ++i;
    if (i == text.size()) return true;
  }
  return false;
}

Result<RefPage> ListRefPage(const base::Context& ctx, std::string_view git, const std::string& dir,
                            RefKind kind, RefOrder order,
                            const std::function<bool(const RefRow&)>& keep, std::size_t offset,
                            std::size_t limit) {
  // "lstrip=2" keeps a name exact where git's short form would say "heads/x" for a branch x
  // beside a tag x. The last sort key is the first one applied.
  std::vector<std::string> args = {"for-each-ref"};
  if (order == RefOrder::kNewest) {
    args.insert(args.end(), {"--sort=refname", "--sort=-creatordate",
                             "--format=%(creatordate:unix) %(refname:lstrip=2)%00"});
  } else {
    args.insert(args.end(), {"--sort=refname", "--format=0 %(refname:lstrip=2)%00"});
  }
  args.push_back(kindPrefix(kind));
  std::vector<std::string> argv = queryArgs(dir, {});
  argv.insert(argv.end(), args.begin(), args.end());
  RefPage page;
  RefRow row;
  TRY(internal::streamRecords(ctx, git, std::move(argv), [&](std::string_view rec) {
    if (!parseRefRecord(rec, row) || (keep && !keep(row))) return true;
    const auto at = static_cast<std::size_t>(page.Total++);
    if (at >= offset && at - offset < limit) page.Rows.push_back(row);
    return true;
  }));
  return page;
}

Result<std::int64_t> CountRefs(const base::Context& ctx, std::string_view git,
                               const std::string& dir, RefKind kind) {
  std::vector<std::string> argv =
      queryArgs(dir, {"for-each-ref", "--format=r%00", kindPrefix(kind)});
  std::int64_t n = 0;
  TRY(internal::streamRecords(ctx, git, std::move(argv), [&](std::string_view rec) {
    // Every record but the first begins with the line feed of the one before; the last line
    // feed comes alone.
    if (rec.ends_with('r')) ++n;
    return true;
  }));
  return n;
}

Result<std::vector<BranchTip>> BranchTipsNamed(const base::Context& ctx, std::string_view git,
                                               const std::string& dir,
                                               const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<BranchTip>{};
  // An escaped first character makes each pattern a whole-name match: a plain pattern would
  // also take every ref below the name ("a" takes "a/b").
  std::vector<std::string> patterns;
  for (const std::string& name : names) patterns.push_back("refs/heads/\\" + name);
  auto out = TRY(
      run(ctx, git, std::nullopt,
          WithRevs(queryArgs(dir, {"for-each-ref",
                                   "--format=%(refname:lstrip=2)%00%(objectname)%00%(subject)%00%("
                                   "creatordate:unix)"}),
                   patterns)));
  std::unordered_map<std::string, BranchTip> found;
  for (const auto& line : base::Split(base::TrimRightView(out, "\n"), "\n")) {
    auto f = base::Split(line, std::string_view("\0", 1));
    if (f.size() < 4 || f[0].empty()) continue;
    std::string name = f[0];
    found.emplace(std::move(name),
                  BranchTip{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])});
  }
  std::vector<BranchTip> tips;
  for (const std::string& name : names) {
    auto it = found.find(name);
    if (it != found.end()) tips.push_back(std::move(it->second));
  }
  return tips;
}

Result<TreePage> ListTreePage(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& rev,
                              const std::string& path, std::size_t offset, std::size_t limit,
                              const std::function<bool(const Entry&)>& also) {
  const std::string object = path.empty() ? internal::revOrHead(rev) : rev + ":" + path;
  TreePage page;
  Entry e;
  TRY(internal::streamRecords(ctx, git, WithRevs(queryArgs(dir, {"ls-tree", "-z"}), {object}),
                              [&](std::string_view rec) {
                                if (!parseTreeRecord(rec, e)) return true;
                                const auto at = static_cast<std::size_t>(page.Total++);
                                if (also && also(e)) page.Also.push_back(e);
                                if (at >= offset && at - offset < limit)
                                  page.Entries.push_back(std::move(e));
                                return true;
                              }));
  return page;
}

}  // namespace wendrix::gitrepo
