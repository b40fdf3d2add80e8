// What serve and token create do before they open the store: find and load the configuration,
// and load or create the instance key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "config/config.h"

namespace wendrix::cmd {

inline constexpr std::size_t kKeySize = 32;

// Writes the error's text and a line feed to standard error and returns exit status 1.
int failWith(const Error& err);

// Parses a command's flags. Absent: go on. Otherwise the exit status after the flag list was
// written to standard error: 0 for -h or -help, 2 for a bad flag.
std::optional<int> parseFlags(base::FlagSet& flags, const std::vector<std::string>& args);

// The --config value goes through the file lookup (flag, WENDRIX_CONFIG, ./wendrix.yml, the
// system default) and then to config::Load.
Result<config::Config> loadConfig(const std::string& flag_value);

// The 32-byte instance key at path. A missing file is created once, atomically (mode 0600,
// folder 0750): of two processes starting at once, the second reads the first one's key. An
// existing file is never rewritten; one of the wrong length is an error.
Result<std::string> loadKey(const std::string& path);

}  // namespace wendrix::cmd
