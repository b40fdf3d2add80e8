// The merge-request board.
#include "server/mr/mr_board.h"

#include "http/request.h"
#include "server/ci/pipeline_rows.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/mr/mr_merged.h"
#include "server/repo/repo_guard.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/notes.h"

namespace wendrix::server {

void attachFlowPipe(Server& srv, http::Request& r, FlowRow& row, const store::Repo& repo,
                    const store::MergeRequest& mr) {
  auto pipe = store::LatestMergePipeline(*srv.Store, r.Context(), repo.ID, mr.ID);
  if (!pipe) return;
  // Jobs that cannot be read count as none; the badge still appears, with its status worked out
  // from the pipeline and an empty job list.
  const std::vector<store::Job> jobs =
      store::JobsByPipeline(*srv.Store, r.Context(), pipe->ID).value_or(std::vector<store::Job>{});
  row.PipeStatus = displayStatus(pipeStatusFor(srv, *pipe), jobs);
  row.PipeLabel = tr(r, "pipe." + row.PipeStatus);
  row.PipeHref =
      "/" + repo.OwnerPath + "/" + repo.Name + "/-/pipelines/" + std::to_string(pipe->ID);
}

// Works in two passes: the first turns every merge request into a searchable item, flowPick
// chooses and orders them by the query, and the second builds rows for the chosen ones only.
FlowBoard flowMRs(Server& srv, http::Request& r, const access::Role& role,
                  const std::vector<store::MergeRequest>& mrs, const store::Repo& repo) {
  const base::Context& ctx = r.Context();
  const FlowQuery q = flowQuery(r, FlowKind::kMergeRequests);
  FlowPeople people;
  std::vector<FlowItem> items;
  items.reserve(mrs.size());
  for (const store::MergeRequest& mr : mrs) {
    const std::string number = std::to_string(mr.Number);
    FlowItem item{
        mr.Number, std::string(store::MRStatusText(mr.Status)), mr.CreatedAt, mr.UpdatedAt, {}};
    // The number goes in both bare and with its mark, so merge request 12 can be matched as "12"
    // and as "!12".
    item.Texts = {mr.Title,        mr.Description, number,
                  "!" + number,    mr.Author,      flowAuthor(srv, ctx, mr.Author, people).Name,
                  mr.SourceBranch, mr.TargetBranch};
    // Exactly one item is added per merge request, in the same order; the second pass relies on
    // this when it uses a picked position as an index into mrs.
    items.push_back(std::move(item));
  }
  const FlowPick pick = flowPick(q, FlowKind::kMergeRequests, items);

  FlowBoard board;
  board.Base = "/" + repo.OwnerPath + "/" + repo.Name + "/-/merge-requests";
  // The role is compared by exact value, so a role other than these two gets no button, whatever
  // its rank.
  board.CanNew = role.Value() == access::kDeveloper || role.Value() == access::kMaintainer;
  board.NewKey = "list.newMR";
  board.EmptyKey = "mr.none";
  flowTabs(board, q, FlowKind::kMergeRequests, pick);
  for (std::size_t i : pick.Order) {
    const store::MergeRequest& mr = mrs[i];
    FlowRow row;
    row.Href = board.Base + "/" + std::to_string(mr.Number);
    row.Title = mr.Title;
    row.Ref = "!" + std::to_string(mr.Number);
    row.State = flowState(store::MRStatusText(mr.Status), FlowKind::kMergeRequests);
    row.StateLabel = flowStateLabel(r, store::MRStatusText(mr.Status));
    row.Created = ago(r, mr.CreatedAt);
    row.Updated = ago(r, mr.UpdatedAt);
    const AccountLink author = flowAuthor(srv, ctx, mr.Author, people);
    row.Author = author.Name;
    row.AuthorURL = author.URL;
    row.Draft = mr.Draft;
    // Comments and pipeline cost extra store reads for each row, so only open requests get them;
    // other rows keep the defaults of FlowRow, as does the comment count when the notes cannot be
    // read.
    if (row.State == "open") {
      row.Target = mr.TargetBranch;
      if (auto notes = store::ListNotes(*srv.Store, ctx, mr.ID))
        row.Comments = static_cast<std::int64_t>(notes->size());
      attachFlowPipe(srv, r, row, repo, mr);
    }
    board.Rows.push_back(std::move(row));
  }
  return board;
}

void mergeRequests(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  // Has to run before the list is read below, so that requests it marks as merged already show
  // that state in this answer.
  absorbMergedMRs(srv, r.Context(), g.repo);
  View v = repoView(srv, w, r, g.repo, g.role, "title.mrs");
  v.Page = "mrs";
  v.Set("Wide", true);
  // A list that cannot be read shows the board's empty text.
  const std::vector<store::MergeRequest> mrs =
      store::ListMergeRequests(*srv.Store, r.Context(), g.repo.ID)
          .value_or(std::vector<store::MergeRequest>{});
  v.Set("Flow", flowBoardValue(flowMRs(srv, r, g.role, mrs, g.repo)));
  srv.render(w, "mrs", std::move(v));
}

}  // namespace wendrix::server
