// Backups: the database of a restore archive judged before it replaces the live one. Every name
// in it that becomes a folder of the data disk must pass the rule that creating it applies, and
// every stored file path must lie in its own folder of the data disk, so that no row can make
// the server use a folder or serve a file that the restore did not check. Uses names and store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::backup {

// Refuses the database at db (a staged copy) when a user name, group path or repository name
// breaks its naming rule, or when a release asset's or an artifact's stored path does not lie
// inside "releases" or "artifacts" of the data disk at data_dir ("" without a data disk: no
// stored path passes). The error names the table, the column and the value.
Status CheckRestoredDatabase(const std::string& db, const std::string& data_dir);

// Whether a stored path names a file strictly below folder: in clean form (no "." or ".."
// segment, no doubled or trailing "/", no NUL), and inside the folder once both are made
// absolute against the working folder, as opening them does.
bool StoredPathInside(std::string_view stored, std::string_view folder);

}  // namespace wendrix::backup
