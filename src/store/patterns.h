// Protected branch and tag patterns of a repository (patterns.cpp). Whether a name is covered
// by a pattern is access::BranchProtected's decision; this family only keeps the two lists.
// Uses store and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

// The pre-receive hook gets each list joined by line feeds in one environment value, which the
// kernel takes up to 128 KiB long: a pattern holds at most kPatternMax bytes and a repository at
// most kPatternsMax patterns of each list, so both values always fit.
inline constexpr std::size_t kPatternMax = 1024;
inline constexpr std::size_t kPatternsMax = 100;
static_assert(kPatternsMax * (kPatternMax + 1) + sizeof("WENDRIX_PROTECTED_TAGS=") < 128 * 1024);

// Protected branch and tag patterns, sorted in byte order. Adding trims the pattern, refuses
// an empty one or one holding a blank, "..", a line feed or NUL ("err.pattern"), one longer
// than kPatternMax bytes ("err.patternLong"), and a new one when the list holds kPatternsMax
// ("err.patternMany"), and accepts a duplicate silently; removing compares exactly and reports
// only database failures.
Result<std::vector<std::string>> ProtectedPatterns(Store& st, const base::Context& ctx,
                                                   std::int64_t repo_id);
Status AddProtected(Store& st, const base::Context& ctx, std::int64_t repo_id,
                    std::string_view pattern);
Status RemoveProtected(Store& st, const base::Context& ctx, std::int64_t repo_id,
                       std::string_view pattern);
Result<std::vector<std::string>> ProtectedTagPatterns(Store& st, const base::Context& ctx,
                                                      std::int64_t repo_id);
Status AddProtectedTag(Store& st, const base::Context& ctx, std::int64_t repo_id,
                       std::string_view pattern);
Status RemoveProtectedTag(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view pattern);

// The rule every stored pattern of both lists passes, as adding stores it (trimmed): not empty,
// no blank, "..", line feed or NUL ("err.pattern"), at most kPatternMax bytes
// ("err.patternLong").
Status CheckPattern(std::string_view trimmed);

}  // namespace wendrix::store
