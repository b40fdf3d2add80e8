// Where a repository's deletion meets CI (Server::area): the CI area, which sits above the
// administration area, fills Stop where the areas are wired; absent while CI is off.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace wendrix::store {
struct HeldJob;
}

namespace wendrix::server {

class Server;

struct RepoJobs {
  // The repository's unfinished jobs were withdrawn in the store (store::WithdrawRepoJobs):
  // stops its running local jobs and waits, within a bound, until their tasks have ended and
  // their places are free; the jobs separate runners held are told to stop at their next call.
  std::function<void(std::int64_t repo_id, const std::vector<store::HeldJob>& held)> Stop;
};
RepoJobs& repoJobs(Server& srv);

}  // namespace wendrix::server
