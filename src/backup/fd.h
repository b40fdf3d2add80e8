// Internal to the backup module: the owned descriptor and the reads below a root without
// following a symbolic link, which the platform layer offers.
#pragma once

#include "base/fd.h"

namespace wendrix::backup {

using base::Fd;
using base::OpenBeneath;
using base::OpenDir;

}  // namespace wendrix::backup
