// Clears the variables the configuration reads for the length of a test and restores them.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace wendrix::config {

// Guards may be nested: an inner one puts back what the outer one had set.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kNames) {
      // Copied into a string, as the pointer from getenv may not survive unsetenv.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const char* name : kNames) {
      ::unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }
  // The name must be in kNames, or the value outlives the guard.
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"WENDRIX_CONFIG",       "WENDRIX_STATE_PATH",
                                           "WENDRIX_STORAGE_PATH", "WENDRIX_CACHE_PATH",
                                           "WENDRIX_LISTEN",       "WENDRIX_AUTH_CLIENT_SECRET"};
  std::map<std::string, std::string> saved_;
};

}  // namespace wendrix::config
