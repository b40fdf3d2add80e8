// Refusals say what is wrong: a branch from a start that names nothing and a merge into a
// target that is not there are refused with their own texts, through the API and the form,
// and a person's mistake is no server failure in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "create_site.h"
#include "store/tokens.h"

namespace wendrix::server::testing {
namespace refusal_texts {
namespace {

using json = nlohmann::json;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts from its own site holding user ann, a token for her and the project app, whose
// readme gives it a first commit to branch from. A refusal is then provoked twice: through api(),
// which authenticates with the token and answers with a status and message, and through
// site.Post(), which uses ann's session and answers with a redirect and an error cookie.
class RefusalTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any request, so lines also holds what the server logs during the setup itself.
    site.srv().Log = &log;
    ann = site.As("ann");
    auto token = store::CreateToken(site.st(), Ctx(), ann.UserID, "texts");
    ASSERT_TRUE(token) << token.error().Text();
    key = *token;
    auto made = api("POST", "projects", R"({"name":"app","initialize_with_readme":true})");
    ASSERT_EQ(made->Code(), 201) << made->Body();
  }

  std::unique_ptr<http::Recorder> api(const std::string& method, const std::string& path,
                                      const std::string& body) {
    return site.site->Do(method, "/api/v1/" + path,
                         {{"PRIVATE-TOKEN", key}, {"Content-Type", "application/json"}}, body);
  }
  // Parsing with exceptions off turns a body that is not JSON into a non-object, so the raw body
  // is returned and shows up in the failed comparison.
  static std::string message(const http::Recorder& w) {
    auto j = json::parse(w.Body(), nullptr, false);
    return j.is_object() ? j.value("message", "") : w.Body();
  }

  CreateSite site;
  std::vector<std::string> lines;
  // Declared after lines, which the callback appends to, so lines is built before the logger and
  // outlives it.
  base::Logger log{[this](std::string_view line) { lines.emplace_back(line); }};
  store::Session ann;
  std::string key;
};

TEST_F(RefusalTexts, ABranchFromAStartThatNamesNothing) {
  const std::string want = "start \"nothing\" names no branch, tag or commit";
  auto w =
      api("POST", "projects/ann/app/repository/branches", R"({"name":"topic","from":"nothing"})");
  EXPECT_EQ(w->Code(), 400) << w->Body();
  EXPECT_EQ(message(*w), want);

  auto form = site.Post(&ann, "/ann/app/-/branches", {{"name", "topic"}, {"from", "nothing"}});
  EXPECT_EQ(form->Code(), 303);
  const std::string cookie = SetCookieOf(*form, "wendrix_error");
  // The 14 skips "wendrix_error=", 13 characters of name and the equals sign; the value then runs
  // up to the first semicolon, before the cookie's attributes.
  const std::string value = cookie.substr(14, cookie.find(';') - 14);
  EXPECT_EQ(http::QueryUnescape(value).value_or(value), want);
  // Covers the API call and the form together, and also holds when nothing was logged.
  EXPECT_THAT(lines, Each(Not(HasSubstr("level=ERROR"))));

  // A start left empty is the default branch, which is there.
  w = api("POST", "projects/ann/app/repository/branches", R"({"name":"topic","from":""})");
  EXPECT_EQ(w->Code(), 201) << w->Body();
}

TEST_F(RefusalTexts, AMergeIntoATargetThatIsNotThere) {
  auto w = api("POST", "projects/ann/app/repository/branches", R"({"name":"topic","from":""})");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  w = api("POST", "projects/ann/app/merge_requests",
          R"({"title":"Topic","source_branch":"topic","target_branch":"gone"})");
  // Opening the request succeeds although gone does not exist; the target is refused only at the
  // merge.
  ASSERT_EQ(w->Code(), 201) << w->Body();
  w = api("POST", "projects/ann/app/merge_requests/1/merge", "");
  EXPECT_EQ(w->Code(), 400) << w->Body();
  EXPECT_EQ(message(*w), "target branch gone does not exist");

  // The same request is merged again, so the API refusal must have left it in a state that gives
  // the same text.
  auto form = site.Post(&ann, "/ann/app/-/merge-requests/1/merge", {});
  EXPECT_EQ(form->Code(), 303);
  const std::string cookie = SetCookieOf(*form, "wendrix_error");
  const std::string value = cookie.substr(14, cookie.find(';') - 14);
  EXPECT_EQ(http::QueryUnescape(value).value_or(value), "target branch gone does not exist");
  EXPECT_THAT(lines, Each(Not(HasSubstr("level=ERROR"))));
}

}  // namespace
}  // namespace refusal_texts
}  // namespace wendrix::server::testing
