// Records as template values.
#include "server/core/records.h"

namespace wendrix::server {

// Templates find these fields by key at run time, so a renamed key has to change in them as well.
// The pushedLabel template function, for one, reads "PushedAt" as a time. FullPath, HasLogo and
// LogoURL are worked out here, once, and do not follow later changes to the record.
tmpl::Value repoValue(const store::Repo& repo) {
  return tmpl::Value(tmpl::Map{
      {"ID", repo.ID},
      {"OwnerKind", std::string(store::RepoOwnerText(repo.OwnerKind))},
      {"OwnerID", repo.OwnerID},
      {"OwnerPath", repo.OwnerPath},
      {"Name", repo.Name},
      {"Description", repo.Description},
      {"DefaultBranch", repo.DefaultBranch},
      {"Visibility", repo.Visibility},
      {"LogoMIME", repo.LogoMIME},
      {"CreatedAt", repo.CreatedAt},
      {"ReleaseVisibility", repo.ReleaseVisibility},
      {"PushedAt", repo.PushedAt},
      {"CIPaused", repo.CIPaused},
      {"FullPath", repo.FullPath()},
      {"HasLogo", repo.HasLogo()},
      {"LogoURL", repo.LogoURL()},
  });
}

// Keeps the order of the input; no repositories give an empty list, not a null value.
tmpl::Value repoList(const std::vector<store::Repo>& repos) {
  tmpl::List out;
  for (const store::Repo& repo : repos) out.push_back(repoValue(repo));
  return tmpl::Value(std::move(out));
}

// DefaultRole goes in as what its Value() returns, not as the role object.
tmpl::Value groupValue(const store::Group& group) {
  return tmpl::Value(tmpl::Map{
      {"ID", group.ID},
      {"Name", group.Name},
      {"Path", group.Path},
      {"Description", group.Description},
      {"Visibility", group.Visibility},
      {"DefaultRole", group.DefaultRole.Value()},
      {"LogoMIME", group.LogoMIME},
      {"CreatedBy", group.CreatedBy},
      {"OwnerID", group.OwnerID},
      {"CreatedAt", group.CreatedAt},
      {"HasLogo", group.HasLogo()},
      {"LogoURL", group.LogoURL()},
  });
}

tmpl::Value groupList(const std::vector<store::Group>& groups) {
  tmpl::List out;
  for (const store::Group& group : groups) out.push_back(groupValue(group));
  return tmpl::Value(std::move(out));
}

// The repository is nested under "Repo" in the shape repoValue gives, so a template reads its
// fields alike in a card and in a plain listing.
tmpl::Value cardValue(const RepoCard& card) {
  return tmpl::Value(tmpl::Map{
      {"Repo", repoValue(card.Repo)},
      {"Stars", card.Stars},
      {"Starred", card.Starred},
      {"URL", card.URL},
      {"When", card.When},
      {"Pushed", card.Pushed},
  });
}

}  // namespace wendrix::server
