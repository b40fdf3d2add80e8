// Ref changes made by the website and the API rather than by a push (branches, tags, file
// commits, merges, a new repository's first commit, fork syncs): postReceive runs such a change
// and hands the refs it reports having moved to the after-push processing (Server::AfterRefs),
// as the transports hand over a push's own updates. What others move in the repository meanwhile
// is theirs to report. A repository's changes are processed in the order they landed, whoever
// made them; the areas that act on what that processing leaves (merged detection on a page, a
// merge from a fork, a new merge request) ask the order first, through refOrder. Uses gitrepo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/ref_changes.h"
#include "server/core/server.h"

namespace wendrix::server {

// Runs op, after the pushes landing in the repository have taken their place and before any
// other begins to land, and, once it succeeded, hands the refs it moved (with their ids before and
// after, as op reports them) to the after-push processing; it returns op's error, else none. A
// change that moved nothing is processed no further. What op is about to move is journaled
// before it moves (RefOrder::Intend); should op fail once a ref moved, the refs it moved are
// processed all the same. Served, the processing is queued behind the
// repository's earlier changes and follows the answer, as a push's does: the call returns once
// the change has its place. What an answer needs of that processing it waits for itself
// (settleRefs), within a bound.
Status postReceive(Server& srv, const std::function<Result<gitrepo::RefChanges>()>& op,
                   const store::Repo& repo, const store::User& user);

// The order of the repositories' changes (Server::area), filled by the git area's push queue
// when serve makes one; without it every change is processed before postReceive returns, so
// nothing ever waits.
struct RefOrder {
  // Whether a change of the repository landed (or is landing) whose processing has not ended.
  std::function<bool(std::int64_t repo_id)> Pending;
  // Waits until every change of the repository that landed before the call is processed, or
  // enough (when given) says what the caller needs is there: true. False when the queue's
  // bound passed, ctx ended or the queue stops first.
  std::function<bool(const base::Context& ctx, std::int64_t repo_id,
                     const std::function<bool()>& enough)>
      Settle;
  // The repository was deleted: the processing of its changes still queued goes.
  std::function<void(const store::Repo& repo)> Forget;
  // A change of the server's own is about to move the repository's refs: waits for the pushes
  // landing there and holds new ones until the handle goes or the change is handed on, so the
  // change takes its place after a push whose refs it may build on.
  std::function<std::shared_ptr<void>(const store::Repo& repo)> Own;
  // The change is about to move these refs (what its op tells through gitrepo::AboutToMove):
  // they are journaled before they move, so that a kill in between loses nothing.
  std::function<void(const store::Repo& repo, const store::User& user,
                     const gitrepo::RefChanges& changes)>
      Intend;
  // The change's op ended: what it told it would move and did not hand on (it failed after
  // moving a ref, or moved nothing) is looked up in the refs; what moved goes to the
  // processing as this change, the rest is dropped.
  std::function<void(const store::Repo& repo, const store::User& user)> Resolve;
};
RefOrder& refOrder(Server& srv);

// The three above, each doing nothing without a queue (settleRefs answers true then).
bool refsPending(Server& srv, std::int64_t repo_id);
bool settleRefs(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                const std::function<bool()>& enough = {});
void forgetRefs(Server& srv, const store::Repo& repo);

}  // namespace wendrix::server
