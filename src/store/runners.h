// Registered runners (runners.cpp): found by their token (kept only as its SHA-256), and
// whether one of them is running a job of a repository (the git transport lets it clone only
// then). Uses store and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;

// A runner that registered itself (not the built-in one).
struct Runner {
  std::int64_t ID = 0;
  std::string OwnerKind;  // "user" or "group".
  std::int64_t OwnerID = 0;
  std::string Name;
  base::Time CreatedAt{};
  base::Time LastSeen{};  // Zero: never seen (or unreadable).
  std::string Version;
  bool Revoked = false;
  bool Paused = false;
  bool Draining = false;

  // Not revoked and seen less than 90 seconds before now.
  bool Online(base::Time now) const;
};

// The ten columns scanRunner reads, in its order (table runners).
extern const std::string_view kRunnerColumns;
Runner scanRunner(const Row& row);

// The runner whose token this is and that is not revoked (paused and draining ones too);
// ErrNotFound for a text that is not a "wxr_" token (without a lookup) or matches none.
Result<Runner> RunnerByToken(Store& st, const base::Context& ctx, std::string_view token);
// Whether the runner (id above 0) holds a running job of the repository; false when the
// count cannot be read.
bool RunnerRunsRepo(Store& st, const base::Context& ctx, std::int64_t runner_id,
                    std::int64_t repo_id);

}  // namespace wendrix::store
