// The code area's own state (Server::area): what its pages need of the areas above it, which
// the site's assembly (routes.cpp) sets before serving. Uses store records.
#pragma once

#include <functional>

#include "base/context.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

struct CodeArea {
  // Marks merged the open merge requests whose source head their target already holds, before
  // the branches page shows them; never removes a branch. Unset: nothing happens.
  std::function<void(const base::Context& ctx, const store::Repo& repo)> AbsorbMerged;
};

CodeArea& codeArea(Server& srv);

}  // namespace wendrix::server
