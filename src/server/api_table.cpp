/*
 * Puts one table of API rows to three uses: handlers on the web router, calls made inside the
 * process, and a JSON index. In the first two a request ends up in serveAPI, because CallAPI
 * builds a request and hands it to the server's own handler instead of looking up a row itself.
 */
#include "server/api_table.h"

#include <nlohmann/json.hpp>

#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "server/core/server.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

}  // namespace

void mountAPI(Server& srv, http::Router& router) {
  // The handler holds references to the server and the row, so both must outlive the router.
  // Passing a temporary row here would leave it dangling.
  auto mount = [&srv, &router](const apiRoute& row) {
    if (!mountedByGateway(row)) return;
    (void)router.Handle(
        std::string(row.Method) + " " + std::string(row.Path),
        [&srv, &row](http::ResponseWriter& w, http::Request& r) { serveAPI(srv, w, r, row); });
  };
  mount(openAPIRoute());
  for (const apiRoute& row : apiRoutes()) mount(row);
}

APIResult CallAPI(Server& srv, const base::Context& ctx, std::string_view method,
                  std::string_view path, const store::User& user, std::string body) {
  std::string target(path);
  // "user" becomes "/user" and then "/api/v1/user", while "/api/v1/user" stays as it is. A bare
  // "/api" lacks the closing slash and becomes "/api/v1/api".
  if (!target.starts_with('/')) target.insert(0, "/");
  if (target.size() < 5 || !target.starts_with("/api/")) target.insert(0, "/api/v1");
  auto parsed = http::ParseTarget(target);
  if (!http::IsToken(method) || !parsed) {
    // When both method and path are bad, the path's error is the one reported.
    const std::string why =
        parsed ? "invalid method " + std::string(method) : parsed.error().Text();
    return {400, jsonText(json{{"message", why}}) + "\n"};
  }
  http::Headers headers;
  headers.Set("Content-Type", "application/json");
  auto r = http::Request::Make(std::string(method), target, std::move(headers), std::move(body));
  r.SetContext(ctx);
  setActor(r, apiActor{user, access::Scopes({"api"}), "ssh", 0});
  http::Recorder rec;
  srv.Handler()(rec, r);
  return {rec.Code(), rec.Body()};
}

std::string apiIndex() {
  auto row = [](const apiRoute& route) {
    // ordered_json prints keys in the order they are set, so moving an assignment changes the
    // output.
    ojson o = ojson::object();
    o["method"] = route.Method;
    o["path"] = route.Path;
    o["summary"] = route.Summary;
    o["auth"] = apiAuthName(route.Auth);
    return o;
  };
  ojson routes = ojson::array();
  routes.push_back(row(openAPIRoute()));
  for (const apiRoute& route : apiRoutes()) routes.push_back(row(route));
  // Keys in ascending order.
  ojson index = ojson::object();
  index["auth"] = {"Authorization: Bearer", "PRIVATE-TOKEN", "HTTP basic"};
  index["openapi"] = "/api/v1/openapi.json";
  index["routes"] = std::move(routes);
  index["scopes"] = {"api", "read_api", "read_repository", "write_repository"};
  index["ssh"] = "ssh git@host api METHOD /api/v1/... ";
  return jsonText(index);
}

}  // namespace wendrix::server
