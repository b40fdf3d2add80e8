// The pieces of serve that are worth calling on their own: the choice of the storage path at
// start.
#pragma once

#include <string>

#include "base/log.h"
#include "config/config.h"

namespace wendrix::cmd {

// The storage path serve starts with: the state directory's "storage_path" file wins over the
// configuration's storage_path. An unreadable file, no candidate, the state directory itself
// or a candidate that fails the probe are logged and give the empty path (the administrator
// then chooses one in the web interface); nothing here stops the start. The usable candidate
// comes back trimmed, as written.
std::string resolveStorage(base::Logger& log, const config::Config& cfg);

}  // namespace wendrix::cmd
