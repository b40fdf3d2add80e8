/*
 * Checks OpenAPI documents by walking them as JSON, and checks single values against a schema
 * taken from such a document. Checker settles the version first, then goes down from the root
 * through paths, operations and schemas, and at the end walks the whole tree once more for
 * references. ValueChecker walks a schema and a value side by side and follows references as it
 * meets them. Both collect problems as text with a JSON pointer in front and carry on after most
 * of them, so one call can report many.
 */
#include "support/openapi_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string_view>

namespace wendrix::testing {

namespace {

using json = nlohmann::json;
using Keys = std::set<std::string, std::less<>>;

// The key sets list what members() accepts; names that begin with "x-" pass as well. This one
// joins the members of 3.0 and 3.1, and Run reports "webhooks" in a 3.0 document on its own.
const Keys kRootKeys = {"openapi",  "info", "servers",      "paths",    "components",
                        "security", "tags", "externalDocs", "webhooks", "jsonSchemaDialect"};
const Keys kInfoKeys = {"title",   "version", "description", "termsOfService",
                        "contact", "license", "summary"};
// These names are also in kPathItemKeys. This smaller set tells pathItem which members hold
// operations, as opposed to "summary" or "parameters".
const Keys kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
const Keys kPathItemKeys = {"get",     "put",        "post",  "delete",  "options",
                            "head",    "patch",      "trace", "summary", "description",
                            "servers", "parameters", "$ref"};
const Keys kOperationKeys = {"tags",        "summary",    "description", "externalDocs",
                             "operationId", "parameters", "requestBody", "responses",
                             "callbacks",   "deprecated", "security",    "servers"};
const Keys kResponseKeys = {"description", "headers", "content", "links"};
const Keys kMediaKeys = {"schema", "example", "examples", "encoding"};
const Keys kParameterKeys = {
    "name",   "in",      "description",   "required", "deprecated", "allowEmptyValue",
    "style",  "explode", "allowReserved", "schema",   "example",    "examples",
    "content"};
const Keys kRequestBodyKeys = {"description", "content", "required"};
const Keys kComponentKeys = {"schemas",       "responses", "parameters",      "examples",
                             "requestBodies", "headers",   "securitySchemes", "links",
                             "callbacks",     "pathItems"};
const Keys kSchemeKeys = {"type",   "description",  "name",  "in",
                          "scheme", "bearerFormat", "flows", "openIdConnectUrl"};
// A keyword missing from this list is reported as unknown, so a document that starts to use
// another one needs it added here.
const Keys kSchemaKeys = {"$ref",       "type",
                          "format",     "description",
                          "title",      "properties",
                          "items",      "required",
                          "enum",       "default",
                          "nullable",   "example",
                          "examples",   "additionalProperties",
                          "allOf",      "oneOf",
                          "anyOf",      "not",
                          "minimum",    "maximum",
                          "minLength",  "maxLength",
                          "pattern",    "minItems",
                          "maxItems",   "uniqueItems",
                          "readOnly",   "writeOnly",
                          "deprecated", "const"};
// "null" is listed for 3.1; schema() turns it down in a 3.0 document.
const Keys kTypes = {"string", "integer", "number", "boolean", "array", "object", "null"};

// Holds the structural rules. A method reports what it finds and returns early where the value has
// the wrong shape for the checks that follow. The document is kept by reference and must outlive
// the checker, and problems_ is not cleared, so one object serves one Run.
class Checker {
 public:
  explicit Checker(const json& doc) : doc_(doc) {}

  std::vector<std::string> Run() {
    if (!doc_.is_object()) {
      bad("", "the document is not an object");
      return problems_;
    }
    // Settled before the other checks because several of them depend on v31_. "3.0.3" leaves it
    // false, "3.1.0" sets it, and a missing version reads as "" and is reported. After a wrong
    // version the check goes on under the 3.0 rules.
    const std::string version = doc_.value("openapi", "");
    v31_ = version.starts_with("3.1.");
    if (!version.starts_with("3.0.") && !v31_) bad("/openapi", "not a 3.0 or 3.1 version");
    members(doc_, "", kRootKeys);
    if (need(doc_, "", "info", json::value_t::object)) {
      const json& info = doc_["info"];
      members(info, "/info", kInfoKeys);
      need(info, "/info", "title", json::value_t::string);
      need(info, "/info", "version", json::value_t::string);
    }
    // In 3.1 a document may leave out paths, for instance when it has just webhooks or components.
    if (!v31_) need(doc_, "", "paths", json::value_t::object);
    if (doc_.contains("servers")) servers(doc_["servers"], "/servers");
    if (doc_.contains("components")) components(doc_["components"], "/components");
    if (doc_.contains("paths")) {
      const json& paths = doc_["paths"];
      if (!paths.is_object()) bad("/paths", "not an object");
      for (const auto& [path, item] : paths.items()) {
        // The path is one key, so its slashes are escaped: "/users/{id}" is reported under
        // "/paths/~1users~1{id}".
        const std::string at = "/paths/" + escape(path);
        pathKey(path, at);
        pathItem(item, at);
      }
    }
    if (doc_.contains("webhooks")) {
      if (!v31_) bad("/webhooks", "webhooks need OpenAPI 3.1");
      for (const auto& [name, item] : doc_["webhooks"].items())
        pathItem(item, "/webhooks/" + escape(name));
    }
    if (doc_.contains("security")) security(doc_["security"], "/security");
    // Starts at the root again, so it also reaches references in places the checks above do not
    // enter.
    refs(doc_, "");
    return problems_;
  }

 private:
  // The pointer of the root is the empty string, which would leave nothing before the colon, so it
  // is shown as "/".
  void bad(const std::string& at, const std::string& what) {
    problems_.push_back((at.empty() ? "/" : at) + ": " + what);
  }

  // Turns a key into one JSON pointer token. Working character by character keeps the "~" of an
  // escape from being escaped again: "a/b~c" gives "a~1b~0c".
  static std::string escape(std::string_view key) {
    std::string out;
    for (char c : key) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
    return out;
  }

  // Reports a value that is not an object itself, so callers that test is_object() afterwards can
  // return without a second report.
  void members(const json& obj, const std::string& at, const Keys& allowed) {
    if (!obj.is_object()) return bad(at, "not an object");
    for (const auto& [key, value] : obj.items()) {
      if (!allowed.contains(key) && !key.starts_with("x-")) bad(at, "unknown member " + key);
    }
  }

  // Returns true just when the member is there with this kind, so a caller may then read it
  // without further tests. The kind is compared exactly, and the library keeps signed, unsigned
  // and floating numbers as separate kinds; the callers here ask for strings and objects. The
  // contains test must come first, since operator[] on a const object requires the key to exist.
  bool need(const json& obj, const std::string& at, const std::string& key, json::value_t kind) {
    if (!obj.is_object() || !obj.contains(key)) {
      bad(at, "missing " + key);
      return false;
    }
    if (obj[key].type() != kind) {
      bad(at + "/" + key, "wrong kind of value");
      return false;
    }
    return true;
  }

  void servers(const json& list, const std::string& at) {
    if (!list.is_array()) return bad(at, "not an array");
    // An entry that is not an object fails in need() and is reported as missing its url.
    for (std::size_t i = 0; i < list.size(); ++i)
      need(list[i], at + "/" + std::to_string(i), "url", json::value_t::string);
  }

  void pathKey(const std::string& path, const std::string& at) {
    if (!path.starts_with("/")) bad(at, "a path must begin with /");
    static const std::regex kTemplate(R"(\{[^{}/]+\})");
    // Replaces each complete {name} by "x", so a brace that is left over has no partner:
    // "/a/{id}/b" becomes "/a/x/b", while "/a/{id" keeps its brace. "{}" stays too, because a name
    // needs at least one character.
    const std::string bare = std::regex_replace(path, kTemplate, "x");
    if (bare.find_first_of("{}") != std::string::npos) bad(at, "unbalanced path template");
    // Needs a test of its own, since "{path...}" is a complete template to the expression above.
    if (path.find("...") != std::string::npos) bad(at, "a router wildcard in the path");
  }

  // The path item's own parameters and those of its operations are checked as separate lists, so
  // an operation may repeat a parameter of its path to override it.
  void pathItem(const json& item, const std::string& at) {
    members(item, at, kPathItemKeys);
    if (!item.is_object()) return;
    if (item.contains("parameters")) parameters(item["parameters"], at + "/parameters");
    for (const auto& [method, op] : item.items()) {
      if (kMethods.contains(method)) operation(op, at + "/" + method);
    }
  }

  void operation(const json& op, const std::string& at) {
    // members() has already reported an operation that is not an object; the return below just
    // ends the work on it.
    members(op, at, kOperationKeys);
    if (!op.is_object()) return;
    for (const char* text : {"summary", "description", "operationId"}) {
      if (op.contains(text) && !op[text].is_string()) bad(at + "/" + text, "not a string");
    }
    if (op.contains("parameters")) parameters(op["parameters"], at + "/parameters");
    if (op.contains("requestBody")) requestBody(op["requestBody"], at + "/requestBody");
    if (op.contains("security")) security(op["security"], at + "/security");
    if (!op.contains("responses")) return bad(at, "an operation without responses");
    const json& responses = op["responses"];
    // Nothing is left to look at in an empty or misshapen list of responses, so the operation's
    // check ends here.
    if (!responses.is_object() || responses.empty()) return bad(at + "/responses", "empty");
    // regex_match takes the whole key: "404" and "4XX" pass, "4xx", "600" and "4040" do not.
    // "default" is let through separately below.
    static const std::regex kCode("[1-5](\\d\\d|XX)");
    for (const auto& [code, response] : responses.items()) {
      const std::string where = at + "/responses/" + code;
      if (code != "default" && !std::regex_match(code, kCode)) bad(where, "not a status code");
      // A reference has no description of its own to ask for; that it points at something is found
      // out by refs().
      if (response.contains("$ref")) continue;
      members(response, where, kResponseKeys);
      need(response, where, "description", json::value_t::string);
      if (response.contains("content")) content(response["content"], where + "/content");
    }
  }

  void parameters(const json& list, const std::string& at) {
    if (!list.is_array()) return bad(at, "not an array");
    // A parameter is identified by name and location together, so "id" in the path and "id" in the
    // query are two different ones. The set belongs to this call and covers one list.
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& p = list[i];
      const std::string where = at + "/" + std::to_string(i);
      if (p.contains("$ref")) continue;
      members(p, where, kParameterKeys);
      // Without a name and a location the remaining checks have nothing to go by, so the loop
      // moves to the next parameter.
      if (!need(p, where, "name", json::value_t::string) ||
          !need(p, where, "in", json::value_t::string))
        continue;
      const std::string in = p["in"];
      if (in != "query" && in != "header" && in != "path" && in != "cookie")
        bad(where + "/in", "unknown location " + in);
      // A missing "required" reads as false, so a path parameter has to state true.
      if (in == "path" && p.value("required", false) != true)
        bad(where, "a path parameter must be required");
      if (p.contains("required") && !p["required"].is_boolean())
        bad(where + "/required", "not a boolean");
      // Equal answers mean that both are there or neither is; both cases break the rule.
      if (p.contains("schema") == p.contains("content"))
        bad(where, "needs exactly one of schema and content");
      if (p.contains("schema")) schema(p["schema"], where + "/schema");
      // insert reports false in second when the pair was there already, so the later of two equal
      // parameters is the one reported.
      if (!seen.insert({p["name"].get<std::string>(), in}).second)
        bad(where, "a parameter listed twice");
    }
  }

  void requestBody(const json& body, const std::string& at) {
    // What the reference points at is not checked from here; refs() makes sure the target exists.
    if (body.contains("$ref")) return;
    members(body, at, kRequestBodyKeys);
    if (body.contains("required") && !body["required"].is_boolean())
      bad(at + "/required", "not a boolean");
    // need() has reported a missing or misshapen content by the time it returns false, so the
    // inside is entered just for an object.
    if (need(body, at, "content", json::value_t::object)) {
      if (body["content"].empty()) bad(at + "/content", "empty");
      content(body["content"], at + "/content");
    }
  }

  void content(const json& media, const std::string& at) {
    if (!media.is_object()) return bad(at, "not an object");
    for (const auto& [type, m] : media.items()) {
      const std::string where = at + "/" + escape(type);
      // The key has to look like "application/json". Its slash is escaped in the pointer, which
      // then ends in "/content/application~1json".
      if (type.find('/') == std::string::npos) bad(where, "not a media type");
      members(m, where, kMediaKeys);
      if (m.contains("schema")) schema(m["schema"], where + "/schema");
    }
  }

  // Checks security requirements for the document and for single operations. An empty requirement
  // object names no scheme and passes; in OpenAPI that stands for access without credentials.
  void security(const json& list, const std::string& at) {
    if (!list.is_array()) return bad(at, "not an array");
    // Stays null when the document declares no schemes, and then each scheme a requirement names
    // is reported as undeclared.
    const json* schemes = nullptr;
    if (doc_.contains("components") && doc_["components"].contains("securitySchemes"))
      schemes = &doc_["components"]["securitySchemes"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string where = at + "/" + std::to_string(i);
      if (!list[i].is_object()) {
        bad(where, "not an object");
        continue;
      }
      for (const auto& [name, scopes] : list[i].items()) {
        if (schemes == nullptr || !schemes->contains(name)) bad(where, "undeclared scheme " + name);
        if (!scopes.is_array()) bad(where + "/" + name, "scopes are not an array");
      }
    }
  }

  // Goes into security schemes and schemas. For the other groups this method checks the group's
  // name, and references inside them are still found by refs().
  void components(const json& c, const std::string& at) {
    members(c, at, kComponentKeys);
    if (!c.is_object()) return;
    if (c.contains("securitySchemes")) {
      for (const auto& [name, s] : c["securitySchemes"].items()) {
        const std::string where = at + "/securitySchemes/" + escape(name);
        members(s, where, kSchemeKeys);
        // The rules below depend on the type, so a scheme without a readable one is left after
        // this report.
        if (!need(s, where, "type", json::value_t::string)) continue;
        const std::string type = s["type"];
        if (type == "apiKey") {
          need(s, where, "name", json::value_t::string);
          // A missing "in" reads as "" and is reported together with unknown locations. "path" is
          // not among the places an API key may sit.
          const std::string in = s.value("in", "");
          if (in != "query" && in != "header" && in != "cookie") bad(where, "apiKey needs in");
        } else if (type == "http") {
          need(s, where, "scheme", json::value_t::string);
        } else if (type != "oauth2" && type != "openIdConnect" && !(v31_ && type == "mutualTLS")) {
          bad(where + "/type", "unknown scheme type " + type);
        }
      }
    }
    if (c.contains("schemas")) {
      for (const auto& [name, s] : c["schemas"].items()) schema(s, at + "/schemas/" + escape(name));
    }
  }

  // Checks one schema and calls itself for "items" and for each entry of "properties". It stops at
  // a reference instead of following it, so a schema that refers to itself, such as a tree node,
  // cannot make it run for ever.
  void schema(const json& s, const std::string& at) {
    if (!s.is_object()) return bad(at, "a schema that is not an object");
    if (s.contains("$ref")) {
      // 3.0 ignores the siblings of a reference; a document that has them says something it
      // does not mean.
      if (!v31_ && s.size() != 1) bad(at, "members beside $ref");
      return;
    }
    members(s, at, kSchemaKeys);
    // The two versions differ here: "const" came with 3.1, and "nullable" was dropped there in
    // favour of the type "null".
    if (!v31_ && s.contains("const")) bad(at, "const needs OpenAPI 3.1");
    if (v31_ && s.contains("nullable")) bad(at, "nullable is not OpenAPI 3.1");
    if (s.contains("nullable") && !s["nullable"].is_boolean()) bad(at, "nullable not a boolean");
    if (s.contains("description") && !s["description"].is_string())
      bad(at + "/description", "not a string");
    // Stays empty when the type is missing or not accepted, so the array rule below does not add a
    // second report for a type already turned down.
    std::string type;
    if (s.contains("type")) {
      // The string test stands first because get<std::string>() throws on another kind of value.
      if (!s["type"].is_string() || !kTypes.contains(s["type"].get<std::string>()) ||
          (!v31_ && s["type"] == "null"))
        bad(at + "/type", "not a schema type");
      else
        type = s["type"];
    }
    if (type == "array" && !s.contains("items")) bad(at, "an array without items");
    if (s.contains("items")) schema(s["items"], at + "/items");
    if (s.contains("properties")) {
      if (!s["properties"].is_object()) {
        bad(at + "/properties", "not an object");
      } else {
        for (const auto& [name, p] : s["properties"].items())
          schema(p, at + "/properties/" + escape(name));
      }
    }
    if (s.contains("required")) {
      // A required name must be a string, occur once and be among the properties of this same
      // schema. With ["id", "id"] the second entry is reported. The tests form one chain, so
      // get<std::string>() runs just on strings.
      const json& req = s["required"];
      std::set<std::string> names;
      if (!req.is_array()) bad(at + "/required", "not an array");
      for (const auto& name : req) {
        if (!name.is_string() || !names.insert(name.get<std::string>()).second)
          bad(at + "/required", "not a list of distinct names");
        else if (!s.contains("properties") || !s["properties"].contains(name.get<std::string>()))
          bad(at + "/required", "names no property " + name.get<std::string>());
      }
    }
    if (s.contains("enum")) {
      if (!s["enum"].is_array() || s["enum"].empty()) bad(at + "/enum", "not a non-empty list");
      // The default is compared as a JSON value, so the string "1" does not match the number 1.
      if (s.contains("default") &&
          std::find(s["enum"].begin(), s["enum"].end(), s["default"]) == s["enum"].end())
        bad(at + "/default", "not one of the enum values");
    }
  }

  // Every "$ref" anywhere in the document points at a value inside it.
  void refs(const json& node, const std::string& at) {
    // The pointer grows with the descent, by escaped key in objects and by index in arrays. A
    // "$ref" ends its branch; other values are entered, and plain ones such as strings or numbers
    // end the recursion.
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) {
        if (key == "$ref") {
          if (!value.is_string() || !resolves(value.get<std::string>()))
            bad(at + "/$ref", "does not resolve: " + value.dump());
        } else {
          refs(value, at + "/" + escape(key));
        }
      }
    } else if (node.is_array()) {
      for (std::size_t i = 0; i < node.size(); ++i) refs(node[i], at + "/" + std::to_string(i));
    }
  }

  bool resolves(const std::string& ref) const {
    // References to other documents, such as "other.json#/X", count as unresolved.
    if (!ref.starts_with("#/")) return false;
    try {
      // Dropping the "#" leaves a JSON pointer: "#/components/schemas/X" becomes
      // "/components/schemas/X". A malformed one, for example with a "~" not followed by 0 or 1,
      // throws, and that counts as unresolved too.
      return doc_.contains(json::json_pointer(ref.substr(1)));
    } catch (const json::exception&) {
      return false;
    }
  }

  const json& doc_;
  // Set once at the start of Run and read by the version-dependent rules.
  bool v31_ = false;
  std::vector<std::string> problems_;
};

// A value held against a schema of the document: its type (with "nullable", "format" int64
// and "enum"), the members of an object and the items of an array, through "$ref". A member
// the schema does not describe counts as a problem too: the check is of a document that
// describes what the server sends.
class ValueChecker {
 public:
  explicit ValueChecker(const json& doc) : doc_(doc) {}

  // Moves the problems out, so the object is meant for one call. The pointers describe places in
  // the value, not in the schema, and begin at its root.
  std::vector<std::string> Run(const json& schema, const json& value) {
    check(schema, value, "", 0);
    return std::move(problems_);
  }

 private:
  void bad(const std::string& at, const std::string& what) {
    problems_.push_back((at.empty() ? "/" : at) + ": " + what);
  }

  // Follows a chain of references to a schema that has none, or reports why it cannot and returns
  // null. The result points into the document or is the schema passed in, so it is valid as long
  // as those are.
  const json* resolve(const json& s, const std::string& at) {
    const json* out = &s;
    for (int hops = 0; out->is_object() && out->contains("$ref"); ++hops) {
      const json& ref = (*out)["$ref"];
      // The hop limit ends a circle of references, as when A refers to B and B back to A. Hops 0
      // to 16 are followed, so a chain of 17 references still works and the next one is reported.
      if (hops > 16 || !ref.is_string() || !ref.get<std::string>().starts_with("#/")) {
        bad(at, "unusable $ref " + ref.dump());
        return nullptr;
      }
      try {
        out = &doc_.at(json::json_pointer(ref.get<std::string>().substr(1)));
      } catch (const json::exception&) {
        bad(at, "$ref to nothing: " + ref.dump());
        return nullptr;
      }
    }
    return out;
  }

  // An integer also passes as "number", but 3.0 does not pass as "integer", because the parser
  // stores it as floating point. An unknown type name matches nothing.
  static bool ofType(const std::string& type, const json& v) {
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer();
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    if (type == "null") return v.is_null();
    return false;
  }

  // Resolves the schema first, then compares type, range, enum and contents in that order. The
  // depth grows by one with each level of the value, while reference chains are bounded separately
  // in resolve().
  void check(const json& in, const json& v, const std::string& at, int depth) {
    if (depth > 64) return bad(at, "nested too deep");
    const json* found = resolve(in, at);
    if (!found) return;
    const json& s = *found;
    if (!s.is_object()) return bad(at, "schema is not an object");
    // Has to come before the type test, which would turn null down for a nullable string. It also
    // skips the enum test, so null need not be listed there.
    if (v.is_null() && s.value("nullable", false)) return;
    const std::string type = s.value("type", "");
    // A schema without a type accepts every kind here. After a mismatch the check stops, since the
    // remaining rules were written for another kind of value.
    if (!type.empty() && !ofType(type, v))
      return bad(at, "a " + std::string(v.type_name()) + " where the schema says " + type);
    // The parser stores non-negative integers as unsigned, so just those can exceed the signed
    // range: 9223372036854775807 passes and 9223372036854775808 is reported.
    if (s.value("format", "") == "int64" && v.is_number_integer() && v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      bad(at, "beyond int64");
    if (s.contains("enum") && std::find(s["enum"].begin(), s["enum"].end(), v) == s["enum"].end())
      bad(at, "not one of the enum values: " + v.dump());
    // The array's single item schema holds for each element, and the index goes into the pointer:
    // the third element is "/2".
    if (v.is_array() && s.contains("items")) {
      for (std::size_t i = 0; i < v.size(); ++i)
        check(s["items"], v[i], at + "/" + std::to_string(i), depth + 1);
    }
    // The loop goes over the members of the value, so a property that the schema lists and the
    // value lacks is not reported. An object whose schema has no "properties" is not looked into.
    if (v.is_object() && s.contains("properties")) {
      const json& props = s["properties"];
      for (const auto& [name, member] : v.items()) {
        if (!props.contains(name)) {
          bad(at + "/" + name, "not described by the schema");
          continue;
        }
        check(props[name], member, at + "/" + name, depth + 1);
      }
    }
  }

  const json& doc_;
  std::vector<std::string> problems_;
};

}  // namespace

// Each call builds its own checker, so problems from one document do not carry over to the next.
std::vector<std::string> CheckOpenAPI(const json& doc) { return Checker(doc).Run(); }

std::vector<std::string> CheckValue(const json& doc, const json& schema, const json& value) {
  return ValueChecker(doc).Run(schema, value);
}

}  // namespace wendrix::testing
