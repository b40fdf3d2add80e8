// The roles a group gives its members on its repositories, in the real wendrix serve: the
// group, its members, its repositories and its default role are set through the JSON API with
// curl, and each role is judged by what the real git client may push over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;

class GroupRoles : public ::testing::Test {
 protected:
  // ann owns the group "team"; reo, dev and flip are people without roles of their own.
  void SetUp() override {
    site_.User("root");  // The first user is the installation administrator.
    ann_ = site_.User("ann");
    reo_ = site_.User("reo");
    dev_ = site_.User("dev");
    flip_ = site_.User("flip");
    for (const store::User& u : {ann_, reo_, dev_, flip_}) tokens_[u.ID] = site_.Token(u);
    site_.Start();
    work_ = site_.dir.Sub("work");
    ASSERT_EQ(site_.Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
  }

  CurlAnswer api(const std::string& method, const std::string& path, const std::string& body) {
    return Curl(site_.URL("/api/v1/" + path),
                {"-X", method, "-H", "PRIVATE-TOKEN: " + tokens_[ann_.ID], "-H",
                 "Content-Type: application/json", "--data-binary", body});
  }
  void member(const std::string& name, const std::string& role) {
    CurlAnswer a =
        api("POST", "groups/team/members", json{{"username", name}, {"role", role}}.dump());
    ASSERT_EQ(a.code, 200) << name << " " << role << ": " << a.body;
  }
  void defaultRole(const std::string& role) {
    CurlAnswer a = api("PUT", "groups/team", json{{"default_role", role}}.dump());
    ASSERT_EQ(a.code, 200) << a.body;
  }
  void project(const std::string& name) {
    CurlAnswer a =
        api("POST", "projects",
            json{{"name", name}, {"group", "team"}, {"initialize_with_readme", true}}.dump());
    ASSERT_EQ(a.code, 201) << a.body;
  }

  struct Push {
    const char* name;
    store::User who;
    std::string repo;    // In the group.
    std::string branch;  // Empty: the default branch (protected); else a new branch's prefix.
    bool lands;
  };
  // Each push is a new commit on the repository's default branch, sent with the person's token
  // to that branch or to a new one, so that nothing but the role decides whether it lands.
  void expectPushes(const std::vector<Push>& pushes) {
    for (const Push& p : pushes) {
      auto repo = store::RepoByPath(*site_.db, Ctx(), "team", p.repo);
      ASSERT_TRUE(repo) << p.name;
      auto fetched = site_.Git(
          {"fetch", "-q", site_.URL(*repo, ann_.Username, tokens_[ann_.ID]), repo->DefaultBranch},
          work_);
      ASSERT_EQ(fetched.exit_code, 0) << p.name << ": " << fetched.err;
      ASSERT_EQ(site_.Git({"checkout", "-q", "--detach", "FETCH_HEAD"}, work_).exit_code, 0);
      CommitFile(site_, work_, "by-" + p.who.Username + ".txt", std::to_string(++commits_) + "\n",
                 p.name);
      const std::string branch =
          p.branch.empty() ? repo->DefaultBranch : p.branch + "-" + std::to_string(commits_);
      auto pushed = site_.Git({"push", "-q", site_.URL(*repo, p.who.Username, tokens_[p.who.ID]),
                               "HEAD:refs/heads/" + branch},
                              work_);
      EXPECT_EQ(pushed.exit_code == 0, p.lands) << p.name << ": " << pushed.err;
    }
  }

  GitSite site_;
  store::User ann_, reo_, dev_, flip_;
  std::map<std::int64_t, std::string> tokens_;
  std::string work_;
  int commits_ = 0;
};

// A member gets on the group's repositories the lower of the group's default role and their own
// group role, whenever the repository was made and however the roles changed since.
TEST_F(GroupRoles, MembersGetNoMoreThanTheirGroupRole) {
  ASSERT_EQ(api("POST", "groups", R"({"name":"Team"})").code, 201);  // Default role: developer.
  member("reo", "readonly");
  member("dev", "developer");
  member("flip", "developer");
  project("one");
  member("flip", "readonly");
  project("two");
  expectPushes({
      {"readonly on a repository made after joining", reo_, "one", "topic", false},
      {"readonly on a repository made later still", reo_, "two", "topic", false},
      {"a developer", dev_, "two", "topic", true},
      {"lowered to readonly", flip_, "one", "topic", false},
      {"lowered to readonly before the repository was made", flip_, "two", "topic", false},
  });
  member("flip", "developer");
  expectPushes({
      {"raised again", flip_, "one", "flip", true},
      {"raised again, on the repository made while lowered", flip_, "two", "flip", true},
  });
  defaultRole("readonly");
  expectPushes({
      {"a developer under a readonly default", dev_, "one", "topic", false},
      {"raised again, under a readonly default", flip_, "two", "flip", false},
  });
  defaultRole("maintainer");
  project("three");
  expectPushes({
      {"a developer under a maintainer default, to the protected branch", dev_, "three", "", false},
      {"a developer under a maintainer default", dev_, "three", "topic", true},
      {"a developer under a maintainer default, on an older repository", dev_, "one", "topic",
       true},
      {"readonly under a maintainer default", reo_, "three", "topic", false},
  });
}

}  // namespace
}  // namespace wendrix::e2e
