// Protected branch and tag patterns. A pattern protects a name when, trimmed, it equals the
// name or matches it as a path-style glob:
//   *      any run of characters without "/" (the empty run included)
//   ?      one character other than "/"
//   [...]  one character ("/" included) from a set of characters and lo-hi ranges; "[^...]"
//          negates; "\" inside takes the next character literally
//   \c     the character c literally
// Matching works on UTF-8 characters and covers the whole name. A malformed glob (an unclosed
// or empty class, a range without its high end, a trailing "\") matches nothing, wherever the
// fault lies; only the literal comparison still applies to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrix::access {

// Whether one of the patterns covers the name (a short name, without "refs/heads/" or
// "refs/tags/"). Blank patterns are skipped; the name is never trimmed.
bool BranchProtected(const std::vector<std::string>& patterns, std::string_view name);

// The glob alone: whether the whole name matches the pattern; false for a malformed pattern.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace wendrix::access
