// The webhook payload document, kept as the data file docs/reference/webhooks-openapi.json
// and built into the program: it is fixed text, the same for every reader and language.
#include "webhook/openapi.h"

#include "embedded/embedded.h"

namespace wendrix::webhook {

std::string_view OpenAPI() {
  if (auto doc = embedded::Open("docs/reference/webhooks-openapi.json")) return *doc;
  return "{}\n";
}

}  // namespace wendrix::webhook
