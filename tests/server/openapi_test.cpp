// The API's OpenAPI document: the same bytes for every caller, one operation per row of the
// operation table with the security of its access mode, the binding table's bodies, query
// parameters and typed responses, the component schemas, and the document's structure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "server/api_openapi.h"
#include "server/api_table.h"
#include "site.h"
#include "store/ci/job_runs.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/tokens.h"
#include "support/openapi_check.h"

namespace wendrix::server::testing {
namespace openapi_doc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// The exact description expected on operations that work with or without a token. It is compared
// as a whole, so a change of wording in the document has to be made here as well.
const char kPublicOrToken[] =
    "Public. Without a token the viewer is anonymous and only sees public repositories and "
    "groups. A valid token includes private items that account may see. Contributions follow "
    "the same filter.";

// Turns a route pattern into the key the document uses. The 7 characters removed are the length of
// "/api/v1", which the document names once as its server URL, so "/api/v1/x/{branch...}" becomes
// "/x/{branch}". A pattern without the prefix is converted as it is.
std::string docPath(std::string_view pattern) {
  if (pattern.starts_with("/api/v1")) pattern.remove_prefix(7);
  return openAPIPath(pattern);
}

// Fetches the document over HTTP without a token from a site that lives just for this call. The
// status is checked with EXPECT because gtest's ASSERT cannot be used in a function that returns a
// value; a body that is not JSON makes parse throw, which fails the test.
json servedDoc() {
  Site site(Options{.storage = ""});
  auto w = site.Do("GET", "/api/v1/openapi.json");
  EXPECT_EQ(w->Code(), 200) << w->Body();
  return json::parse(w->Body());
}

// Builds a reference object for a component schema. It does not check that the schema exists, and
// the structure test uses that to plant a dangling reference.
json schemaRef(const std::string& name) { return {{"$ref", "#/components/schemas/" + name}}; }

// The document must not depend on who asks, not even when the credentials are bad: a broken token
// gets the same 200 and the same bytes as a valid one, where a protected route would refuse it.
TEST(OpenAPIDocument, TheSameBytesForEveryCaller) {
  Site site;
  const auto user = site.SignIn("ada", base::Now() + std::chrono::hours(1));
  auto token = store::CreateToken(site.Store(), Ctx(), user.UserID, "docs");
  ASSERT_TRUE(token) << token.error().Text();

  struct Case {
    std::string name;
    http::Headers headers;
  };
  std::vector<Case> cases(4);
  cases[0].name = "anonymous";
  cases[1].name = "invalid bearer token";
  cases[1].headers.Set("Authorization", "Bearer wx_not-a-token");
  cases[2].name = "invalid PRIVATE-TOKEN";
  cases[2].headers.Set("PRIVATE-TOKEN", "nonsense");
  cases[3].name = "valid token";
  // CreateToken hands back the token's text, which is what a client sends. A real account is
  // behind it, so this case would reveal any content tailored to a user.
  cases[3].headers.Set("Authorization", "Bearer " + *token);
  std::string first;
  for (const Case& c : cases) {
    auto w = site.Do("GET", "/api/v1/openapi.json", c.headers);
    ASSERT_EQ(w->Code(), 200) << c.name << ": " << w->Body();
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store");
    // The anonymous answer becomes the reference that the three later answers are compared with,
    // byte for byte.
    if (first.empty()) first = w->Body();
    EXPECT_EQ(w->Body(), first) << c.name;
  }
  // The closing newline is the one newline allowed in the body, so the count of 1 below proves
  // that the JSON is not pretty-printed.
  ASSERT_TRUE(first.ends_with("}\n"));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << "compact";
  // Keys sorted, texts escaped for pages: a schema text holds "<fork id>".
  const auto ordered = nlohmann::ordered_json::parse(first);
  // The ordered parser keeps the keys as they stand in the bytes. The plain json type sorts its
  // keys itself and would make this check pass for any order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("components", "info", "openapi", "paths", "servers"));
  EXPECT_THAT(first, HasSubstr("forks/\\u003cfork id\\u003e/\\u003cbranch\\u003e"));
  for (char c : {'<', '>', '&'}) EXPECT_EQ(first.find(c), std::string::npos) << c;
  // Parsing undoes the escapes, so the served text must carry the same values as the document
  // built in memory.
  EXPECT_EQ(json::parse(first), json(openAPIDoc()));

  const json doc = json::parse(first);
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"], json::parse(R"({"title": "Wendrix", "version": "v1"})"));
  // The server URL is relative and holds the version prefix; the path keys therefore start after
  // it, as docPath assumes.
  EXPECT_EQ(doc["servers"], json::parse(R"([{"url": "/api/v1"}])"));
  // The whole object is compared, so a security scheme that is added, dropped or reworded fails
  // here.
  EXPECT_EQ(doc["components"]["securitySchemes"], json::parse(R"({
      "bearer": {"type": "http", "scheme": "bearer"},
      "jobToken": {"type": "http", "scheme": "bearer", "description": "The token of a running CI job of the project (CI_JOB_TOKEN); it may also be sent as PRIVATE-TOKEN or as the Basic password."},
      "privateToken": {"type": "apiKey", "in": "header", "name": "PRIVATE-TOKEN"},
      "basic": {"type": "http", "scheme": "basic"}})"));
  // The document's own operation has neither security nor a default error response, which sets it
  // apart from the rows of the route table. It is the extra one in the counts of the next test.
  EXPECT_EQ(doc["paths"]["/openapi.json"], json::parse(R"({"get": {"summary": "OpenAPI document",
                                    "responses": {"200": {"description": "OK"}}}})"));
}

// Checks both directions: each row of the route table has its operation in the document, and the
// totals at the end show that nothing else is there except the document's own path.
TEST(OpenAPIDocument, EveryRowWithItsSummaryAndSecurity) {
  const json doc = servedDoc();
  const json& paths = doc["paths"];
  // The entries of a security list are alternatives, so one of the three is enough. The empty
  // object in the second list is OpenAPI's way of saying that no credentials at all will do too.
  const json tokenOnly = json::parse(R"([{"bearer": []}, {"privateToken": []}, {"basic": []}])");
  const json orAnonymous =
      json::parse(R"([{}, {"bearer": []}, {"privateToken": []}, {"basic": []}])");
  const json errorResponse = json::parse(R"({"description": "Error", "content":
      {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}})");

  // A set of path and method, because path conversion could make two rows meet in the same
  // operation, which the document can hold just once.
  std::set<std::pair<std::string, std::string>> operations;
  for (const apiRoute& row : apiRoutes()) {
    const std::string path = docPath(row.Path);
    const std::string method = base::ToLower(row.Method);
    SCOPED_TRACE(std::string(row.Method) + " " + path);
    operations.insert({path, method});
    // These two stop the test before the lookups below: indexing a const json object with a key it
    // lacks is undefined behaviour, not an error that could be reported.
    ASSERT_TRUE(paths.contains(path));
    ASSERT_TRUE(paths[path].contains(method));
    const json& op = paths[path][method];
    EXPECT_EQ(op["summary"], row.Summary);
    EXPECT_EQ(op["responses"]["default"], errorResponse);
    switch (row.Auth) {
      case apiAuth::kPublic:
        // A public row leaves the member out entirely; an empty or anonymous-only list would fail
        // here even though it means much the same to a client.
        EXPECT_FALSE(op.contains("security"));
        EXPECT_FALSE(op.contains("description"));
        break;
      case apiAuth::kPublicOrToken:
        EXPECT_EQ(op["security"], orAnonymous);
        EXPECT_EQ(op["description"], kPublicOrToken);
        break;
      case apiAuth::kToken:
        EXPECT_EQ(op["security"], tokenOnly);
        EXPECT_FALSE(op.contains("description"));
        break;
      case apiAuth::kTokenOrJob:
        // Over HTTP these rows take a job token and nothing else, and say so.
        EXPECT_EQ(op["security"], json::parse(R"([{"jobToken": []}])"));
        // Reading with a default turns a missing description into an ordinary failed match instead
        // of an exception.
        EXPECT_THAT(op.value("description", ""), HasSubstr("Job token only"));
        EXPECT_THAT(op.value("summary", ""), Not(HasSubstr("user token")));
        break;
    }
    // Path templates stay inside the keys: the only parameters are the bound queries.
    for (const json& p : op.value("parameters", json::array())) EXPECT_EQ(p["in"], "query");
    EXPECT_EQ(path.find("..."), std::string::npos);
    EXPECT_FALSE(op.contains("operationId"));
  }
  // Each path item counts as many operations as it has members, so one with get and post adds 2.
  // The sum must exceed the table's operations by exactly 1, for /openapi.json.
  std::size_t served = 0;
  for (const auto& [path, item] : paths.items()) served += item.size();
  EXPECT_EQ(served, operations.size() + 1);
  std::set<std::string> itemPaths;
  for (const auto& op : operations) itemPaths.insert(op.first);
  // The same comparison for paths: rows that differ only in their method share one item, so the
  // paths are made unique before counting.
  EXPECT_EQ(paths.size(), itemPaths.size() + 1);
  // The two public rows: the CI reference and, once it is in the table, the presets.
  EXPECT_FALSE(paths["/ci/spec"]["get"].contains("security"));
  EXPECT_EQ(paths["/ci/spec"]["get"]["summary"], "Pipeline file reference");
}

// Every "$ref" below the value, wherever it is.
void collectRefs(const json& v, std::set<std::string>& refs) {
  // Walks objects and arrays to any depth, and plain values end the recursion. A "$ref" counts
  // when its value is a string; otherwise it is searched like any other member. Repeated
  // references collapse in the set.
  if (v.is_object()) {
    for (const auto& [k, member] : v.items()) {
      if (k == "$ref" && member.is_string()) {
        refs.insert(member.get<std::string>());
      } else {
        collectRefs(member, refs);
      }
    }
  } else if (v.is_array()) {
    for (const json& member : v) collectRefs(member, refs);
  }
}

// The document holds what the tables hold: an operation for every binding, the component
// schemas of the schema table and the error, and each of them used by some operation or schema.
TEST(OpenAPIDocument, TheTablesAndNothingElse) {
  const json doc = servedDoc();
  json paths = doc["paths"];
  // Decoration passes over a binding whose operation is missing without a word, as a later test
  // shows, so a misspelled path or method in the binding table would go unnoticed without this
  // loop.
  for (const apiBind& b : apiBinds())
    EXPECT_NE(apiOp(paths, b.path, b.method), nullptr) << b.method << " " << b.path;

  // The error schema is added by hand because the schema table does not contain it; the document
  // brings it in itself.
  std::set<std::string> names, want = {"Error"};
  for (const auto& [name, s] : doc["components"]["schemas"].items()) names.insert(name);
  const json table = apiSchemas();
  for (const auto& [name, s] : table.items()) want.insert(name);
  EXPECT_EQ(names, want);
  std::set<std::string> refs;
  // The whole document is searched, components included, so a schema that is reached just through
  // another schema counts as used.
  collectRefs(doc, refs);
  for (const std::string& name : names)
    EXPECT_EQ(refs.count("#/components/schemas/" + name), 1u) << name << " is not used";
}

TEST(OpenAPIDocument, PathConversion) {
  struct Case {
    std::string in, out;
  };
  // The dots are dropped only directly before a closing brace that has an opening one. So "{a...}"
  // becomes "{a}" and "{...}" becomes "{}", while "{open" without its end and the "c..." outside
  // of braces stay as they are.
  const Case kCases[] = {
      {"/projects/{owner}/{repo}/repository/files/{path...}",
       "/projects/{owner}/{repo}/repository/files/{path}"},
      {"/x/{branch...}", "/x/{branch}"},
      {"/x/{...}", "/x/{}"},
      {"/x/{ab}", "/x/{ab}"},
      {"/x/{open", "/x/{open"},
      {"/x/{a...}/{b}/c...", "/x/{a}/{b}/c..."},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(openAPIPath(c.in), c.out) << c.in;
}

// An operation of every binding, shaped as the document's build makes it before decoration.
json boundPaths() {
  json paths = json::object();
  for (const apiBind& b : apiBinds()) {
    // Binding paths are already in the document's form and can serve as keys directly; the method
    // is lowered because OpenAPI names its operations in lower case. Bindings of the same path add
    // their methods to one shared item.
    paths[b.path][base::ToLower(b.method)] = json::parse(R"({"summary": "s", "responses": {
        "200": {"description": "OK"}, "default": {"description": "Error"}}})");
  }
  return paths;
}

// Runs the decoration on bare operations that hold nothing but a 200 and a default response, so
// whatever else is found below was put there by a binding. One example of each kind of binding is
// then compared in full.
TEST(OpenAPIDocument, BindingsDecorateTheirOperations) {
  json paths = boundPaths();
  json schemas = json::object();
  // Both arguments are changed in place: the operations gain bodies, parameters and responses, and
  // the empty schema object receives the complete schema table.
  decorateAPI(paths, schemas);
  EXPECT_EQ(schemas, apiSchemas());
  // Finds a decorated operation. A miss is recorded as a failure and answered with a static null
  // value, so the returned reference stays valid; indexing that null by name then throws instead
  // of reading through a null pointer.
  auto op = [&paths](const std::string& method, const std::string& path) -> const json& {
    const json* found = apiOp(paths, path, method);
    EXPECT_NE(found, nullptr) << method << " " << path;
    static const json kNone;
    return found ? *found : kNone;
  };
  const json ok = json::parse(R"({"description": "OK"})");
  const json error = json::parse(R"({"description": "Error"})");
  // The response expected when a binding names a schema: the plain "OK" description with JSON
  // content added.
  auto typed = [](const json& schema) {
    return json{{"description", "OK"}, {"content", {{"application/json", {{"schema", schema}}}}}};
  };

  // A 204 takes the place of the 200 that the bare operation had, since an answer without content
  // cannot also be a plain OK. The default error is left alone.
  const json& del = op("DELETE", "/repos/{owner}/{repo}/issues/{number}");
  EXPECT_EQ(del["responses"], (json{{"204", {{"description", "No content"}}}, {"default", error}}));
  EXPECT_FALSE(del.contains("requestBody"));

  const json& create = op("POST", "/projects/{owner}/{repo}/merge_requests");
  // Here the typed 201 is added next to the untyped 200, which stays. Compare the releases further
  // down, where the 200 has to go.
  EXPECT_EQ(create["responses"],
            (json{{"200", ok}, {"201", typed(schemaRef("MergeRequest"))}, {"default", error}}));
  EXPECT_EQ(
      create["requestBody"],
      (json{{"required", true},
            {"content", {{"application/json", {{"schema", schemaRef("MergeRequestCreate")}}}}}}));

  // A list answer wraps the same schema in an array, so the element type is defined in one place.
  const json& list = op("GET", "/projects/{owner}/{repo}/merge_requests");
  EXPECT_EQ(list["responses"]["200"],
            typed(json{{"type", "array"}, {"items", schemaRef("MergeRequest")}}));

  // Both success codes carry the pipeline. The body is optional because its mode has a default:
  // leaving it out means the failed jobs.
  const json& retry = op("POST", "/projects/{owner}/{repo}/pipelines/{id}/retry");
  EXPECT_EQ(retry["responses"]["200"], typed(schemaRef("Pipeline")));
  EXPECT_EQ(retry["responses"]["201"], typed(schemaRef("Pipeline")));
  EXPECT_EQ(retry["requestBody"]["required"], false);
  EXPECT_EQ(retry["requestBody"]["content"]["application/json"]["schema"],
            schemaRef("PipelineRetry"));

  // The two success codes have different types: 201 returns the note that was made, while 200
  // returns the issue, since a note made up of quick actions alone leaves no note to return. The
  // 200 also replaces the usual "OK" by its own description.
  const json& notes = op("POST", "/repos/{owner}/{repo}/issues/{number}/notes");
  EXPECT_EQ(notes["responses"]["200"],
            (json{{"description", "Issue, when the note contains only quick actions."},
                  {"content", {{"application/json", {{"schema", schemaRef("Issue")}}}}}}));
  EXPECT_EQ(notes["responses"]["201"], typed(schemaRef("IssueNote")));

  const json& files = op("GET", "/projects/{owner}/{repo}/repository/files");
  // The array is compared as a whole, so the order of the parameters, their texts and their
  // required flags are all fixed here.
  EXPECT_EQ(files["parameters"], json::parse(R"([
      {"name": "path", "in": "query", "required": true, "schema": {"type": "string"},
       "description": "File path, including slashes. Preferred when the ingress rejects %2F in the URL path."},
      {"name": "ref", "in": "query", "required": false, "schema": {"type": "string"},
       "description": "Branch, tag or commit. Default: the project's default branch."}])"));
  // The binding gives this operation query parameters but no answer type, so its responses remain
  // those of the bare operation.
  EXPECT_EQ(files["responses"], (json{{"200", ok}, {"default", error}}));
  EXPECT_FALSE(files.contains("requestBody"));

  // One required query parameter goes together with an optional body, so a client may make this
  // call without sending any JSON.
  const json& rename = op("PUT", "/projects/{owner}/{repo}/repository/branches");
  ASSERT_EQ(rename["parameters"].size(), 1u);
  EXPECT_EQ(rename["parameters"][0]["required"], true);
  EXPECT_EQ(rename["requestBody"]["required"], false);
  for (const char* path :
       {"/projects/{owner}/{repo}/protected_branches", "/projects/{owner}/{repo}/protected_tags"}) {
    // Protected branches and protected tags are bound alike: the pattern travels in the query, may
    // be left out as far as the document goes, and success is a 204 in place of the 200.
    const json& unprotect = op("DELETE", path);
    ASSERT_EQ(unprotect["parameters"].size(), 1u) << path;
    EXPECT_EQ(unprotect["parameters"][0]["name"], "pattern");
    EXPECT_EQ(unprotect["parameters"][0]["required"], false);
    EXPECT_EQ(unprotect["responses"]["204"], (json{{"description", "No content"}}));
    EXPECT_FALSE(unprotect["responses"].contains("200"));
  }

  // A publication answers 201 and never 200, and says so.
  for (const auto& [method, path] :
       {std::pair{"POST", "/projects/{owner}/{repo}/releases"},
        std::pair{"POST", "/repos/{owner}/{repo}/releases"},
        std::pair{"POST", "/repos/{owner}/{repo}/releases/{tag}/assets"}}) {
    // Comparing the complete response object is what proves that the 200 is gone, not merely that
    // a 201 was added.
    const json& publish = op(method, path);
    EXPECT_EQ(publish["responses"],
              (json{{"201", typed(schemaRef("ReleasePublished"))}, {"default", error}}))
        << path;
  }
  EXPECT_EQ(
      op("POST",
         "/repos/{owner}/{repo}/releases")["requestBody"]["content"]["application/json"]["schema"],
      schemaRef("ReleasePublish"));
  // The approval rules, read and saved on both sides.
  for (const char* path : {"/groups/{path}/approvals", "/projects/{owner}/{repo}/approvals"}) {
    // Groups and projects share one schema for the rules and one for the update, so a change to
    // either schema affects both sides of the API.
    EXPECT_EQ(op("GET", path)["responses"]["200"], typed(schemaRef("Approval"))) << path;
    EXPECT_EQ(op("PUT", path)["responses"]["200"], typed(schemaRef("Approval"))) << path;
    EXPECT_EQ(op("PUT", path)["requestBody"]["content"]["application/json"]["schema"],
              schemaRef("ApprovalUpdate"))
        << path;
  }

  // Multipart only for the two logos, and then without a JSON entry.
  std::size_t multipart = 0;
  // Goes through all bound operations, not a chosen few. An operation without a body is passed
  // over; one with a body must offer exactly one media type, so JSON and multipart never stand
  // side by side.
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, o] : item.items()) {
      if (!o.contains("requestBody")) continue;
      const json& content = o["requestBody"]["content"];
      EXPECT_EQ(content.size(), 1u);
      if (content.contains("multipart/form-data")) {
        ++multipart;
        EXPECT_TRUE(path.ends_with("/logo")) << path;
        EXPECT_EQ(content["multipart/form-data"]["schema"], schemaRef("LogoUpload"));
      }
    }
  }
  // The count shows that the branch above was really taken, and that no third upload has joined
  // without this test being adapted.
  EXPECT_EQ(multipart, 2u);
}

TEST(OpenAPIDocument, BindingsWithoutTheirOperationAreSkipped) {
  // One well-formed operation, one path item that is a string and one operation that is a number.
  // All other bindings find no path at all, so every way of missing a target is covered in a
  // single call.
  json paths = json::parse(R"({"/user": {"get": {"summary": "s", "responses": {}}},
                                "/users/{username}": "not an item",
                                "/projects/{owner}/{repo}/pipelines/{id}/retry": {"post": 7}})");
  json schemas = json::object();
  decorateAPI(paths, schemas);
  // Decoration may change what is there but must not create operations: a path that no route
  // serves would otherwise appear in the document.
  EXPECT_EQ(paths.size(), 3u) << "nothing added";
  EXPECT_EQ(paths["/users/{username}"], "not an item");
  EXPECT_EQ(paths["/projects/{owner}/{repo}/pipelines/{id}/retry"]["post"], 7);
  // The malformed neighbours do not stop the work; the one usable operation still gets its typed
  // answer.
  EXPECT_EQ(paths["/user"]["get"]["responses"]["200"]["content"]["application/json"]["schema"],
            schemaRef("User"));
  // The lookup returns the address of the element inside the given object, which is what lets a
  // caller edit the operation in place. The method is accepted in lower case here and in upper
  // case elsewhere.
  EXPECT_EQ(apiOp(paths, "/user", "get"), &paths["/user"]["get"]);
  EXPECT_EQ(apiOp(paths, "/user", "POST"), nullptr);
  // A path that is missing, an item that is not an object and an operation that is not an object
  // all give a null pointer, so callers need a single check.
  EXPECT_EQ(apiOp(paths, "/nowhere", "GET"), nullptr);
  EXPECT_EQ(apiOp(paths, "/users/{username}", "GET"), nullptr);
  EXPECT_EQ(apiOp(paths, "/projects/{owner}/{repo}/pipelines/{id}/retry", "POST"), nullptr);
}

// Checks the table by itself, without a document: no operation is bound twice, the schema names
// exist, and the paths have the form that the document uses for its keys.
TEST(OpenAPIDocument, TheBindingTable) {
  const auto binds = apiBinds();
  const json schemas = apiSchemas();
  std::set<std::pair<std::string, std::string>> seen;
  for (const apiBind& b : binds) {
    SCOPED_TRACE(b.method + " " + b.path);
    EXPECT_TRUE(seen.insert({b.path, b.method}).second) << "bound twice";
    // An empty name means that the binding has no typed body or answer. Any other name ends up in
    // a reference, so it has to be in the schema table or the reference would lead nowhere.
    for (const std::string& name : {b.body, b.resp}) {
      if (!name.empty()) {
        EXPECT_TRUE(schemas.contains(name)) << name;
      }
    }
    // A router wildcard or the version prefix would make the path differ from the document's key,
    // and the binding would then never find its operation.
    EXPECT_EQ(b.path.find("..."), std::string::npos);
    EXPECT_FALSE(b.path.starts_with("/api/v1"));
  }
  // Collected in table order and matched in that order, so moving these rows within the table
  // fails the test as well as adding or removing one.
  std::vector<std::string> withQuery;
  for (const apiBind& b : binds) {
    if (b.query.empty()) continue;
    withQuery.push_back(b.method + " " + b.path);
    if (b.path.ends_with("/repository/files")) {
      EXPECT_EQ(b.code, "") << "the file's own bytes, no typed answer";
    }
  }
  EXPECT_THAT(withQuery, ElementsAre("PUT /projects/{owner}/{repo}/repository/branches",
                                     "DELETE /projects/{owner}/{repo}/repository/branches",
                                     "DELETE /projects/{owner}/{repo}/protected_branches",
                                     "DELETE /projects/{owner}/{repo}/protected_tags",
                                     "GET /projects/{owner}/{repo}/repository/files"));
  // A fresh copy each time.
  auto changed = apiBinds();
  // Overwrites a row in one returned table and reads another: the second must be untouched. The
  // check also fixes /user as the first row.
  changed[0].path = "/elsewhere";
  EXPECT_EQ(apiBinds()[0].path, "/user");
}

// Every property schema of a table, nested members included.
void eachProperty(const json& schemas,
                  const std::function<void(const std::string&, const json&)>& visit) {
  // Calls itself for nested objects, which is why it is a named std::function and not a plain auto
  // lambda. A parent is visited before its members, under dotted names: first User.counts, then
  // the members below it. The items of an array are not entered.
  std::function<void(const std::string&, const json&)> walk = [&](const std::string& at,
                                                                  const json& props) {
    for (const auto& [name, p] : props.items()) {
      visit(at + "." + name, p);
      if (p.contains("properties")) walk(at + "." + name, p["properties"]);
    }
  };
  // The json object iterates its keys in alphabetical order, so visitors see the schemas and their
  // properties sorted, and the lists collected in the tests below can be compared in order.
  for (const auto& [name, s] : schemas.items()) walk(name, s["properties"]);
}

TEST(APISchemas, TheTable) {
  const json schemas = apiSchemas();
  ASSERT_FALSE(schemas.empty());
  // The document adds the error schema itself; having it here too would give it two sources.
  EXPECT_FALSE(schemas.contains("Error"));
  for (const auto& [name, s] : schemas.items()) {
    SCOPED_TRACE(name);
    // Exactly type, description and properties. In particular there is no list of required
    // members, so a schema does not state which members an answer must have.
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s["type"], "object");
    EXPECT_TRUE(s["description"].is_string());
    EXPECT_TRUE(s["properties"].is_object());
  }
  // Each list gathers the places where a keyword is used. Comparing the complete lists further
  // down makes any new use of a keyword a deliberate change of this test.
  std::vector<std::string> nullable, enums, defaults, binary, undescribed;
  std::set<std::string> refs;
  const std::set<std::string> kTypes = {"string",  "number", "integer",
                                        "boolean", "array",  "object"};
  eachProperty(schemas, [&](const std::string& at, const json& p) {
    // A property without a type reads as an empty string, which is not in the set, so a missing
    // type fails in the same way as an unknown one.
    EXPECT_EQ(kTypes.count(p.value("type", "")), 1u) << at << ": " << p.dump();
    if (p.contains("nullable")) nullable.push_back(at);
    if (p.contains("enum")) enums.push_back(at);
    if (p.contains("default")) defaults.push_back(at);
    if (p.value("format", "") == "binary") binary.push_back(at);
    if (!p.contains("description")) undescribed.push_back(at);
    if (p["type"] == "integer") {
      EXPECT_EQ(p["format"], "int64") << at;
    }
    // Collects just the references that stand as array items. An array with inline items, such as
    // CILintResult.bad, adds nothing here and is checked separately below.
    if (p.contains("items") && p["items"].contains("$ref"))
      refs.insert(p["items"]["$ref"].get<std::string>());
  });
  EXPECT_THAT(nullable,
              ElementsAre("CILintResult.bad", "Job.cancel_reason", "Job.failure_reason",
                          "Job.runner", "Pipeline.cancel_reason", "Pipeline.waiting_for"));
  EXPECT_EQ(schemas["Pipeline"]["properties"]["waiting_for"]["nullable"], true);
  // The same property appears in both lists: the one choice in the schemas is also the one with a
  // default.
  EXPECT_THAT(enums, ElementsAre("PipelineRetry.mode"));
  EXPECT_THAT(defaults, ElementsAre("PipelineRetry.mode"));
  EXPECT_THAT(binary, ElementsAre("LogoUpload.logo"));
  EXPECT_THAT(undescribed, ElementsAre("IssueList.issues"));
  EXPECT_EQ(refs, (std::set<std::string>{
                      "#/components/schemas/IssueNote", "#/components/schemas/Issue",
                      "#/components/schemas/UserRepo", "#/components/schemas/UserGroup",
                      "#/components/schemas/CILintIssue", "#/components/schemas/Secret",
                      "#/components/schemas/DiffFile"}));
  // The 21 characters cut off are the length of "#/components/schemas/", so
  // "#/components/schemas/Issue" leaves "Issue", which must be a key of the table.
  for (const std::string& ref : refs) EXPECT_TRUE(schemas.contains(ref.substr(21))) << ref;
  EXPECT_EQ(schemas["CILintResult"]["properties"]["bad"]["items"],
            json::parse(R"({"type": "integer", "format": "int64",
                            "description": "1-based line number."})"));
  EXPECT_EQ(schemas["User"]["properties"]["counts"]["properties"].size(), 3u);
  // Written with sorted keys.
  EXPECT_EQ(schemas["PipelineRetry"]["properties"]["mode"].dump(),
            R"({"default":"failed","description":"all or failed. Omitted or empty means failed.",)"
            R"("enum":["all","failed"],"type":"string"})");
  EXPECT_EQ(schemas["Secret"]["properties"]["expand"]["description"].get<std::string>().back(),
            '.');
}

// Finds the users of the timestamp schema by comparing complete values, so a property with one
// more keyword or a slightly different text drops out of the list and fails the test.
TEST(APISchemas, TheSharedTimestamp) {
  const json schemas = apiSchemas();
  const json stamp = json::parse(R"({"type": "string",
      "description": "RFC3339 timestamp. Null when the moment has not happened yet."})");
  std::vector<std::string> users;
  eachProperty(schemas, [&](const std::string& at, const json& p) {
    if (p == stamp) users.push_back(at);
  });
  // Sorting makes the comparison independent of the order in which the properties were visited.
  std::sort(users.begin(), users.end());
  EXPECT_THAT(users, ElementsAre("Issue.closed_at", "Issue.created_at", "Issue.updated_at",
                                 "IssueNote.created_at", "Job.finished_at", "Job.started_at",
                                 "MergeRequest.created_at", "MergeRequest.updated_at",
                                 "Pipeline.created_at", "Pipeline.finished_at",
                                 "Pipeline.started_at", "User.created_at"));
  // This creation time has a description of its own and is therefore absent from the list above,
  // although it is a time as well.
  EXPECT_EQ(schemas["Secret"]["properties"]["created_at"]["description"],
            "Creation time (RFC 3339).");
  // Two calls share nothing.
  json one = apiSchemas();
  // The nested value is changed on purpose: the tables must be separate all the way down, not just
  // at the top level.
  one["Issue"]["properties"]["created_at"]["description"] = "changed";
  EXPECT_EQ(apiSchemas(), schemas);
}

// A logo is a picture, and a missing one a plain-text 404, as the server answers it.
TEST(OpenAPIDocument, LogosArePicturesAndAMissingOneIsPlainText) {
  const json doc = servedDoc();
  for (const char* path : {"/projects/{owner}/{repo}/logo", "/groups/{path}/logo"}) {
    // A copy, read with defaults: a member the document lacks is a failure, not a crash.
    json responses = doc["paths"][path]["get"]["responses"];
    // The media types are collected first and compared as a set afterwards, so a missing type and
    // an additional one both fail, while their order is irrelevant.
    std::set<std::string> pictures;
    for (const auto& [type, media] : responses["200"]["content"].items()) {
      pictures.insert(type);
      EXPECT_EQ(media["schema"], json::parse(R"({"type": "string", "format": "binary"})"));
    }
    EXPECT_EQ(pictures, (std::set<std::string>{"image/png", "image/svg+xml", "image/x-icon"}));
    // The 404 is documented in two forms, plain text and the JSON error, and both have to be
    // present.
    EXPECT_EQ(responses["404"]["content"]["text/plain"]["schema"]["type"], "string") << path;
    EXPECT_EQ(responses["404"]["content"]["application/json"]["schema"], schemaRef("Error"))
        << path;
  }
}

// The checker returns a list of problems, so an empty list means a pass. It is run on the served
// document and on one with all bindings laid over it, and then on damaged copies to show that it
// can fail.
TEST(OpenAPIDocument, PassesTheStructureCheck) {
  const json doc = servedDoc();
  EXPECT_THAT(wendrix::testing::CheckOpenAPI(doc), IsEmpty());
  json paths = boundPaths();
  json schemas = json::object();
  decorateAPI(paths, schemas);
  json all = doc;
  // Update replaces an operation as a whole, it does not merge: where the document already has the
  // method, the bound version takes over. Other methods of that path stay, and a path that is new
  // to the document starts as null and becomes an object.
  for (auto& [path, item] : paths.items()) all["paths"][path].update(item);
  EXPECT_THAT(wendrix::testing::CheckOpenAPI(all), IsEmpty()) << "with every binding";

  // The check itself finds what is wrong.
  struct Broken {
    std::string name;
    // Damages the document in place; the loop below hands it a copy.
    std::function<void(json&)> spoil;
  };
  // Each entry breaks one rule, mostly on the document's own operation, which is small and known
  // to exist.
  const Broken kBroken[] = {
      {"an operation without responses",
       [](json& d) { d["paths"]["/openapi.json"]["get"].erase("responses"); }},
      {"a reference to nothing",
       [](json& d) {
         d["paths"]["/openapi.json"]["get"]["responses"]["200"]["content"] = {
             {"application/json", {{"schema", schemaRef("Nothing")}}}};
       }},
      {"an undeclared security scheme",
       [](json& d) {
         // The name "cookie" is not among the four declared schemes, so the requirement points at
         // nothing.
         d["paths"]["/openapi.json"]["get"]["security"] = {{{"cookie", json::array()}}};
       }},
      {"a path parameter that is optional",
       [](json& d) {
         // The parameter does not say that it is required, which OpenAPI demands of anything
         // located in the path.
         d["paths"]["/openapi.json"]["get"]["parameters"] = {
             {{"name", "x"}, {"in", "path"}, {"schema", {{"type", "string"}}}}};
       }},
      {"a default outside the enum",
       [](json& d) {
         // The enum allows all and failed, so "some" is a default that a client could not send
         // itself.
         d["components"]["schemas"]["PipelineRetry"]["properties"]["mode"]["default"] = "some";
       }},
      {"a response without description",
       [](json& d) {
         d["paths"]["/openapi.json"]["get"]["responses"]["200"].erase("description");
       }},
      {"an unknown member", [](json& d) { d["paths"]["/openapi.json"]["get"]["parameter"] = 1; }},
      {"a router wildcard in a path",
       [](json& d) { d["paths"]["/x/{path...}"] = d["paths"]["/openapi.json"]; }},
  };
  for (const Broken& b : kBroken) {
    // A fresh copy for each case keeps the damage from adding up; otherwise a later case could
    // pass because of an earlier one.
    json spoiled = doc;
    b.spoil(spoiled);
    EXPECT_THAT(wendrix::testing::CheckOpenAPI(spoiled), Not(IsEmpty())) << b.name;
  }
}

// What the server answers holds to the schema the document gives it: a lint with errors and
// warnings, a clean one, and one of an empty file, each read by the schema of its operation.
TEST(OpenAPIDocument, LintAnswersHoldToTheirSchema) {
  Site site;
  const json doc = json(openAPIDoc());
  const json& op = doc["paths"]["/projects/{owner}/{repo}/ci/lint"]["post"];
  // The schema is taken from the operation itself and not by name, so the answers are held to what
  // the document promises for this very call.
  const json schema = op["responses"]["200"]["content"]["application/json"]["schema"];
  ASSERT_EQ(schema, schemaRef("CILintResult"));
  const auto ann = site.SignIn("ann", base::Now() + std::chrono::hours(1));
  // The text to lint travels in the request, so the repository needs no commit; it exists to give
  // the path and the access check something to find.
  auto repo = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.UserID, "garden",
                                "", "main", "private");
  ASSERT_TRUE(repo) << repo.error().Text();
  auto token = store::CreateToken(site.Store(), Ctx(), ann.UserID, "lint");
  ASSERT_TRUE(token) << token.error().Text();
  const struct {
    std::string name, body;
  } kFiles[] = {
      {"errors and a warning", "services: [db]\nbuild:\n  script: []\n"},
      {"clean", "build:\n  image: alpine\n  script: [make]\n"},
      {"empty", ""},
  };
  for (const auto& f : kFiles) {
    http::Headers h;
    h.Set("Authorization", "Bearer " + *token);
    h.Set("Content-Type", "application/json");
    auto w = site.Do("POST", "/api/v1/projects/ann/garden/ci/lint", h,
                     json{{"body", f.body}, {"ref", ""}}.dump());
    // A file with errors is still a successful lint: all three answer 200, and the findings are in
    // the body.
    ASSERT_EQ(w->Code(), 200) << f.name << ": " << w->Body();
    const json answer = json::parse(w->Body());
    // The document is passed along with the schema because the schema is merely a reference, which
    // can be resolved only through the document's components.
    EXPECT_THAT(wendrix::testing::CheckValue(doc, schema, answer), IsEmpty())
        << f.name << ": " << answer.dump();
  }
  // The check itself sees an answer the schema does not describe.
  const json wrong = json::parse(R"({"status": "1 issue", "errors": [], "issues": 1,
                                     "bad": [1, "x"], "extra": true})");
  // Four mismatches and no more, in any order. The status is a string and the first entry of bad
  // is a number, so neither is reported; the second entry "x" is named /bad/1 because positions
  // count from 0. The texts are matched literally, so rewording the checker means changing them
  // here.
  EXPECT_THAT(wendrix::testing::CheckValue(doc, schema, wrong),
              ::testing::UnorderedElementsAre("/errors: a array where the schema says integer",
                                              "/issues: a number where the schema says array",
                                              "/bad/1: a string where the schema says integer",
                                              "/extra: not described by the schema"));
}

// The schema the document gives the answer of an operation under its status code.
json answerSchema(const json& doc, const std::string& path, const std::string& method, int code) {
  // The code is looked up as text, since the keys of a responses object are strings.
  const json& responses = doc["paths"][path][method]["responses"];
  const std::string status = std::to_string(code);
  EXPECT_TRUE(responses.contains(status)) << method << " " << path << " documents no " << status;
  // The failure is already recorded at this point. Returning an empty object lets the caller go on
  // to its other cases instead of indexing a response that is not there.
  if (!responses.contains(status)) return json::object();
  return responses[status]["content"]["application/json"]["schema"];
}

// The document with the shared timestamp schema taken as nullable, as its text says ("Null when
// the moment has not happened yet."); the schema itself stays without the keyword.
json stampsNullable(json doc) {
  // Has to equal the schema table's timestamp exactly. If the two drift apart nothing is matched,
  // no property becomes nullable, and times that are still null are reported as mismatches.
  const json stamp = json::parse(R"({"type": "string",
      "description": "RFC3339 timestamp. Null when the moment has not happened yet."})");
  // The document was passed by value, so the caller's copy keeps its original schemas. The direct
  // properties of each schema are looked at; nested objects are not entered.
  for (auto& [name, schema] : doc["components"]["schemas"].items()) {
    for (auto& [key, property] : schema["properties"].items()) {
      if (property == stamp) property["nullable"] = true;
    }
  }
  return doc;
}

// The answers of the secrets lists and writes, and of pipelines and jobs in every state that
// leaves a reason out (null) or gives one, held to the schemas the document gives them.
TEST(OpenAPIDocument, SecretPipelineAndJobAnswersHoldToTheirSchemas) {
  // Declared before the site so that it is destroyed after it: the directory has to outlast the
  // server that stores into it.
  wendrix::testing::TempDir dir;
  Site site({.storage = dir.Sub("storage")});
  // A queued pipeline has no start or finish yet, so its answer may hold null where the plain
  // schema says string.
  const json doc = stampsNullable(json(openAPIDoc()));
  const auto ann = site.SignIn("ann", base::Now() + std::chrono::hours(1));
  auto team = store::CreateGroup(site.Store(), Ctx(), ann.UserID, "Team", "team", "", "developer");
  ASSERT_TRUE(team) << team.error().Text();
  auto repo = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kGroup, team->ID, "app", "",
                                "main", "private");
  ASSERT_TRUE(repo) << repo.error().Text();
  auto token = store::CreateToken(site.Store(), Ctx(), ann.UserID, "doc");
  ASSERT_TRUE(token) << token.error().Text();
  // One name is in both scopes and one in the group alone, so the inherited list is asked for with
  // a secret that the project also defines itself and one that it does not.
  for (const auto& [kind, id, name] : {std::tuple{store::ScopeKind::kGroup, team->ID, "SHARED"},
                                       std::tuple{store::ScopeKind::kGroup, team->ID, "DEPLOY"},
                                       std::tuple{store::ScopeKind::kRepo, repo->ID, "SHARED"}}) {
    ASSERT_TRUE(store::CreateSecret(site.Store(), Ctx(), kind, id, name, "a-long-value", false,
                                    store::SecretKind::kVisible));
  }

  // Pipelines: one canceled by a person, one stopped by a newer pipeline, one that ran to its
  // end with a job of each outcome, and one still queued.
  const std::string sha(40, 'a');
  // Makes a pipeline with one job per name, all in the same stage, and returns its ID. A failure
  // is recorded and gives 0, because ASSERT cannot be used in a lambda that returns a value.
  auto pipeline = [&](std::vector<std::string> names) {
    std::vector<store::NewJob> jobs;
    for (auto& n : names) jobs.push_back(store::NewJob{.Name = n, .Stage = "test"});
    auto p = store::CreatePipeline(site.Store(), Ctx(), repo->ID, sha, "refs/heads/main", "push",
                                   "ann", "t", jobs);
    EXPECT_TRUE(p);
    return p ? *p : 0;
  };
  const std::int64_t canceled = pipeline({"stopped"});
  const std::int64_t superseded = pipeline({"old"});
  const std::int64_t ran = pipeline({"ok", "timed-out", "broken", "canceled"});
  const std::int64_t queued = pipeline({"waiting"});
  // This lambda returns nothing, so ASSERT is allowed, but it leaves just the lambda: after a
  // failed statement the test itself carries on.
  auto exec = [&](const std::string& sql, const store::Args& args) {
    ASSERT_TRUE(site.Store().Exec(Ctx(), sql, args));
  };
  // The states are written straight into the tables, as no runner takes part. The reason goes on
  // the job while the pipeline row gets nothing but its status below, so a cancel reason in an
  // answer has to be worked out from the job's failure reason.
  exec(
      "UPDATE jobs SET status = 'canceled', failure_reason = 'canceled_by_user' WHERE "
      "pipeline_id = ?",
      {canceled});
  exec(
      "UPDATE jobs SET status = 'canceled', failure_reason = 'canceled_by_newer_pipeline' "
      "WHERE pipeline_id = ?",
      {superseded});
  exec("UPDATE pipelines SET status = 'canceled' WHERE id IN (?, ?)", {canceled, superseded});
  const struct {
    const char* name;
    const char* status;
    const char* reason;
  } kOutcomes[] = {{"ok", "success", ""},
                   {"timed-out", "failed", "job_execution_timeout"},
                   {"broken", "failed", ""},
                   {"canceled", "canceled", "canceled_by_user"}};
  // The arguments fill the placeholders in order, with the job's name last so that each update
  // hits one job of this pipeline. The job "broken" fails without a recorded reason, the
  // counterpart of the timeout.
  for (const auto& o : kOutcomes) {
    exec(
        "UPDATE jobs SET status = ?, failure_reason = ?, started_at = ?, finished_at = ? WHERE "
        "pipeline_id = ? AND name = ?",
        {o.status, o.reason, "2026-03-04T05:06:07Z", "2026-03-04T05:07:07Z", ran, o.name});
  }
  exec("UPDATE pipelines SET status = 'failed', started_at = ?, finished_at = ? WHERE id = ?",
       {"2026-03-04T05:06:07Z", "2026-03-04T05:07:07Z", ran});
  auto jobsOf = [&](std::int64_t p) {
    return store::JobsByPipeline(site.Store(), Ctx(), p).value_or(std::vector<store::Job>{});
  };
  // This is the one job that is given a runner, so job answers with a runner and without one are
  // both checked.
  for (const store::Job& j : jobsOf(ran)) {
    if (j.Name == "ok") {
      ASSERT_TRUE(store::SetJobRunner(site.Store(), Ctx(), j.ID, 0, "builtin"));
    }
  }

  http::Headers h;
  h.Set("Authorization", "Bearer " + *token);
  h.Set("Content-Type", "application/json");
  const std::string project = "/projects/team/app";
  // Each call holds the method as the document spells it, the path template to look up the schema,
  // and the real path to request.
  std::vector<std::tuple<std::string, std::string, std::string>> calls = {
      {"get", "/groups/{path}/secrets", "/groups/team/secrets"},
      {"get", "/projects/{owner}/{repo}/secrets", project + "/secrets"},
      {"get", "/projects/{owner}/{repo}/secrets/inherited", project + "/secrets/inherited"},
      {"get", "/projects/{owner}/{repo}/pipelines", project + "/pipelines"},
  };
  // Every pipeline adds itself, its job list and each of its jobs. With 1, 1, 4 and 1 jobs that is
  // 8 calls and 7 more, 19 in all together with the four above.
  for (std::int64_t p : {canceled, superseded, ran, queued}) {
    const std::string at = project + "/pipelines/" + std::to_string(p);
    calls.push_back({"get", "/projects/{owner}/{repo}/pipelines/{id}", at});
    calls.push_back({"get", "/projects/{owner}/{repo}/pipelines/{id}/jobs", at + "/jobs"});
    for (const store::Job& j : jobsOf(p)) {
      calls.push_back({"get", "/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}",
                       at + "/jobs/" + std::to_string(j.ID)});
    }
  }
  std::set<std::string> reasons;  // Every reason an answer gave, to show the cases are met.
  for (const auto& [method, path, target] : calls) {
    auto w = site.Do(base::ToUpper(method), "/api/v1" + target, h);
    ASSERT_EQ(w->Code(), 200) << target << ": " << w->Body();
    const json answer = json::parse(w->Body());
    EXPECT_THAT(wendrix::testing::CheckValue(doc, answerSchema(doc, path, method, 200), answer),
                IsEmpty())
        << target << ": " << answer.dump();
    // The lists answer with arrays and are checked against their schema above; reasons are
    // gathered from single objects only.
    if (answer.is_object()) {
      // Dumping the value keeps a null apart from a text: the first becomes cancel_reason=null,
      // the second cancel_reason="manual" with its quotes. A key that is absent adds nothing, so
      // it cannot pass for a null.
      for (const char* key : {"cancel_reason", "failure_reason"})
        if (answer.contains(key)) reasons.insert(key + std::string("=") + answer[key].dump());
    }
  }
  // Guards against a test that passes because the states were never reached. Canceled by a user
  // must come out as manual and canceled by a newer pipeline as superseded; further reasons are
  // allowed.
  EXPECT_THAT(reasons,
              ::testing::IsSupersetOf({"cancel_reason=null", "cancel_reason=\"manual\"",
                                       "cancel_reason=\"superseded\"", "failure_reason=null",
                                       "failure_reason=\"job_execution_timeout\""}));

  // A secret made through each scope's route: the group's answers 201 with the secret's
  // description, the project's 200 with its name.
  const struct {
    std::string path, target;
    int code;
  } kWrites[] = {{"/groups/{path}/secrets", "/groups/team/secrets", 201},
                 {"/projects/{owner}/{repo}/secrets", project + "/secrets", 200}};
  // The same name can be created twice because the two scopes are separate. The status code also
  // selects the schema, so each answer is compared with the one documented for its own code.
  for (const auto& c : kWrites) {
    auto w = site.Do("POST", "/api/v1" + c.target, h,
                     R"({"name":"NEW_ONE","value":"a-long-value","protected":true})");
    ASSERT_EQ(w->Code(), c.code) << c.target << ": " << w->Body();
    EXPECT_THAT(wendrix::testing::CheckValue(doc, answerSchema(doc, c.path, "post", c.code),
                                             json::parse(w->Body())),
                IsEmpty())
        << c.target << ": " << w->Body();
  }
}

// The approval rules, a webhook made disabled and the refusals of both, as answered, held to
// the schemas the document gives them: the rules as stored, the hook as made, the refusal as
// the document's error.
TEST(OpenAPIDocument, ApprovalAndWebhookAnswersHoldToTheirSchemas) {
  Site site;
  const json doc = json(openAPIDoc());
  const auto ann = site.SignIn("ann", base::Now() + std::chrono::hours(1));
  auto team = store::CreateGroup(site.Store(), Ctx(), ann.UserID, "Team", "team", "", "developer");
  ASSERT_TRUE(team) << team.error().Text();
  auto repo = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.UserID, "app", "",
                                "main", "private");
  ASSERT_TRUE(repo) << repo.error().Text();
  auto token = store::CreateToken(site.Store(), Ctx(), ann.UserID, "doc");
  ASSERT_TRUE(token) << token.error().Text();
  http::Headers h;
  h.Set("Authorization", "Bearer " + *token);
  h.Set("Content-Type", "application/json");
  const struct {
    std::string method, path, target, body;
    int code;
  } kCalls[] = {
      {"put", "/projects/{owner}/{repo}/approvals", "/projects/ann/app/approvals",
       R"({"maintainer_required":true,"required_count":3})", 200},
      {"get", "/projects/{owner}/{repo}/approvals", "/projects/ann/app/approvals", "", 200},
      {"put", "/projects/{owner}/{repo}/approvals", "/projects/ann/app/approvals",
       R"({"required_count":101})", 400},
      {"put", "/groups/{path}/approvals", "/groups/team/approvals", R"({"required_count":0})", 400},
      {"put", "/groups/{path}/approvals", "/groups/team/approvals", "", 200},
      {"get", "/groups/{path}/approvals", "/groups/team/approvals", "", 200},
      {"post", "/projects/{owner}/{repo}/webhooks", "/projects/ann/app/webhooks",
       R"({"name":"Off","preset":"discord","events":["push"],"url":"https://d.example/x",)"
       R"("active":false})",
       201},
      {"post", "/projects/{owner}/{repo}/webhooks", "/projects/ann/app/webhooks",
       R"({"name":"Bad","preset":"discord","events":["push"],"url":"https://d.example/x",)"
       R"("active":"no"})",
       400},
  };
  // The order of the calls matters, since they all act on one site: the first saves a count of 3
  // for the project, the second reads the stored rules back, and the refused count of 101 comes
  // after that. Hooks and group rules follow in the same way.
  for (const auto& c : kCalls) {
    auto w = site.Do(base::ToUpper(c.method), "/api/v1" + c.target, h, c.body);
    ASSERT_EQ(w->Code(), c.code) << c.method << " " << c.target << ": " << w->Body();
    const json answer = json::parse(w->Body());
    const json& responses = doc["paths"][c.path][c.method]["responses"];
    const std::string code = std::to_string(c.code);
    // A code with an entry of its own is held to that entry, any other to the default, which is
    // the shared error. This is how a refusal with 400 finds its schema without being listed for
    // the operation.
    const json& response = responses.contains(code) ? responses[code] : responses["default"];
    // Stops before the content is indexed: a response documented without a body, such as a 204,
    // has none to compare with.
    ASSERT_TRUE(response.contains("content")) << c.method << " " << c.path << " " << code;
    EXPECT_THAT(wendrix::testing::CheckValue(doc, response["content"]["application/json"]["schema"],
                                             answer),
                IsEmpty())
        << c.method << " " << c.target << ": " << answer.dump();
  }
}

}  // namespace
}  // namespace openapi_doc
}  // namespace wendrix::server::testing
