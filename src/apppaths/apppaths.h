// Default locations per system: the configuration file a command reads and the state
// directory. The inner forms take the system's name and the environment's values as
// arguments, so every branch can be tested on any system. Uses base.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::apppaths {

// The first that applies: the flag value (trimmed), the environment variable's value
// (trimmed), the local file when it exists in the working directory, the system default path
// (on Windows: the default data directory joined with "config.yml").
std::string ConfigFile(std::string_view flag, std::string_view env_name, std::string_view local,
                       std::string_view system_default, std::string_view app);

// The default state directory: the system default as given; on Windows LOCALAPPDATA joined
// with the application name, else the user's cache directory joined with it, else the bare name.
std::string DataDir(std::string_view system_default, std::string_view app);

// The inner forms. os is "linux", "windows", ...; local_app_data and user_cache_dir are the
// environment's values (empty when unset).
std::string dataDir(std::string_view os, std::string_view system_default, std::string_view app,
                    std::string_view local_app_data, std::string_view user_cache_dir);
std::string configFile(std::string_view os, std::string_view flag, std::string_view env_value,
                       std::string_view local, bool local_exists, std::string_view system_default,
                       std::string_view windows_data_dir);

}  // namespace wendrix::apppaths
