// The compare page, the new merge-request form and the Markdown preview.
#include "server/mr/compare.h"

#include <utility>

#include "access/roles.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desctpl/desctpl.h"
#include "gitrepo/diff.h"
#include "gitrepo/gate.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "markdown/markdown.h"
#include "server/core/answer.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/mr/desc_templates.h"
#include "server/mr/fork_mr.h"
#include "server/repo/fork_info.h"
#include "server/repo/gitcache.h"
#include "server/repo/mr_rules.h"
#include "server/repo/repo_guard.h"
#include "store/members.h"

namespace wendrix::server {

Comparison compareRevs(Server& srv, http::Request& r, const std::string& from,
                       const std::string& to, const store::Repo& repo, CompareNames names,
                       const FileNotes& notes) {
  Comparison c;
  c.From = from;
  c.To = to;
  if (from.empty() || to.empty() || from == to) return c;
  const base::Context& ctx = r.Context();
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty()) return c;
  const i18n::Lang lang = langOf(r);
  // git is asked by full ref names, so a tag never stands in for a branch of its name.
  auto named = [&](const std::string& name) {
    return names == CompareNames::kBranches ? gitrepo::BranchRef(name)
                                            : revKey(srv, ctx, repo, name).named;
  };
  std::string a = named(from), b = named(to);
  // Read by the object ids the names stand for, when both name one, so the count of the whole
  // change can be held for the pair (the request's link preview counts the same change).
  const std::string a_id = resolvedID(srv, ctx, repo, a), b_id = resolvedID(srv, ctx, repo, b);
  const bool ids = !a_id.empty() && !b_id.empty();
  if (ids) {
    a = a_id;
    b = b_id;
  }
  // A revision that is missing gives git's error, which lists nothing.
  if (auto log = gitrepo::Log(ctx, srv.Git, dir, a + ".." + b, kCompareCommits);
      log && !log->empty()) {
    c.Commits = presentCommits(srv, ctx, repo.ID, *log, lang.Code());
    if (log->size() == 1) c.FormTitle = log->front().Subject;
  }
  if (c.FormTitle.empty()) c.FormTitle = i18n::T(lang, "mr.mergeTitle", to, from);
  auto shown = showDiff(ctx, srv.Git, dir, repo.FullPath(),
                        DiffOf{.base = a, .head = b, .link_rev = to}, notes);
  if (shown) {
    if (ids && !shown->unread) holdCompareTotals(srv, repo, a, b, shown->whole);
    c.Diff = std::move(*shown);
  } else {
    noteRefusal(c, ctx, shown.error());
  }
  return c;
}

void noteRefusal(Comparison& c, const base::Context& ctx, const Error& err) {
  if (err.Is(gitrepo::ErrGitBusy) || ctx.Done()) c.Refused = err;
}

void setComparison(View& v, const Comparison& c) {
  v.Set("CompareFrom", c.From);
  v.Set("CompareTo", c.To);
  v.Set("Commits", tmpl::ListOf(c.Commits, commitRowValue));
  v.Set("FormTitle", c.FormTitle);
  v.Set("DiffFiles", c.Diff && c.Diff->any);
  if (c.Diff) v.Set("CommitDiff", c.Diff->value);
}

void compare(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  View v = repoView(srv, w, r, g.repo, g.role, tr(r, "branch.compare"));
  v.Page = "compare";
  v.Set("Wide", true);
  const http::Values& query = r.Query();
  const std::string from = safeRev(query.Get("from"), g.repo.DefaultBranch);
  const std::string to = safeRev(query.Get("to"), "");
  const Comparison c = compareRevs(srv, r, from, to, g.repo);
  if (c.Refused) return answerGitRead(srv, w, r, *c.Refused);
  setComparison(v, c);
  if (!to.empty() && to != from && mayOpenMR(g.role)) {
    v.Set("CreateHref", "/" + g.repo.FullPath() + "/-/merge-requests/new?source=" +
                            http::QueryEscape(to) + "&target=" + http::QueryEscape(from));
  }
  srv.renderStreamed(w, "compare", std::move(v));
}

namespace {

// The first branches of the repository in ref-name order (pickerBranches), the default one
// marked; a cut list (BranchesCut) lets the form take any name typed.
std::vector<std::string> branchChoices(Server& srv, http::Request& r, View& v,
                                       const store::Repo& repo) {
  const PickerBranches picked = pickerBranches(srv, r.Context(), repo);
  tmpl::List rows;
  for (const std::string& name : picked.names) {
    rows.push_back(tmpl::Value(tmpl::Map{{"Name", name}, {"Default", name == repo.DefaultBranch}}));
  }
  v.Set("Branches", tmpl::Value(std::move(rows)));
  v.Set("BranchesCut", picked.Cut());
  return picked.names;
}

// The fork status for the signed-in user and, with a readable upstream, the form to it: offered
// (UpstreamOffered) only to who may open a request there, with the upstream's branches; anyone
// else is told why, and sees the form only when their refused one came back, with what they
// typed and no button to send it again.
void fillForkForm(Server& srv, http::Request& r, View& v, const store::User& user,
                  const store::Repo& repo) {
  const ForkInfo fork = forkInfo(srv, r.Context(), user.ID, repo);
  tmpl::Map info{{"IsFork", fork.IsFork}, {"Forks", fork.Forks}};
  tmpl::List upstream_branches;
  if (fork.Upstream) {
    info["Upstream"] = fork.Upstream->FullPath();
    v.Set("UpstreamPath", fork.Upstream->FullPath());
    v.Set("UpstreamDefault", fork.Upstream->DefaultBranch);
    // The rule of opCreateForkMR: the role in the upstream, and publishing the fork's branch.
    auto role = store::EffectiveRole(*srv.Store, r.Context(), user.ID, fork.Upstream->ID);
    const bool offered =
        role && mayOpenMR(*role) && mayPublishFork(srv, r.Context(), user.ID, repo.ID);
    const bool shown = offered || draftFields(v, "fork-mr") != nullptr;
    v.Set("UpstreamOffered", offered);
    v.Set("UpstreamShown", shown);
    if (shown) {
      PickerBranches picked = pickerBranches(srv, r.Context(), *fork.Upstream);
      for (std::string& name : picked.names)
        upstream_branches.push_back(tmpl::Value(std::move(name)));
      v.Set("UpstreamCut", picked.Cut());
    }
  }
  v.Set("Fork", tmpl::Value(std::move(info)));
  v.Set("UpstreamBranches", tmpl::Value(std::move(upstream_branches)));
}

}  // namespace

void newMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!mayOpenMR(g.role)) {
    http::WriteError(w, tr(r, "err.forbidden"), 403);
    return;
  }
  View v = repoView(srv, w, r, g.repo, g.role, tr(r, "mr.create"));
  v.Page = "newmr";
  v.Set("Wide", true);
  const std::vector<std::string> branches = branchChoices(srv, r, v, g.repo);
  const http::Values& query = r.Query();
  std::string source = safeRev(query.Get("source"), "");
  const std::string target = safeRev(query.Get("target"), g.repo.DefaultBranch);
  if (source.empty()) {
    for (const std::string& name : branches) {
      if (name != target) {
        source = name;
        break;
      }
    }
  }
  Comparison c = compareRevs(srv, r, target, source, g.repo, CompareNames::kBranches);
  if (c.Refused) return answerGitRead(srv, w, r, *c.Refused);
  // The form reads the pair the other way round: the source first.
  c.From = source;
  c.To = target;
  setComparison(v, c);
  std::string body, pick;
  std::vector<std::string> names;
  fillTpl(srv, r, "mr", body, pick, names, g.repo);
  tmpl::List tpls;
  for (std::string& n : names) tpls.push_back(tmpl::Value(std::move(n)));
  v.Set("DescTpls", tmpl::Value(std::move(tpls)));
  // A template applied by the picker brings the typed title along (mr.js).
  if (query.Has("title")) v.Set("FormTitle", query.Get("title"));
  if (const http::Values* d = draftFields(v, "mr")) {
    v.Set("FormTitle", d->Get("title"));
    body = d->Get("description");
    pick = d->Get("template");
  }
  v.Set("FormBody", body);
  v.Set("TplPick", pick);
  if (g.user.ID != 0) fillForkForm(srv, r, v, g.user, g.repo);
  srv.renderStreamed(w, "newmr", std::move(v));
}

}  // namespace wendrix::server
