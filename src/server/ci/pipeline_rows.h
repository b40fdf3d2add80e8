// How pipelines look on pages (pipeline_rows.cpp): the display status of a pipeline, a stage
// and a job (people never see the stored statuses), the stage dots with their job links, the
// running clock, the source chip, the actor and one pipeline as a list row. Pure presentation:
// it reads the store, never writes it. Uses the store's pipeline, job, user and merge-request
// families, ci (ref names) and i18n.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::http {
class Request;
}  // namespace wendrix::http

namespace wendrix::store {
struct Repo;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;

// The users behind actor names, looked up once per request (a failed lookup is kept as an
// empty user). Keyed by the trimmed name.
using ActorCache = std::map<std::string, store::User>;
// Job id to its place in the installation's queue, from 1 (queue_ranks.h).
using QueueRanks = std::map<std::int64_t, int>;
// A message key with its arguments in the viewer's language.
using Translate = std::function<std::string(std::string_view key, const base::Args& args)>;
// tr of the request; the request must outlive the function.
Translate requestTranslate(http::Request& r);

struct JobLink {
  std::int64_t ID = 0;
  std::string Name;
  std::string Status;  // Display status.
  std::string Label;
  std::string Queue;     // "In queue (#n)", empty without a place.
  bool Current = false;  // The job the page shows.
  std::string Stage;
  bool DNI = false;  // The job must not be interrupted.
};

struct StageView {
  std::string Name;
  std::string Status;  // Display status.
  std::string Label;
  std::string Tip;  // Tooltip and accessible label of the stage dot.
  std::vector<JobLink> Jobs;
};

struct PipeRow {
  std::int64_t ID = 0;
  std::string Status;  // Display status.
  std::string Label;
  std::string Duration;  // Hours, minutes and seconds.
  std::string When;      // Creation, relative to now.
  std::string Title;
  std::string SHA;
  std::string Short;    // The first 8 characters of SHA.
  std::string Ref;      // Short ref name.
  std::string RefKind;  // "tag" or "branch".
  std::string Source;
  std::string SourceLabel;  // Empty: no chip.
  std::int64_t MRNumber = 0;
  std::string Actor;
  std::string ActorURL;
  std::string Avatar;
  std::string Initial;
  std::vector<StageView> Stages;
  std::string Error;    // Why the pipeline file could not be used; empty for a pipeline of jobs.
  bool Failed = false;  // Some job's stored status is "failed", tolerated or not.
  bool Live = false;    // The row still changes.
};

// For a pipeline that has not finished: the first running do-not-interrupt job (lowest id) of
// an older pipeline of its repository and ref, which holds it back.
std::optional<store::Job> protectedBlocker(Server& srv, const base::Context& ctx,
                                           const store::Pipeline& p);

// The status a stored pipeline is shown with before its jobs are looked at: a queued pipeline
// held back by a running do-not-interrupt job of an older pipeline on its ref is
// "waiting_for_job"; every other pipeline has its stored status.
std::string pipeStatusFor(Server& srv, const store::Pipeline& p);

// For the jobs of a recorded pipeline-file failure, its message (the first line of the one
// job's log) in the viewer's language when it is a finding of the pipeline file's checks;
// empty for any other pipeline, and when the log cannot be read.
std::string configFailureText(Server& srv, const base::Context& ctx, const i18n::Lang& lang,
                              const std::vector<store::Job>& jobs);

// The display status of a pipeline from the status pipeStatusFor gave and its jobs.
std::string displayStatus(std::string_view status, const std::vector<store::Job>& jobs);
// The display status of one stage from its jobs.
std::string stageStatus(const std::vector<store::Job>& jobs);
// The display status of one job.
std::string jobDisplayStatus(const store::Job& j);
// "In queue (#n)" for a job with a place above 0; empty without one or without ranks.
std::string queueText(const QueueRanks* ranks, std::int64_t job_id, const Translate& t);
// The stages in the order of their first job, each with its jobs in list order; ranks may be
// absent.
std::vector<StageView> stageViews(const std::vector<store::Job>& jobs, const QueueRanks* ranks,
                                  const Translate& t);

// Whole seconds as hours:minutes:seconds, each at least two digits; negative counts as 0.
std::string formatClock(std::chrono::seconds d);
// From the start (else the creation) to the finish (else now); empty without either.
std::string pipelineClock(const store::Pipeline& p, base::Time now = base::Now());

struct SourceLabel {
  std::string Label;  // Empty: no chip.
  std::int64_t MRNumber = 0;
};
SourceLabel pipelineSourceLabel(Server& srv, http::Request& r, const store::Repo& repo,
                                const store::Pipeline& p);
// The label, with " !" and the merge request's number when there is one.
std::string pipelineSourceText(Server& srv, http::Request& r, const store::Repo& repo,
                               const store::Pipeline& p);

struct ActorView {
  std::string Name;
  std::string Avatar;
  std::string URL;  // The profile; empty for a name that matches no user.
};
ActorView actorOf(Server& srv, const base::Context& ctx, std::string_view name, ActorCache& cache);

// One pipeline as a list row; it reads the pipeline's jobs itself (a failed read counts as no
// jobs). ranks may be absent.
PipeRow pipeRow(Server& srv, http::Request& r, const i18n::Lang& lang, ActorCache& actors,
                const QueueRanks* ranks, const store::Repo& repo, const store::Pipeline& p);
// A job link, the stages and the row as templates see them, every field under its own name.
tmpl::Value jobLinkValue(const JobLink& link);
tmpl::Value stageViewsValue(const std::vector<StageView>& views);
tmpl::Value pipeRowValue(const PipeRow& row);

}  // namespace wendrix::server
