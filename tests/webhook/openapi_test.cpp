// The webhook payload document: its exact bytes and layout, the order of its keys, its
// references and required lists, the members it may hold, and its OpenAPI structure.
#include "webhook/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/openapi_check.h"

// A namespace of its own: the unity build puts this file beside the other tests of the module.
namespace wendrix::webhook::openapi_doc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;  // Keeps the order the text has.

// Needs an ordered_json: a plain nlohmann::json keeps its objects sorted, so the order checks
// below would pass for a text whose keys stand in any order.
std::vector<std::string> keysOf(const OJson& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(WebhookOpenAPI, BytesAndLayout) {
  // The view owns nothing, so the text behind it has to outlive the call; every check in this test
  // reads through it.
  const std::string_view doc = OpenAPI();
  // The two counts pin the text as a whole: a change of wording moves the size, and an added or
  // removed line moves both. The 1264 newlines include the one after the last brace.
  EXPECT_EQ(doc.size(), 36164u);
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 1264);
  EXPECT_EQ(OpenAPI(), doc) << "the same bytes on every call";
  ASSERT_TRUE(doc.ends_with("}\n"));
  // Two blanks per level, keys in byte order, ": " after a name, nothing escaped: exactly what
  // a sorted writer with that indentation makes of the parsed tree.
  const Json tree = Json::parse(doc);
  // Json keeps objects in a sorted map, so parsing forgets the order of the text and dump(2)
  // writes byte order. A key out of place, a wrong indentation or a name given twice in one object
  // (the parse keeps one of them) therefore shows as a difference. dump ends without a newline,
  // hence the one added here.
  EXPECT_EQ(tree.dump(2) + "\n", doc);
  // Bytes from 0x80 up fail whether char is signed (they are negative, below 0x20) or unsigned
  // (above 0x7e). The ASSERT stops at the first bad byte instead of reporting thousands, and
  // int(c) prints its code, since the character itself may not be printable.
  for (char c : doc) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
  // Without a backslash in the whole text, no string in it needed an escape, so a search for plain
  // words finds them as they are written.
  for (const char* absent : {"\\", "<", ">", "&", "\t", "\r"})
    EXPECT_EQ(doc.find(absent), std::string_view::npos) << absent;
  // A security requirement stands on one line.
  EXPECT_THAT(std::string(doc), HasSubstr("\n            \"bearer\": []\n"));
}

TEST(WebhookOpenAPI, KeyOrders) {
  const OJson doc = OJson::parse(OpenAPI());
  EXPECT_THAT(keysOf(doc),
              ElementsAre("components", "info", "openapi", "paths", "servers", "webhooks"));
  EXPECT_THAT(keysOf(doc["components"]), ElementsAre("schemas", "securitySchemes"));
  const auto schemas = keysOf(doc["components"]["schemas"]);
  // Only the two ends are pinned here. They are the smallest and the largest of the seventeen
  // names that ContentOfTheTables lists, so a new schema sorting outside them fails here as well
  // as there.
  EXPECT_EQ(schemas.front(), "Asset");
  EXPECT_EQ(schemas.back(), "Reviewer");
  EXPECT_THAT(keysOf(doc["webhooks"]),
              ElementsAre("issue", "merge_request", "pipeline", "push", "release"));
  // In byte order a path comes before the longer ones it begins, so "/issues" precedes
  // "/issues/{number}", and that precedes "/issues/{number}/notes".
  EXPECT_THAT(keysOf(doc["paths"]),
              ElementsAre("/repos/{owner}/{repo}/commits/{sha}/diff",
                          "/repos/{owner}/{repo}/issues", "/repos/{owner}/{repo}/issues/{number}",
                          "/repos/{owner}/{repo}/issues/{number}/notes",
                          "/repos/{owner}/{repo}/jobs/{id}/log", "/repos/{owner}/{repo}/labels",
                          "/repos/{owner}/{repo}/merge-requests/{id}/diff",
                          "/repos/{owner}/{repo}/milestones"));
  EXPECT_THAT(keysOf(doc["components"]["schemas"]["Job"]),
              ElementsAre("description", "properties", "required", "type"));
  EXPECT_THAT(keysOf(doc["paths"]["/repos/{owner}/{repo}/commits/{sha}/diff"]["get"]["responses"]),
              ElementsAre("200", "401", "403", "404"));
}

TEST(WebhookOpenAPI, ContentOfTheTables) {
  const Json doc = Json::parse(OpenAPI());
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Wendrix webhook payloads");
  EXPECT_EQ(doc["info"]["version"], "1");
  EXPECT_THAT(doc["info"]["description"].get<std::string>(),
              ::testing::StartsWith("JSON body of a Wendrix webhook when the body template is "
                                    "empty."));
  EXPECT_EQ(doc["servers"], Json::parse(R"([{"url": "/api/v1"}])"));
  EXPECT_EQ(doc["components"]["securitySchemes"],
            Json::parse(R"({"bearer": {"type": "http", "scheme": "bearer",
                                       "description": "Personal access token (wx_)."}})"));

  // Each event: its summary and body schema, required, one "200".
  const std::map<std::string, std::pair<std::string, std::string>> kEvents = {
      {"pipeline", {"Pipeline finished", "PipelineEvent"}},
      {"push", {"Push", "PushEvent"}},
      {"merge_request", {"Merge request", "MergeRequestEvent"}},
      {"release", {"Release published", "ReleaseEvent"}},
      {"issue", {"Issue", "IssueEvent"}},
  };
  // With equal sizes, a match for each entry of kEvents also rules out an event the table does not
  // know.
  ASSERT_EQ(doc["webhooks"].size(), kEvents.size());
  for (const auto& [event, want] : kEvents) {
    // nlohmann makes an object of a braced list when each element is a pair starting with a
    // string, and an array otherwise, so the depth of the braces matters. {{"required", true},
    // {"content", ...}} is an object of two members; one level of braces more or less would change
    // the tree without a compile error.
    Json expected = {
        {"post",
         {{"summary", want.first},
          {"requestBody",
           {{"required", true},
            {"content",
             {{"application/json",
               {{"schema", {{"$ref", "#/components/schemas/" + want.second}}}}}}}}},
          {"responses", {{"200", {{"description", "The receiver accepted the event."}}}}}}}};
    // The whole value is compared, so an extra member anywhere below the event fails too. For
    // "push" the reference must read "#/components/schemas/PushEvent".
    EXPECT_EQ(doc["webhooks"][event], expected) << event;
  }

  // Each schema's required names in the Part's order, and how many properties it has.
  struct Schema {
    std::string name;
    std::vector<std::string> required;
    // Counts the optional properties as well: PipelineEvent has 9 of which 5 are required, so 4
    // may be absent from a payload. A new optional property changes only this number, a new
    // required one the list too.
    std::size_t properties;
  };
  const Schema kSchemas[] = {
      {"PipelineEvent", {"object_kind", "type", "project", "pipeline", "jobs"}, 9},
      {"Pipeline", {"id", "status", "ref", "sha", "commit_message", "author", "duration"}, 8},
      {"Job",
       {"name", "stage", "status", "duration", "allow_failure", "web_url", "log", "log_truncated"},
       11},
      {"PushEvent", {"object_kind", "type", "project", "ref", "before", "after", "commits"}, 8},
      {"Commit", {"sha", "message", "author", "timestamp", "url", "files", "diff_url"}, 9},
      {"FileChange", {"path", "status", "additions", "deletions"}, 6},
      {"MergeRequestEvent", {"object_kind", "type", "event_name", "project", "merge_request"}, 8},
      {"MergeRequest",
       {"id", "title", "description", "source_branch", "target_branch", "status", "author",
        "action", "reviewers", "comments", "commits", "diff_stats", "diff_url"},
       14},
      {"Reviewer", {"username", "status"}, 2},
      {"Comment", {"id", "author", "body", "created_at"}, 8},
      {"DiffStats", {"additions", "deletions", "files"}, 3},
      {"Note", {"body", "noteable_type", "noteable_id", "url"}, 5},
      {"ReleaseEvent", {"object_kind", "type", "project", "release"}, 5},
      {"Release", {"tag", "name", "commit", "assets"}, 4},
      {"Asset", {"name", "url", "size"}, 3},
      {"IssueEvent", {"object_kind", "type", "event_name", "project", "issue"}, 10},
      {"Issue",
       {"id", "title", "description", "status", "confidential", "author", "assignees", "labels",
        "milestone", "due_date", "action"},
       12},
  };
  const Json& schemas = doc["components"]["schemas"];
  // Equal counts here and a lookup by name for each row below make the set of names exact,
  // provided no row of the table is repeated.
  ASSERT_EQ(schemas.size(), std::size(kSchemas));
  for (const Schema& s : kSchemas) {
    SCOPED_TRACE(s.name);
    // Has to be an ASSERT: operator[] on a const json requires that the key exists, so the lookup
    // below must not run for a missing schema.
    ASSERT_TRUE(schemas.contains(s.name));
    const Json& schema = schemas[s.name];
    // The four are description, properties, required and type, all read below; any further keyword
    // on a schema fails here.
    EXPECT_EQ(schema.size(), 4u);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["description"].is_string());
    // The order counts. "required" is an array, which a sorted writer leaves alone, so
    // PipelineEvent keeps object_kind, type, project although its object keys are sorted.
    EXPECT_THAT(schema["required"].get<std::vector<std::string>>(), ElementsAreArray(s.required));
    EXPECT_EQ(schema["properties"].size(), s.properties);
    for (const auto& [name, p] : schema["properties"].items()) {
      SCOPED_TRACE(name);
      // A property has one of three shapes: a reference standing alone, an array, or a plain value
      // with type and description. The reference has to be tested first, because it has no "type"
      // and reading a missing key of a const json is not allowed.
      if (p.contains("$ref")) {
        EXPECT_EQ(p.size(), 1u);
      } else if (p["type"] == "array") {
        // MergeRequest's commits is the one array with a description next to type and items, so it
        // has three members where the others have two.
        const bool described = s.name == "MergeRequest" && name == "commits";
        EXPECT_EQ(p.size(), described ? 3u : 2u);
        const Json& items = p["items"];
        // The elements are a lone reference or plain strings. The contains test comes first so
        // that "type" is read only when there is no reference.
        EXPECT_TRUE((items.size() == 1 && (items.contains("$ref") || items["type"] == "string")));
      } else {
        EXPECT_EQ(p.size(), 2u);
        EXPECT_TRUE(p["description"].is_string());
        // Neither "object" nor "array" is in the set: an object inside a schema has to be a schema
        // of its own, reached by a reference.
        const std::set<std::string> kinds = {"string", "integer", "number", "boolean"};
        EXPECT_TRUE(kinds.contains(p["type"].get<std::string>()));
      }
    }
  }
  // The loop above takes any of the four kinds, so this line alone keeps the duration from turning
  // into an integer, which would rule out fractions of a second.
  EXPECT_EQ(schemas["Pipeline"]["properties"]["duration"]["type"], "number");
  // The note is an optional member: it is among the event's 8 properties but not in its required
  // list.
  EXPECT_EQ(schemas["MergeRequestEvent"]["properties"]["note"],
            Json::parse(R"({"$ref": "#/components/schemas/Note"})"));
}

TEST(WebhookOpenAPI, Operations) {
  const Json doc = Json::parse(OpenAPI());
  const Json& paths = doc["paths"];
  std::size_t operations = 0, described = 0;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      ++operations;
      if (op.contains("description")) ++described;
      // Compared as a whole, so each operation must state exactly this one requirement with an
      // empty scope list; one that states none fails too.
      EXPECT_EQ(op["security"], Json::parse(R"([{"bearer": []}])"));
      for (const auto& [code, response] : op["responses"].items()) {
        // A response without content passes unchecked. One that has it must be plain text, so an
        // operation that answers with JSON can't describe that body here.
        if (response.contains("content")) {
          EXPECT_EQ(response["content"],
                    Json::parse(R"({"text/plain": {"schema": {"type": "string"}}})"));
        }
      }
    }
  }
  EXPECT_EQ(paths.size(), 8u);
  EXPECT_EQ(operations, 12u);
  // Twelve operations on eight paths, ten of them described. One of the two without a description
  // is the GET of the labels, checked at the end of this test.
  EXPECT_EQ(described, 10u);

  // Only the three text answers and the issue list take parameters; the others have none
  // although their paths hold templates.
  struct Params {
    std::string path;
    // Compared as a vector, so the parameters must also stand in this order in the document.
    std::vector<std::string> names;
  };
  const Params kWith[] = {
      {"/repos/{owner}/{repo}/commits/{sha}/diff", {"owner", "repo", "sha"}},
      {"/repos/{owner}/{repo}/merge-requests/{id}/diff", {"owner", "repo", "id"}},
      {"/repos/{owner}/{repo}/jobs/{id}/log", {"owner", "repo", "id"}},
      {"/repos/{owner}/{repo}/issues", {"owner", "repo", "state", "q", "label", "assignee"}},
  };
  for (const Params& p : kWith) {
    const Json& params = paths[p.path]["get"]["parameters"];
    std::vector<std::string> names;
    for (const Json& param : params) {
      names.push_back(param["name"]);
      // Leaves room for a single member, such as {"type": "integer"} for a job's id; limits or
      // defaults would fail.
      EXPECT_EQ(param["schema"].size(), 1u);
      // OpenAPI reads a missing "required" as false, which suits a filter in the query, but
      // demands true for a parameter in the path.
      if (param["in"] == "query") {
        EXPECT_FALSE(param.contains("required")) << p.path;
      } else {
        EXPECT_EQ(param["required"], true) << p.path;
      }
    }
    EXPECT_EQ(names, p.names);
  }
  // Index 2 is the third name in the row of kWith for this path, the id.
  EXPECT_EQ(paths["/repos/{owner}/{repo}/jobs/{id}/log"]["get"]["parameters"][2]["schema"]["type"],
            "integer");
  // Counts over every method of every path. Since the four GET operations of kWith were found with
  // parameters above, a total of four leaves none for any other operation.
  std::size_t with = 0;
  for (const auto& [path, item] : paths.items())
    for (const auto& [method, op] : item.items()) with += op.contains("parameters") ? 1 : 0;
  EXPECT_EQ(with, std::size(kWith));
  EXPECT_FALSE(paths["/repos/{owner}/{repo}/issues/{number}"]["get"].contains("parameters"));
  EXPECT_FALSE(paths["/repos/{owner}/{repo}/labels"]["get"].contains("description"));
}

TEST(WebhookOpenAPI, ReferencesValuesAndMembers) {
  const Json doc = Json::parse(OpenAPI());
  // Every schema is referenced, and nothing but the Part's members, texts, lists and true
  // occur: no number, no false, no format, example, enum or operation id.
  std::set<std::string> referenced;
  // A std::function, since the lambda calls itself and can't do so through an auto variable. It
  // holds references to referenced and to itself, so it must not leave this test.
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) {
        // A set, because several places may refer to the same schema; a reference that isn't a
        // string makes get throw and fails the test.
        if (key == "$ref") referenced.insert(value.get<std::string>());
        // The names of payload properties are keys as well, so a field called "default" or
        // "format" in some schema fails here just like the keyword.
        for (const char* absent : {"format", "example", "examples", "enum", "operationId",
                                   "headers", "default", "const"})
          EXPECT_NE(key, absent);
        walk(value);
      }
    } else if (node.is_array()) {
      for (const Json& item : node) walk(item);
    } else {
      // Things that look like numbers are texts in this document: the version is "1", and the
      // status codes are keys such as "200".
      EXPECT_FALSE(node.is_number()) << node.dump();
      EXPECT_NE(node, false);
    }
  };
  walk(doc);
  for (const auto& [name, schema] : doc["components"]["schemas"].items())
    EXPECT_TRUE(referenced.contains("#/components/schemas/" + name)) << name;
  // Seventeen is also the number of schemas in ContentOfTheTables. With each of them referenced, a
  // total of seventeen different targets leaves no reference that points elsewhere.
  EXPECT_EQ(referenced.size(), 17u);
  // No host, address or person's name: the only URL is the relative server.
  EXPECT_EQ(std::string(OpenAPI()).find("http://"), std::string::npos);
  EXPECT_EQ(std::string(OpenAPI()).find("https://"), std::string::npos);
  EXPECT_THAT(wendrix::testing::CheckOpenAPI(doc), ::testing::IsEmpty());
}

}  // namespace
}  // namespace wendrix::webhook::openapi_doc
