// What the pages tell about forks (fork_info.cpp): whether a repository is a fork, its
// upstream as far as the viewer may read it, the forks the viewer may see, and where a user
// may fork to. Read-only: making and syncing forks is elsewhere. Uses the store's fork links,
// repositories, groups and members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

struct ForkInfo {
  bool IsFork = false;
  std::optional<store::Repo> Upstream;  // Only when the viewer may read it.
  std::int64_t Forks = 0;               // The forks the viewer may see.
};

// A public repository, or one where the signed-in user (0: a visitor) has a role.
bool canReadRepo(Server& srv, const base::Context& ctx, std::int64_t user_id,
                 const store::Repo& repo);
// The repository's forks the viewer may read, oldest first; empty when one cannot be loaded.
std::vector<store::Repo> visibleForks(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                      const store::Repo& repo);
// One namespace of the fork dialog: Value is sent as "namespace" (empty for the own account).
struct ForkTarget {
  std::string Value;
  std::string Label;
};
// The user's own account first, then each group (by path) where the user is developer or
// maintainer; the own account alone when the groups cannot be read.
std::vector<ForkTarget> forkTargets(Server& srv, const base::Context& ctx, const store::User& user);

// A failing fork lookup counts as no fork.
ForkInfo forkInfo(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                  const store::Repo& repo);

}  // namespace wendrix::server
