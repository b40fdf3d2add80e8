// Repositories, groups and repository cards as the page templates see them: every field under
// its own name, plus FullPath, HasLogo and LogoURL (records.cpp). Uses tmpl and store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/groups.h"
#include "store/repos.h"
#include "tmpl/value.h"

namespace wendrix::server {

// One repository in a listing.
struct RepoCard {
  store::Repo Repo;
  std::int64_t Stars = 0;
  bool Starred = false;  // Whether the viewer starred it.
  std::string URL;       // Absolute address of the repository page, from base_url.
  std::string When;      // The creation date in the viewer's language.
  std::string Pushed;    // The last-push label.
};
tmpl::Value repoValue(const store::Repo& repo);
tmpl::Value repoList(const std::vector<store::Repo>& repos);
tmpl::Value groupValue(const store::Group& group);
tmpl::Value groupList(const std::vector<store::Group>& groups);
tmpl::Value cardValue(const RepoCard& card);

}  // namespace wendrix::server
