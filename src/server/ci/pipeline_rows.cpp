// Display statuses, stage views, clocks, source chips, actors and pipeline rows.
#include "server/ci/pipeline_rows.h"

#include <algorithm>

#include "base/strings.h"
#include "ci/vars.h"
#include "http/request.h"
#include "server/ci/update_gate.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/server.h"
#include "store/merge_requests.h"
#include "store/repos.h"

namespace wendrix::server {

namespace {

using store::JobStatus;

// Turns stored pipelines and jobs into what people see: display statuses, stage dots, clocks,
// source and actor texts, and template values. pipeRow ties it together: it reads the jobs, lets
// pipeStatusFor account for outside reasons to wait, refines that with displayStatus, and derives
// the stages from the same jobs. Display statuses are plain strings that also serve as the tail of
// the "pipe." message keys, so a new status needs a message as well. The order of the checks in
// the status functions decides which state wins when several apply.
bool isLive(std::string_view status) { return status == "pending" || status == "running"; }

// "canceled" or "obsolete" for canceled jobs: obsolete only when every one of them is.
std::string canceledOrObsolete(const std::vector<const store::Job*>& canceled) {
  // all_of is true for an empty list and would give "obsolete", so callers make sure at least one
  // job is in it.
  const bool all = std::all_of(canceled.begin(), canceled.end(),
                               [](const store::Job* j) { return j->Obsolete(); });
  return all ? "obsolete" : "canceled";
}

}  // namespace

Translate requestTranslate(http::Request& r) {
  return [&r](std::string_view key, const base::Args& args) { return tr(r, key, args); };
}

std::optional<store::Job> protectedBlocker(Server& srv, const base::Context& ctx,
                                           const store::Pipeline& p) {
  // A finished pipeline can no longer be held back, so the store is not asked.
  if (store::PipelineFinished(p.Status)) return std::nullopt;
  return store::ProtectedBlocker(*srv.Store, ctx, p.RepoID, p.Ref, p.ID);
}

std::string pipeStatusFor(Server& srv, const store::Pipeline& p) {
  // Only a queued pipeline can be shown as waiting, and the update gate wins over a blocking job.
  // With a gate start of 10:00, a pipeline created at 10:00 waits for the update, while one from
  // 09:59 goes on to the job check.
  if (p.Status == store::PipelineStatus::kQueued) {
    if (auto start = UpdateGate(srv); start && p.CreatedAt >= *start) return "waiting_for_update";
    // There is no request context among the parameters, so this query runs on the background
    // context and does not end with the request.
    if (protectedBlocker(srv, base::Context::Background(), p)) return "waiting_for_job";
  }
  return std::string(store::StoredStatus(p));
}

std::string displayStatus(std::string_view status, const std::vector<store::Job>& jobs) {
  // These statuses pass unchanged before the jobs are looked at, so a tolerated failure does not
  // turn a failed or running pipeline into "warning".
  if (status == "failed" || status == "running" || status == "waiting_for_job" ||
      status == "waiting_for_update")
    return std::string(status);
  if (status == "manual") return "blocked";
  if (status == "queued") return "pending";
  if (status == "canceled") {
    std::vector<const store::Job*> counted;
    // Canceled jobs that may fail have no say in whether the pipeline is obsolete. If no others
    // remain, the answer is "canceled"; the emptiness check keeps canceledOrObsolete from calling
    // it obsolete.
    for (const auto& j : jobs)
      if (j.Status == JobStatus::kCanceled && !j.AllowFailure) counted.push_back(&j);
    if (!counted.empty() && canceledOrObsolete(counted) == "obsolete") return "obsolete";
    return "canceled";
  }
  // A stored "success" with one tolerated failed job becomes "warning"; if that job is obsolete,
  // it stays "passed".
  const bool tolerated = std::any_of(jobs.begin(), jobs.end(), [](const store::Job& j) {
    return j.AllowFailure && (j.Status == JobStatus::kFailed || j.Status == JobStatus::kCanceled) &&
           !j.Obsolete();
  });
  if (tolerated) return "warning";
  if (status == "success") return "passed";
  // An empty status reads as not started yet; whatever else is left is shown under its stored
  // name.
  if (status.empty()) return "pending";
  return std::string(status);
}

// Checks run from strongest to weakest: running, failed, canceled, then the tolerated outcomes,
// waiting and skipped. A stage with one running and one failed job is therefore "running" until
// the first one ends.
std::string stageStatus(const std::vector<store::Job>& jobs) {
  if (jobs.empty()) return "skipped";
  auto any = [&](auto pred) { return std::any_of(jobs.begin(), jobs.end(), pred); };
  // Matches AllowFailure exactly, so tolerated and untolerated outcomes are counted apart.
  auto is = [](const store::Job& j, JobStatus s, bool allow) {
    return j.Status == s && j.AllowFailure == allow;
  };
  if (any([](const store::Job& j) { return j.Status == JobStatus::kRunning; })) return "running";
  if (any([&](const store::Job& j) { return is(j, JobStatus::kFailed, false); })) return "failed";
  std::vector<const store::Job*> canceled;
  for (const auto& j : jobs)
    if (is(j, JobStatus::kCanceled, false)) canceled.push_back(&j);
  if (!canceled.empty()) return canceledOrObsolete(canceled);
  const bool tolerated_cancel =
      any([&](const store::Job& j) { return is(j, JobStatus::kCanceled, true); });
  const bool succeeded = any([](const store::Job& j) { return j.Status == JobStatus::kSuccess; });
  const bool tolerated_fail =
      any([&](const store::Job& j) { return is(j, JobStatus::kFailed, true); });
  const bool waiting = any([](const store::Job& j) {
    return j.Status == JobStatus::kQueued || j.Status == JobStatus::kManual;
  });
  // Tolerated cancellations name the stage only when no job succeeded, failed tolerably or still
  // waits. One such job beside a skipped one gives "canceled" or "obsolete"; beside a success it
  // gives "warning" below. The list is still empty here, because an untolerated cancellation has
  // already returned.
  if (tolerated_cancel && !succeeded && !tolerated_fail && !waiting) {
    for (const auto& j : jobs)
      if (j.Status == JobStatus::kCanceled) canceled.push_back(&j);
    return canceledOrObsolete(canceled);
  }
  // Comes before the waiting check: a tolerated failure beside a queued job shows "warning", while
  // a tolerated cancellation beside a queued job, with no success, shows "pending".
  if (tolerated_fail || (tolerated_cancel && succeeded)) return "warning";
  if (waiting) return "pending";
  // Every job must be skipped; a success beside a skipped job counts as "passed".
  if (std::all_of(jobs.begin(), jobs.end(),
                  [](const store::Job& j) { return j.Status == JobStatus::kSkipped; }))
    return "skipped";
  return "passed";
}

std::string jobDisplayStatus(const store::Job& j) {
  // Checked before Obsolete(), so a tolerated failure is a warning in any case. An untolerated
  // failure keeps its stored name unless the job is obsolete.
  if (j.Status == JobStatus::kFailed && j.AllowFailure) return "warning";
  if (j.Obsolete()) return "obsolete";
  if (j.Status == JobStatus::kUnknown || j.Status == JobStatus::kQueued) return "pending";
  if (j.Status == JobStatus::kSuccess) return "passed";
  return std::string(store::JobStatusText(j.Status));
}

std::string queueText(const QueueRanks* ranks, std::int64_t job_id, const Translate& t) {
  if (ranks == nullptr) return "";
  auto it = ranks->find(job_id);
  if (it == ranks->end() || it->second <= 0) return "";
  return t("pipe.queuePos", {base::Arg(it->second)});
}

std::vector<StageView> stageViews(const std::vector<store::Job>& jobs, const QueueRanks* ranks,
                                  const Translate& t) {
  // The map sorts by name, so the order of first appearance is kept separately: jobs in stages
  // test, build, test give test, then build.
  std::vector<std::string> order;
  std::map<std::string, std::vector<store::Job>> byStage;
  for (const auto& j : jobs) {
    auto& list = byStage[j.Stage];
    // The list is empty only at a stage's first job, so each name enters the order once; this has
    // to happen before the push.
    if (list.empty()) order.push_back(j.Stage);
    list.push_back(j);
  }
  std::vector<StageView> views;
  for (const auto& name : order) {
    const auto& stageJobs = byStage[name];
    StageView v;
    v.Name = name;
    v.Status = stageStatus(stageJobs);
    v.Label = t("pipe." + v.Status, {});
    // Gives, for example, "build: passed" when the label is "Passed"; an obsolete stage gets its
    // explanation in brackets.
    v.Tip = name + ": " + base::ToLower(v.Label);
    if (v.Status == "obsolete") v.Tip += " (" + t("pipe.obsolete.tip", {}) + ")";
    for (const auto& j : stageJobs) {
      // Current and DNI stay false in these links; linksFor is the one that fills DNI.
      JobLink link;
      link.ID = j.ID;
      link.Name = j.Name;
      link.Stage = j.Stage;
      link.Status = jobDisplayStatus(j);
      link.Label = t("pipe." + link.Status, {});
      link.Queue = queueText(ranks, j.ID, t);
      v.Jobs.push_back(std::move(link));
    }
    views.push_back(std::move(v));
  }
  return views;
}

std::string formatClock(std::chrono::seconds d) {
  const std::int64_t s = std::max<std::int64_t>(d.count(), 0);
  auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  // 3725 seconds give "01:02:05". Hours are not folded into days, so 100 hours give "100:00:00".
  return two(s / 3600) + ":" + two(s % 3600 / 60) + ":" + two(s % 60);
}

std::string pipelineClock(const store::Pipeline& p, base::Time now) {
  // A pipeline that has not started is timed from its creation, so the clock shows its waiting
  // time and begins again from zero once StartedAt is set.
  base::Time start = base::IsZero(p.StartedAt) ? p.CreatedAt : p.StartedAt;
  if (base::IsZero(start)) return "";
  // Without a finish time the clock runs to now, so the text is right only for the moment of
  // rendering. Started at second 100 and finished at 165, it stays at "00:01:05".
  base::Time end = base::IsZero(p.FinishedAt) ? now : p.FinishedAt;
  return formatClock(end - start);
}

SourceLabel pipelineSourceLabel(Server& srv, http::Request& r, const store::Repo& repo,
                                const store::Pipeline& p) {
  SourceLabel out;
  // The merge request decides before Source does. If it cannot be read, the label stays and the
  // number remains 0, which pipelineSourceText takes as no number.
  if (p.MRID != 0) {
    out.Label = tr(r, "pipe.src.merge_request_event");
    if (auto mr = store::MergeRequestByID(*srv.Store, r.Context(), repo.ID, p.MRID))
      out.MRNumber = mr->Number;
    return out;
  }
  // An ordinary push, or a pipeline without a source, gets no chip.
  if (p.Source.empty() || p.Source == store::kSourcePush) return out;
  const std::string key = "pipe.src." + p.Source;
  out.Label = tr(r, key);
  // A result equal to the key means there is no message for this source, so its stored name is
  // shown instead.
  if (out.Label == key) out.Label = p.Source;
  return out;
}

std::string pipelineSourceText(Server& srv, http::Request& r, const store::Repo& repo,
                               const store::Pipeline& p) {
  SourceLabel l = pipelineSourceLabel(srv, r, repo, p);
  if (l.Label.empty()) return "";
  if (l.MRNumber != 0) return l.Label + " !" + std::to_string(l.MRNumber);
  return l.Label;
}

ActorView actorOf(Server& srv, const base::Context& ctx, std::string_view name, ActorCache& cache) {
  // Trimming comes before the cache lookup, so "ann" and " ann " share one entry.
  const std::string trimmed = base::Trim(name);
  if (trimmed.empty()) return {};
  auto it = cache.find(trimmed);
  if (it == cache.end()) {
    auto user = store::UserByUsername(*srv.Store, ctx, trimmed);
    // A failed lookup is stored as an empty user, so the same name is not looked up again for
    // later rows.
    it = cache.emplace(trimmed, user ? *user : store::User{}).first;
  }
  const store::User& u = it->second;
  // ID 0 marks that empty user: the name is shown as recorded, without avatar or profile link.
  if (u.ID == 0) return {trimmed, "", ""};
  return {u.Username, u.AvatarURL, userPage(u.Username)};
}

std::string configFailureText(Server& srv, const base::Context& ctx, const i18n::Lang& lang,
                              const std::vector<store::Job>& jobs) {
  // This check also guards jobs.front() below, which must not be called on an empty list.
  if (!store::IsConfigFailure(jobs)) return "";
  auto log = store::JobLogFrom(*srv.Store, ctx, jobs.front().ID, 0);
  if (!log) return "";
  const std::string_view text = log->Text;
  static constexpr std::string_view kFindings[] = {"ci.err.", "ci.warn."};
  // If the log has no line feed, find gives npos and substr takes the whole text. The views point
  // into log, which lives until the translated string is returned.
  return i18n::FromEnglish(lang, base::TrimView(text.substr(0, text.find('\n'))), kFindings);
}

PipeRow pipeRow(Server& srv, http::Request& r, const i18n::Lang& lang, ActorCache& actors,
                const QueueRanks* ranks, const store::Repo& repo, const store::Pipeline& p) {
  const std::vector<store::Job> jobs =
      store::JobStatesByPipeline(*srv.Store, r.Context(), p.ID).value_or(std::vector<store::Job>{});
  const Translate t = requestTranslate(r);
  PipeRow row;
  row.ID = p.ID;
  auto ref = ci::SplitRef(p.Ref);
  row.Ref = ref.name;
  row.RefKind = ref.kind;
  // Two steps: pipeStatusFor adds the waiting states, then displayStatus weighs in the jobs. The
  // label below is looked up from the result.
  row.Status = displayStatus(pipeStatusFor(srv, p), jobs);
  row.Label = t("pipe." + row.Status, {});
  ActorView actor = actorOf(srv, r.Context(), p.Actor, actors);
  row.Actor = actor.Name;
  row.Avatar = actor.Avatar;
  row.ActorURL = actor.URL;
  // The first character, never the first byte of a longer one.
  if (!row.Actor.empty()) row.Initial = initialOf(row.Actor);
  SourceLabel source = pipelineSourceLabel(srv, r, repo, p);
  row.SourceLabel = source.Label;
  row.MRNumber = source.MRNumber;
  row.Duration = pipelineClock(p);
  row.When = i18n::Ago(lang, base::Unix(p.CreatedAt));
  row.Title = p.CommitTitle;
  row.SHA = p.CommitSHA;
  // A shorter SHA is taken whole, and an empty one stays empty.
  row.Short = p.CommitSHA.substr(0, 8);
  row.Source = p.Source;
  row.Stages = stageViews(jobs, ranks, t);
  row.Error = configFailureText(srv, r.Context(), lang, jobs);
  // Looks at the stored job statuses, so a row shown as "warning" can have Failed set.
  row.Failed = std::any_of(jobs.begin(), jobs.end(),
                           [](const store::Job& j) { return j.Status == JobStatus::kFailed; });
  row.Live = isLive(row.Status);
  // The pipeline's own status is not enough: "waiting_for_job" is not live by itself, but its
  // queued jobs show as "pending" and make the row live. A stage waiting for a manual job is also
  // "pending", so such a row stays live too.
  for (const auto& stage : row.Stages) {
    if (isLive(stage.Status)) row.Live = true;
    for (const auto& link : stage.Jobs)
      if (isLive(link.Status)) row.Live = true;
  }
  return row;
}

// Templates see only the keys listed here, so a new JobLink field reaches them only once it is
// added to this map.
tmpl::Value jobLinkValue(const JobLink& j) {
  return tmpl::Value(tmpl::Map{{"ID", j.ID},
                               {"Name", j.Name},
                               {"Status", j.Status},
                               {"Label", j.Label},
                               {"Queue", j.Queue},
                               {"Current", j.Current},
                               {"Stage", j.Stage},
                               {"DNI", j.DNI}});
}

// Keeps the order of the views and converts the jobs of each stage with jobLinkValue, so list rows
// and the detail page hand templates the same shape.
tmpl::Value stageViewsValue(const std::vector<StageView>& views) {
  tmpl::List stages;
  for (const auto& s : views) {
    stages.push_back(tmpl::Value(tmpl::Map{{"Name", s.Name},
                                           {"Status", s.Status},
                                           {"Label", s.Label},
                                           {"Tip", s.Tip},
                                           {"Jobs", tmpl::ListOf(s.Jobs, jobLinkValue)}}));
  }
  return tmpl::Value(std::move(stages));
}

// Serves both the HTML list and the single rows rendered for the JSON answer, so a key changed
// here affects both.
tmpl::Value pipeRowValue(const PipeRow& row) {
  return tmpl::Value(tmpl::Map{
      {"ID", row.ID},
      {"Status", row.Status},
      {"Label", row.Label},
      {"Duration", row.Duration},
      {"When", row.When},
      {"Title", row.Title},
      {"SHA", row.SHA},
      {"Short", row.Short},
      {"Ref", row.Ref},
      {"RefKind", row.RefKind},
      {"Source", row.Source},
      {"SourceLabel", row.SourceLabel},
      {"MRNumber", row.MRNumber},
      {"Actor", row.Actor},
      {"ActorURL", row.ActorURL},
      {"Avatar", row.Avatar},
      {"Initial", row.Initial},
      {"Stages", stageViewsValue(row.Stages)},
      {"Error", row.Error},
      {"Failed", row.Failed},
      {"Live", row.Live},
  });
}

}  // namespace wendrix::server
