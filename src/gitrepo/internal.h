// Helpers shared by the query sources of this module; not for other modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::gitrepo::internal {

// "-c core.quotePath=false -C dir" followed by the arguments.
std::vector<std::string> queryArgs(const std::string& dir, std::initializer_list<std::string> args);

// The revision, or "HEAD" when it is empty.
inline std::string revOrHead(const std::string& rev) { return rev.empty() ? "HEAD" : rev; }

// A decimal integer filling the whole text, else 0.
std::int64_t parseInt(std::string_view s);

// The first 10 characters of an id, empty when it is shorter.
inline std::string shortID(const std::string& sha) {
  return sha.size() >= 10 ? sha.substr(0, 10) : std::string();
}

// The non-empty lines of the trimmed text (lines themselves untrimmed).
std::vector<std::string> nameList(std::string_view out);

}  // namespace wendrix::gitrepo::internal
