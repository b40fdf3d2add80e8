// Backups: the restore that a backup server staged before the last restart, applied at start
// before anything opens the database. Uses base.
#pragma once

#include <string>

#include "base/error.h"

namespace wendrix::backup {

// The marker of a staged restore that is ready: "READY" in the state directory's ".restore".
inline constexpr const char* kRestoreDir = ".restore";
inline constexpr const char* kReadyMarker = "READY";

// Applies a staged restore that is marked ready and reports true; without the marker it
// reports false and changes nothing. An unreadable marker is an error.
Result<bool> ApplyPending(const std::string& state_dir);

}  // namespace wendrix::backup
