// Applying suggestions.
#include "server/mr/suggest.h"

#include <map>
#include <set>

#include "access/patterns.h"
#include "access/roles.h"
#include "base/strings.h"
#include "gitrepo/commit.h"
#include "gitrepo/diff.h"
#include "gitrepo/suggest.h"
#include "http/form.h"
#include "http/request.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/mr/mr_forms.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"
#include "store/forks.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "store/patterns.h"

namespace wendrix::server {

namespace {

// Commits chosen review suggestions to the source branch of a merge request. The form handler
// collects the ids, and opApplySuggestions works in stages: rights and title, ids to edits, the
// current text of each touched file, the new contents in memory, and last the commit inside
// postReceive. Each stage returns at its first failure and the branch is written only in the last,
// so one bad id or conflicting edit leaves the whole batch unapplied.
Error localised(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

}  // namespace

Status opApplySuggestions(Server& srv, const base::Context& ctx, const store::User& user,
                          const store::Repo& repo, std::int64_t number, std::string_view title_in,
                          std::string_view description, const std::vector<std::int64_t>& ids) {
  const access::Role role = TRY(repoRole(srv, ctx, user, repo));
  auto mr = store::MergeRequestByNumber(*srv.Store, ctx, repo.ID, number);
  if (!mr) return Fail(notFound(mr.error()));
  if (mr->Status != store::MRStatus::kOpen) return Fail(notFound());
  // Read once and used twice: for the push check below and again in the commit request.
  auto patterns = store::ProtectedPatterns(*srv.Store, ctx, repo.ID);
  if (!patterns) return Fail(opError(400, patterns.error()));
  if (!role.CanPushBranch(access::BranchProtected(*patterns, mr->SourceBranch)))
    return Fail(localised(403, "err.sugBranch", {mr->SourceBranch}));
  // A fork's mirror branch is fetched again, forced, at the fork's next push, which would drop
  // the applied commit without a word.
  auto fork = store::MRForkSource(*srv.Store, ctx, mr->ID);
  if (!fork) return Fail(opError(400, fork.error()));
  if (fork->RepoID != 0) return Fail(localised(403, "err.sugBranch", {mr->SourceBranch}));
  // Trimming first makes a title of blanks count as empty. A line break inside is refused because
  // the rest would spill out of the commit's subject line.
  const std::string title = base::Trim(title_in);
  if (title.empty() || title.find_first_of("\r\n") != std::string::npos)
    return Fail(localised(400, "err.sugTitle"));

  auto notes = store::ListNotes(*srv.Store, ctx, mr->ID);
  if (!notes) return Fail(opError(400, notes.error()));
  // Points into notes, which must stay alive and unchanged while the map is used. It holds this
  // merge request's notes only, so an id from another one is not found and ends in "err.sugGone".
  std::map<std::int64_t, const store::Note*> by_id;
  for (const store::Note& n : *notes) by_id[n.ID] = &n;
  std::vector<gitrepo::SuggestionEdit> edits;
  std::set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    // Ids 7, 9, 7 give two edits, 7 then 9; a repeated id would otherwise enter the same edit
    // twice.
    if (!seen.insert(id).second) continue;
    auto it = by_id.find(id);
    if (it == by_id.end() || it->second->Suggestion.empty() || it->second->FilePath.empty())
      return Fail(localised(400, "err.sugGone"));
    const store::Note& n = *it->second;
    edits.push_back({n.FilePath, n.BaseText, n.Suggestion, n.LineStart, n.LineEnd});
  }
  // Reached only when ids itself was empty, since an unusable id has already returned above.
  if (edits.empty()) return Fail(localised(400, "err.sugEmpty"));

  const std::string dir = TRY(repoDir(srv, repo));
  std::map<std::string, std::string> texts;
  for (const gitrepo::SuggestionEdit& e : edits) {
    // Three suggestions on two files need two reads. The text comes from the branch as it is now,
    // not as it was when the comment was written.
    if (texts.contains(e.Path)) continue;
    auto text = dir.empty() ? Result<std::string>(Fail(Error("no storage path")))
                            : gitrepo::BlobText(ctx, srv.Git, dir, "refs/heads/" + mr->SourceBranch,
                                                e.Path);
    if (!text) return Fail(localised(400, "err.sugConflict", {e.Path, e.Start, e.End}));
    texts[e.Path] = std::move(*text);
  }
  auto changed = gitrepo::ApplySuggestions(texts, edits);
  if (!changed) return Fail(opError(400, changed.error()));

  // With an empty fallback a refused name comes back empty and becomes an error, rather than the
  // commit going to some other branch.
  const std::string branch = safeRev(mr->SourceBranch, "");
  if (branch.empty()) return Fail(localised(400, "err.sugBranch", {mr->SourceBranch}));
  auto scratch = gitrepo::ScratchDir(srv.StateDir, srv.StoragePath(), "suggest");
  if (!scratch) return Fail(opError(500, scratch.error()));
  gitrepo::CommitRequest req;
  req.branch = branch;
  req.name = user.Username;
  req.email = commitEmail(srv, user);
  req.message = title;
  req.description = std::string(description);
  req.files = std::move(*changed);
  req.role = role.Value();
  req.protected_branches = *patterns;
  // The callback holds references to req, dir and scratch, so these locals have to outlive the
  // call.
  Status pushed = postReceive(
      srv, [&] { return gitrepo::CommitChanges(ctx, srv.Git, dir, scratch->path(), req); }, repo,
      user);
  if (!pushed) return Fail(opError(400, pushed.error()));
  return {};
}

void applySuggestions(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrForm(srv, w, r, access::kDeveloper);
  if (!f) return;
  // Placed before the attempt, so it runs whether or not the suggestions can be applied.
  keepDraft(r, "suggestions", {"title", "description"});
  std::vector<std::int64_t> ids;
  for (const std::string& v : r.PostForm().GetAll("id")) {
    // Values that do not parse as an id are dropped: "5", "x", "8" leaves 5 and 8.
    if (auto id = pathID(v)) ids.push_back(*id);
  }
  Status done = opApplySuggestions(srv, r.Context(), f->g.user, f->g.repo, f->number,
                                   r.FormValue("title"), r.FormValue("description"), ids);
  if (!srv.uiOK(w, r, f->back, done)) return;
  srv.redirect(w, r, f->back, tr(r, "flash.suggestions"), "");
}

}  // namespace wendrix::server
