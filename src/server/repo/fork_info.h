// What the pages tell about forks (fork_info.cpp): whether a repository is a fork, its
// upstream as far as the viewer may read it, and the forks the viewer may see. Read-only:
// making and syncing forks is elsewhere. Uses the store's fork links, repositories and members.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.h"
#include "store/repos.h"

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
// A failing fork lookup counts as no fork.
ForkInfo forkInfo(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                  const store::Repo& repo);

}  // namespace wendrix::server
