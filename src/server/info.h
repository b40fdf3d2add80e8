// The info page and the reference documents (info.cpp): "/-/info" shows the pipeline file
// reference in the reader's language with the API and webhook overviews; "/api/v1/ci/spec"
// serves the same reference as JSON, "/api/v1/openapi.json" the API's OpenAPI document
// (api_openapi.h) and "/api/v1/webhooks/openapi.json" the webhook payloads' OpenAPI document.
// Uses cispec, images, webhook, the API table and index and the page model.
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
// The handler of the fixed API row "GET /api/v1/openapi.json": the document of
// api_openapi.h, built for every request.
void openAPI(Server& srv, http::ResponseWriter& w, http::Request& r);

struct CIDocument {
  cispec::Doc Doc;
  std::string JSON;
};
// The reference with the configured image presets (an override the presets refuse, or a
// Dockerfile that cannot be read, is the error) and its JSON text.
Result<CIDocument> ciDocument(const Server& srv, std::string_view lang);

}  // namespace wendrix::server
