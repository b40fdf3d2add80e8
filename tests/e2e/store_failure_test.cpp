// A database that fails under a request is the server's failure, never the caller's: the real
// wendrix serve answers an API call with a logged 500 and a form with its one-shot error, and
// neither shows the database's own message, which goes to the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kShown = "the server could not do this; the failure has been logged";

// A JSON call of the API with the token.
CurlAnswer CallAPI(GitSite& site, const std::string& method, const std::string& path,
                   const std::string& token, const std::string& body) {
  return Curl(site.URL(path), {"-X", method, "-H", "PRIVATE-TOKEN: " + token, "-H",
                               "Content-Type: application/json", "--data-binary", body});
}

// A form posted in the session made beforehand (making one writes to the store).
CurlAnswer PostIn(GitSite& site, const WebSession& session, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& form) {
  http::Values v;
  v.Add("csrf", session.csrf);
  for (const auto& [k, val] : form) v.Add(k, val);
  return Curl(site.URL(path), {"-b", session.cookie, "--data-binary", v.Encode(), "-H",
                               "Content-Type: application/x-www-form-urlencoded"});
}

struct Call {
  std::string name;
  bool form;  // A form in the session; else an API call with the token.
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> fields;  // Of a form.
  std::string body;                                         // Of an API call.
};

// Each call fails in the store: the API with 500 and the form back to its page with the one-shot
// error, the text of both only saying that the server failed; the database's message is in the
// log at error level, once per call.
void ExpectHidden(GitSite& site, const WebSession& session, const std::string& token,
                  const std::vector<Call>& calls, const std::string& dbMessage) {
  const std::size_t before = base::Split(site.server->Out(), dbMessage).size() - 1;
  for (const Call& c : calls) {
    if (c.form) {
      auto answer = PostIn(site, session, c.path, c.fields);
      EXPECT_EQ(answer.code, 303) << c.name << ": " << answer.body;
      EXPECT_EQ(ErrorOf(answer), kShown) << c.name;
      EXPECT_THAT(answer.headers + answer.body, Not(HasSubstr(dbMessage))) << c.name;
    } else {
      auto answer = CallAPI(site, c.method, c.path, token, c.body);
      EXPECT_EQ(answer.code, 500) << c.name << ": " << answer.body;
      EXPECT_EQ(answer.body, "{\"message\":\"" + std::string(kShown) + "\"}\n") << c.name;
    }
  }
  // Every failure is logged at error level with its cause; the last line may still be on its
  // way.
  const int logged = static_cast<int>(before + calls.size());
  EXPECT_TRUE(site.server->WaitLog(dbMessage, logged)) << site.server->Out();
  std::size_t errors = 0;
  for (const std::string& line : base::Split(site.server->Out(), "\n")) {
    if (line.find(dbMessage) != std::string::npos && line.find("level=ERROR") != std::string::npos)
      ++errors;
  }
  EXPECT_GE(errors, static_cast<std::size_t>(logged)) << site.server->Out();
}

TEST(StoreFailure, IsALogged500OrAOneShotErrorThatHidesTheDatabasesMessage) {
  GitSite site;
  store::User ann = site.User("ann");
  site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "private");
  const std::string token = site.Token(ann);
  testing::MakeClientKey(site.dir.Sub("key"));
  const std::string key = base::Trim(base::ReadFile(site.dir.Sub("key.pub")).value_or(""));
  ASSERT_FALSE(key.empty());
  site.Start();
  WebSession session = SessionOf(site, ann);

  // A database held locked by another writer: every write waits out its busy time and fails.
  {
    auto lease = site.db->Acquire(Ctx());
    ASSERT_TRUE(lease) << lease.error().Text();
    ASSERT_TRUE((*lease)->Exec(Ctx(), "BEGIN IMMEDIATE"));
    ExpectHidden(site, session, token,
                 {{"new group form", true, "POST", "/new/group", {{"name", "Crew"}}, ""},
                  {"group API", false, "POST", "/api/v1/groups", {}, R"({"name":"Crew"})"}},
                 "database is locked");
    ASSERT_TRUE((*lease)->Exec(Ctx(), "ROLLBACK"));
  }

  // A database that refuses the writes of one family of tables each.
  for (const auto& [table, op] :
       std::vector<std::pair<std::string, std::string>>{{"groups", "INSERT"},
                                                        {"repos", "UPDATE"},
                                                        {"repo_members", "INSERT"},
                                                        {"ssh_keys", "INSERT"},
                                                        {"stars", "INSERT"}}) {
    auto made =
        site.db->Exec(Ctx(), "CREATE TRIGGER fail_" + table + " BEFORE " + op + " ON " + table +
                                 " BEGIN SELECT RAISE(ABORT, 'disk I/O error on the "
                                 "test disk'); END");
    ASSERT_TRUE(made) << made.error().Text();
  }
  const std::string project = "/" + repo.FullPath();
  const std::string projectAPI = "/api/v1/projects/" + repo.FullPath();
  ExpectHidden(
      site, session, token,
      {
          {"new group form", true, "POST", "/new/group", {{"name", "Crew"}}, ""},
          {"group API", false, "POST", "/api/v1/groups", {}, R"({"name":"Crew"})"},
          {"settings form",
           true,
           "POST",
           project + "/-/settings",
           {{"description", "new words"}, {"visibility", "private"}},
           ""},
          {"project API", false, "PUT", projectAPI, {}, R"({"description":"new words"})"},
          {"member form",
           true,
           "POST",
           project + "/-/members",
           {{"username", "dev"}, {"role", "developer"}},
           ""},
          {"member API",
           false,
           "POST",
           projectAPI + "/members",
           {},
           R"({"username":"dev","role":"developer"})"},
          {"key form", true, "POST", "/settings/ssh", {{"name", "laptop"}, {"key", key}}, ""},
          {"key API",
           false,
           "POST",
           "/api/v1/user/keys",
           {},
           R"({"name":"laptop","key":")" + key + "\"}"},
          {"star form", true, "POST", project + "/-/star", {}, ""},
          {"star API", false, "POST", projectAPI + "/star", {}, ""},
      },
      "disk I/O error on the test disk");
}

}  // namespace
}  // namespace wendrix::e2e
