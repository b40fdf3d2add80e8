// The shared operations on merge requests that the website and the API call (mr_ops.cpp):
// opening one, editing its texts and labels, comments (plain, replies one level deep, line
// comments with their suggestion), reviews and their dismissal, closing and reopening. Each
// takes the acting user and the repository, checks the caller's role itself and fails with an
// operation error (status and localisable message). Also the label text helpers, the commits a
// new description's placeholders see (mrVars) and the call point of the merge-request webhook.
// Uses store, access, gitrepo, desctpl, the contribution records and the merge-request
// pipelines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desctpl/desctpl.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Opens a merge request from the source branch into the target (the default branch when the
// target is not safe): a role below developer is 403 "err.forbidden"; an empty or unsafe
// source, or one equal to the target, is 400 "err.branches"; the store refuses an empty title
// ("err.mrTitle") and cuts a long one. The branches need not exist; when the source branch
// does, the merge request's first pipeline is started on its head. Records the author's
// "merge_request" contribution.
Result<store::MergeRequest> opCreateMR(Server& s, const base::Context& ctx, const store::User& user,
                                       const store::Repo& repo, std::string_view title,
                                       std::string_view description, std::string_view source,
                                       std::string_view target, bool draft);

// Edits an open merge request (its author, or a developer or maintainer; else 403): the title
// trimmed, the labels normalised; "retitled" and "relabeled" events for what changed. Answers
// the merge request as read before, with the new texts put in.
Result<store::MergeRequest> opUpdateMR(Server& s, const base::Context& ctx, const store::User& user,
                                       const store::Repo& repo, std::int64_t number,
                                       std::string_view title, std::string_view description,
                                       std::string_view labels);

// A comment of any role on a merge request in any state: with a path a line comment on lines
// start..end of the file at the source branch's head (parent ignored; "err.sugFile" for a path
// that is refused or not there, "err.sugLines" for lines outside the file) carrying its
// suggestion block and the lines it would replace; else a reply when parent >= 1
// ("err.noteParent" unless it is a top-level comment of the same merge request), else a plain
// comment. A developer's or maintainer's suggestion on an open merge request records their
// review "changes".
Result<store::Note> opAddNote(Server& s, const base::Context& ctx, const store::User& user,
                              const store::Repo& repo, std::int64_t number, std::string_view body,
                              std::string_view path, int line_start, int line_end,
                              std::int64_t parent);

// A developer's or maintainer's review of an open merge request: "approved", "rejected" or
// "changes" (else 400 "rev.bad"). An approval by the author is 400 "rev.own", one whose role
// does not count under the approval rules 403.
Status opReview(Server& s, const base::Context& ctx, const store::User& user,
                const store::Repo& repo, std::int64_t number, std::string_view status);
// A maintainer sets the reviewer's review to "dismissed", in any state of the merge request.
Status opDismissReview(Server& s, const base::Context& ctx, const store::User& user,
                       const store::Repo& repo, std::int64_t number, std::int64_t reviewer);
// Whether the user maintains the fork whose branch the merge request takes (by effective
// role on the fork); false for a merge request that is not from a fork.
bool maintainsSourceFork(Server& s, const base::Context& ctx, std::int64_t user_id,
                         std::int64_t mr_id);
// Closes an open merge request, or reopens a closed one (404 otherwise), by its author or a
// maintainer (else 403), with its "closed" or "reopened" event. The maintainers of the fork a
// request takes from may close it too, which stops its mirror; reopening a request from a fork
// also needs what opening it needs, developer on the fork (else 403).
Status opCloseMR(Server& s, const base::Context& ctx, const store::User& user,
                 const store::Repo& repo, std::int64_t number, bool reopen);

// The labels of a label text: cut at commas, trimmed, empty ones dropped, in order.
std::vector<std::string> splitLabels(std::string_view text);
// Those labels joined by ", ".
std::string normalizeLabels(std::string_view text);

// Up to 100 commits of target..source, the newest ones, oldest first, as the description
// placeholders see them; none without a storage path, with an empty branch or when git fails.
std::vector<desctpl::Commit> mrVars(Server& s, const base::Context& ctx, std::string_view source,
                                    std::string_view target, const store::Repo& repo);

// The merge-request webhook of an action ("opened", "merged", "commented") by the actor.
void mrHook(Server& s, std::string_view actor, std::string_view action, std::string_view body,
            const store::Repo& repo, const store::MergeRequest& mr);

// 7 to 40 characters, each of 0-9 and a-f.
bool shaLike(std::string_view text);

}  // namespace wendrix::server
