// A repository's settings page "GET /{owner}/{repo}/-/settings" (settings_page.cpp) with its
// seven tabs: general, members, branches, tags, secrets, webhooks and approvals. Every reader
// may open it; below maintainer it only says who may change settings, and none of the
// maintainer's lists is read. Uses the settings guards, the secret panel, the webhook section
// and the approval panel of the merge-request area.
#pragma once

#include <string>
#include <string_view>

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// The tab a "tab" query value names: "members" (also "leden"), "secrets" (also "geheimen"),
// "branches", "tags", "webhooks", "approvals", else "general".
std::string settingsTab(std::string_view value);

void settings(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
