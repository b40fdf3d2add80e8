// The info page and the reference documents: languages, headers, the JSON data blocks, a
// preset override the image presets refuse, and the API's OpenAPI document against the
// operation table.
#include "server/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "server/api_table.h"
#include "site.h"
#include "webhook/openapi.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;

TEST(Info, PageAndDocuments) {
  Site site;
  auto page = site.Do("GET", "/-/info");
  ASSERT_EQ(page->Code(), 200);
  const std::string& body = page->Body();
  EXPECT_THAT(body, HasSubstr("wend-ci-cd.yml"));
  EXPECT_THAT(body, HasSubstr("id=\"variables\""));
  EXPECT_THAT(body, HasSubstr("CI_COMMIT_SHA"));
  EXPECT_THAT(body, HasSubstr("href=\"/-/info#presets\""));
  // The data blocks hold JSON documents, not JSON strings.
  EXPECT_THAT(body, HasSubstr("<script type=\"application/json\" id=\"wendrix-ci-spec\">{"));
  EXPECT_THAT(body, HasSubstr("<script type=\"application/json\" id=\"wendrix-api\">{"));

  struct Case {
    std::string name, target, heading;
  };
  const Case kCases[] = {
      {"without lang", "/api/v1/ci/spec", "Predefined variables"},
      {"French in capitals", "/api/v1/ci/spec?lang=FR", "Variables prédéfinies"},
      {"unknown language", "/api/v1/ci/spec?lang=es", "Predefined variables"},
  };
  for (const Case& c : kCases) {
    auto w = site.Do("GET", c.target);
    ASSERT_EQ(w->Code(), 200) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store") << c.name;
    auto doc = nlohmann::json::parse(w->Body());
    EXPECT_EQ(doc["file"], "wend-ci-cd.yml") << c.name;
    bool found = false;
    for (const auto& s : doc["sections"]) found = found || s["title"] == c.heading;
    EXPECT_TRUE(found) << c.name << ": " << w->Body().substr(0, 400);
  }
  // The webhook payloads as receivers get them: the four sample documents and the issue's,
  // each in full and escaped as page text.
  for (const std::string& sample : {webhook::Example(), webhook::IssueExample()}) {
    ASSERT_FALSE(sample.empty());
    EXPECT_THAT(body, HasSubstr("<code>" + base::HTMLEscape(sample) + "</code>"));
  }

  auto hooks = site.Do("GET", "/api/v1/webhooks/openapi.json");
  ASSERT_EQ(hooks->Code(), 200);
  EXPECT_EQ(hooks->SentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(nlohmann::json::parse(hooks->Body())["openapi"], "3.1.0");
}

TEST(Info, WorksWithoutStorage) {
  Site site(Options{.storage = ""});
  for (const char* path :
       {"/-/info", "/api/v1/ci/spec", "/api/v1/openapi.json", "/api/v1/webhooks/openapi.json"}) {
    EXPECT_EQ(site.Do("GET", path)->Code(), 200) << path;
  }
}

// The document's path of a row: a remainder segment "{name...}" is written "{name}".
std::string documentedPath(std::string_view pattern) {
  std::string path(pattern);
  for (auto at = path.find("...}"); at != std::string::npos; at = path.find("...}"))
    path.erase(at, 3);
  return path;
}

// The names of the path's "{...}" segments in order.
std::vector<std::string> templateNames(const std::string& path) {
  std::vector<std::string> names;
  for (auto open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1))
    names.push_back(path.substr(open + 1, path.find('}', open) - open - 1));
  return names;
}

TEST(Info, APIOpenAPIDocumentListsEveryRowOnceInTableOrder) {
  // Public, and served before a storage path is set: no token, no storage.
  Site site(Options{.storage = ""});
  auto w = site.Do("GET", "/api/v1/openapi.json");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store");
  const auto doc = nlohmann::ordered_json::parse(w->Body());
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"]["title"], "Wendrix API");
  EXPECT_TRUE(doc["info"]["version"].is_string());
  const auto& schemes = doc["components"]["securitySchemes"];
  EXPECT_EQ(schemes["privateToken"]["name"], "PRIVATE-TOKEN");

  // What the table says: the fixed row first, then every row; OpenAPI keys operations by
  // path, so the rows of one path stand together under it, the paths in the order of their
  // first row.
  std::vector<std::pair<std::string, std::vector<const apiRoute*>>> want;
  auto expect = [&want](const apiRoute& row) {
    const std::string path = documentedPath(row.Path);
    auto at =
        std::find_if(want.begin(), want.end(), [&](const auto& p) { return p.first == path; });
    if (at == want.end()) at = want.insert(want.end(), {path, {}});
    at->second.push_back(&row);
  };
  expect(openAPIRoute());
  for (const apiRoute& row : apiRoutes()) expect(row);

  const char* kClassNames[] = {"none",       "api_read", "api_write",    "repo_read",
                               "repo_write", "admin",    "runners_read", "runners_write"};
  const auto& paths = doc["paths"];
  ASSERT_EQ(paths.size(), want.size());
  std::size_t i = 0, operations = 0;
  for (const auto& [path, ops] : paths.items()) {
    SCOPED_TRACE(path);
    ASSERT_EQ(path, want[i].first);
    EXPECT_EQ(path.find("..."), std::string::npos);
    ASSERT_EQ(ops.size(), want[i].second.size());
    std::size_t j = 0;
    for (const auto& [method, op] : ops.items()) {
      const apiRoute& row = *want[i].second[j++];
      ++operations;
      EXPECT_EQ(method, base::ToLower(row.Method));
      EXPECT_EQ(op["summary"], row.Summary);
      EXPECT_EQ(op["x-auth"], apiAuthName(row.Auth));
      EXPECT_EQ(op["x-scope-class"], kClassNames[static_cast<int>(row.Class)]);
      EXPECT_FALSE(op["responses"].empty());
      // Every template segment is a required path parameter, in the path's order.
      std::vector<std::string> params;
      for (const auto& p : op.value("parameters", nlohmann::ordered_json::array())) {
        EXPECT_EQ(p["in"], "path");
        EXPECT_EQ(p["required"], true);
        EXPECT_EQ(p["schema"]["type"], "string");
        params.push_back(p["name"].get<std::string>());
      }
      EXPECT_EQ(params, templateNames(path));
      // Who may call, as security requirements naming the declared schemes.
      const auto& security = op["security"];
      switch (row.Auth) {
        case apiAuth::kPublic:
          EXPECT_EQ(security, nlohmann::ordered_json::array());
          break;
        case apiAuth::kPublicOrToken:
          ASSERT_EQ(security.size(), 4u);
          EXPECT_EQ(security[0], nlohmann::ordered_json::object()) << "no token at all";
          break;
        default:
          EXPECT_EQ(security.size(), 3u);
      }
      for (const auto& requirement : security)
        for (const auto& [scheme, scopes] : requirement.items())
          EXPECT_TRUE(schemes.contains(scheme)) << scheme;
    }
    ++i;
  }
  EXPECT_EQ(operations, apiRoutes().size() + 1);

  const auto& fixed = paths["/api/v1/openapi.json"]["get"];
  EXPECT_EQ(fixed["summary"], "OpenAPI document");
  EXPECT_EQ(fixed["x-auth"], "public");
  EXPECT_EQ(fixed["x-scope-class"], "none");
  // The remainder segment of a file path takes slashes, and says so.
  const auto& file =
      paths["/api/v1/projects/{owner}/{repo}/repository/files/{path}"]["get"]["parameters"];
  ASSERT_EQ(file.size(), 3u);
  EXPECT_THAT(file[2]["description"].get<std::string>(), HasSubstr("/"));
  EXPECT_FALSE(file[0].contains("description"));
}

TEST(Info, RefusedPresetOverrideIsAServerError) {
  Site site;
  site.srv.Cfg.CI.Presets["node"] = config::PresetConfig{.Image = "-bad image"};
  auto page = site.Do("GET", "/-/info");
  EXPECT_EQ(page->Code(), 500);
  auto spec = site.Do("GET", "/api/v1/ci/spec");
  EXPECT_EQ(spec->Code(), 500);
  EXPECT_EQ(site.Do("GET", "/help")->Code(), 200);
}

}  // namespace
}  // namespace wendrix::server::testing
