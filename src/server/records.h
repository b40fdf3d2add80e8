// Repositories, groups and repository cards as the page templates see them: every field under
// its own name, plus FullPath, HasLogo and LogoURL (records.cpp). Uses tmpl and store.
#pragma once

#include <vector>

#include "store/groups.h"
#include "store/repos.h"
#include "tmpl/value.h"

namespace wendrix::server {

struct RepoCard;

tmpl::Value repoValue(const store::Repo& repo);
tmpl::Value repoList(const std::vector<store::Repo>& repos);
tmpl::Value groupValue(const store::Group& group);
tmpl::Value groupList(const std::vector<store::Group>& groups);
tmpl::Value cardValue(const RepoCard& card);

}  // namespace wendrix::server
