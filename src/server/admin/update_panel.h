// The last-update panel of the info and setup pages: what the self-update status file says,
// for installation administrators only. Uses update and the page model.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;
struct View;

// Sets ShowUpdate for an installation administrator and, when the status file names a
// result, Update with its time, commit, result and the result in the page's language.
void attachUpdate(Server& srv, View& v, const http::Request& r);

}  // namespace wendrix::server
