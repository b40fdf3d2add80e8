// A group's page "GET /groups/{path}" (group_page.cpp): the repositories of the group the
// viewer may read, searched and sorted, with their cards and contribution calendar; the members
// tab for every member; and the settings tab for maintainers (settings form, approval rules,
// logo, secrets, ownership transfer, runners, webhooks, deletion). A tab the viewer may not
// see shows the list. Uses the group guard, the cards and calendars of the repo area, the
// secret panel, the webhook section and the approval panel of the merge-request area.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/fwd.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The list's order: "name" (exactly) by lower-cased name, descending when dir is exactly
// "desc"; anything else by last push (SortReposByPush), whatever the direction.
void sortGroupRepos(std::vector<store::Repo>& repos, std::string_view sort, std::string_view dir);

void groupPage(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
