// Closing keywords (issueops): which issue numbers texts such as "Fixes #12" name, and closing
// those issues of a repository when the texts reach its default branch by a push or a merge.
// The issue event is the caller's: each issue that a step closes is handed to Env::Hook, which
// the web layer fills with its issueHook (read afresh, dispatch the "issue" event). Uses store,
// gitrepo, textpat and the helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gitrepo/read.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::store {
class Store;
}

namespace wendrix::issueops {

// How long each git and store call of the closing steps and the event's read may take: they
// run where no request can cancel them, and a hung git must not hold a push for ever.
inline constexpr std::chrono::seconds kCallLimit{60};

// At most this many commits are searched per push and per merge request, the newest.
inline constexpr int kCloseCommits = 50;

// The issue event: number, acting user's name, kind ("opened", "closed", "reopened",
// "updated", "commented"), comment text (for "commented") and the repository.
using IssueHook =
    std::function<void(std::int64_t number, std::string_view actor, std::string_view kind,
                       std::string_view comment, const store::Repo& repo)>;

// What the closing steps need of the server.
struct Env {
  store::Store* Store = nullptr;  // Null while the store is not open: nothing is closed.
  std::string Git;                // The git program.
  std::string Storage;            // The storage directory; empty while unset.
  IssueHook Hook;                 // Called once per issue a step closed; may be empty.
  std::chrono::milliseconds Limit = kCallLimit;  // Per git and store call.
};

// The issue numbers that closing keywords name in the texts, outside code spans, each once in
// the order of first appearance.
std::vector<std::int64_t> closingNumbers(std::span<const std::string> texts);

// A commit's message: the subject, a blank line and the trimmed body; the subject alone when
// the body is blank; the trimmed body when the subject is empty.
std::string commitText(const gitrepo::Commit& commit);

// Closes the repository's open issues among the numbers and raises "closed" through the hook
// for each one this call changed. No rights or confidentiality apply: the commit or merge
// request that names the issue is authority enough. Failures skip the number.
void closeIssueNumbers(const Env& env, const base::Context& ctx,
                       const std::vector<std::int64_t>& numbers, const store::Repo& repo,
                       const store::User& actor);

// The texts of a merge request to search before it is merged: its description, then the
// messages of the newest kCloseCommits commits that the source branch has and the target
// lacks (the description alone when the storage is unset or git fails).
std::vector<std::string> mergeCloseTexts(const Env& env, const base::Context& ctx,
                                         const store::Repo& repo, const store::MergeRequest& mr);

// The closing step of a push to the default branch: the newest kCloseCommits commits that
// new_id brought (every one reachable when old_id is empty or all zeros; none when new_id is)
// close the issues they name, with the pusher as actor. Runs to its end whoever asked for the
// push, each call within env.Limit; failures end it quietly.
void closeIssuesOnPush(const Env& env, std::string_view old_id, std::string_view new_id,
                       const store::Repo& repo, const store::User& pusher);

}  // namespace wendrix::issueops
