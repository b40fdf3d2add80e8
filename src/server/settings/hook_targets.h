// The targets the copy dialog of a webhook list offers (hook_targets.cpp): every group and
// repository the signed-in user maintains. The repository settings page and the group page
// fill their copy dialog with it. Uses store (groups, repositories) and the administration
// operations' rights check.
#pragma once

#include <string>
#include <vector>

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// One entry of the copy dialog.
struct HookTarget {
  std::string Value;   // "group:" and the path, or "project:" and owner path "/" name.
  std::string Label;   // The path, or owner path "/" name.
  bool Group = false;  // True for a group.
};

// Groups first, in path order, then repositories by their label in byte order; none for a
// visitor or a user who maintains nothing.
std::vector<HookTarget> hookTargets(Server& srv, http::Request& r);

}  // namespace wendrix::server
