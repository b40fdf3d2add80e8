// CI pipelines: the row reader shared by every pipeline lookup and list.
#include "store/pipelines.h"

#include "store/store.h"

namespace wendrix::store {

// The select list and its reader are kept side by side because scanPipeline takes values by
// position: a column added, removed or moved here needs the same change in its indexes, so
// p.created_at, sixth here, is read as index 5.
const std::string_view kPipelineColumns =
    "p.id, p.repo_id, p.commit_sha, p.ref, p.status, p.created_at, p.finished_at, p.source, "
    "p.actor, p.commit_title, p.started_at, p.mr_id, p.target_sha";

Pipeline scanPipeline(const Row& row) {
  Pipeline p;
  p.ID = row.Int(0);
  p.RepoID = row.Int(1);
  p.CommitSHA = row.Text(2);
  p.Ref = row.Text(3);
  p.Status = row.Text(4);
  p.CreatedAt = row.Time(5);
  p.FinishedAt = row.Time(6);
  p.Source = row.Text(7);
  p.Actor = row.Text(8);
  p.CommitTitle = row.Text(9);
  p.StartedAt = row.Time(10);
  p.MRID = row.Int(11);
  p.TargetSHA = row.Text(12);
  return p;
}

}  // namespace wendrix::store
