// Expiry of manual CI jobs nobody plays (stale_manual.cpp): the installation's day count in
// instance_settings, a repository's effective count (its own override from repo_stale.h, or the
// installation's), and the two rules that cancel waiting manual jobs as obsolete: a newer
// pipeline for the same ref and merge request (superseded), and a pipeline that waited only for
// manual action for the day count (stale). Every job changes by one guarded update from the
// status it was read in, so a job played or canceled meanwhile is left alone; nothing is locked.
// The current time is a parameter, so callers and tests choose the clock. Uses store and the
// jobs and pipeline roll-up families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/ci/jobs.h"

namespace wendrix::store {

class Store;

// The installation's day count when none (or nothing usable) is stored.
inline constexpr std::int64_t kDefaultStaleManualDays = 7;
inline constexpr std::int64_t kMaxStaleManualDays = 3650;

// The installation's day count: kDefaultStaleManualDays when no row exists or its text is not
// a decimal integer or is negative; 0 switches the age rule off.
Result<std::int64_t> StaleManualDays(Store& st, const base::Context& ctx);
// Days outside 0 to 3650 fail with "stale manual days out of range" and store nothing.
Status SetStaleManualDays(Store& st, const base::Context& ctx, std::int64_t days);

// The limit that applies to a repository: its own value, or the installation's when its own is
// negative (-1: inherit).
std::int64_t EffectiveStaleDays(std::int64_t repo_days, std::int64_t instance_days);
Result<std::int64_t> EffectiveStaleManualDays(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id);

// One pipeline whose manual jobs expired.
struct ExpiredManual {
  std::int64_t RepoID = 0;
  std::int64_t PipelineID = 0;
  std::string Ref;
  std::int64_t Jobs = 0;  // How many jobs expired.
  std::string Reason;     // "superseded" or "stale".

  bool operator==(const ExpiredManual&) const = default;
};

// The log lines an expired job gets (without time and line feed).
inline constexpr std::string_view kSupersededMessage =
    "manual job expired (obsolete): a newer pipeline exists for the same ref";
std::string staleMessage(std::int64_t days);

// Cancels the pipeline's "manual" jobs and the "queued" ones waiting behind a manual job that
// may not fail, each with the reason, the message as a log line stamped with now, and now as
// its finish time; then rolls the pipeline up when any changed. Returns how many changed; on a
// failure the error (what changed before it stays changed).
Result<std::int64_t> expirePipelineManual(Store& st, const base::Context& ctx,
                                          std::int64_t pipeline_id, JobReason reason,
                                          std::string_view message, base::Time now);

// The manual jobs of the repository's older pipelines on the ref with the same merge request
// as the new pipeline expire as superseded, unless the new pipeline is a recorded
// pipeline-file failure. Whatever expired is in `expired`, also when the result is an error.
Status ExpireSupersededManual(Store& st, const base::Context& ctx, std::int64_t repo_id,
                              std::string_view ref, std::int64_t new_pipeline_id, base::Time now,
                              std::vector<ExpiredManual>& expired);

// The sweep over the whole installation: first every superseded pipeline with manual jobs, by
// id, then every pipeline in "manual" created at least its repository's effective day count
// before now (a count of 0, or a creation time that does not parse, keeps it). `expired` gets
// the superseded reports, then the stale ones, also those made before a failure.
Status SweepStaleManual(Store& st, const base::Context& ctx, base::Time now,
                        std::vector<ExpiredManual>& expired);

}  // namespace wendrix::store
