// The commit graph's server side: cache, loader, presentation.
#include "server/commitgraph.h"

#include "gitgraph/cache.h"
#include "gitrepo/history.h"
#include "http/request.h"
#include "server/gitcache.h"
#include "server/pagefuncs.h"
#include "server/people.h"
#include "server/server.h"

namespace wendrix::server {

namespace {

// The graph cache's byte limit, by its size estimate.
constexpr std::int64_t kGraphCacheBytes = 8 << 20;
// Goes into the cache key as well as the history read, so a graph built for one count is not
// served for another.
constexpr int kGraphCommits = 40;

tmpl::Value labelValue(const gitgraph::Label& l) {
  return tmpl::Value(tmpl::Map{{"Name", l.Name},
                               {"Ref", l.Ref},
                               {"Kind", l.Kind},
                               {"Color", l.Color},
                               {"Class", l.Class},
                               {"Short", l.Short},
                               {"Default", l.Default}});
}

// The row's Email and Unix are left out of the map, so the template does not get a commit's mail
// address from it.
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

// The cache is made on the first call. call_once makes concurrent first requests share one cache
// instead of each building its own.
std::shared_ptr<gitgraph::Cache> Server::graphs() {
  std::call_once(graphOnce_,
                 [&] { graphCache_ = std::make_shared<gitgraph::Cache>(kGraphCacheBytes); });
  return graphCache_;
}

Result<std::shared_ptr<const gitgraph::Graph>> repoGraph(Server& s, const base::Context& ctx,
                                                         const store::Repo& repo) {
  // The key holds the repository, the default branch and the commit count, but nothing of the
  // refs. A push therefore leaves the key as it was, and dropGraph has to remove the old graph.
  const std::string key = gitgraph::Key(repo.ID, nullptr, repo.DefaultBranch, kGraphCommits);
  const std::string git = s.Git, dir = gdir(s, repo);
  // Captures git and dir by reference, so the loader is valid only until repoGraph returns. It
  // reads under the context the cache hands it, not under the caller's ctx.
  auto load = [&](const base::Context& c) -> Result<gitgraph::History> {
    auto h = TRY(gitrepo::GraphHistory(c, git, dir, kGraphCommits));
    gitgraph::History out;
    for (gitrepo::GraphCommit& gc : h.commits) {
      // Filled by position: the order must follow the fields of the gitgraph commit type. The
      // strings are moved because h is not used afterwards.
      out.commits.push_back({std::move(gc.SHA), std::move(gc.Short), std::move(gc.Author),
                             std::move(gc.Email), std::move(gc.Subject), gc.Unix,
                             std::move(gc.Parents)});
    }
    for (gitrepo::GraphRef& gr : h.refs) {
      out.refs.push_back(
          {std::move(gr.Name), std::move(gr.SHA), std::string(gitrepo::KindText(gr.Kind))});
    }
    return out;
  };
  return s.graphs()->Get(ctx, key, repo.DefaultBranch, load);
}

tmpl::Value presentGraph(Server& s, const base::Context& ctx, const gitgraph::Graph& g,
                         const i18n::Lang& lang, const store::Repo& repo) {
  gitgraph::Graph view = g;  // The cached graph is shared and never changed.
  std::vector<gitrepo::Commit> commits;
  commits.reserve(view.Rows.size());
  for (const gitgraph::Row& row : view.Rows) {
    commits.push_back({.SHA = row.SHA,
                       .Short = row.Short,
                       .Author = row.Author,
                       .Email = row.Email,
                       .Unix = row.Unix,
                       .Subject = row.Subject});
  }
  const std::vector<CommitRow> shown = presentCommits(s, ctx, repo.ID, commits, lang.Code());
  // shown is matched to the rows by index, so commits must be built in row order. The bound check
  // keeps a shorter result from being read past its end.
  for (std::size_t i = 0; i < view.Rows.size(); ++i) {
    gitgraph::Row& row = view.Rows[i];
    if (i < shown.size()) {
      row.Avatar = shown[i].Avatar;
      row.Initial = shown[i].Initial;
      row.UserURL = shown[i].UserURL;
    }
    // Covers both a row without an initial from presentCommits and a row past the end of shown.
    if (row.Initial.empty()) row.Initial = initialOf(row.Author);
  }
  // Owner path "team/tools" and name "app" give "/team/tools/app/-/commit/". With both empty the
  // result would be "///-/commit/", so the base is then left alone. It must be set before
  // SVG(view) below, which gets nothing but view.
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

void fillGraph(Server& s, http::Request& r, View& v, const store::Repo& repo) {
  const base::Context& ctx = r.Context();
  auto g = repoGraph(s, ctx, repo);
  // A failed load, a null graph and a graph without rows end alike: the page goes out without a
  // graph, and the error is not passed on.
  if (!g || !*g || (*g)->Rows.empty()) return;
  // v.Lang must be set before fillGraph is called, since the people on the rows are presented in
  // that language.
  v.Set("Graph", presentGraph(s, ctx, **g, i18n::Parse(v.Lang), repo));
}

// Drops by repository ID rather than by key, so graphs cached under an earlier default branch go
// too.
void dropGraph(Server& s, const store::Repo& repo) { s.graphs()->Drop(repo.ID); }

}  // namespace wendrix::server
