// Runner routing (routing.cpp): which separate runners may serve a repository and in which
// order (the tiers, one of them the built-in runner), and where a ready job's offer stands as
// time passes (Advance). The scheduling loop computes the tiers of a job's repository through
// a TierCache and moves the offer with Advance each pass; a separate runner's claim computes
// the same tiers to test that the runner stands in the job's current tier. Uses store and
// access.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/ci/job_runs.h"
#include "store/ci/runners.h"
#include "store/repos.h"

namespace wendrix::store {
class Store;
}

namespace wendrix::runner {

// One step of the order in which a job is offered: the built-in runner, or separate runners
// that are neither paused nor draining.
struct Tier {
  bool Builtin = false;
  std::vector<store::Runner> Runners;  // Empty for the built-in step.
};

// How long a job stays offered to a tier of separate runners that has an online runner.
inline constexpr std::chrono::seconds kOfferWindow{20};

// The order of tiers from an owner's runners: for a group repository the built-in step first
// when builtin_first, then the group's runners, then the members' runners, then the built-in
// step when not builtin_first; for a user repository the own runners then the built-in step
// for kOwnFirst, else the other way round. Empty lists give no step.
std::vector<Tier> Order(store::RunnerOwner owner, store::RunnerPref pref, bool builtin_first,
                        const std::vector<store::Runner>& own,
                        const std::vector<store::Runner>& group,
                        const std::vector<store::Runner>& members);

// The full order for a repository: the instance-wide runners first when one of them is usable,
// then the repository owner's order (repoTiers). protected_ref: the pipeline's ref is
// protected, so members' runners serve only members who maintain the repository.
Result<std::vector<Tier>> Tiers(const base::Context& ctx, store::Store& st, bool protected_ref,
                                const store::Repo& repo);
Result<std::vector<Tier>> repoTiers(const base::Context& ctx, store::Store& st, bool protected_ref,
                                    const store::Repo& repo);

// Where an offer stands now.
struct Advanced {
  int index = 0;         // The tier the job stands in.
  bool builtin = false;  // The built-in runner takes the job now.
  bool record = false;   // The offer is to be written (SetJobOffer(job, index, now)).
  bool operator==(const Advanced&) const = default;
};
// From the job's offer record (tier index, offer instant; the epoch for none): a
// separate-runner tier with an online runner keeps the job for kOfferWindow from its offer
// instant, then the next tier gets it; a built-in step without a free slot (builtin_free) and a
// tier without an online runner are passed over; when no tier can take it, the offer at the
// same tier is renewed.
Advanced Advance(const std::vector<Tier>& tiers, int index, store::OfferTime offered,
                 bool builtin_free, store::OfferTime now);

// An installation administrator, or "maintainer" on the repository; errors count as no.
bool MaintainerOrAdmin(const base::Context& ctx, store::Store& st, std::int64_t user_id,
                       std::int64_t repo_id);

// The names of the runners that a protected-ref job of a group repository skips: those of the
// opted-in group members who neither maintain the repository nor administer the installation,
// in member order, then id order. Empty for a user repository and on errors.
std::vector<std::string> ExcludedForProtected(const base::Context& ctx, store::Store& st,
                                              const store::Repo& repo);

// The tiers computed within one scheduling pass or one claim, per repository and protection.
using TierCache = std::map<std::int64_t, std::vector<Tier>>;
// The repository's tiers through the cache; an unreadable repository or a failed computation
// gives (and caches) no tiers.
const std::vector<Tier>& tiersFor(const base::Context& ctx, store::Store& st, TierCache& cache,
                                  std::int64_t repo_id, bool protected_ref);

}  // namespace wendrix::runner
