// The info page, the pipeline reference as JSON and the two OpenAPI documents: the API's, built
// from the operation table, and the webhook payloads'.
#include "server/info.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/admin/update_panel.h"
#include "server/api_table.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "webhook/openapi.h"

namespace wendrix::server {

namespace {

void plain500(http::ResponseWriter& w, const Error& err) { http::WriteError(w, err.Text(), 500); }

using ojson = nlohmann::ordered_json;

void writeJSONDoc(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// A JSON document as a value tree, so the page writes it into its JSON data blocks as JSON
// (a text would be written as one JSON string).
tmpl::Value jsonValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return tmpl::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return tmpl::Value(static_cast<long long>(j.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return tmpl::Value(static_cast<unsigned long long>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return tmpl::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return tmpl::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      tmpl::List out;
      for (const auto& item : j) out.push_back(jsonValue(item));
      return tmpl::Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      tmpl::Map out;
      for (const auto& [key, item] : j.items()) out[key] = jsonValue(item);
      return tmpl::Value(std::move(out));
    }
    default:
      return tmpl::Value();
  }
}

tmpl::Value parsedJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? tmpl::Value() : jsonValue(j);
}

tmpl::Value specValue(const cispec::Doc& doc) {
  tmpl::List sections;
  for (const cispec::Section& s : doc.Sections) {
    tmpl::List items;
    for (const cispec::Item& i : s.Items) {
      items.push_back(
          tmpl::Value(tmpl::Map{{"Name", i.Name}, {"Meaning", i.Meaning}, {"Where", i.Where}}));
    }
    tmpl::List presets;
    for (const cispec::PresetRow& p : s.Presets) {
      tmpl::List tools;
      for (const std::string& t : p.Tools) tools.push_back(tmpl::Value(t));
      presets.push_back(tmpl::Value(
          tmpl::Map{{"Name", p.Name}, {"Base", p.Base}, {"Tools", tmpl::Value(std::move(tools))}}));
    }
    tmpl::List lines;
    for (const std::string& l : s.Lines) lines.push_back(tmpl::Value(l));
    sections.push_back(tmpl::Value(tmpl::Map{{"ID", s.ID},
                                             {"Title", s.Title},
                                             {"Intro", s.Intro},
                                             {"Kind", s.Kind},
                                             {"Items", tmpl::Value(std::move(items))},
                                             {"Lines", tmpl::Value(std::move(lines))},
                                             {"Presets", tmpl::Value(std::move(presets))}}));
  }
  return tmpl::Value(tmpl::Map{{"File", doc.File},
                               {"Example", doc.Example},
                               {"Sections", tmpl::Value(std::move(sections))}});
}

std::string_view scopeClassName(access::ScopeClass c) {
  switch (c) {
    case access::ScopeClass::kNone:
      return "none";
    case access::ScopeClass::kAPIRead:
      return "api_read";
    case access::ScopeClass::kAPIWrite:
      return "api_write";
    case access::ScopeClass::kRepoRead:
      return "repo_read";
    case access::ScopeClass::kRepoWrite:
      return "repo_write";
    case access::ScopeClass::kAdmin:
      return "admin";
    case access::ScopeClass::kRunnersRead:
      return "runners_read";
    case access::ScopeClass::kRunnersWrite:
      return "runners_write";
  }
  return "unknown";
}

// Who may call, as OpenAPI security requirements: public rows need nothing, public_or_token
// rows take a token or nothing ({}), the others a token in one of the three places.
ojson securityOf(apiAuth auth) {
  if (auth == apiAuth::kPublic) return ojson::array();
  ojson any = ojson::array();
  if (auth == apiAuth::kPublicOrToken) any.push_back(ojson::object());
  for (const char* scheme : {"privateToken", "bearer", "basic"})
    any.push_back(ojson{{scheme, ojson::array()}});
  return any;
}

struct OpenAPIPath {
  std::string path;  // The router pattern's path with "{name...}" written as "{name}".
  ojson parameters;  // One path parameter per named segment.
};

OpenAPIPath openAPIPath(std::string_view pattern) {
  OpenAPIPath out{"", ojson::array()};
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out.path += pattern.substr(at);
      break;
    }
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    const bool rest = name.ends_with("...");
    if (rest) name.remove_suffix(3);
    out.path += pattern.substr(at, open - at);
    out.path += "{" + std::string(name) + "}";
    ojson param = ojson::object();
    param["name"] = name;
    param["in"] = "path";
    param["required"] = true;
    if (rest) param["description"] = "The rest of the path; it may hold \"/\".";
    param["schema"] = ojson{{"type", "string"}};
    out.parameters.push_back(std::move(param));
    at = close + 1;
  }
  return out;
}

}  // namespace

std::string apiOpenAPI() {
  ojson paths = ojson::object();
  auto add = [&paths](const apiRoute& row) {
    OpenAPIPath p = openAPIPath(row.Path);
    const std::string method = base::ToLower(row.Method);
    ojson op = ojson::object();
    op["summary"] = row.Summary;
    if (!p.parameters.empty()) op["parameters"] = std::move(p.parameters);
    op["security"] = securityOf(row.Auth);
    op["x-scope-class"] = scopeClassName(row.Class);
    op["x-auth"] = apiAuthName(row.Auth);
    op["responses"] = ojson{
        {"default", {{"description", "The answer; a failure is {\"message\": text} in JSON."}}}};
    paths[p.path][method] = std::move(op);
  };
  add(openAPIRoute());
  for (const apiRoute& row : apiRoutes()) add(row);

  ojson doc = ojson::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {
      {"title", "Wendrix API"},
      {"version", "1"},
      {"description",
       "The JSON API. A personal access token goes in the header PRIVATE-TOKEN, as a bearer "
       "token or as the password of HTTP basic authentication. x-scope-class names what the "
       "token's scopes must allow (none, api_read, api_write, repo_read, repo_write, admin, "
       "runners_read, runners_write); x-auth who may call (token, public, token_or_job, "
       "public_or_token)."}};
  doc["paths"] = std::move(paths);
  doc["components"] = {
      {"securitySchemes",
       {{"privateToken", {{"type", "apiKey"}, {"in", "header"}, {"name", "PRIVATE-TOKEN"}}},
        {"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
        {"basic", {{"type", "http"}, {"scheme", "basic"}}}}}};
  return jsonText(doc) + "\n";
}

Result<CIDocument> ciDocument(const Server& srv, std::string_view lang) {
  auto overrides = srv.Cfg.CI.ImageOverrides();
  auto presets = images::Effective(overrides.value_or(std::map<std::string, images::Override>{}));
  if (!presets) return Fail(presets.error());
  CIDocument out;
  out.Doc = cispec::Build(lang, *presets);
  out.JSON = cispec::Marshal(out.Doc);
  return out;
}

void infoPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto doc = ciDocument(srv, langOf(r).Code());
  if (!doc) return plain500(w, doc.error());
  View v = srv.view(w, r, "title.info");
  v.Page = "info";
  v.Set("Info", true);
  v.Set("Spec", specValue(doc->Doc));
  v.Set("SpecJSON", parsedJSON(doc->JSON));
  v.Set("APIJSON", parsedJSON(apiIndex()));
  v.Set("HookDoc", std::string(webhook::Example()));
  v.Set("IssueDoc", std::string(webhook::IssueExample()));
  attachUpdate(srv, v, r);
  srv.render(w, "info", std::move(v));
}

void ciSpec(Server& srv, http::ResponseWriter& w, http::Request& r) {
  std::string lang = "en";
  if (std::string asked = r.Query().Get("lang"); !asked.empty()) lang = i18n::Parse(asked).Code();
  auto doc = ciDocument(srv, lang);
  if (!doc) return plain500(w, doc.error());
  writeJSONDoc(w, doc->JSON);
}

void webhookSpec(Server&, http::ResponseWriter& w, http::Request&) {
  writeJSONDoc(w, webhook::OpenAPI());
}

void openAPI(Server&, http::ResponseWriter& w, http::Request&) {
  // The table never changes while the program runs, and neither does its document.
  static const std::string doc = apiOpenAPI();
  writeJSONDoc(w, doc);
}

}  // namespace wendrix::server
