// The info page and the two reference documents: languages, headers, the JSON data blocks and
// a preset override the image presets refuse.
#include "server/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "site.h"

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
  auto hooks = site.Do("GET", "/api/v1/webhooks/openapi.json");
  ASSERT_EQ(hooks->Code(), 200);
  EXPECT_EQ(hooks->SentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(nlohmann::json::parse(hooks->Body())["openapi"], "3.1.0");
}

TEST(Info, WorksWithoutStorage) {
  Site site(Options{.storage = ""});
  for (const char* path : {"/-/info", "/api/v1/ci/spec", "/api/v1/webhooks/openapi.json"}) {
    EXPECT_EQ(site.Do("GET", path)->Code(), 200) << path;
  }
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
