// The "pushed" events of merge requests (mr_pushes.cpp): after a push moved a branch, every
// open merge request from that branch gets one timeline event naming the subjects of the
// commits the push added. Uses the store's merge-request and event families and gitrepo.
#pragma once

#include <string>
#include <string_view>

#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// At most this many subjects go into one "pushed" event, the newest first.
inline constexpr int kPushedSubjects = 20;

// Adds a "pushed" event by the pusher, with the subjects of old_id..new_id (the new head's
// alone for a new branch), to each open merge request whose source is the branch. Runs to its
// end whoever asked for the push, with a time limit of its own; failures end it quietly, and a
// failed insert skips only its merge request.
void recordMRPushes(Server& srv, std::string_view branch, const std::string& old_id,
                    const std::string& new_id, const store::Repo& repo, const store::User& pusher);

}  // namespace wendrix::server
