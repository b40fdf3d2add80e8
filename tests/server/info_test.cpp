// The info page and the reference documents: languages, headers, the JSON data blocks, the
// pipeline file reference with its presets, and a preset override the image presets refuse.
#include "server/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "images/images.h"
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
  // Both blocks are the documents as the API serves them, byte for byte: the index's route
  // entries keep their record order (method, path, summary, auth), the reference its own.
  EXPECT_THAT(body, HasSubstr(">" + apiIndex() + "</script>"));
  EXPECT_THAT(body, HasSubstr(R"("routes":[{"method":"GET","path":"/api/v1/openapi.json",)"
                              R"("summary":"OpenAPI document","auth":"public"},)"));
  // Unlike the index, the reference is compared by its first 200 bytes only.
  EXPECT_THAT(body, HasSubstr(">" + site.Do("GET", "/api/v1/ci/spec")->Body().substr(0, 200)));
  // The summary of publishing for an existing tag, word for word in the index and the document.
  const std::string existingTag =
      "Publish a new release for a git tag that already exists. Job token only: the running job "
      "must belong to this repository and to a push pipeline of refs/tags/{tag}. Maintainer or "
      "instance admin. Create-only, so an existing release is 409. Does not create, move, or "
      "delete the tag. Assets come from successful jobs of that same pipeline.";
  // The path, the summary and its closing quote are matched as one piece, so extra words at either
  // end of the summary would fail. The check on the OpenAPI document finds the text anywhere in
  // it.
  EXPECT_THAT(apiIndex(),
              HasSubstr(R"("path":"/api/v1/repos/{owner}/{repo}/releases/{tag}/assets",)"
                        R"("summary":")" +
                        existingTag + "\""));
  EXPECT_THAT(site.Do("GET", "/api/v1/openapi.json")->Body(), HasSubstr(existingTag));

  struct Case {
    std::string name, target, heading;
  };
  // The heading tells which language was served: the code is matched without regard to case, and a
  // language the reference does not have gets English, not an error.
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
    // Any section may hold the heading, so this loop does not depend on the order of the sections.
    for (const auto& s : doc["sections"]) found = found || s["title"] == c.heading;
    EXPECT_TRUE(found) << c.name << ": " << w->Body().substr(0, 400);
  }
  // The webhook payloads as receivers get them: the four sample documents and the issue's,
  // each in full and escaped as page text.
  for (const std::string& sample : {webhook::Example(), webhook::IssueExample()}) {
    // With an empty sample the next check would look for an empty code element and say nothing
    // about the payload.
    ASSERT_FALSE(sample.empty());
    EXPECT_THAT(body, HasSubstr("<code>" + base::HTMLEscape(sample) + "</code>"));
  }

  auto hooks = site.Do("GET", "/api/v1/webhooks/openapi.json");
  ASSERT_EQ(hooks->Code(), 200);
  EXPECT_EQ(hooks->SentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(hooks->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(hooks->Body(), webhook::OpenAPI()) << "the document's bytes as they are";
}

TEST(Info, WorksWithoutStorage) {
  // These pages describe the server itself, so they have to answer even when no storage path is
  // set.
  Site site(Options{.storage = ""});
  for (const char* path :
       {"/-/info", "/api/v1/ci/spec", "/api/v1/openapi.json", "/api/v1/webhooks/openapi.json"}) {
    EXPECT_EQ(site.Do("GET", path)->Code(), 200) << path;
  }
}

// The reference with its texts blanked: what every language shares.
nlohmann::ordered_json skeleton(nlohmann::ordered_json j) {
  // The argument is a copy, so the caller's document keeps its texts. An ordered_json compares its
  // keys in order, so two skeletons are equal only if their keys stand in the same order as well.
  for (auto& s : j["sections"]) {
    s["title"] = "";
    // Indexing a missing key would add it. The test for the key keeps a section without an intro
    // different from one that has an intro in the other language.
    if (s.contains("intro")) s["intro"] = "";
    for (const char* list : {"items", "variables"}) {
      if (!s.contains(list)) continue;
      for (auto& e : s[list]) {
        e["summary"] = "";
        if (e.contains("where")) e["where"] = "";
      }
    }
    // The lines become empty strings but stay in the list, so a translation with one line fewer
    // still shows up as a difference.
    if (s.contains("lines"))
      for (auto& l : s["lines"]) l = "";
  }
  return j;
}

TEST(Info, CISpecInEveryLanguage) {
  Site site;
  auto en = site.Do("GET", "/api/v1/ci/spec");
  ASSERT_EQ(en->Code(), 200);
  ASSERT_TRUE(en->Body().ends_with("}\n"));
  // The rules intro's "&&", escaped as every JSON answer escapes it.
  EXPECT_THAT(en->Body(), HasSubstr("\\u0026\\u0026"));
  const auto doc = nlohmann::ordered_json::parse(en->Body());
  std::vector<std::size_t> sizes;
  for (const auto& s : doc["sections"]) {
    for (const char* list : {"items", "variables", "lines"})
      if (s.contains(list)) sizes.push_back(s[list].size());
  }
  // One number for each list found, in section order. The presets are under a key that is not
  // collected, so they add none. A new item or variable in the reference changes a number here.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 23, 4, 39, 12}));
  // Fixes which section has index 3, because the comparison of titles further down relies on it.
  EXPECT_EQ(doc["sections"][3]["title"], "Predefined variables");

  struct Case {
    std::string name, target;
    bool english;
  };
  // An unknown code and an empty one must give the English answer byte for byte. Cuneiform counts
  // as a translation here, although the help pages fall back to English for it.
  const Case kCases[] = {
      {"Dutch", "/api/v1/ci/spec?lang=nl", false},
      {"an unknown code", "/api/v1/ci/spec?lang=xx", true},
      {"empty", "/api/v1/ci/spec?lang=", true},
      {"cuneiform", "/api/v1/ci/spec?lang=cuneiform", false},
  };
  for (const Case& c : kCases) {
    auto w = site.Do("GET", c.target);
    ASSERT_EQ(w->Code(), 200) << c.name;
    if (c.english) {
      EXPECT_EQ(w->Body(), en->Body()) << c.name;
      continue;
    }
    const auto other = nlohmann::ordered_json::parse(w->Body());
    EXPECT_EQ(skeleton(other), skeleton(doc)) << c.name << ": only texts differ";
    // Equal skeletons alone would also pass if English were served for every code, so one title
    // has to differ.
    EXPECT_NE(other["sections"][3]["title"], doc["sections"][3]["title"]) << c.name;
  }
  EXPECT_THAT(site.Do("GET", "/api/v1/ci/spec?lang=nl")->Body(),
              HasSubstr("\"Vooraf gedefinieerde variabelen\""));
}

TEST(Info, ConfiguredPresets) {
  Site site;
  // The preset is put into the configuration of a site that is already built; the answer is made
  // from the configuration as it is at the request, which is why the change further down shows in
  // the next one.
  site.srv.Cfg.CI.Presets["team/tools"] = config::PresetConfig{.Image = "alpine:3.20"};
  auto w = site.Do("GET", "/api/v1/ci/spec");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  const auto doc = nlohmann::json::parse(w->Body());
  const auto& presets = doc["sections"][5]["presets"];
  ASSERT_FALSE(presets.empty());
  // The configured name comes after the built-in presets, so it is the last entry, while the first
  // is still one built from a Dockerfile.
  EXPECT_EQ(presets.back()["name"], "team/tools");
  EXPECT_EQ(presets.back()["mode"], "image");
  EXPECT_EQ(presets.back()["from"], "alpine:3.20");
  // A ready image has an empty list of tools, not null.
  EXPECT_EQ(presets.back()["tools"], nlohmann::json::array());
  EXPECT_EQ(presets.front()["mode"], "dockerfile");

  // A Dockerfile that is not there: the error's text, as plain text, on both.
  wendrix::testing::TempDir dir;
  site.srv.Cfg.CI.Presets["gone"] = config::PresetConfig{.Dockerfile = dir.Sub("Dockerfile")};
  auto spec = site.Do("GET", "/api/v1/ci/spec");
  EXPECT_EQ(spec->Code(), 500);
  // The same overrides are resolved directly to get the expected error, so the test does not fix
  // its wording. The star shows where the refusal arises: reading the overrides succeeds, and
  // Effective is what fails.
  auto refused = images::Effective(*site.srv.Cfg.CI.ImageOverrides());
  ASSERT_FALSE(refused);
  EXPECT_THAT(spec->Body(), HasSubstr(refused.error().Text()));
  EXPECT_EQ(site.Do("GET", "/-/info")->Code(), 500);
}

TEST(Info, PageShowsTheReferenceAsTables) {
  Site site;
  site.srv.Cfg.CI.Presets["team/tools"] = config::PresetConfig{.Image = "alpine:3.20"};
  auto page = site.Do("GET", "/-/info");
  ASSERT_EQ(page->Code(), 200);
  const std::string& body = page->Body();
  for (const char* id : {"pipeline", "jobs", "rules", "variables", "differences", "presets"})
    EXPECT_THAT(body, HasSubstr(std::string("<section class=\"card\" id=\"") + id + "\">")) << id;
  // The second column says where a variable can be used. The two rows differ on purpose: the API
  // address is also there for rules, the job token only inside the container.
  EXPECT_THAT(body, HasSubstr("<td><code>CI_API_URL</code></td><td>Rules and container</td>"));
  EXPECT_THAT(body, HasSubstr("<td><code>CI_JOB_TOKEN</code></td><td>Container only</td>"));
  EXPECT_THAT(body, HasSubstr("<td><code>doNotInterrupt</code></td>"));
  // For a preset with an image, the row shows the image itself and says that nothing is built.
  EXPECT_THAT(body, HasSubstr("<td><code>team/tools</code></td><td>alpine:3.20</td>"
                              "<td>ready image, used as it is</td>"));
  EXPECT_THAT(body, HasSubstr("<li>include reads only local files of the same repository.</li>"));
  EXPECT_THAT(body, HasSubstr("<a href=\"/-/info#differences\">Differences</a>"));
}

TEST(Info, RefusedPresetOverrideIsAServerError) {
  Site site;
  // An image name that starts with a dash and holds a space is refused when the presets are
  // resolved, not when it is set here.
  site.srv.Cfg.CI.Presets["node"] = config::PresetConfig{.Image = "-bad image"};
  auto page = site.Do("GET", "/-/info");
  EXPECT_EQ(page->Code(), 500);
  auto spec = site.Do("GET", "/api/v1/ci/spec");
  EXPECT_EQ(spec->Code(), 500);
  // The failure stays with the pages that need the presets; the help index still answers.
  EXPECT_EQ(site.Do("GET", "/help")->Code(), 200);
}

}  // namespace
}  // namespace wendrix::server::testing
