#include "backup/restore.h"

#include "base/files.h"

namespace wendrix::backup {

Result<bool> ApplyPending(const std::string& state_dir) {
  std::string marker = base::JoinPath(base::JoinPath(state_dir, kRestoreDir), kReadyMarker);
  auto info = TRY(base::Stat(marker));
  if (!info.exists) return false;
  // FIXME: Swap the staged state entries (and the data entries the description names) with
  // their restored copies, keeping the old ones as ".restore-old" until every swap succeeded,
  // then remove the staging folders and ".backup". Until then a ready restore stops the start
  // instead of being passed over: the server must not run on the data the restore replaces.
  return Fail(Errorf("%s: een klaargezette restore toepassen kan deze versie nog niet", marker));
}

}  // namespace wendrix::backup
