// The JSON API's OpenAPI 3.0.3 document (api_openapi.cpp), served at "/api/v1/openapi.json":
// one operation per row of the operation table, the security of the row's access mode, and
// the binding table's request bodies, query parameters and typed responses, which refer to
// the component schemas (docs/reference/api-schemas.json) by name. Built afresh for every
// request; both tables are constant, so every caller gets the same bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::server {

// A documented query parameter of one operation.
struct apiQuery {
  std::string name;
  std::string desc;
  bool required = false;
};

// One operation's extra description, found by its path (the document's form) and method.
struct apiBind {
  std::string path;
  std::string method;
  std::string body;        // Schema of the request body; empty: none.
  std::string resp;        // Schema of the typed response; empty: none.
  std::string code;        // "200", "201" or "204": where the typed or no-content answer is filed.
  bool array = false;      // The response is a list of resp.
  bool empty = false;      // No content under code.
  bool multipart = false;  // The body is multipart form data, not JSON.
  bool optional = false;   // The body may be left out.
  bool created = false;    // Success is only ever "201": no "200" is documented beside it.
  std::vector<apiQuery> query;
};

// The whole document (objects keep their keys sorted, as the writer sends them).
nlohmann::json openAPIDoc();
// "{name...}" written "{name}"; everything else copied.
std::string openAPIPath(std::string_view path);
// Copies the component schemas into schemas and applies the bindings to paths (a path's item
// maps lower-case methods to operations); a binding without its operation is skipped.
void decorateAPI(nlohmann::json& paths, nlohmann::json& schemas);
// The operation filed under the path and the lower-cased method, or null.
nlohmann::json* apiOp(nlohmann::json& paths, std::string_view path, std::string_view method);
// A fresh copy of the bindings.
std::vector<apiBind> apiBinds();
// A fresh table of the component schemas by name.
nlohmann::json apiSchemas();

}  // namespace wendrix::server
