// Protected branch and tag patterns of a repository. Whether a name is covered by a pattern is
// access::BranchProtected's decision; this source only keeps the two lists.
#include "store/patterns.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "store/core.h"
#include "store/repos_internal.h"

namespace wendrix::store {

namespace {

std::string_view tableOf(detail::PatternKind kind) {
  return kind == detail::PatternKind::kBranch ? "protected_branches" : "protected_tags";
}

Result<std::vector<std::string>> listPatterns(Store& s, const base::Context& ctx,
                                              detail::PatternKind kind, std::int64_t repo_id) {
  // Binary collation: upper-case letters sort before lower-case ones.
  auto rows = TRY(s.Query(
      ctx,
      "SELECT pattern FROM " + std::string(tableOf(kind)) + " WHERE repo_id = ? ORDER BY pattern",
      {repo_id}));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.Text(0));
  return out;
}

Status removePattern(Store& s, const base::Context& ctx, detail::PatternKind kind,
                     std::int64_t repo_id, std::string_view pattern) {
  // Exact text, untrimmed: the row to remove is the one shown in the list.
  TRY(s.Exec(ctx,
             "DELETE FROM " + std::string(tableOf(kind)) + " WHERE repo_id = ? AND pattern = ?",
             {repo_id, pattern}));
  return {};
}

Status addPatternOnce(Store& s, const base::Context& ctx, detail::PatternKind kind,
                      std::int64_t repo_id, std::string_view pattern) {
  auto lease = TRY(s.Acquire(ctx));
  return detail::addPattern(*lease, ctx, kind, repo_id, pattern);
}

}  // namespace

namespace detail {

Status addPattern(Conn& c, const base::Context& ctx, PatternKind kind, std::int64_t repo_id,
                  std::string_view pattern) {
  std::string p = base::Trim(pattern);
  TRY(CheckPattern(p));
  const std::string table(tableOf(kind));
  // One statement counts and adds, so two additions at once never pass the bound together.
  auto res = c.Exec(ctx,
                    "INSERT INTO " + table +
                        " (repo_id, pattern) SELECT ?, ? WHERE (SELECT COUNT(*) "
                        "FROM " +
                        table + " WHERE repo_id = ?) < ?",
                    {repo_id, p, repo_id, static_cast<std::int64_t>(kPatternsMax)});
  if (!res) {
    if (!isUniqueViolation(res.error())) return Fail(res.error());
    return {};  // A pattern that is there already is kept once.
  }
  if (res->rows_affected == 0) {
    // The list is full; a pattern it holds already is still kept once.
    auto held = TRY(c.Query(ctx, "SELECT 1 FROM " + table + " WHERE repo_id = ? AND pattern = ?",
                            {repo_id, p}));
    if (held.empty()) return Fail(Error::Localised("err.patternMany", {kPatternsMax}));
  }
  return {};
}

}  // namespace detail

Status CheckPattern(std::string_view trimmed) {
  // The length first: a refusal never quotes a pattern past it.
  if (trimmed.size() > kPatternMax) return Fail(Error::Localised("err.patternLong", {kPatternMax}));
  // The pre-receive hook gets the patterns joined by line feeds, so a line feed (or a NUL,
  // which ends an environment value) would split one pattern into others. A tab stays allowed.
  if (trimmed.empty() || base::Contains(trimmed, " ") || base::Contains(trimmed, "..") ||
      trimmed.find('\n') != std::string_view::npos ||
      trimmed.find('\0') != std::string_view::npos) {
    return Fail(Error::Localised("err.pattern", {std::string(trimmed)}));
  }
  return {};
}

Result<std::vector<std::string>> ProtectedPatterns(Store& st, const base::Context& ctx,
                                                   std::int64_t repo_id) {
  return listPatterns(st, ctx, detail::PatternKind::kBranch, repo_id);
}

Status AddProtected(Store& st, const base::Context& ctx, std::int64_t repo_id,
                    std::string_view pattern) {
  return addPatternOnce(st, ctx, detail::PatternKind::kBranch, repo_id, pattern);
}

Status RemoveProtected(Store& st, const base::Context& ctx, std::int64_t repo_id,
                       std::string_view pattern) {
  return removePattern(st, ctx, detail::PatternKind::kBranch, repo_id, pattern);
}

Result<std::vector<std::string>> ProtectedTagPatterns(Store& st, const base::Context& ctx,
                                                      std::int64_t repo_id) {
  return listPatterns(st, ctx, detail::PatternKind::kTag, repo_id);
}

Status AddProtectedTag(Store& st, const base::Context& ctx, std::int64_t repo_id,
                       std::string_view pattern) {
  return addPatternOnce(st, ctx, detail::PatternKind::kTag, repo_id, pattern);
}

Status RemoveProtectedTag(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view pattern) {
  return removePattern(st, ctx, detail::PatternKind::kTag, repo_id, pattern);
}

}  // namespace wendrix::store
