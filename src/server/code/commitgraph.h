// The commit graph of a repository's overview as one page view shows it (initials, commit
// links, the SVG); the laid-out graph of the 40 newest commits comes from the repository
// area's graph cache (repoGraph of gitcache.h). Uses gitgraph and the page model.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "gitgraph/graph.h"
#include "http/fwd.h"
#include "i18n/i18n.h"
#include "server/core/view.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// Sets the model's Graph for the overview when the graph has rows; otherwise leaves it unset.
void fillGraph(Server& s, http::Request& r, View& v, const store::Repo& repo);
// The graph as one page view shows it: a copy of the rows with their initials, the drawing
// and the widths of the panel.
tmpl::Value presentGraph(Server& s, const base::Context& ctx, const gitgraph::Graph& g,
                         const i18n::Lang& lang, const store::Repo& repo);

}  // namespace wendrix::server
