// The kinds of owner and scope that rows of several families name: repositories are owned by
// a user or a group; members, pending members, CI secrets, webhooks and approval rules belong
// to a repository or a group.
#pragma once

#include <string_view>

#include "base/error.h"

namespace wendrix::store {

inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindRepo = "repo";

// Who owns a repository. Rows keep it as the text "user" or "group".
enum class RepoOwner { kUser, kGroup };

inline std::string_view RepoOwnerText(RepoOwner k) {
  return k == RepoOwner::kUser ? kKindUser : kKindGroup;
}

// What a secret, webhook or approval rule belongs to. Rows keep it as the text "repo" or
// "group" beside the repository or group id.
enum class ScopeKind { kRepo, kGroup };

inline std::string_view ScopeKindText(ScopeKind k) {
  return k == ScopeKind::kRepo ? kKindRepo : kKindGroup;
}

// "repo" or "group" exactly, else "err.scope". Callers turn the text of a form, a route or a
// request into a ScopeKind with this before they reach the store.
inline Result<ScopeKind> ParseScopeKind(std::string_view text) {
  if (text == kKindRepo) return ScopeKind::kRepo;
  if (text == kKindGroup) return ScopeKind::kGroup;
  return Fail(Error::Localised("err.scope"));
}

}  // namespace wendrix::store
