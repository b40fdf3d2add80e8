// One rule for the visibility of a repository or a group on every road that takes one: the
// API's creations and changes, the creation forms and the settings forms. "public" and
// "private" are taken as written; any other text, an empty one included, is refused with the
// rule's text and nothing is made or changed; a creation that leaves the field out makes a
// private repository or group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRule = "visibility must be public or private";

TEST(Visibility, OneRuleOnEveryRoad) {
  GitSite site;
  store::User ann = site.User("ann");
  site.Start();
  const std::string token = site.Token(ann);
  auto api = [&](const std::string& method, const std::string& path, const json& body) {
    return Curl(site.URL(path),
                {"-X", method, "-H", "PRIVATE-TOKEN: " + token, "--data-binary", body.dump()});
  };
  auto stored = [&](const std::string& path) {
    auto got = Curl(site.URL(path), {"-H", "PRIVATE-TOKEN: " + token});
    if (got.code != 200) return std::string("(none)");
    return json::parse(got.body, nullptr, false).value("visibility", "(unread)");
  };
  // The refusal's text of an API answer or of a form's one-shot error; empty when it was taken.
  auto apiRefusal = [](const CurlAnswer& a) -> std::string {
    if (a.code / 100 == 2) return "";
    json body = json::parse(a.body, nullptr, false);
    return body.is_object() ? body.value("message", a.body) : a.body;
  };
  auto withVisibility = [](json body, const std::optional<std::string>& v) {
    if (v) body["visibility"] = *v;
    return body;
  };
  auto formFields = [](std::vector<std::pair<std::string, std::string>> fields,
                       const std::optional<std::string>& v) {
    if (v) fields.emplace_back("visibility", *v);
    return fields;
  };

  // A road sets the visibility given (or leaves the field out) on a repository or group of the
  // name, making it when it creates; it answers its refusal and the stored object's path.
  struct Road {
    std::string name;
    bool creates;
    std::function<std::string(const std::string& name, const std::optional<std::string>& v)> set;
    std::function<std::string(const std::string& name)> path;
  };
  auto repoPath = [](const std::string& n) { return "/api/v1/projects/ann/" + n; };
  auto groupPath = [](const std::string& n) { return "/api/v1/groups/" + n; };
  const std::vector<Road> roads = {
      {"API project creation", true,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return apiRefusal(api("POST", "/api/v1/projects", withVisibility({{"name", n}}, v)));
       },
       repoPath},
      {"API group creation", true,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return apiRefusal(api("POST", "/api/v1/groups", withVisibility({{"name", n}}, v)));
       },
       groupPath},
      {"repository creation form", true,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return ErrorOf(PostForm(site, ann, "/new/repo", formFields({{"name", n}}, v)));
       },
       repoPath},
      {"group creation form", true,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return ErrorOf(PostForm(site, ann, "/new/group",
                                 formFields({{"name", n}, {"default_role", "developer"}}, v)));
       },
       groupPath},
      {"API project change", false,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return apiRefusal(api("PUT", repoPath(n), withVisibility(json::object(), v)));
       },
       repoPath},
      {"API group change", false,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return apiRefusal(api("PUT", groupPath(n), withVisibility(json::object(), v)));
       },
       groupPath},
      {"repository settings form", false,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return ErrorOf(PostForm(site, ann, "/ann/" + n + "/-/settings",
                                 formFields({{"description", ""}}, v)));
       },
       repoPath},
      {"group settings form", false,
       [&](const std::string& n, const std::optional<std::string>& v) {
         return ErrorOf(PostForm(site, ann, "/groups/" + n + "/settings",
                                 formFields({{"description", ""}}, v)));
       },
       groupPath},
  };

  struct Case {
    std::optional<std::string> given;
    bool ok;
  };
  const Case kCases[] = {
      {"public", true}, {"private", true}, {"", false}, {"Public", false}, {" public", false},
  };
  int made = 0;
  for (const Road& road : roads) {
    // What each change road works on: public before every case, so that a value taken as
    // private shows.
    std::string kept;
    if (!road.creates) {
      kept = "kept" + std::to_string(++made);
      const bool group = road.path(kept).starts_with("/api/v1/groups/");
      auto created = api("POST", group ? "/api/v1/groups" : "/api/v1/projects",
                         {{"name", kept}, {"visibility", "public"}});
      ASSERT_EQ(created.code, 201) << road.name << ": " << created.body;
    }
    for (const Case& c : kCases) {
      const std::string where = road.name + " with \"" + *c.given + "\"";
      std::string name = kept;
      if (road.creates) {
        name = "made" + std::to_string(++made);
      } else {
        ASSERT_EQ(road.set(name, std::string("public")), "") << where;
      }
      EXPECT_EQ(road.set(name, c.given), c.ok ? "" : std::string(kRule)) << where;
      const std::string want = c.ok ? *c.given : road.creates ? "(none)" : "public";
      EXPECT_EQ(stored(road.path(name)), want) << where;
    }
    if (road.creates) {
      // Left out, the field is the creation's default.
      const std::string name = "made" + std::to_string(++made);
      EXPECT_EQ(road.set(name, std::nullopt), "") << road.name << " without the field";
      EXPECT_EQ(stored(road.path(name)), "private") << road.name << " without the field";
    }
  }
}

}  // namespace
}  // namespace wendrix::e2e
