// The info page and the reference documents (info.cpp): "/-/info" shows the pipeline file
// reference in the reader's language with the API and webhook overviews; "/api/v1/ci/spec"
// serves the same reference as JSON, "/api/v1/openapi.json" the API's OpenAPI document (built
// from the operation table) and "/api/v1/webhooks/openapi.json" the webhook payloads' OpenAPI
// document. Uses cispec, images, webhook, the API table and index and the page model.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cispec/cispec.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

void infoPage(Server& srv, http::ResponseWriter& w, http::Request& r);
void ciSpec(Server& srv, http::ResponseWriter& w, http::Request& r);
void webhookSpec(Server& srv, http::ResponseWriter& w, http::Request& r);
// The handler of the fixed API row "GET /api/v1/openapi.json".
void openAPI(Server& srv, http::ResponseWriter& w, http::Request& r);

// The OpenAPI 3.0 document of the API: every row of the operation table once, the fixed
// OpenAPI row first, in table order (OpenAPI keys operations by path: the rows of one path
// stand together under it, the paths in the order of their first row), each with its method,
// path ("{name...}" written "{name}"), summary, scope class ("x-scope-class") and who may
// call it ("x-auth", the index's names, and "security").
std::string apiOpenAPI();

struct CIDocument {
  cispec::Doc Doc;
  std::string JSON;
};
// The reference with the configured image presets; a preset override that the presets refuse
// is the error.
Result<CIDocument> ciDocument(const Server& srv, std::string_view lang);

}  // namespace wendrix::server
