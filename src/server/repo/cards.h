// Link previews: the facts of a repository card that the web server computes.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {
struct Repo;
}

namespace wendrix::server {

class Server;

// The repository's dominant language at the revision: the language (card::langByName) of
// most "blob" files in its tree, paths with "vendor/" or "node_modules/" not counted, the name
// first in byte order on a tie; the tree is walked, and the answer kept in the read cache
// (cLanguage). Empty while no storage path is set, when the listing fails or when no file
// counts.
std::string repoLanguage(Server& s, const base::Context& ctx, const std::string& rev,
                         const store::Repo& repo);
// repoLanguage with the failure of the listing as an error (a card holds only what was read).
Result<std::string> readLanguage(Server& s, const base::Context& ctx, const std::string& rev,
                                 const store::Repo& repo);

}  // namespace wendrix::server
