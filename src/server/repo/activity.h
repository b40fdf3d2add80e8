// Contributions and the activity calendars built from them (activity.cpp): the counting of a
// person's, repository's or group's calendar, the one-time back-fill of a repository's history,
// and the records that pushes, tags and merge requests leave. Recording never fails the action
// that causes it: failures are logged. Uses store, gitrepo and activity.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "server/core/server.h"

namespace wendrix::store {
struct Repo;
struct User;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;

// The calendar of the user's contributions (user 0: everybody's) in the repositories, up to
// the present moment (now; the clock when zero), in the language. Never fails.
activity::Calendar heatmap(Server& srv, const base::Context& ctx, std::int64_t user_id,
                           const std::vector<std::int64_t>& repo_ids, std::string_view lang,
                           base::Time now = {});
// The ids of the repositories the viewer (0: a visitor) may see, in the list's order.
std::vector<std::int64_t> visibleIDs(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                     const std::vector<store::Repo>& repos);
// Back-fills every repository of the list that has not been back-filled yet.
void syncRepos(Server& srv, const base::Context& ctx, const std::vector<std::int64_t>& repo_ids);
// Records a "commit" contribution for every commit reachable from a branch of the repository:
// for the user the author e-mail names, else the remembered pusher; otherwise none.
Status backfillRepo(Server& srv, const base::Context& ctx, const store::Repo& repo);
// Records the commits that each changed branch brought in, with who pushed them.
void recordPushContributions(Server& srv, const RefMap& before, const RefMap& after,
                             const store::Repo& repo, const store::User& pusher);
// One contribution; a zero time is now. Nothing happens for user 0, repository 0 or an empty
// kind or ref.
void recordContribution(Server& srv, std::int64_t user_id, std::int64_t repo_id,
                        std::string_view kind, std::string_view ref, base::Time at = {});

}  // namespace wendrix::server
