// Commit pushers (pushers.cpp): which signed-in user first pushed each commit into a
// repository, with the commit's author name and e-mail. Commit lists name the pusher, and the
// activity calendar credits commits whose author is no user. Uses store and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

// One commit a push brought in.
struct PushAuthor {
  std::string SHA;    // The full commit id.
  std::string Name;   // The git author name.
  std::string Email;  // The git author e-mail.
};

// Who first pushed a commit.
struct Pusher {
  std::int64_t UserID = 0;
  std::string Username;
  std::string AvatarURL;
  std::string Name;   // The commit's author name.
  std::string Email;  // The commit's author e-mail.
};

// Commit id to pusher.
using PusherMap = std::unordered_map<std::string, Pusher>;

// Remembers the user for each commit the repository has no pusher for yet; a commit pushed
// again, by anyone, keeps its first pusher. Ids are trimmed; empty ones are skipped. Nothing
// happens for repository 0, user 0 or an empty list. All or nothing.
Status RememberPushers(Store& st, const base::Context& ctx, std::int64_t repo_id,
                       std::int64_t user_id, const std::vector<PushAuthor>& commits);
// The pushers of the given commits that have one (a page of commits in one query).
Result<PusherMap> PushersBySHA(Store& st, const base::Context& ctx, std::int64_t repo_id,
                               const std::vector<std::string>& shas);
// Every remembered commit of the repository.
Result<PusherMap> PushersByRepo(Store& st, const base::Context& ctx, std::int64_t repo_id);

}  // namespace wendrix::store
