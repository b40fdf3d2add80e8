// The kinds of owner and scope that rows of several families name: repositories are owned by
// a user or a group; members, pending members, CI secrets, webhooks and approval rules belong
// to a repository or a group.
#pragma once

#include <string_view>

namespace wendrix::store {

inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindRepo = "repo";

}  // namespace wendrix::store
