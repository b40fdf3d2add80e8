// The backup protocol versions of this build: the one it speaks and the oldest backup server
// protocol it accepts. Both at least 1; the minimum never exceeds the version.
#pragma once

namespace wendrix::backup {

inline constexpr int Protocol = 1;
inline constexpr int MinProtocol = 1;

}  // namespace wendrix::backup
