// The merge-request page, its banner and its edit form.
#include "server/mr/mr_page.h"

#include <utility>
#include <vector>

#include "access/patterns.h"
#include "access/roles.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "markdown/markdown.h"
#include "server/ci/ci_plan.h"
#include "server/core/answer.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/mr/compare.h"
#include "server/mr/flow_board.h"
#include "server/mr/fork_mr.h"
#include "server/mr/mr_blocks.h"
#include "server/mr/mr_forms.h"
#include "server/mr/mr_merged.h"
#include "server/mr/mr_ops.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/mr_timeline.h"
#include "server/mr/reviews.h"
#include "server/repo/repo_guard.h"
#include "store/forks.h"
#include "store/mr_events.h"
#include "store/patterns.h"

namespace wendrix::server {

namespace {

// Answers the page of one merge request and its edit form. showMR loads the request, works out
// what the viewer may do and hands the view to finishMR, which reads the comparison, builds the
// timeline and fills the banner. The Comparison and the LineNotes object are shared by these
// steps, so their order matters: the timeline yields the pipeline count for the banner, and the
// banner may still fill commits and changes from the merge commit before the unplaced comments are
// collected. updateMR runs apart from this: it passes the form fields to opUpdateMR and redirects
// back.
tmpl::Value mrValue(const store::MergeRequest& mr) {
  return tmpl::Value(tmpl::Map{{"ID", mr.ID},
                               {"Number", mr.Number},
                               {"Title", mr.Title},
                               {"Description", mr.Description},
                               {"SourceBranch", mr.SourceBranch},
                               {"TargetBranch", mr.TargetBranch},
                               {"Author", mr.Author},
                               {"Status", std::string(store::MRStatusText(mr.Status))},
                               {"Draft", mr.Draft},
                               {"Labels", mr.Labels},
                               {"RemoveSourceBranch", mr.RemoveSourceBranch},
                               {"Squash", mr.Squash},
                               {"SquashMessage", mr.SquashMessage}});
}

// Commits and changes of a merge without squash, from its two parents, where the branches no
// longer show them; the commit count of the merge (0 for a commit with one parent). notes sees
// each file of the changes shown.
std::int64_t fillFromMergeCommit(Server& srv, http::Request& r, Comparison& c,
                                 const std::string& sha, const store::Repo& repo,
                                 const FileNotes& notes) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty()) return 0;
  const base::Context& ctx = r.Context();
  // With --parents git prints the commit followed by its parents on one line, so a merge of two
  // branches gives three words: the commit, the first parent and the second.
  const std::vector<std::string> words = base::Fields(
      gitOne(ctx, srv.Git, dir, gitrepo::WithRevs({"rev-list", "--parents", "-n", "1"}, {sha})));
  // Two words mean a single parent, one word a root commit, and blank output gives none; words[1]
  // and words[2] may be read only past this test.
  if (words.size() <= 2) return 0;
  const std::string& p1 = words[1];
  const std::string& p2 = words[2];
  // The range from the first parent to the second holds what the merged side brought in: with
  // parents P1 and P2, where P2 is three commits past the fork point, the count is 3.
  const std::int64_t count = commitCount(srv, ctx, p1, p2, repo);
  // Only what is missing gets filled, so a commit list the comparison already found stays as it
  // is.
  if (c.Commits.empty()) {
    if (auto log = gitrepo::Log(ctx, srv.Git, dir, p1 + ".." + p2, kCompareCommits)) {
      c.Commits = presentCommits(srv, ctx, repo.ID, *log, langOf(r).Code());
    }
  }
  // A diff that already shows changes is kept, but the caller still needs the count.
  if (c.Diff && c.Diff->any) return count;
  auto shown = showDiff(ctx, srv.Git, dir, repo.FullPath(),
                        DiffOf{.base = p1, .head = p2, .link_rev = p2}, notes);
  if (shown && shown->any) {
    c.Diff = std::move(*shown);
  } else if (!shown) {
    // The failure is noted on c, not returned, as the result here is the count; finishMR tests
    // c.Refused once more after the banner for this case.
    noteRefusal(c, ctx, shown.error());
  }
  return count;
}

// The head of the page; runs last, as it counts the pipeline rows and reads the comparison.
void fillMRBanner(Server& srv, http::Request& r, View& v, const store::Repo& repo,
                  const store::MergeRequest& mr, Comparison& c, std::size_t pipes,
                  const FileNotes& notes) {
  const base::Context& ctx = r.Context();
  const i18n::Lang lang = langOf(r);
  tmpl::Map b;
  const std::string state(store::MRStatusText(mr.Status));
  b["State"] = state;
  const std::string key = "mr.state." + state;
  const std::string label = i18n::T(lang, key);
  // A label equal to its key is taken as a missing translation, and the plain state text is shown
  // in its place.
  b["StateLabel"] = label == key ? state : label;
  std::string merged_by;
  base::Time merged_at{};
  std::string sha;
  for (const store::MREvent& e :
       store::ListMREvents(*srv.Store, ctx, mr.ID).value_or(std::vector<store::MREvent>{})) {
    // The loop runs to the end, so the last merged event decides the name and time. The body
    // replaces sha only when it looks like a commit id, since a merged event can also carry other
    // text.
    if (e.Kind != store::MREventKind::kMerged) continue;
    merged_by = e.Actor;
    merged_at = e.CreatedAt;
    const std::string body = base::Trim(e.Body);
    if (shaLike(body)) sha = body;
  }
  base::Time when = mr.CreatedAt;
  std::string when_key = "mr.when.created";
  // A request without an update time falls back to its creation time, so the closed and merged
  // labels never count from a zero time.
  const base::Time updated = base::IsZero(mr.UpdatedAt) ? mr.CreatedAt : mr.UpdatedAt;
  if (mr.Status == store::MRStatus::kClosed) {
    when = updated;
    when_key = "mr.when.closed";
  } else if (mr.Status == store::MRStatus::kMerged) {
    // The merged event gives the exact moment; the update time stands in only when no such event
    // was read.
    when = base::IsZero(merged_at) ? updated : merged_at;
    when_key = "mr.when.merged";
    b["MergedDate"] = i18n::FormatDate(lang, when);
    if (!merged_by.empty()) {
      b["MergedBy"] = merged_by;
      // The recorded name is shown even when no account is found for it, but only a found account
      // gets a link, and then its stored spelling is used.
      if (auto u = store::UserByUsername(*srv.Store, ctx, merged_by)) {
        b["MergedBy"] = u->Username;
        b["MergedByURL"] = userPage(u->Username);
      }
    }
    // Searching the target's log is the second choice, used only when no merged event held a
    // commit id.
    if (sha.empty()) sha = mergeCommitSHA(srv, ctx, repo, mr);
    // From here on an empty sha is the single sign of an unknown merge commit, so anything that
    // does not look like an id is cleared before the tests below.
    if (!shaLike(sha)) sha.clear();
    if (!sha.empty()) {
      b["MergeSHA"] = sha;
      b["MergeShort"] = sha.substr(0, 8);
    }
  }
  b["WhenLabel"] = i18n::T(lang, when_key, i18n::Ago(lang, base::Unix(when)));
  if (!mr.Author.empty()) {
    b["Author"] = mr.Author;
    b["Initial"] = initialOf(mr.Author);
    if (auto u = store::UserByUsername(*srv.Store, ctx, mr.Author)) {
      b["Author"] = u->Username;
      b["AuthorURL"] = userPage(u->Username);
      b["Avatar"] = u->AvatarURL;
      b["Initial"] = initialOf(u->Username);
    }
  }
  // A merged request counts what it merged, as recorded then, whatever became of its branches.
  const bool recorded = store::MergedRangeKnown(mr);
  // The recorded range uses fixed commits, so later pushes to either branch or their removal do
  // not change the number. Without it the two branch refs are compared as they stand now.
  std::int64_t count = recorded ? commitCount(srv, ctx, mr.MergedBase, mr.MergedHead, repo)
                                : commitCount(srv, ctx, gitrepo::BranchRef(mr.TargetBranch),
                                              gitrepo::BranchRef(mr.SourceBranch), repo);
  // A request merged without that record (before records were kept, or found merged by a
  // page) is read from its merge commit where one is found.
  if (mr.Status == store::MRStatus::kMerged && !sha.empty() && !recorded &&
      (count == 0 || c.Commits.empty() || !c.Diff || !c.Diff->any)) {
    // The count found in the merge commit replaces only a zero. With both branches gone, 0
    // becomes, say, 3; if the branches still give 2 and only the diff was empty, the 2 stays.
    const std::int64_t n = fillFromMergeCommit(srv, r, c, sha, repo, notes);
    if (count == 0 && n > 0) count = n;
  }
  b["NCommits"] = count;
  b["CommitPhrase"] = count == 1 ? i18n::T(lang, "count.commit.one", count)
                                 : i18n::T(lang, "count.commit.many", count);
  b["NPipes"] = static_cast<std::int64_t>(pipes);
  // Read after the merge-commit fallback, which may have just set c.Diff; before it, the number
  // could be 0 beside a filled changes tab.
  b["NChanges"] = c.Diff ? c.Diff->whole.files : 0;
  v.Set("Banner", tmpl::Value(std::move(b)));
}

// Rights that showMR works out and finishMR hands on to the line comments. Both start as false, so
// a flag nobody sets grants nothing.
struct PageFlags {
  bool can_comment = false;
  bool can_apply = false;
};

// Description, labels, tab, comparison, comments, timeline and banner. Fails with why the
// changes could not be read at all (Comparison::Refused).
Status finishMR(Server& srv, http::Request& r, View& v, const store::Repo& repo,
                const access::Role& role, const store::MergeRequest& mr, const PageFlags& flags) {
  const base::Context& ctx = r.Context();
  const i18n::Lang lang = langOf(r);
  // Editing needs an open request and a signed-in viewer who wrote it or may write code. v.User is
  // tested first because it is null for a visitor without an account.
  const bool editable = mr.Status == store::MRStatus::kOpen && v.User &&
                        (v.User->ID == mr.AuthorID || role.CanWriteCode());
  v.Set("CanEditMR", editable);
  const std::string repo_base = "/" + repo.FullPath();
  markdown::TaskOptions opts;
  opts.Action = repo_base + "/-/tasks";
  opts.CSRF = v.CSRF;
  opts.Kind = "mr";
  opts.ID = std::to_string(mr.Number);
  // Task boxes post a form, so without a CSRF token they are drawn as read-only even for someone
  // who may edit.
  opts.Editable = editable && !v.CSRF.empty();
  opts.CountFmt = i18n::T(lang, "tpl.tasks");
  opts.ToggleLabel = i18n::T(lang, "tpl.toggle");
  v.Set("DescHTML", tmpl::TrustedHtml(markdown::RenderTasks(mr.Description, repo_base + "/-/blob/",
                                                            repo.DefaultBranch, repo_base, opts)));
  tmpl::List labels;
  for (std::string& l : splitLabels(mr.Labels)) labels.push_back(tmpl::Value(std::move(l)));
  v.Set("Labels", tmpl::Value(std::move(labels)));
  std::string tab = r.Query().Get("tab");
  // A refused line comment comes back where it was written.
  if (draftFields(v, "mr-line-note") && tab.empty()) tab = "changes";
  // Only the three named tabs are passed on; an unknown or empty value from the query, such as
  // "tab=other", gives the overview.
  v.Set("Tab", tab == "changes" || tab == "commits" || tab == "pipelines" ? tab : "overview");

  NoteRender how;
  how.RepoBase = repo_base;
  how.DefaultBranch = repo.DefaultBranch;
  how.TaskAction = repo_base + "/-/tasks";
  how.CSRF = v.CSRF;
  how.CountFmt = opts.CountFmt;
  how.ToggleLabel = opts.ToggleLabel;
  // Viewer 0 stands for nobody signed in, and renderNote refuses editing for it.
  how.Viewer = v.User ? v.User->ID : 0;
  const std::vector<store::Note> notes =
      store::ListNotes(*srv.Store, ctx, mr.ID).value_or(std::vector<store::Note>{});
  const std::vector<NoteRow> rows = buildNoteRows(notes, lang, how);
  // Line comments go under their lines as the diff is read, a file at a time.
  LineNotes on_lines(rows, flags.can_comment, flags.can_apply);
  // The callback refers to on_lines itself, not a copy, so the comparison and the banner's
  // fallback mark the same comments as placed. It must not be used after on_lines is gone.
  const FileNotes stamp = [&on_lines](CommitFile& f) { on_lines.Stamp(f); };
  // A recorded merge is compared by its two commit ids, any other request by its branch names.
  // Either way each file passes through stamp as it is read.
  Comparison c = store::MergedRangeKnown(mr) ? compareRevs(srv, r, mr.MergedBase, mr.MergedHead,
                                                           repo, CompareNames::kBare, stamp)
                                             : compareRevs(srv, r, mr.TargetBranch, mr.SourceBranch,
                                                           repo, CompareNames::kBranches, stamp);
  if (c.Refused) return Fail(*c.Refused);
  tmpl::List pipe_rows;
  fillTimeline(srv, r, v, rows, repo, mr, pipe_rows);
  // The count is taken before the next line moves the rows into the view.
  const std::size_t pipes = pipe_rows.size();
  v.Set("PipeRows", tmpl::Value(std::move(pipe_rows)));
  // The banner may fill the tabs from the merge commit, whose diff gets the line comments then.
  fillMRBanner(srv, r, v, repo, mr, c, pipes, stamp);
  if (c.Refused) return Fail(*c.Refused);
  // Must follow the banner: a comment may find its line only in the diff read from the merge
  // commit, and collecting earlier would list it here as well as under that line.
  const std::vector<NoteRow> loose = on_lines.Loose();
  v.Set("Notes",
        tmpl::ListOf(loose, [&](const NoteRow& n) { return noteRowValue(n, flags.can_apply); }));
  setComparison(v, c);
  return {};
}

}  // namespace

std::int64_t commitCount(Server& srv, const base::Context& ctx, const std::string& from,
                         const std::string& to, const store::Repo& repo) {
  const std::string dir = repoDir(srv, repo).value_or("");
  // Both names must be present, as git reads a missing side of ".." as HEAD and would count
  // something else. Equal names need no git run, the range being empty.
  if (dir.empty() || from.empty() || to.empty() || from == to) return 0;
  const std::string out =
      gitOne(ctx, srv.Git, dir, gitrepo::WithRevs({"rev-list", "--count"}, {from + ".." + to}));
  // Output that does not parse as a number counts as 0, so callers cannot tell a failed count from
  // an empty range.
  auto n = pathID(out);
  return n ? *n : 0;
}

std::string mergeCommitSHA(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           const store::MergeRequest& mr) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty() || mr.SourceBranch.empty() || mr.TargetBranch.empty()) return "";
  // -F takes the text literally, so dots or brackets in a branch name are not read as a pattern.
  // The closing quote keeps "feat" from matching "feature", and -1 stops at the newest match. A
  // merge whose message lacks this phrase is not found.
  return gitOne(ctx, srv.Git, dir,
                gitrepo::WithRevs({"log", "-1", "--format=%H", "-F",
                                   "--grep=Merge branch '" + mr.SourceBranch + "'"},
                                  {gitrepo::BranchRef(mr.TargetBranch)}));
}

void showMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  // Runs before the request is loaded, so a status it changes is already the one this page shows.
  absorbMergedMRs(srv, ctx, g.repo);
  auto number = pathID(r.PathValue("number"));
  if (!number) return http::NotFound(w, r);
  // The number is looked up within this repository, so a number that exists only in another one
  // ends as not found.
  auto found = store::MergeRequestByNumber(*srv.Store, ctx, g.repo.ID, *number);
  if (!found) return http::NotFound(w, r);
  const store::MergeRequest& mr = *found;
  // The card counts the changes the page reads: it is made once they are read, and finds them.
  srv.deferCard(r);
  View v = repoView(srv, w, r, g.repo, g.role, mr.Title);
  v.Page = "mr";
  v.Set("Wide", true);
  v.Set("MR", mrValue(mr));
  const std::vector<std::string> patterns =
      store::ProtectedPatterns(*srv.Store, ctx, g.repo.ID).value_or(std::vector<std::string>{});
  const int rank = g.role.Rank();
  const bool open = mr.Status == store::MRStatus::kOpen;
  PageFlags flags;
  flags.can_comment = rank >= 1;
  const bool can_merge =
      open && g.role.CanPushBranch(access::BranchProtected(patterns, mr.TargetBranch));
  // A fork's mirror branch is rewritten by the fork's next push, which would drop the commit.
  const bool from_fork =
      store::MRForkSource(*srv.Store, ctx, mr.ID).value_or(store::ForkSource{}).RepoID != 0;
  flags.can_apply = open && !from_fork &&
                    g.role.CanPushBranch(access::BranchProtected(patterns, mr.SourceBranch));
  const std::vector<std::string> blocks = mergeBlocks(srv, r, g.repo, mr);
  tmpl::List block_list;
  for (const std::string& b : blocks) block_list.push_back(tmpl::Value(b));
  v.Set("MergeBlocks", tmpl::Value(std::move(block_list)));
  v.Set("CanComment", flags.can_comment);
  v.Set("CanMerge", can_merge);
  v.Set("CanApply", flags.can_apply);
  // Forcing is offered only when there is a block to override, and only at rank 4 to someone who
  // could merge anyway.
  v.Set("CanForce", can_merge && rank == 4 && !blocks.empty());
  fillMRPipeline(srv, r, v, g.repo, mr);
  fillReviews(srv, r, v, g.role, g.repo, mr);
  bool can_close = false, can_reopen = false;
  // Visitors without an account have ID 0. Without this test they would count as the author of a
  // request whose AuthorID is 0.
  if (g.user.ID != 0) {
    const bool may_act = g.user.ID == mr.AuthorID || rank >= 4;
    // A maintainer of the source fork may close the request too, but this does not extend to
    // reopening. The lookup runs only when the request is open and may_act has not settled it.
    can_close = open && (may_act || maintainsSourceFork(srv, ctx, g.user.ID, mr.ID));
    can_reopen = mr.Status == store::MRStatus::kClosed && may_act;
    if (can_reopen) {
      auto source = store::MRForkSource(*srv.Store, ctx, mr.ID);
      // Reopening a request from a fork also needs the right to publish that fork. If the source
      // cannot be read, reopening is not offered.
      can_reopen =
          source && (source->RepoID == 0 || mayPublishFork(srv, ctx, g.user.ID, source->RepoID));
    }
  }
  v.Set("CanClose", can_close);
  v.Set("CanReopen", can_reopen);
  // A comparison that cannot be read is answered as an error in place of the page; nothing has
  // been rendered yet, so the response is still free.
  if (Status st = finishMR(srv, r, v, g.repo, g.role, mr, flags); !st)
    return answerGitRead(srv, w, r, st.error());
  // Needs the finished view, so it comes after finishMR and before the view is moved into the
  // renderer.
  srv.pageCard(r, v);
  srv.renderStreamed(w, "mr", std::move(v));
}

void updateMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrForm(srv, w, r, access::kReadonly);
  if (!f) return;
  // Kept before the update is tried, so the typed values are not lost if it is refused.
  keepDraft(r, "mr-edit", {"title", "description", "labels"});
  auto done = opUpdateMR(srv, r.Context(), f->g.user, f->g.repo, f->number, r.FormValue("title"),
                         r.FormValue("description"), r.FormValue("labels"));
  // The operation's own result type is turned into a plain Status, keeping only the error. When
  // uiOK returns false the success message and redirect below are skipped.
  if (!srv.uiOK(w, r, f->back, done ? Status{} : Status(Fail(done.error())))) return;
  srv.redirect(w, r, f->back, tr(r, "flash.mrUpdated"), "");
}

}  // namespace wendrix::server
