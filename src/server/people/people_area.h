// The people area's own state (Server::area): what its pages need of the areas above it, which
// the site's assembly (routes.cpp) sets before serving. Uses store records and the page model.
#pragma once

#include <functional>

#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;
struct View;

struct PeopleArea {
  // Adds the account page's section of the user's own CI runners to its model. Unset: the
  // page shows none.
  std::function<void(http::ResponseWriter& w, http::Request& r, View& v, const store::User& user)>
      AccountRunners;
};

PeopleArea& peopleArea(Server& srv);

}  // namespace wendrix::server
