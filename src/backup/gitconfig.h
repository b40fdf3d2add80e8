// Internal to the backup module: a restored repository's git configuration without the
// settings that would make git run a program the archive chose.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::backup {

// The configuration text without core.hooksPath and core.fsmonitor (a hook folder or monitor
// program of the archive's choosing) and without include.path and includeIf.*.path (which
// could bring both back from another file of the repository). Everything else, comments and
// layout included, stays as it is.
std::string FilterGitConfig(std::string_view text);

}  // namespace wendrix::backup
