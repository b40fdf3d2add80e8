// Protected branch and tag patterns of a repository (patterns.cpp). Whether a name is covered
// by a pattern is access::BranchProtected's decision; this family only keeps the two lists.
// Uses store and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

// Protected branch and tag patterns, sorted in byte order. Adding trims the pattern, refuses
// an empty one or one holding a blank, "..", a line feed or NUL ("err.pattern") and accepts
// a duplicate silently; removing compares exactly and reports only database failures.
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
// no blank, "..", line feed or NUL ("err.pattern").
Status CheckPattern(std::string_view trimmed);

}  // namespace wendrix::store
