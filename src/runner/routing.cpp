// Runner routing: the tiers of a repository and the movement of an offer through them.
#include "runner/routing.h"

#include "access/roles.h"
#include "store/members.h"
#include "store/users.h"

namespace wendrix::runner {

namespace {

using store::RunnerOwner;

// Keeps the store's order and leaves offline runners in: whether a runner is online changes with
// time, so Advance tests it at each call instead.
std::vector<store::Runner> usable(std::vector<store::Runner> list) {
  std::erase_if(list, [](const store::Runner& r) { return r.Paused || r.Draining; });
  return list;
}

bool anyOnline(const Tier& t, base::Time now) {
  for (const auto& r : t.Runners)
    if (r.Online(now)) return true;
  return false;
}

// A member lends their runners to a group repository only while they may write code in it:
// a reader's own machine must not run (and see the secrets of) the group's jobs.
bool memberQualifies(const base::Context& ctx, store::Store& st, std::int64_t group_id,
                     std::int64_t member, const store::Repo& repo, bool protected_ref) {
  // A role that is absent or cannot be read refuses the member, here and for the repository role
  // below.
  auto in_group = store::GroupRole(st, ctx, group_id, member);
  if (!in_group || in_group->Rank() == 0) return false;
  auto on_repo = store::EffectiveRole(st, ctx, member, repo.ID);
  if (!on_repo || !on_repo->CanWriteCode()) return false;
  return !protected_ref || MaintainerOrAdmin(ctx, st, member, repo.ID);
}

}  // namespace

// Each owner kind reads only its own switch: builtin_first counts for a group, pref for a user.
// Every branch adds the built-in step, so the result is never empty.
std::vector<Tier> Order(RunnerOwner owner, store::RunnerPref pref, bool builtin_first,
                        const std::vector<store::Runner>& own,
                        const std::vector<store::Runner>& group,
                        const std::vector<store::Runner>& members) {
  std::vector<Tier> out;
  auto add = [&](const std::vector<store::Runner>& list) {
    if (!list.empty()) out.push_back(Tier{false, list});
  };
  const Tier builtin{true, {}};
  if (owner == RunnerOwner::kGroup) {
    if (builtin_first) out.push_back(builtin);
    add(group);
    add(members);
    if (!builtin_first) out.push_back(builtin);
  } else if (pref == store::RunnerPref::kOwnFirst) {
    add(own);
    out.push_back(builtin);
  } else {
    out.push_back(builtin);
    add(own);
  }
  return out;
}

Result<std::vector<Tier>> repoTiers(const base::Context& ctx, store::Store& st, bool protected_ref,
                                    const store::Repo& repo) {
  if (repo.OwnerKind == store::RepoOwner::kGroup) {
    auto group = TRY(store::ListRunners(st, ctx, RunnerOwner::kGroup, repo.OwnerID));
    auto members = TRY(store::RunnerOptIns(st, ctx, repo.OwnerID));
    std::vector<store::Runner> lent;
    for (std::int64_t member : members) {
      if (!memberQualifies(ctx, st, repo.OwnerID, member, repo, protected_ref)) continue;
      // A failed read here fails the whole computation, while an unreadable role in
      // memberQualifies only drops that member.
      auto own = TRY(store::ListRunners(st, ctx, RunnerOwner::kUser, member));
      lent.insert(lent.end(), own.begin(), own.end());
    }
    // The preference passed here has no effect, since Order ignores it for a group.
    return Order(RunnerOwner::kGroup, store::RunnerPref::kBuiltinFirst,
                 store::GroupBuiltinFirst(st, ctx, repo.OwnerID), {}, usable(std::move(group)),
                 usable(std::move(lent)));
  }
  auto own = TRY(store::ListRunners(st, ctx, RunnerOwner::kUser, repo.OwnerID));
  return Order(RunnerOwner::kUser, store::UserRunnerPref(st, ctx, repo.OwnerID), false,
               usable(std::move(own)), {}, {});
}

Result<std::vector<Tier>> Tiers(const base::Context& ctx, store::Store& st, bool protected_ref,
                                const store::Repo& repo) {
  auto global = usable(TRY(store::ListRunners(st, ctx, RunnerOwner::kGlobal, 0)));
  auto rest = TRY(repoTiers(ctx, st, protected_ref, repo));
  if (global.empty()) return rest;
  std::vector<Tier> out{Tier{false, std::move(global)}};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Walks the tiers at most once round, starting at the job's own. Example: tiers are separate
// (online), built-in, separate (online), with index 0 offered 25 s ago. Tier 0's 20 s are over, so
// the job moves on: with a free slot the result is {1, true, true}, without one {2, false, true}.
Advanced Advance(const std::vector<Tier>& tiers, int index, store::OfferTime offered,
                 bool builtin_free, store::OfferTime now) {
  if (tiers.empty()) return {0, false, false};
  const int n = static_cast<int>(tiers.size());
  // The tiers are computed anew and may be fewer than when the index was recorded; an index out of
  // range starts again at the first.
  if (index < 0 || index >= n) index = 0;
  bool fresh = offered == store::OfferTime{};
  store::OfferTime start = fresh ? now : offered;
  base::Time now_s = std::chrono::floor<std::chrono::seconds>(now);
  for (int looked = 0; looked < n; ++looked) {
    const Tier& t = tiers[static_cast<std::size_t>(index)];
    if (t.Builtin) {
      if (builtin_free) return {index, true, fresh};
    } else if (anyOnline(t, now_s)) {
      // Only the tier the job already stood in can have used up its window; one reached during
      // this call starts a new one. At exactly 20 s the window is over.
      if (looked > 0 || now - start < kOfferWindow) return {index, false, fresh};
    }
    index = (index + 1) % n;
    start = now;
    fresh = true;
  }
  // After n steps the index is back where it began, so a lone separate tier whose window ran out
  // gets the job again with a new offer instant.
  return {index, false, true};
}

// An administrator passes without any role on the repository; if the user cannot be read, the role
// alone decides.
bool MaintainerOrAdmin(const base::Context& ctx, store::Store& st, std::int64_t user_id,
                       std::int64_t repo_id) {
  auto user = store::UserByID(st, ctx, user_id);
  if (user && user->InstanceAdmin) return true;
  auto role = store::EffectiveRole(st, ctx, user_id, repo_id);
  return role && role->Value() == access::kMaintainer;
}

std::vector<std::string> ExcludedForProtected(const base::Context& ctx, store::Store& st,
                                              const store::Repo& repo) {
  std::vector<std::string> names;
  if (repo.OwnerKind != store::RepoOwner::kGroup) return names;
  auto members = store::RunnerOptIns(st, ctx, repo.OwnerID);
  if (!members) return names;
  for (std::int64_t member : *members) {
    auto role = store::GroupRole(st, ctx, repo.OwnerID, member);
    // Members without a ranked group role are not named, as memberQualifies refuses them on every
    // ref.
    if (!role || role->Rank() == 0 || MaintainerOrAdmin(ctx, st, member, repo.ID)) continue;
    auto own = store::ListRunners(st, ctx, RunnerOwner::kUser, member);
    // One member's unreadable runners leave out that member only.
    if (!own) continue;
    for (const auto& r : usable(std::move(*own))) names.push_back(r.Name);
  }
  return names;
}

const std::vector<Tier>& tiersFor(const base::Context& ctx, store::Store& st, TierCache& cache,
                                  std::int64_t repo_id, bool protected_ref) {
  // Protection takes the lowest bit, so both variants of a repository have their own entry:
  // repository 7 uses 14 and, when protected, 15.
  std::int64_t key = repo_id * 2 + (protected_ref ? 1 : 0);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<Tier> tiers;
  if (auto repo = store::RepoByID(st, ctx, repo_id)) {
    if (auto t = Tiers(ctx, st, protected_ref, *repo)) tiers = std::move(*t);
  }
  // The reference stays valid while the cache keeps the entry, since later insertions into a
  // std::map do not move it. A failure is kept as an empty list, for which Advance returns {0,
  // false, false}.
  return cache.emplace(key, std::move(tiers)).first->second;
}

}  // namespace wendrix::runner
