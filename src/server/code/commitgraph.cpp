// The commit graph of the overview as a page shows it; the graph itself comes from the
// repository area's graph cache (gitcache.h).
#include "server/code/commitgraph.h"

#include "gitgraph/cache.h"
#include "gitrepo/history.h"
#include "http/request.h"
#include "server/code/commit_rows.h"
#include "server/core/pagefuncs.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"

namespace wendrix::server {

namespace {

tmpl::Value labelValue(const gitgraph::Label& l) {
  return tmpl::Value(tmpl::Map{{"Name", l.Name},
                               {"Ref", l.Ref},
                               {"Kind", l.Kind},
                               {"Color", l.Color},
                               {"Class", l.Class},
                               {"Short", l.Short},
                               {"Default", l.Default}});
}

// The row's Email and Unix are left out of the map: presentGraph needs them only to build the
// commits it matches to users.
tmpl::Value rowValue(const gitgraph::Row& row) {
  tmpl::List labels;
  for (const gitgraph::Label& l : row.Labels) labels.push_back(labelValue(l));
  return tmpl::Value(tmpl::Map{
      {"SHA", row.SHA},
      {"Short", row.Short},
      {"Author", row.Author},
      {"Subject", row.Subject},
      {"Lane", row.Lane},
      {"Color", row.Color},
      {"Class", row.Class},
      {"Branch", row.Branch},
      {"Labels", std::move(labels)},
      {"Avatar", row.Avatar},
      {"Initial", row.Initial},
      {"UserURL", row.UserURL},
      {"NodeX", row.NodeX},
      {"NodeLeft", row.NodeLeft},
      {"Tip", row.Tip},
  });
}

}  // namespace

// Turns the graph's rows into commits, lets presentCommits match them to users, and copies the
// results back by index before the rows and the drawing are made into values.
tmpl::Value presentGraph(Server& s, const base::Context& ctx, const gitgraph::Graph& g,
                         const i18n::Lang& lang, const store::Repo& repo) {
  gitgraph::Graph view = g;  // The cached graph is shared and never changed.
  std::vector<gitrepo::Commit> commits;
  commits.reserve(view.Rows.size());
  for (const gitgraph::Row& row : view.Rows) {
    // Only the fields a graph row has are filled; Date and Body keep their defaults, and nothing
    // below reads them from the result.
    commits.push_back({.SHA = row.SHA,
                       .Short = row.Short,
                       .Author = row.Author,
                       .Email = row.Email,
                       .Unix = row.Unix,
                       .Subject = row.Subject});
  }
  const std::vector<CommitRow> shown = presentCommits(s, ctx, repo.ID, commits, lang.Code());
  // Just the avatar, initial and link are taken over. Author stays as the graph has it, even when
  // the link leads to a matched user or the pusher.
  for (std::size_t i = 0; i < view.Rows.size(); ++i) {
    gitgraph::Row& row = view.Rows[i];
    if (i < shown.size()) {
      row.Avatar = shown[i].Avatar;
      row.Initial = shown[i].Initial;
      row.UserURL = shown[i].UserURL;
    }
    if (row.Initial.empty()) row.Initial = initialOf(row.Author);
  }
  // Owner path "group" and name "app" give "/group/app/-/commit/". This has to precede the SVG
  // call below, which receives the view as it stands then.
  if (!repo.OwnerPath.empty() && !repo.Name.empty()) {
    view.CommitBase = "/" + repo.OwnerPath + "/" + repo.Name + "/-/commit/";
  }
  tmpl::List rows;
  for (const gitgraph::Row& row : view.Rows) rows.push_back(rowValue(row));
  return tmpl::Value(tmpl::Map{
      {"Rows", std::move(rows)},
      {"Lanes", view.Lanes},
      {"Width", view.Width},
      {"Height", view.Height},
      {"TextX", view.TextX},
      {"PanelWidth", view.PanelWidth},
      {"RefW", gitgraph::kLabelWidth},
      {"SVG", tmpl::TrustedHtml(gitgraph::SVG(view))},
  });
}

// Three cases leave Graph unset: the graph could not be had, the pointer is null, or there are no
// rows. They are tested in this order because each test dereferences what the one before it
// checked. v.Lang must already be set, as the user matching formats its texts in that language.
void fillGraph(Server& s, http::Request& r, View& v, const store::Repo& repo) {
  const base::Context& ctx = r.Context();
  auto g = repoGraph(s, ctx, repo);
  if (!g || !*g || (*g)->Rows.empty()) return;
  v.Set("Graph", presentGraph(s, ctx, **g, i18n::Parse(v.Lang), repo));
}

}  // namespace wendrix::server
