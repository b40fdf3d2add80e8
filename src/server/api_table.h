// The JSON API's operation table (api_routes.cpp) and what reads it whole (api_table.cpp): the
// gateway's mounting of every row on the web router, the in-process call of the SSH "api"
// command and the index. Each row's handler lives in the area of its family; this folder is the
// one place that knows them all.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "server/core/api.h"
#include "store/users.h"

namespace wendrix::server {

// The operation table in its fixed order, and the fixed row "GET /api/v1/openapi.json" that
// stands before it in the index.
std::span<const apiRoute> apiRoutes();
const apiRoute& openAPIRoute();

// Registers the OpenAPI row and the table's rows on the router, each behind serveAPI; rows
// without a handler and the patterns the web router serves itself are left out. Conflicts
// are kept in the router's Err.
void mountAPI(Server& srv, http::Router& router);

// One API request in process, for the SSH "api" command: the path gets "/" and "/api/v1" put
// before it as needed ("user" is "/api/v1/user"), the request carries the user as its actor
// with the scope "api" and passes the whole web chain. Gives the status and the body; the
// headers are dropped. A method or path that cannot form a request gives 400.
struct APIResult {
  int status = 0;
  std::string body;
};
APIResult CallAPI(Server& srv, const base::Context& ctx, std::string_view method,
                  std::string_view path, const store::User& user, std::string body);

// The JSON index of the API for the information page: how to authenticate, where the OpenAPI
// document is, every row (the OpenAPI row first), the scopes and the SSH usage line.
std::string apiIndex();

}  // namespace wendrix::server
