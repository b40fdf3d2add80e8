// The built-in static files under "/assets/": the style sheet, the page scripts, the logo and
// the cuneiform font, with their content types and cache headers. Uses http and embedded.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

// "GET /assets/{file}": the file of that name from the built-in "static" folder (never from
// anywhere else), with byte ranges and conditional requests. Style sheets and scripts are
// revalidated on every use ("Cache-Control: no-cache"); a missing or unsafe name is 404.
void asset(http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
