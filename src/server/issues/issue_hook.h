// The issue event of the web layer (issue_hook.cpp): every change of an issue, from the issue
// API, the issue pages, task toggles and closing keywords, raises one "issue" webhook event
// through issueHook. issueEnv gives the closing steps of issueops what they need of the server,
// with issueHook as their hook. Uses the core, issueops and webhook.
#pragma once

#include <cstdint>
#include <string_view>

#include "issueops/closing.h"

namespace wendrix::store {
struct Repo;
}

namespace wendrix::server {

class Server;

// Reads the issue afresh and hands one "issue" event of the kind ("opened", "closed",
// "reopened", "updated", "commented") to dispatch, which delivers it before this returns. An
// issue that is gone, or a server without a store, raises nothing.
void issueHook(Server& srv, std::int64_t number, std::string_view actor, std::string_view kind,
               std::string_view comment, const store::Repo& repo);

// The store, git program and storage path of the server, with issueHook as the hook.
issueops::Env issueEnv(Server& srv);

}  // namespace wendrix::server
