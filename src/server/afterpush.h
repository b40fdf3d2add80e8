// After a change of a repository's refs (afterpush.cpp). The tables map full ref names to
// object ids; either may be empty. AfterPush runs on the caller's task and reports no failure.
// postReceive reads the refs around op and, once op succeeded, hands both reads to AfterPush;
// it returns op's error, else none. Uses store and gitrepo.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {
struct Repo;
struct User;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;

using RefMap = std::unordered_map<std::string, std::string>;

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after);
Status postReceive(Server& srv, const base::Context& ctx, const std::string& dir,
                   const std::function<Status()>& op, const store::Repo& repo,
                   const store::User& user);

}  // namespace wendrix::server
