// The API's OpenAPI document: the operation table with the security of each access mode, the
// binding table laid over it, and the component schemas read from their data file.
#include "server/api_openapi.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"
#include "embedded/embedded.h"
#include "server/api_table.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// The name apiSchemas passes to embedded::Open. Renaming the data file means changing this text
// too, or the component table comes back empty.
constexpr std::string_view kSchemaFile = "docs/reference/api-schemas.json";
// A JSON pointer into the finished document. It has to match the place where openAPIDoc files the
// table, "schemas" under "components", or no reference resolves.
constexpr std::string_view kSchemaRef = "#/components/schemas/";

// The description addSecurity gives to each kPublicOrToken operation, next to the empty security
// entry that lets a caller go without a token.
constexpr std::string_view kPublicOrTokenText =
    "Public. Without a token the viewer is anonymous and only sees public repositories and "
    "groups. A valid token includes private items that account may see. Contributions follow "
    "the same filter.";

// kCreatedOnly: the operation answers its success only under "201", never "200".
enum : unsigned { kArray = 1, kEmpty = 2, kMultipart = 4, kOptional = 8, kCreatedOnly = 16 };

// The constant form of an apiBind, without query parameters, which a constexpr table of string
// views can't carry as vectors of strings. The views point at literals, so they stay valid for the
// whole run; apiBinds copies them into strings.
struct bindRow {
  // path is written without "/api/v1" and with plain "{name}" parts, the form openAPIDoc uses for
  // its keys. A row spelled otherwise finds no operation and is skipped without a message.
  std::string_view method, path, body, resp, code;
  // An OR of the bits above. kOptional | kEmpty is 8 | 2 = 10, which apiBinds turns into optional
  // and empty both true and the other three false.
  unsigned flags;
};

// In the order of the document's decoration; apiBinds attaches the query parameters to rows
// 28, 29, 57, 59 and 60 (counted from 0).
constexpr bindRow kBinds[] = {
    {"GET", "/user", "", "User", "200", 0},
    {"PUT", "/user", "UserUpdate", "User", "200", 0},
    {"GET", "/users/{username}", "", "User", "200", 0},
    {"GET", "/projects/{owner}/{repo}/merge_requests", "", "MergeRequest", "200", kArray},
    {"POST", "/projects/{owner}/{repo}/merge_requests", "MergeRequestCreate", "MergeRequest", "201",
     0},
    {"GET", "/projects/{owner}/{repo}/merge_requests/{number}", "", "MergeRequest", "200", 0},
    {"PUT", "/projects/{owner}/{repo}/merge_requests/{number}", "MergeRequestUpdate",
     "MergeRequest", "200", 0},
    {"POST", "/projects/{owner}/{repo}/merge_requests/{number}/merge", "MergeRequestMerge",
     "MergeResult", "200", 0},
    {"POST", "/projects/{owner}/{repo}/merge_requests/{number}/close", "", "MergeState", "200", 0},
    {"POST", "/projects/{owner}/{repo}/merge_requests/{number}/reopen", "", "MergeState", "200", 0},
    {"GET", "/repos/{owner}/{repo}/issues", "", "IssueList", "200", 0},
    {"POST", "/repos/{owner}/{repo}/issues", "IssueWrite", "Issue", "201", 0},
    {"GET", "/repos/{owner}/{repo}/issues/{number}", "", "Issue", "200", 0},
    {"PUT", "/repos/{owner}/{repo}/issues/{number}", "IssueWrite", "Issue", "200", 0},
    {"DELETE", "/repos/{owner}/{repo}/issues/{number}", "", "", "204", kEmpty},
    {"POST", "/repos/{owner}/{repo}/issues/{number}/notes", "IssueNoteCreate", "IssueNote", "201",
     0},
    {"GET", "/projects/{owner}/{repo}/pipelines", "", "Pipeline", "200", kArray},
    {"POST", "/projects/{owner}/{repo}/pipelines", "PipelineCreate", "Pipeline", "201", 0},
    {"GET", "/projects/{owner}/{repo}/pipelines/{id}", "", "Pipeline", "200", 0},
    {"POST", "/projects/{owner}/{repo}/pipelines/{id}/cancel", "", "Pipeline", "200", 0},
    {"POST", "/projects/{owner}/{repo}/pipelines/{id}/retry", "PipelineRetry", "Pipeline", "200",
     kOptional},
    {"GET", "/projects/{owner}/{repo}/pipelines/{id}/jobs", "", "Job", "200", kArray},
    {"GET", "/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}", "", "Job", "200", 0},
    {"POST", "/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/play", "", "Job", "200", 0},
    {"POST", "/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/retry", "", "Job", "200", 0},
    {"POST", "/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/cancel", "", "Job", "200", 0},
    {"GET", "/projects/{owner}/{repo}/repository/branches", "", "Branch", "200", kArray},
    {"POST", "/projects/{owner}/{repo}/repository/branches", "BranchCreate", "Branch", "201", 0},
    {"PUT", "/projects/{owner}/{repo}/repository/branches", "BranchUpdate", "Branch", "200",
     kOptional},  // 28: query parameters
    {"DELETE", "/projects/{owner}/{repo}/repository/branches", "BranchDelete", "", "204",
     kOptional | kEmpty},  // 29: query parameters
    {"PUT", "/projects/{owner}/{repo}/repository/branches/{branch}", "BranchUpdate", "Branch",
     "200", 0},
    {"DELETE", "/projects/{owner}/{repo}/repository/branches/{branch}", "BranchDelete", "", "204",
     kEmpty},
    {"DELETE", "/groups/{path}", "GroupDelete", "", "204", kEmpty},
    {"GET", "/groups/{path}/webhooks", "", "Webhook", "200", kArray},
    {"POST", "/groups/{path}/webhooks", "WebhookCreate", "Webhook", "201", 0},
    {"GET", "/projects/{owner}/{repo}/webhooks", "", "Webhook", "200", kArray},
    {"POST", "/projects/{owner}/{repo}/webhooks", "WebhookCreate", "Webhook", "201", 0},
    {"GET", "/projects/{owner}/{repo}/secrets", "", "Secret", "200", kArray},
    {"POST", "/projects/{owner}/{repo}/secrets", "SecretWrite", "SecretName", "200", 0},
    {"GET", "/groups/{path}/secrets", "", "SecretList", "200", 0},
    {"POST", "/groups/{path}/secrets", "SecretWrite", "Secret", "201", 0},
    {"POST", "/projects/{owner}/{repo}/fork", "ForkCreate", "ForkedProject", "201", 0},
    {"POST", "/projects/{owner}/{repo}/sync-upstream", "SyncUpstream", "SyncResult", "200", 0},
    {"POST", "/projects/{owner}/{repo}/upstream-merge-requests", "ForkMergeRequest", "MergeRequest",
     "201", 0},
    {"GET", "/projects/{owner}/{repo}/forks", "", "ForkedProject", "200", kArray},
    {"GET", "/projects/{owner}/{repo}/secrets/inherited", "", "InheritedSecret", "200", kArray},
    {"PATCH", "/groups/{path}/webhooks/{id}", "WebhookUpdate", "Webhook", "200", 0},
    {"DELETE", "/groups/{path}/webhooks/{id}", "", "", "204", kEmpty},
    {"POST", "/groups/{path}/webhooks/{id}/copy", "WebhookCopy", "WebhookCopyResult", "201", 0},
    {"PATCH", "/projects/{owner}/{repo}/webhooks/{id}", "WebhookUpdate", "Webhook", "200", 0},
    {"DELETE", "/projects/{owner}/{repo}/webhooks/{id}", "", "", "204", kEmpty},
    {"POST", "/projects/{owner}/{repo}/webhooks/{id}/copy", "WebhookCopy", "WebhookCopyResult",
     "201", 0},
    {"POST", "/projects", "ProjectCreate", "Project", "201", 0},
    {"PUT", "/projects/{owner}/{repo}", "ProjectUpdate", "Project", "200", 0},
    {"POST", "/projects/{owner}/{repo}/logo", "LogoUpload", "LogoResult", "200", kMultipart},
    {"POST", "/groups/{path}/logo", "LogoUpload", "LogoResult", "200", kMultipart},
    {"POST", "/projects/{owner}/{repo}/protected_branches", "ProtectedPattern", "ProtectedPattern",
     "201", 0},
    {"DELETE", "/projects/{owner}/{repo}/protected_branches", "ProtectedPattern", "", "204",
     kOptional | kEmpty},  // 57: query parameters
    {"POST", "/projects/{owner}/{repo}/protected_tags", "ProtectedPattern", "ProtectedPattern",
     "201", 0},
    {"DELETE", "/projects/{owner}/{repo}/protected_tags", "ProtectedPattern", "", "204",
     kOptional | kEmpty},                                                 // 59: query parameters
    {"GET", "/projects/{owner}/{repo}/repository/files", "", "", "", 0},  // 60: query parameters
    {"POST", "/projects/{owner}/{repo}/ci/lint", "CILint", "CILintResult", "200", 0},
    {"GET", "/groups/{path}/approvals", "", "Approval", "200", 0},
    {"PUT", "/groups/{path}/approvals", "ApprovalUpdate", "Approval", "200", kOptional},
    {"GET", "/projects/{owner}/{repo}/approvals", "", "Approval", "200", 0},
    {"PUT", "/projects/{owner}/{repo}/approvals", "ApprovalUpdate", "Approval", "200", kOptional},
    {"POST", "/projects/{owner}/{repo}/releases", "ReleasePublish", "ReleasePublished", "201",
     kCreatedOnly},
    {"POST", "/repos/{owner}/{repo}/releases", "ReleasePublish", "ReleasePublished", "201",
     kCreatedOnly},
    {"POST", "/repos/{owner}/{repo}/releases/{tag}/assets", "", "ReleasePublished", "201",
     kCreatedOnly},
    {"GET", "/projects/{owner}/{repo}/repository/commits/{sha}/diff", "", "CommitDiff", "200", 0},
    // Deletes that answer no content, and creates that answer 201 with what they made.
    {"DELETE", "/projects/{owner}/{repo}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/members/{username}", "", "", "204", kEmpty},
    {"DELETE", "/groups/{path}/members/{username}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/protected_branches/{pattern}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/protected_tags/{pattern}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/repository/tags/{tag}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/secrets/{name}", "", "", "204", kEmpty},
    {"DELETE", "/groups/{path}/secrets/{name}", "", "", "204", kEmpty},
    {"DELETE", "/user/keys/{id}", "", "", "204", kEmpty},
    {"DELETE", "/user/tokens/{id}", "", "", "204", kEmpty},
    {"DELETE", "/admin/backup/servers/{id}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/releases/{tag}", "", "", "204", kEmpty},
    {"DELETE", "/projects/{owner}/{repo}/releases/{tag}/assets/{name}", "", "", "204", kEmpty},
    {"DELETE", "/admin/runners/{id}", "", "", "204", kEmpty},
    {"DELETE", "/user/runners/{id}", "", "", "204", kEmpty},
    {"DELETE", "/groups/{path}/runners/{id}", "", "", "204", kEmpty},
    {"POST", "/user/keys", "", "", "201", kCreatedOnly},
    {"POST", "/user/tokens", "", "", "201", kCreatedOnly},
    {"POST", "/groups", "", "", "201", kCreatedOnly},
    {"POST", "/projects/{owner}/{repo}/repository/tags", "", "", "201", kCreatedOnly},
    {"POST", "/admin/backup/servers", "", "", "201", kCreatedOnly},
    {"POST", "/admin/runners/registration-token", "", "", "201", kCreatedOnly},
    {"POST", "/user/runners/registration-token", "", "", "201", kCreatedOnly},
    {"POST", "/groups/{path}/runners/registration-token", "", "", "201", kCreatedOnly},
    {"GET", "/projects/{owner}/{repo}/repository/commits", "", "Commit", "200", kArray},
    {"GET", "/projects/{owner}/{repo}/repository/commits/{sha}", "", "Commit", "200", 0},
};

// schemaRef("User") gives {"$ref": "#/components/schemas/User"}. The name isn't checked against
// the schema table, so a misspelled one ends up in the document as a reference to nothing.
json schemaRef(std::string_view schema) {
  return json{{"$ref", std::string(kSchemaRef) + std::string(schema)}};
}

// Builds the "content" value shared by request bodies and responses, a map from media type to
// schema. With "text/plain" and a string schema it gives {"text/plain": {"schema": {"type":
// "string"}}}. Callers that need a second media type add a key to the result.
json jsonContent(std::string_view media, json schema) {
  return json{{std::string(media), json{{"schema", std::move(schema)}}}};
}

// Filed by openAPIDoc under "default", which in OpenAPI covers each status the operation doesn't
// list. Its Error schema is seeded by openAPIDoc itself, so the reference resolves even when the
// schema file yields nothing.
json errorResponse() {
  return json{{"description", "Error"},
              {"content", jsonContent("application/json", schemaRef("Error"))}};
}

// Becomes the description of kTokenOrJob operations, since the security entry can name the
// jobToken scheme but not say which tokens are refused.
constexpr std::string_view kJobOnlyText =
    "Job token only: the token of a running CI job of this project (CI_JOB_TOKEN), sent as "
    "Bearer, PRIVATE-TOKEN or Basic password. A personal access token is refused with 401; it "
    "publishes through POST /projects/{owner}/{repo}/releases.";

// The security of a row's access mode; public rows carry none. Over HTTP a token_or_job row
// takes a job token alone (the SSH "api" command's own caller is no HTTP credential).
void addSecurity(json& op, apiAuth auth) {
  // The document sets no security at its top level, so an operation without the field needs no
  // credentials.
  if (auth == apiAuth::kPublic) return;
  if (auth == apiAuth::kTokenOrJob) {
    op["description"] = kJobOnlyText;
    op["security"] = json::array({json{{"jobToken", json::array()}}});
    return;
  }
  json any = json::array();
  // In OpenAPI the entries of "security" are alternatives, and an empty object is the one that
  // asks for nothing. It makes the token optional while the three schemes below stay listed.
  if (auth == apiAuth::kPublicOrToken) {
    op["description"] = kPublicOrTokenText;
    any.push_back(json::object());
  }
  // One object for each scheme means that any one of them is enough; a single object with all
  // three keys would demand them together. The names must match the keys under "securitySchemes"
  // in openAPIDoc. The empty arrays are the scope lists, which these scheme types leave empty.
  for (const char* scheme : {"bearer", "privateToken", "basic"})
    any.push_back(json{{scheme, json::array()}});
  op["security"] = std::move(any);
}

}  // namespace

// Copies byte by byte and rewrites only a closed "{...}" part, so "/files/{path...}" becomes
// "/files/{path}". Binding paths are compared with this result, which is why the table spells them
// without the dots.
std::string openAPIPath(std::string_view path) {
  std::string out;
  // The result can only be as long as the input or shorter, so this one reservation is enough.
  out.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] != '{') {
      out += path[at++];
      continue;
    }
    // The first closing brace ends the name. If there is none, the opening brace is copied like
    // any other character and the scan goes on behind it, so the loop still moves forward.
    const std::size_t close = path.find('}', at + 1);
    if (close == std::string_view::npos) {
      out += path[at++];
      continue;
    }
    std::string_view name = path.substr(at + 1, close - at - 1);
    // Only a trailing "..." is cut: "path..." has 7 characters and leaves "path". A name of just
    // the three dots leaves "{}".
    if (name.size() >= 3 && name.ends_with("...")) name.remove_suffix(3);
    out += '{';
    out += name;
    out += '}';
    at = close + 1;
  }
  return out;
}

// Looks up with find instead of operator[], so a path or method that isn't there adds no empty
// entry to the document. The pointer leads into paths itself: callers edit the operation through
// it, and it must not be used after that operation is erased or paths is moved away.
json* apiOp(json& paths, std::string_view path, std::string_view method) {
  if (!paths.is_object()) return nullptr;
  auto item = paths.find(std::string(path));
  if (item == paths.end() || !item->is_object()) return nullptr;
  auto op = item->find(base::ToLower(method));
  if (op == item->end() || !op->is_object()) return nullptr;
  return &*op;
}

// Turns each table row into an apiBind in table order, then hangs the query parameters on by
// position. A row inserted or removed before row 60 shifts those positions, so the numbers below
// and the notes in the table must change with it.
std::vector<apiBind> apiBinds() {
  std::vector<apiBind> out;
  out.reserve(std::size(kBinds));
  for (const bindRow& row : kBinds) {
    // query stays empty here; just the rows named below get one.
    out.push_back({.path = std::string(row.path),
                   .method = std::string(row.method),
                   .body = std::string(row.body),
                   .resp = std::string(row.resp),
                   .code = std::string(row.code),
                   .array = (row.flags & kArray) != 0,
                   .empty = (row.flags & kEmpty) != 0,
                   .multipart = (row.flags & kMultipart) != 0,
                   .optional = (row.flags & kOptional) != 0,
                   .created = (row.flags & kCreatedOnly) != 0});
  }
  // Shared by the two deletes of protected patterns, rows 57 and 59.
  const std::string pattern =
      "Pattern to unprotect. May also be sent in the JSON body. Use this when the pattern "
      "contains a slash and the ingress rejects %2F.";
  // The branch to update has no place in this path, so the name is a required parameter although
  // the row's body is optional. The delete in row 29 also takes the name in its body, hence the
  // false there.
  out[28].query = {{"name",
                    "Current branch name. Preferred when the name contains a slash and the "
                    "ingress rejects %2F.",
                    true}};
  out[29].query = {{"name",
                    "Branch to delete. May also be sent in the JSON body. Use this when the name "
                    "contains a slash and the ingress rejects %2F.",
                    false}};
  out[57].query = {{"pattern", pattern, false}};
  out[59].query = {{"pattern", pattern, false}};
  // This row has no body, response, code or flags, so decorateAPI adds these two parameters and
  // leaves the plain "200" from openAPIDoc as it is.
  out[60].query = {
      {"path",
       "File path, including slashes. Preferred when the ingress rejects %2F in the URL path.",
       true},
      {"ref", "Branch, tag or commit. Default: the project's default branch.", false}};
  return out;
}

// Parses the schema file anew on each call. The caller owns the result and may change or move it.
json apiSchemas() {
  // Built into the program, so it is always there and always parses; the tests hold the
  // document to using each of its schemas.
  const auto text = embedded::Open(kSchemaFile);
  if (!text) return json::object();
  // With exceptions off, a text that doesn't parse gives a discarded value, which is not an
  // object. The check below then turns it, like a file with an array or a number at its top, into
  // an empty table.
  json schemas = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return schemas.is_object() ? schemas : json::object();
}

// Works in two stages: first the table of bindings, then a few operations whose answers a row
// can't express. The order matters, because the retry correction copies what its binding wrote.
// Paths must already hold their operations, since nothing here creates one.
void decorateAPI(json& paths, json& schemas) {
  // A schema of the same name is replaced, so an "Error" in the file takes the place of the short
  // one openAPIDoc starts with.
  schemas.update(apiSchemas());
  for (const apiBind& b : apiBinds()) {
    json* op = apiOp(paths, b.path, b.method);
    if (op == nullptr) continue;
    // An optional body is still described, with "required" false: the pipeline retry lists
    // PipelineRetry but may be called without it. Logo uploads differ just in the media type.
    if (!b.body.empty()) {
      (*op)["requestBody"] =
          json{{"required", !b.optional},
               {"content", jsonContent(b.multipart ? "multipart/form-data" : "application/json",
                                       schemaRef(b.body))}};
    }
    if (!b.query.empty()) {
      // operator[] adds a null when the operation has no parameters yet, and the next line makes
      // that an array. Parameters already listed are kept, and the new ones go behind them.
      json& params = (*op)["parameters"];
      if (!params.is_array()) params = json::array();
      for (const apiQuery& q : b.query) {
        params.push_back(json{{"name", q.name},
                              {"in", "query"},
                              {"required", q.required},
                              {"description", q.desc},
                              {"schema", json{{"type", "string"}}}});
      }
    }
    // Rows that say nothing about their answer skip this block and keep the responses they had.
    if (!b.resp.empty() || b.empty || b.created) {
      json& responses = (*op)["responses"];
      if (!responses.is_object()) responses = json::object();
      // Tested first, so a kEmpty row never gets content. For the issue delete, "204" is added and
      // the "200" that openAPIDoc gives each operation is taken out, which leaves "204" and
      // "default".
      if (b.empty) {
        responses[b.code] = json{{"description", "No content"}};
        responses.erase("200");
      } else if (b.resp.empty()) {  // A create whose answer has no schema of its own.
        responses[b.code] = json{{"description", "Created"}};
        responses.erase("200");
      } else {
        // With kArray the named schema describes one element: the pipeline list becomes an array
        // whose items refer to Pipeline. Lists with an object of their own, such as IssueList, go
        // without the flag.
        json schema =
            b.array ? json{{"type", "array"}, {"items", schemaRef(b.resp)}} : schemaRef(b.resp);
        // Under "200" this replaces the plain entry with the typed one. Under "201" the plain
        // "200" stays beside it unless the row has kCreatedOnly, as the release rows do.
        responses[b.code] = json{{"description", "OK"},
                                 {"content", jsonContent("application/json", std::move(schema))}};
        if (b.created) responses.erase("200");
      }
    }
  }
  // A retry of everything answers 201 with the new pipeline, a retry of the failed jobs 200.
  if (json* retry = apiOp(paths, "/projects/{owner}/{repo}/pipelines/{id}/retry", "POST")) {
    // Runs after the bindings so that "201" copies the typed Pipeline answer. Before them it would
    // copy the plain "OK" without a schema.
    if (auto r = retry->find("responses"); r != retry->end() && r->contains("200"))
      (*r)["201"] = (*r)["200"];
  }
  // A logo is a picture; a project or group without one answers a plain-text 404, while a
  // project or group the caller may not see answers the JSON error.
  for (const char* path : {"/projects/{owner}/{repo}/logo", "/groups/{path}/logo"}) {
    // The uploads to these paths are described by the table; the reads have no row there, so their
    // answers are written here.
    json* logo = apiOp(paths, path, "GET");
    if (logo == nullptr) continue;
    json pictures = json::object();
    for (const char* type : {"image/png", "image/svg+xml", "image/x-icon"})
      pictures[type] = json{{"schema", json{{"type", "string"}, {"format", "binary"}}}};
    json& responses = (*logo)["responses"];
    // Assigning the whole entry drops the plain "200", whose description says nothing of the media
    // types.
    responses["200"] = json{{"description", "The logo picture."}, {"content", std::move(pictures)}};
    // One status carries two media types here: the text form comes from jsonContent, and the JSON
    // form is added as a second key of the same map.
    json missing = jsonContent("text/plain", json{{"type", "string"}});
    missing["application/json"] = json{{"schema", schemaRef("Error")}};
    responses["404"] = json{{"description",
                             "No logo (plain text \"404 page not found\"), or no such project or "
                             "group for this caller (JSON error)."},
                            {"content", std::move(missing)}};
  }
  // A commit's whole message is its text as git prints it, however long.
  if (json* message =
          apiOp(paths, "/projects/{owner}/{repo}/repository/commits/{sha}/message", "GET")) {
    (*message)["responses"]["200"] =
        json{{"description",
              "The commit's whole message as plain text, which commit answers cut to their bound "
              "(message_truncated)."},
             {"content", jsonContent("text/plain", json{{"type", "string"}})}};
  }
  // A note of quick actions only answers with the issue it changed.
  if (json* notes = apiOp(paths, "/repos/{owner}/{repo}/issues/{number}/notes", "POST")) {
    // The binding filed the new note under "201" and left the plain "200" in place, as it has no
    // kCreatedOnly. That "200" now gets the Issue schema, so both outcomes are typed.
    if (auto r = notes->find("responses"); r != notes->end() && r->is_object()) {
      (*r)["200"] = json{{"description", "Issue, when the note contains only quick actions."},
                         {"content", jsonContent("application/json", schemaRef("Issue"))}};
    }
  }
}

// Builds a bare operation for each route, lets decorateAPI fill in the details, and wraps the
// result with the document's head and security schemes. The route table decides which operations
// exist; the bindings can only describe them.
json openAPIDoc() {
  json paths = json::object();
  for (const apiRoute& row : apiRoutes()) {
    std::string_view path = row.Path;
    // "/api/v1" has 7 characters, so "/api/v1/user" is filed as "/user". The "servers" entry below
    // puts the prefix back for clients. A path without the prefix is filed unchanged.
    if (path.size() >= 7 && path.starts_with("/api/v1")) path.remove_prefix(7);
    // A starting point that is valid by itself: a route without a binding keeps this plain "200"
    // and the error answer.
    json op{
        {"summary", row.Summary},
        {"responses", json{{"200", json{{"description", "OK"}}}, {"default", errorResponse()}}}};
    addSecurity(op, row.Auth);
    // Methods of one path gather in the same item, as operator[] creates it on first use and finds
    // it afterwards. Two rows with the same path and method would leave the later one. The
    // security has to be added before this line, since op is moved from here.
    paths[openAPIPath(path)][base::ToLower(row.Method)] = std::move(op);
  }
  // Seeds the schema errorResponse refers to, an object with a "message" string.
  json schemas{{"Error", json{{"type", "object"},
                              {"properties", json{{"message", json{{"type", "string"}}}}}}}};
  // Has to come after the loop, because a binding whose operation isn't filed yet is skipped, and
  // before paths and schemas are moved into the result.
  decorateAPI(paths, schemas);
  // Written by hand after the decoration, so it has no "default" answer and no security. The
  // assignment replaces the whole item if the route table has already filed one under this path.
  paths["/openapi.json"] =
      json{{"get", json{{"summary", "OpenAPI document"},
                        {"responses", json{{"200", json{{"description", "OK"}}}}}}}};
  // The keys under "securitySchemes" are the names addSecurity writes into the operations;
  // renaming one means changing both places. jobToken and bearer are the same HTTP scheme under
  // two names, which lets an operation say which kind of token it takes.
  return json{
      {"openapi", "3.0.3"},
      {"info", json{{"title", "Wendrix"}, {"version", "v1"}}},
      {"servers", json::array({json{{"url", "/api/v1"}}})},
      {"paths", std::move(paths)},
      {"components",
       json{{"securitySchemes",
             json{{"bearer", json{{"type", "http"}, {"scheme", "bearer"}}},
                  {"jobToken", json{{"type", "http"},
                                    {"scheme", "bearer"},
                                    {"description",
                                     "The token of a running CI job of the project (CI_JOB_TOKEN); "
                                     "it may also be sent as PRIVATE-TOKEN or as the Basic "
                                     "password."}}},
                  {"privateToken",
                   json{{"type", "apiKey"}, {"in", "header"}, {"name", "PRIVATE-TOKEN"}}},
                  {"basic", json{{"type", "http"}, {"scheme", "basic"}}}}},
            {"schemas", std::move(schemas)}}}};
}

}  // namespace wendrix::server
