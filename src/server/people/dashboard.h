// The root page and the "new" page (dashboard.cpp): "GET /{$}" is the landing page for
// visitors (home) and the dashboard with its overview, repositories and groups tabs for a
// signed-in user; "GET /new" offers the two creation forms (newPage) and "GET /new/slug"
// answers the forms' live preview of the name a creation would use and whether it is free
// (slugPreview). Uses store, names, the page model and the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/fwd.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;
struct View;

void home(Server& srv, http::ResponseWriter& w, http::Request& r);
void newPage(Server& srv, http::ResponseWriter& w, http::Request& r);
void slugPreview(Server& srv, http::ResponseWriter& w, http::Request& r);

// A tab page holds this many entries; the overview shows this many of each list.
inline constexpr std::size_t kDashPageSize = 50;
inline constexpr std::size_t kDashOverview = 10;

// The page of the list that the query parameter "page" asks for (a number that is not one, or
// below 1, gives page 1; one past the end the last page), with DashPage, DashPages, DashPrev
// and DashNext set in the model.
template <class T>
std::vector<T> dashPage(View& v, const http::Request& r, const std::vector<T>& all);

// The host (with its port) of the configured base URL; empty when it has none.
std::string publicHost(std::string_view base_url);

// The owner a preview of a new repository names: the user's own namespace, or a group given
// as the query key "owner" in which the user has a role.
struct PreviewOwner {
  store::RepoOwner Kind = store::RepoOwner::kUser;
  std::int64_t ID = 0;
  std::string Path;
};
PreviewOwner previewOwnerRef(Server& srv, http::Request& r, const store::User& user);

}  // namespace wendrix::server
