// Registered runners (runners.cpp): the separate runner programs that may take CI jobs, who owns
// them, the single-use registration tokens they register with and their own tokens (both kept
// only as their SHA-256), their contact and flags, the owners' preference about the built-in
// runner's place in the order of offers, and the group members who lend their own runners to
// the group. The offer and claim bookkeeping of jobs is job_runs.h. Uses store and base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;

// Who owns a runner: the whole installation ("global", owner id 0), a group or a user.
// kUnknown stands for a stored text this build does not know; such a runner serves nobody.
enum class RunnerOwner { kUnknown, kGlobal, kGroup, kUser };
std::string_view RunnerOwnerText(RunnerOwner k);  // "global", "group", "user"; "" for kUnknown.
RunnerOwner ParseRunnerOwner(std::string_view text);

// A runner that registered itself (not the built-in one).
struct Runner {
  std::int64_t ID = 0;
  RunnerOwner OwnerKind = RunnerOwner::kUnknown;
  std::int64_t OwnerID = 0;
  std::string Name;
  base::Time CreatedAt{};
  base::Time LastSeen{};  // Zero: never seen (or unreadable).
  std::string Version;
  bool Revoked = false;
  bool Paused = false;    // Set by the owner: left out of every offer.
  bool Draining = false;  // Reported by the runner: left out of every offer.

  // Not revoked and seen less than 90 seconds before now.
  bool Online(base::Time now) const;
};

// The ten columns scanRunner reads, in its order (table runners).
extern const std::string_view kRunnerColumns;
Runner scanRunner(const Row& row);

// What RegisterRunner answers for a registration token that is unknown, used or expired
// (compare with err.Is); its text is "registration token invalid or expired".
extern const Error ErrRegistrationToken;
// The longest name of a runner, in bytes: registration cuts a longer one, UpdateRunner refuses
// it.
inline constexpr std::size_t kMaxRunnerName = 80;
// What UpdateRunner answers for a new name that is empty or longer than kMaxRunnerName bytes
// after trimming: "runner name must be 1-80 characters".
extern const Error ErrRunnerName;

// A registration token ("wxrr_" and 64 hexadecimal digits) for a runner of that owner, valid
// for one registration within 24 hours. On a failed insert the error comes back and the token
// must be discarded.
Result<std::string> CreateRunnerRegToken(Store& st, const base::Context& ctx, RunnerOwner kind,
                                         std::int64_t owner_id, std::int64_t created_by);

// A new runner and its token ("wxr_", returned only here), in one transaction that marks the
// registration token used: two registrations with one token never both succeed. The name is
// trimmed, "runner" when blank, cut to its first 80 bytes.
struct Registered {
  Runner runner;
  std::string token;
};
Result<Registered> RegisterRunner(Store& st, const base::Context& ctx, std::string_view reg_token,
                                  std::string_view name, std::string_view version);

// The runner whose token this is and that is not revoked (paused and draining ones too);
// ErrNotFound for a text that is not a "wxr_" token (without a lookup) or matches none.
Result<Runner> RunnerByToken(Store& st, const base::Context& ctx, std::string_view token);
// Revoked runners too; ErrNotFound when there is no such id.
Result<Runner> RunnerByID(Store& st, const base::Context& ctx, std::int64_t id);
// Records a contact now; the version changes only when a non-empty one is given.
Status TouchRunner(Store& st, const base::Context& ctx, std::int64_t id, std::string_view version);
Status SetRunnerDraining(Store& st, const base::Context& ctx, std::int64_t id, bool draining);
// The owner's runners that are not revoked, by id.
Result<std::vector<Runner>> ListRunners(Store& st, const base::Context& ctx, RunnerOwner kind,
                                        std::int64_t owner_id);
// ErrNotFound when no runner of that id has that owner; revoking twice succeeds.
Status RevokeRunner(Store& st, const base::Context& ctx, RunnerOwner kind, std::int64_t owner_id,
                    std::int64_t id);
// Renames and pauses or resumes a runner of that owner that is not revoked (else ErrNotFound)
// and answers it as it is afterwards. A bad name writes nothing.
Result<Runner> UpdateRunner(Store& st, const base::Context& ctx, RunnerOwner kind,
                            std::int64_t owner_id, std::int64_t id,
                            std::optional<std::string_view> name, std::optional<bool> paused);

// Whether the runner (id above 0) holds a running job of the repository; false when the
// count cannot be read.
bool RunnerRunsRepo(Store& st, const base::Context& ctx, std::int64_t runner_id,
                    std::int64_t repo_id);

// Where the built-in runner stands among a user's own runners.
enum class RunnerPref { kBuiltinFirst, kOwnFirst };
std::string_view RunnerPrefText(RunnerPref p);  // "builtin_first" or "own_first".
// kOwnFirst only when "own_first" is stored exactly; kBuiltinFirst otherwise, also for a
// missing user or a failed read.
RunnerPref UserRunnerPref(Store& st, const base::Context& ctx, std::int64_t user_id);
// Exactly "own_first" stores that; any other text stores "builtin_first".
Status SetUserRunnerPref(Store& st, const base::Context& ctx, std::int64_t user_id,
                         std::string_view pref);
// True only when the group's flag is exactly 1; false for a missing group or a failed read.
bool GroupBuiltinFirst(Store& st, const base::Context& ctx, std::int64_t group_id);
Status SetGroupBuiltinFirst(Store& st, const base::Context& ctx, std::int64_t group_id, bool first);
// A member lends (or stops lending) their own runners to the group; both are idempotent.
Status SetRunnerOptIn(Store& st, const base::Context& ctx, std::int64_t group_id,
                      std::int64_t user_id, bool opt_in);
// The opted-in user ids of the group, ascending.
Result<std::vector<std::int64_t>> RunnerOptIns(Store& st, const base::Context& ctx,
                                               std::int64_t group_id);

}  // namespace wendrix::store
