// The description templates of the new-issue and new-merge-request forms.
#include "server/mr/desc_templates.h"

#include <optional>

#include "base/utf8.h"
#include "http/request.h"
#include "server/core/server.h"
#include "store/repos.h"

namespace wendrix::server {

// Reads a repository's description templates through git and settles what a new form's description
// starts with. fillTpl asks descriptionTemplates for a fresh list on each call, hands over the
// names, then lets the query choose between default, cleared and named template. A failed git read
// ends as an empty list, so the form still opens.
std::vector<desctpl::Template> descriptionTemplates(Server& srv, http::Request& r,
                                                    std::string_view kind,
                                                    const store::Repo& repo) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty() || repo.DefaultBranch.empty()) return {};
  // A branch name only: no option or revision syntax reaches git from a stored name.
  auto list = desctpl::List(r.Context(), srv.Git, dir, "refs/heads/" + repo.DefaultBranch, kind);
  if (!list) return {};
  return std::move(*list);
}

void fillTpl(Server& srv, http::Request& r, std::string_view kind, std::string& description,
             std::string& chosen, std::vector<std::string>& names, const store::Repo& repo) {
  const std::vector<desctpl::Template> list = descriptionTemplates(srv, r, kind, repo);
  names.clear();
  for (const desctpl::Template& t : list) names.push_back(t.Name);
  const http::Values& q = r.Query();
  if (!q.Has("template")) {
    // Returns before chosen is touched, so a prefilled text keeps whatever name the caller passed
    // in.
    if (!base::TrimUnicodeSpace(description).empty()) return;
    if (std::optional<desctpl::Template> d = desctpl::Default(list)) {
      description = d->Body;
      chosen = d->Name;
    }
    return;
  }
  const std::string want = q.Get("template");
  // "?template=" is not the same as no parameter: it asks for no template, so the default must not
  // come back.
  if (want.empty()) {
    description.clear();
    chosen.clear();
    return;
  }
  if (std::optional<desctpl::Template> t = desctpl::Find(list, want)) {
    description = t->Body;
    chosen = t->Name;
  }
}

}  // namespace wendrix::server
