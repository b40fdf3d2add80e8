// The rewrite of every repository's pre-receive hook (see Server::RefreshHooks), over a list of
// repositories, so it can run on any list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"

namespace wendrix::server {

// One repository as the hook refresh needs it.
struct HookRepo {
  std::int64_t id = 0;
  std::string owner_path;  // User name or group path.
  std::string name;
  bool pushed = false;  // Has a push time.
};

// For each repository whose bare directory exists below storage: writes its hook for
// hook_bin (a failure is logged as "hook" with repo and err, and the loop goes on), and when it
// has no push time, passes the time of the newest commit of its branches and tags to
// set_pushed. Missing directories are skipped silently; so are failures of the back-fill.
void RewriteHooks(const std::vector<HookRepo>& repos, const std::string& storage,
                  const std::string& hook_bin, std::string_view git, base::Logger* log,
                  const std::function<void(std::int64_t id, base::Time at)>& set_pushed);

}  // namespace wendrix::server
