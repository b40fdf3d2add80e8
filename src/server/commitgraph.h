// The commit graph of a repository's overview: the laid-out graph of the 40 newest commits over
// every branch and tag from the server's shared graph cache (loaded from git on a miss), its
// presentation for one page view (initials, commit links, the SVG), and the drop of a
// repository's graphs when its refs change. Uses gitgraph, gitrepo and the page model.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "gitgraph/graph.h"
#include "http/fwd.h"
#include "i18n/i18n.h"
#include "server/view.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The graph of the repository's default branch, 40 commits, through the cache.
Result<std::shared_ptr<const gitgraph::Graph>> repoGraph(Server& s, const base::Context& ctx,
                                                         const store::Repo& repo);
// Sets the model's Graph for the overview when the graph has rows; otherwise leaves it unset.
void fillGraph(Server& s, http::Request& r, View& v, const store::Repo& repo);
// The graph as one page view shows it: a copy of the rows with their initials, the drawing
// and the widths of the panel.
tmpl::Value presentGraph(Server& s, const base::Context& ctx, const gitgraph::Graph& g,
                         const i18n::Lang& lang, const store::Repo& repo);
// Forgets every cached graph of the repository.
void dropGraph(Server& s, const store::Repo& repo);

}  // namespace wendrix::server
