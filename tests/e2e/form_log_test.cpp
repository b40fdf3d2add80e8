// A form the server refuses for what was typed in it is no failure of the server: the real
// wendrix serve answers it with the form's one-shot error and logs at most an info line that
// names the refusal, never an error line and never the typed value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "gitsite.h"
#include "store/groups.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RefusedForm, IsLoggedAsNoServerErrorAndWithoutWhatWasTyped) {
  GitSite site;
  auto ann = site.User("ann");
  site.Repo(ann, "site", "private");
  auto group = store::CreateGroup(*site.db, Ctx(), ann.ID, "Crew", "crew", "", "developer");
  ASSERT_TRUE(group) << group.error().Text();
  site.Start();

  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> form;
    std::string typed;  // What must stay out of the log.
  };
  const std::string longText = "typed-description-" + std::string(2100, 'd');
  const Case kCases[] = {
      {"a user name that cannot be one", "/ann/site/-/members",
       {{"username", "typed!nobody"}, {"role", "developer"}}, "typed!nobody"},
      {"a description that is too long", "/groups/crew/settings",
       {{"description", longText}, {"visibility", "private"}, {"default_role", "developer"}},
       "typed-description-"},
  };
  for (const Case& c : kCases) {
    auto answer = PostForm(site, ann, c.path, c.form);
    EXPECT_EQ(answer.code, 303) << c.name << ": " << answer.body;
    EXPECT_NE(ErrorOf(answer), "") << c.name;
  }
  // The server's own log of the two refusals: the second one's line may still be on its way
  // from serve's output when the answer came.
  EXPECT_TRUE(site.server->WaitLog("msg=\"form refused\"", static_cast<int>(std::size(kCases))))
      << site.server->Out();
  const std::string out = site.server->Out();
  std::size_t refusals = 0;
  for (const std::string& line : base::Split(out, "\n")) {
    for (const Case& c : kCases) EXPECT_THAT(line, Not(HasSubstr(c.typed))) << c.name;
    EXPECT_THAT(line, Not(HasSubstr("git-commit")));
    if (line.find("msg=\"form refused\"") != std::string::npos) {
      ++refusals;
      EXPECT_THAT(line, HasSubstr("level=INFO"));
    }
    EXPECT_THAT(line, Not(HasSubstr("level=ERROR"))) << out;
  }
  EXPECT_EQ(refusals, std::size(kCases)) << out;
}

}  // namespace
}  // namespace wendrix::e2e
