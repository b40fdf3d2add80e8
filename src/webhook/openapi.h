// The reference documents of webhook payloads: the OpenAPI 3.1 document of the JSON bodies a
// webhook sends (a data file), and sample payloads for the info page (example.cpp). Uses
// base and embedded.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::webhook {

// The OpenAPI 3.1 document of the webhook payloads, indented by two blanks, keys sorted, with a
// line feed at the end.
std::string_view OpenAPI();
// Sample payload documents, indented by two blanks: a failed pipeline, a push, a merge request
// and a published release, separated by blank lines.
std::string Example();
// A sample issue payload; empty if it cannot be encoded.
std::string IssueExample();

}  // namespace wendrix::webhook
