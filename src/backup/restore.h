// Backups: the restore that a backup server staged before the last restart, applied at start
// before anything opens the database. Uses base and store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::backup {

// The staging folder (in the state directory and on the data disk) and the marker of a staged
// restore that is ready: "READY" in the state directory's ".restore".
inline constexpr const char* kRestoreDir = ".restore";
inline constexpr const char* kReadyMarker = "READY";

// Applies a staged restore that is marked ready and reports true: every whitelisted item of
// the state directory and of the data disk the marker names is replaced by its staged copy,
// or removed where the archive had none; the staged database first goes on after every id the
// database it replaces handed out (store::FollowHandedOutIds). Without the marker it reports false
// and changes nothing (the clean-up of an apply cut off at its very end aside); an unreadable
// marker is an error. Safe to interrupt: a journal beside the marker records every item swapped,
// and the next call finishes the work without undoing any of it.
Result<bool> ApplyPending(const std::string& state_dir);

// Removes what a restore upload that never finished (its process was killed while it staged)
// left: the ".restore" folders of the state directory and of the data disk. A staging that is
// marked ready stays for ApplyPending. Reports whether anything was removed. Only for start-up,
// after ApplyPending and before anything serves.
Result<bool> RemoveUnfinishedStaging(const std::string& state_dir, const std::string& data_dir);

namespace testhooks {
// Called after every step of ApplyPending that changes the disk (a rename, a journal line, the
// removal of the marker) with the step's name; a test ends the process there to show that the
// next start still ends with exactly the archive. Null in the program.
extern void (*AfterApplyStep)(std::string_view step);
}  // namespace testhooks

}  // namespace wendrix::backup
