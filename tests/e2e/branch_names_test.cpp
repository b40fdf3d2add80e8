// One rule for the name of a new branch, whichever road makes it: a push over HTTP, the branch
// API, the branch form, an API file commit and a save of the CI editor. Names spelled like an
// abbreviated commit id (7 to 39, 41 and more hexadecimal digits) are branches like any other on
// every road; names git gives refs of its own and names spelled like a full object id are
// refused on every road with the branch form's text, and nothing is made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// What a road said: whether it made the branch, and its refusal's text.
struct Said {
  bool ok = false;
  std::string text;
};

TEST(BranchNames, OneRuleOnEveryRoad) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "names", "private");
  site.Start();
  const std::string token = site.Token(ann);
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README", "names\n", "first");
  const std::string url = site.URL(repo, "ann", token);
  ASSERT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
  const std::string api = "/api/v1/projects/ann/names";

  auto apiSaid = [](const CurlAnswer& a, int made) {
    Said s{a.code == made, ""};
    if (!s.ok) {
      json body = json::parse(a.body, nullptr, false);
      s.text = body.is_object() && body.contains("message") && body["message"].is_string()
                   ? body["message"].get<std::string>()
                   : a.body;
    }
    return s;
  };
  auto formSaid = [](const CurlAnswer& a) {
    const std::string error = ErrorOf(a);
    return Said{a.code == 303 && error.empty(), error};
  };

  struct Road {
    std::string name;
    std::function<Said(const std::string& branch)> make;
  };
  const std::vector<Road> roads = {
      {"push",
       [&](const std::string& b) {
         auto pushed = site.Git({"push", url, "HEAD:refs/heads/" + b}, work);
         std::string text;
         const std::size_t at = pushed.err.find("remote: ");
         if (at != std::string::npos)
           text = pushed.err.substr(at + 8, pushed.err.find('\n', at) - at - 8);
         return Said{pushed.exit_code == 0, base::Trim(text)};
       }},
      {"branch API",
       [&](const std::string& b) {
         return apiSaid(Curl(site.URL(api + "/repository/branches"),
                             {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token, "--data-binary",
                              json{{"name", b}, {"from", "main"}}.dump()}),
                        201);
       }},
      {"branch form",
       [&](const std::string& b) {
         return formSaid(PostForm(site, ann, "/ann/names/-/branches", {{"name", b}}));
       }},
      {"API file commit",
       [&](const std::string& b) {
         json body{{"branch", b},
                   {"start_branch", "main"},
                   {"commit_message", "add a file"},
                   {"actions",
                    json::array({json{
                        {"action", "create"}, {"file_path", "new.txt"}, {"content", "new\n"}}})}};
         return apiSaid(
             Curl(site.URL(api + "/repository/commits"),
                  {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token, "--data-binary", body.dump()}),
             201);
       }},
      {"CI editor save",
       [&](const std::string& b) {
         return formSaid(PostForm(site, ann, "/ann/names/-/ci/editor",
                                  {{"branch", b},
                                   {"base", "main"},
                                   {"message", "ci"},
                                   {"body", "unit:\n  script: [\"true\"]\n"}}));
       }},
  };

  struct Case {
    std::string name;  // Of the first road; each road after it takes its own (below).
    bool ok;
  };
  const Case kCases[] = {
      {std::string(7, 'a'), true},   {std::string(39, 'a'), true},  {std::string(41, 'a'), true},
      {std::string(63, 'a'), true},  {std::string(40, 'a'), false}, {std::string(40, 'A'), false},
      {std::string(64, 'a'), false}, {"FETCH_HEAD", false},         {"ORIG_HEAD", false},
      {"CHERRY_PICK_HEAD", false},   {"AUTO_MERGE", false},         {"HEAD", false},
  };
  for (std::size_t r = 0; r < roads.size(); ++r) {
    for (const Case& c : kCases) {
      // A name made on one road is taken on the next: each road's hexadecimal names have a
      // digit of their own.
      std::string name = c.name;
      if (name.find_first_not_of("aA") == std::string::npos) {
        for (char& ch : name) ch = static_cast<char>(ch == 'a' ? 'a' + r : 'A' + r);
      }
      const std::string where = roads[r].name + " " + name;
      const Said said = roads[r].make(name);
      EXPECT_EQ(said.ok, c.ok) << where << ": " << said.text;
      if (c.ok) {
        EXPECT_NE(site.Rev(repo, "refs/heads/" + name), "") << where;
      } else {
        EXPECT_EQ(said.text, "Branch name " + name + " is not allowed") << where;
        EXPECT_EQ(site.Rev(repo, "refs/heads/" + name), "") << where;
      }
    }
  }
  // Nothing the refusals left behind makes a clone's names ambiguous.
  auto clone = site.Git({"clone", url, site.dir.Sub("clone")});
  ASSERT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_THAT(clone.err, ::testing::Not(HasSubstr("ambiguous")));
}

}  // namespace
}  // namespace wendrix::e2e
