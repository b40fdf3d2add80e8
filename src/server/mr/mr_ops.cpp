// The shared operations on merge requests other than merging and applying suggestions.
#include "server/mr/mr_ops.h"

#include <algorithm>

#include "access/roles.h"
#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/read.h"
#include "gitrepo/suggest.h"
#include "server/core/errors.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/mr/fork_mr.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/reviews.h"
#include "server/repo/activity.h"
#include "server/repo/mr_rules.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"
#include "server/webhooks/hook_events.h"
#include "server/webhooks/webhooks_area.h"
#include "store/approvals.h"
#include "store/forks.h"
#include "store/members.h"
#include "store/mr_events.h"
#include "store/reviews.h"

namespace wendrix::server {

namespace {

// The merge request of that number: 404 "err.notFound" when there is none, 400 for another
// failure of the store.
Result<store::MergeRequest> byNumber(Server& s, const base::Context& ctx, const store::Repo& repo,
                                     std::int64_t number) {
  auto mr = store::MergeRequestByNumber(*s.Store, ctx, repo.ID, number);
  // Callers take this result through TRY, so a failed lookup ends the operation before it has
  // written anything.
  if (!mr) return Fail(notFound(mr.error()));
  return mr;
}

// Keeps the given error's own message and adds status 400, so a refusal by the store reaches the
// caller in the store's words.
Error badRequest(const Error& err) { return opError(400, err); }
Error localised400(std::string key) { return opError(400, Error::Localised(std::move(key))); }

}  // namespace

// Nothing is written until the role and both branch names have passed. Once the row exists, the
// draft flag, the first pipeline, the webhook and the contribution follow in that order, each
// working on the same local record.
Result<store::MergeRequest> opCreateMR(Server& s, const base::Context& ctx, const store::User& user,
                                       const store::Repo& repo, std::string_view title,
                                       std::string_view description, std::string_view source_in,
                                       std::string_view target_in, bool draft) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (!mayOpenMR(role)) return Fail(forbidden());
  // The fallbacks differ on purpose: a refused source becomes empty and fails the check below,
  // while a refused target becomes the default branch.
  const std::string source = safeRev(source_in, "");
  const std::string target = safeRev(target_in, repo.DefaultBranch);
  // The comparison comes after the fallback, so with default branch "main" a source "main" and a
  // refused target is turned down as well.
  if (source.empty() || source == target) return Fail(localised400("err.branches"));
  // The processing of the pushes that landed before belongs to the time before the request:
  // its "pushed" rows and merged detection are not the new request's. Behind a long backlog
  // the request is opened without it, within a bound.
  if (!settleRefs(s, ctx, repo.ID) && s.Log)
    s.Log->Warn("merge request opened before the repository's earlier changes were processed",
                {{"repo", repo.FullPath()}, {"source", source}});
  auto made = store::CreateMergeRequest(*s.Store, ctx, repo.ID, user.ID, title, description, source,
                                        target);
  if (!made) return Fail(badRequest(made.error()));
  store::MergeRequest mr = *made;
  // This record goes on to the pipeline, the webhook and the caller, so the author's name is
  // filled in from the acting user.
  mr.Author = user.Username;
  if (draft) {
    (void)store::SetDraft(*s.Store, ctx, mr.ID, true);
    // The copy was taken before the flag was set in the store, so it is set here too; otherwise
    // the pipeline, the webhook and the answer would see a request that is not a draft.
    mr.Draft = true;
  }
  // A source branch that exists already gets the merge request's first pipeline.
  const std::string head = branchHead(s, ctx, TRY(repoDir(s, repo)), mr.SourceBranch);
  if (!head.empty()) startOneMergePipeline(s, ctx, repo, mr, head, user.Username, "");
  mrHook(s, user.Username, "opened", "", repo, mr);
  // The key uses the global ID, not the per-repository number, so requests of different
  // repositories cannot share one: ID 42 gives "mr:42".
  recordContribution(s, user.ID, repo.ID, "merge_request", "mr:" + std::to_string(mr.ID),
                     mr.CreatedAt);
  return mr;
}

Result<store::MergeRequest> opUpdateMR(Server& s, const base::Context& ctx, const store::User& user,
                                       const store::Repo& repo, std::int64_t number,
                                       std::string_view title_in, std::string_view description,
                                       std::string_view labels_in) {
  store::MergeRequest mr = TRY(byNumber(s, ctx, repo, number));
  // The state is checked before the person, so even the author gets 403 on a closed or merged
  // request.
  if (mr.Status != store::MRStatus::kOpen) return Fail(forbidden());
  // The author needs no role at all for this edit; the role is read for everyone else.
  if (mr.AuthorID != user.ID) {
    access::Role role = TRY(repoRole(s, ctx, user, repo));
    if (!role.CanWriteCode()) return Fail(forbidden());
  }
  auto stored = store::UpdateMergeRequest(*s.Store, ctx, mr.ID, base::Trim(title_in), description,
                                          normalizeLabels(labels_in));
  if (!stored) return Fail(badRequest(stored.error()));
  // What the store kept (a long title or label text cut) is what the events and the answer
  // say, so saving the same long title again changes nothing.
  const std::string& title = stored->Title;
  // Both names refer into stored, so the moves at the end must stay after the last use of title
  // and labels.
  const std::string& labels = stored->Labels;
  // The change is stored; a lost event only thins the timeline.
  if (title != mr.Title) {
    (void)store::AddMREvent(*s.Store, ctx, repo.ID, mr.ID, user.ID, store::MREventKind::kRetitled,
                            title);
  }
  // Both sides are normalised, so "bug,ui" against "bug, ui" records no event. Order still counts:
  // "ui, bug" against "bug, ui" does.
  if (normalizeLabels(labels) != normalizeLabels(mr.Labels)) {
    (void)store::AddMREvent(*s.Store, ctx, repo.ID, mr.ID, user.ID, store::MREventKind::kRelabeled,
                            labels);
  }
  mr.Title = std::move(stored->Title);
  // A changed description is stored without an event in the timeline.
  mr.Description = std::string(description);
  mr.Labels = std::move(stored->Labels);
  return mr;
}

namespace {

// A line comment on lines start..end of the file at the head of the source branch, carrying the
// suggestion block of its body and the lines the suggestion would replace.
Result<store::Note> addLineNote(Server& s, const base::Context& ctx, const store::User& user,
                                const access::Role& role, const store::Repo& repo,
                                const store::MergeRequest& mr, std::string_view body,
                                const std::string& path, int line_start, int line_end) {
  const std::string dir = TRY(repoDir(s, repo));
  if (dir.empty()) return Fail(localised400("err.sugFile"));
  // The full ref name makes git read the branch even where a tag has the same name.
  auto text = gitrepo::BlobText(ctx, s.Git, dir, "refs/heads/" + mr.SourceBranch, path);
  if (!text) return Fail(localised400("err.sugFile"));
  const std::vector<std::string> lines = gitrepo::SplitLines(*text);
  if (line_start < 1 || line_end < line_start ||
      static_cast<std::size_t>(line_end) > lines.size()) {
    return Fail(localised400("err.sugLines"));
  }
  const std::vector<std::string> picked(lines.begin() + (line_start - 1), lines.begin() + line_end);
  // A body without a suggestion block is still a valid line comment; it is stored with an empty
  // suggestion, and the picked lines are kept all the same.
  const std::string suggestion = gitrepo::ParseSuggestion(body).value_or("");
  auto note = store::AddLineNote(*s.Store, ctx, repo.ID, mr.ID, user.ID, body, path, line_start,
                                 line_end, suggestion, base::Join(picked, "\n"));
  if (!note) return note;
  // Runs after the note is stored, so a refused comment cannot change the user's review.
  noteRequestsChanges(s, ctx, role, user.ID, suggestion, repo, mr);
  return note;
}

}  // namespace

Result<store::Note> opAddNote(Server& s, const base::Context& ctx, const store::User& user,
                              const store::Repo& repo, std::int64_t number, std::string_view body,
                              std::string_view path_in, int line_start, int line_end,
                              std::int64_t parent) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (role.Rank() == 0) return Fail(forbidden());
  const store::MergeRequest mr = TRY(byNumber(s, ctx, repo, number));
  std::string path;
  // A path of blanks counts as no path, and the comment becomes a reply or a plain one. A path
  // that repoPath refuses ends the call here.
  if (!base::Trim(path_in).empty()) path = TRY(repoPath(path_in));
  Result<store::Note> note =
      !path.empty() ? addLineNote(s, ctx, user, role, repo, mr, body, path, line_start, line_end)
      : parent < 1  ? store::AddNote(*s.Store, ctx, repo.ID, mr.ID, user.ID, body)
                    : store::AddReply(*s.Store, ctx, repo.ID, mr.ID, user.ID, parent, body);
  // All three kinds of comment leave through this check, so a comment that was not stored sends no
  // webhook.
  if (!note) return Fail(badRequest(note.error()));
  mrHook(s, user.Username, "commented", body, repo, mr);
  return note;
}

Status opReview(Server& s, const base::Context& ctx, const store::User& user,
                const store::Repo& repo, std::int64_t number, std::string_view status) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (!role.CanWriteCode()) return Fail(forbidden());
  const store::MergeRequest mr = TRY(byNumber(s, ctx, repo, number));
  // A request that is not open answers 404 here, whereas opUpdateMR answers 403.
  if (mr.Status != store::MRStatus::kOpen) return Fail(notFound());
  auto parsed = store::ParseReviewStatus(status);
  // "dismissed" is a status the store can parse, but it is refused here because setting it belongs
  // to opDismissReview with its stricter role check.
  if (!parsed || *parsed == store::ReviewStatus::kDismissed) return Fail(localised400("rev.bad"));
  // Only approvals pass these extra tests; an author who may write code can still record "changes"
  // or "rejected" on their own request.
  if (*parsed == store::ReviewStatus::kApproved) {
    if (mr.AuthorID == user.ID) return Fail(localised400("rev.own"));
    auto applied = store::EffectiveApproval(*s.Store, ctx, repo);
    // When the approval rules cannot be read the approval is refused, so a store failure does not
    // let one through that might not count.
    if (!applied || !approvalCounts(role, applied->Policy)) return Fail(forbidden());
  }
  if (auto done = store::UpsertReview(*s.Store, ctx, repo.ID, mr.ID, user.ID, *parsed); !done) {
    return Fail(badRequest(done.error()));
  }
  return {};
}

Status opDismissReview(Server& s, const base::Context& ctx, const store::User& user,
                       const store::Repo& repo, std::int64_t number, std::int64_t reviewer) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  // Rank 4 is the maintainer's threshold, the same one opCloseMR and maintainsSourceFork use.
  if (role.Rank() < 4) return Fail(forbidden());
  const store::MergeRequest mr = TRY(byNumber(s, ctx, repo, number));
  if (reviewer == 0) return Fail(localised400("rev.bad"));
  // Writes through the same upsert as opReview, but under the reviewer's ID instead of the acting
  // user's.
  if (auto done = store::UpsertReview(*s.Store, ctx, repo.ID, mr.ID, reviewer,
                                      store::ReviewStatus::kDismissed);
      !done) {
    return Fail(badRequest(done.error()));
  }
  return {};
}

bool maintainsSourceFork(Server& s, const base::Context& ctx, std::int64_t user_id,
                         std::int64_t mr_id) {
  if (user_id == 0) return false;
  auto source = store::MRForkSource(*s.Store, ctx, mr_id);
  // A failed read gives the same answer as a request without a fork, so an error grants nobody the
  // right to close.
  if (!source || source->RepoID == 0) return false;
  auto role = store::EffectiveRole(*s.Store, ctx, user_id, source->RepoID);
  return role && role->Rank() >= 4;
}

Status opCloseMR(Server& s, const base::Context& ctx, const store::User& user,
                 const store::Repo& repo, std::int64_t number, bool reopen) {
  const store::MergeRequest mr = TRY(byNumber(s, ctx, repo, number));
  if (mr.AuthorID != user.ID) {
    access::Role role = TRY(repoRole(s, ctx, user, repo));
    // The request publishes the fork's branch here: its maintainers may stop that.
    const bool fork_side = !reopen && maintainsSourceFork(s, ctx, user.ID, mr.ID);
    // The fork's side counts for closing only; with reopen set, fork_side is false and a user who
    // is not the author needs rank 4 here.
    if (role.Rank() < 4 && !fork_side) return Fail(forbidden());
  }
  // Reopening publishes the fork's branch again: it needs what opening the request needs.
  if (reopen) {
    auto source = store::MRForkSource(*s.Store, ctx, mr.ID);
    // A failed read stops the reopening with 500. Taking it for "not from a fork" would skip the
    // permission check that follows.
    if (!source) return Fail(opError(500, source.error()));
    // This applies to the author and to maintainers of the target repository too, as it stands
    // outside the author check above.
    if (source->RepoID != 0 && !mayPublishFork(s, ctx, user.ID, source->RepoID))
      return Fail(forbidden());
  }
  const auto from = reopen ? store::MRStatus::kClosed : store::MRStatus::kOpen;
  const auto to = reopen ? store::MRStatus::kOpen : store::MRStatus::kClosed;
  // One conditional move, so a merge or a second close at the same moment cannot be undone.
  auto moved = store::MoveMergeRequestStatus(*s.Store, ctx, mr.ID, from, to);
  if (!moved) return Fail(badRequest(moved.error()));
  // False means the request was not in the expected state: already closed, still open when
  // reopening, or merged, which neither direction accepts. No event is written then.
  if (!*moved) return Fail(notFound());
  (void)store::AddMREvent(*s.Store, ctx, repo.ID, mr.ID, user.ID,
                          reopen ? store::MREventKind::kReopened : store::MREventKind::kClosed, "");
  return {};
}

// For example " bug, ,ui," gives "bug" and "ui". Repeated labels are kept: "ui,ui" gives two
// entries.
std::vector<std::string> splitLabels(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string label = base::Trim(piece);
    if (!label.empty()) out.push_back(std::move(label));
  }
  return out;
}

// Normalising a normalised text changes nothing, which lets opUpdateMR compare stored and earlier
// labels by running both through it.
std::string normalizeLabels(std::string_view text) { return base::Join(splitLabels(text), ", "); }

std::vector<desctpl::Commit> mrVars(Server& s, const base::Context& ctx, std::string_view source,
                                    std::string_view target, const store::Repo& repo) {
  const std::string dir = repoDir(s, repo).value_or("");
  if (dir.empty() || source.empty() || target.empty()) return {};
  // The two-dot range takes commits reachable from the source but not from the target, so a source
  // already contained in its target gives an empty list.
  auto messages = gitrepo::Messages(
      ctx, s.Git, dir, "refs/heads/" + std::string(target) + "..refs/heads/" + std::string(source),
      100, gitrepo::MessageBound{desctpl::kTextMax, desctpl::kTextMax});
  if (!messages) return {};
  std::vector<desctpl::Commit> out;
  out.reserve(messages->size());
  for (gitrepo::Message& m : *messages) {
    // The fields are filled by position, so their order here must follow the declaration of
    // desctpl::Commit.
    out.push_back({std::move(m.Subject), std::move(m.Body), std::move(m.Author), std::move(m.Email),
                   m.Merge, m.Cut});
  }
  return out;
}

void mrHook(Server& s, std::string_view actor, std::string_view action, std::string_view body,
            const store::Repo& repo, const store::MergeRequest& mr) {
  Dispatch(s, repo.ID, mrEvent(s, actor, action, body, repo, mr));
}

// Tests the form alone, not whether such a commit exists: "abc1234" passes, "abc123" is too short
// and "ABC1234" fails on its capitals. markIfContained uses it to decide whether the target goes
// into the "merged" event, so a 64-digit SHA-256 name would leave that body empty.
bool shaLike(std::string_view text) {
  if (text.size() < 7 || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace wendrix::server
