// Merge-request timeline events (mr_events.cpp): pushes, merges, closing, reopening and text
// changes, appended as they happen. The opening itself is the merge request's creation time.
// Uses store and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

// What happened, and what the event's body then holds.
enum class MREventKind {
  kPushed,     // Subjects of the commits the push added, one per line, newest first.
  kMerged,     // The target's head commit after the merge, or empty.
  kForced,     // The merge blockers a maintainer merged over, one per line.
  kClosed,     // Empty.
  kReopened,   // Empty.
  kRetitled,   // The new title.
  kRelabeled,  // The new labels text.
};
std::string_view MREventKindText(MREventKind k);  // "pushed", "merged", ...
std::optional<MREventKind> ParseMREventKind(std::string_view text);

inline constexpr std::size_t kMREventBodyMax = 4000;  // Characters; longer bodies are cut.

struct MREvent {
  std::int64_t ID = 0;
  std::int64_t ActorID = 0;  // 0 when no user is known.
  std::string Actor;         // The actor's user name; empty without one.
  MREventKind Kind = MREventKind::kPushed;
  std::string Body;
  base::Time CreatedAt{};
};

// actor_id 0: nobody known. The body is cut to kMREventBodyMax characters.
Status AddMREvent(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                  std::int64_t actor_id, MREventKind kind, std::string_view body);
// Oldest first. A row of a kind this build does not know is left out.
Result<std::vector<MREvent>> ListMREvents(Store& st, const base::Context& ctx, std::int64_t mr_id);

}  // namespace wendrix::store
