// The reference documents of webhook payloads: the OpenAPI 3.1 document of the JSON bodies a
// webhook sends, and sample payloads for the info page. Uses base.
#pragma once

#include <string_view>

namespace wendrix::webhook {

// The OpenAPI 3.1 document of the webhook payloads.
std::string_view OpenAPI();
// Sample payloads: a failed pipeline, a push, a merge request and a published release,
// separated by blank lines.
std::string_view Example();
// A sample issue payload.
std::string_view IssueExample();

}  // namespace wendrix::webhook
