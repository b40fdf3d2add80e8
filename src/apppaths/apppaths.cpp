/*
 * Picks the configuration file and the state directory from a fixed order of candidates. The
 * public forms read the environment and the disk, then hand the values to the inner forms, which
 * decide from their arguments alone. ConfigFile works out the data directory as well, since on
 * Windows the default configuration file lies inside it.
 */
#include "apppaths/apppaths.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::apppaths {

namespace {

#ifdef _WIN32
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kOS = "linux";
#endif

// getenv gives null for an unset variable, which must not reach the string constructor; unset and
// empty look the same to callers.
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// For "windows", "C:\Data" and "app" give "C:\Data\app". An empty first part gets no separator,
// which would turn the name into a path from the root.
std::string join(std::string_view os, std::string_view a, std::string_view b) {
  if (os != "windows") return base::JoinPath(a, b);
  std::string out(a);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out + std::string(b);
}

// The user's cache folder as the system defines it (on Windows the local application data).
std::string userCacheDir(std::string_view os) {
  if (os == "windows") return env("LocalAppData");
  std::string xdg = env("XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = env("HOME");
  // Without HOME the result is empty, not "/.cache" at the root.
  return home.empty() ? "" : home + "/.cache";
}

}  // namespace

std::string dataDir(std::string_view os, std::string_view system_default, std::string_view app,
                    std::string_view local_app_data, std::string_view user_cache_dir) {
  if (os != "windows") return std::string(system_default);
  if (std::string base = base::Trim(local_app_data); !base.empty()) return join(os, base, app);
  if (!user_cache_dir.empty()) return join(os, user_cache_dir, app);
  return std::string(app);
}

std::string configFile(std::string_view os, std::string_view flag, std::string_view env_value,
                       std::string_view local, bool local_exists, std::string_view system_default,
                       std::string_view windows_data_dir) {
  // A path from the flag or the variable wins without a check that it exists; only the local file
  // has to be there.
  if (std::string f = base::Trim(flag); !f.empty()) return f;
  if (std::string e = base::Trim(env_value); !e.empty()) return e;
  if (!local.empty() && local_exists) return std::string(local);
  if (os == "windows") return join(os, windows_data_dir, "config.yml");
  return std::string(system_default);
}

std::string DataDir(std::string_view system_default, std::string_view app) {
  return dataDir(kOS, system_default, app, env("LOCALAPPDATA"), userCacheDir(kOS));
}

std::string ConfigFile(std::string_view flag, std::string_view env_name, std::string_view local,
                       std::string_view system_default, std::string_view app) {
  bool localExists = !local.empty() && base::Exists(std::string(local));
  return configFile(kOS, flag, env(std::string(env_name)), local, localExists, system_default,
                    DataDir(system_default, app));
}

}  // namespace wendrix::apppaths
