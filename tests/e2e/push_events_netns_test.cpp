// Push events over SSH: the real git and OpenSSH clients push to the real wendrix serve, and a
// generic webhook made through the token API delivers each event document to a receiver. A new
// branch carries its commits with their changed files, a long push its 20 newest, a deleted
// branch none, an annotated tag names the tag object, and a notes ref raises an event only when
// deleted. The receiver lives on a documentation address inside network and mount namespaces
// of the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";
const std::string kZeros(40, '0');

class SSHPushEvents : public ::testing::Test {
 protected:
  // git with GIT_SSH_COMMAND running the OpenSSH client with ann's key; a failure is the
  // test's.
  void gitSSH(const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = testing::GitTestEnv();
    cmd.env->Set("HOME", site_.dir.Sub("home"));
    cmd.env->Set("GIT_SSH_COMMAND", base::Join(testing::SshClientArgs(key_, site_.sshPort), " "));
    cmd.dir = work_;
    cmd.timeout = std::chrono::minutes(5);
    base::Output out = testing::RunCommand(cmd);
    ASSERT_EQ(out.exit_code, 0) << base::Join(args, " ") << ": " << out.err;
  }
  void push(const std::string& refspec) { gitSSH({"push", "-q", "origin", refspec}); }
  // Commits the files (name, content) at a fixed author time; its id.
  std::string commit(const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& message) {
    for (const auto& [name, content] : files)
      EXPECT_TRUE(base::WriteFileAtomic(work_ + "/" + name, content, 0644));
    EXPECT_EQ(site_.Git({"add", "-A"}, work_).exit_code, 0);
    auto c = site_.Git(
        {"commit", "-q", "--allow-empty", "--date", "@1700000002 +0000", "-m", message}, work_);
    EXPECT_EQ(c.exit_code, 0) << c.err;
    return base::Trim(site_.Git({"rev-parse", "HEAD"}, work_).out);
  }
  // The next delivered document, waited for with a deadline; null when none came.
  json next() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (hooks_->Hits() <= taken_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    auto seen = hooks_->Requests();
    if (seen.size() <= taken_) {
      ADD_FAILURE() << "no delivery\n" << site_.server->Out();
      return json();
    }
    return json::parse(seen[taken_++].body, nullptr, false);
  }

  GitSite site_;
  std::unique_ptr<testing::Receiver> hooks_;
  std::string key_, work_;
  std::size_t taken_ = 0;
};

TEST_F(SSHPushEvents, EveryPushOverSSHReachesTheReceiverAsItsEvent) {
  if (!testing::InPrivateNetwork(kHosts, 10min)) return;
  const store::User ann = site_.User("ann");
  const store::Repo repo = site_.Repo(ann, "site", "private");
  const std::string token = site_.Token(ann);
  key_ = site_.SSHKey(ann);
  hooks_ = std::make_unique<testing::Receiver>("203.0.113.7:0");
  site_.EnableSSH();
  site_.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site_.sshPort); }));

  testing::TempDir tmp;
  const json hook = {{"name", "rx"},
                     {"preset", "generic"},
                     {"url", hooks_->URL("hooks.test", "/push")},
                     {"events", {"push"}}};
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Sub("hook.json"), hook.dump(), 0600));
  auto made = Curl(site_.URL("/api/v1/repos/ann/site/webhooks"),
                   {"-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                    "--data-binary", "@" + tmp.Sub("hook.json")});
  ASSERT_EQ(made.code, 201) << made.body;

  work_ = site_.dir.Sub("work");
  ASSERT_EQ(site_.Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
  ASSERT_EQ(site_.Git({"remote", "add", "origin", site_.SSHURL(repo)}, work_).exit_code, 0);
  const std::string root = commit({{"README.md", "hello\n"}}, "start");
  push("main");
  json doc = next();
  EXPECT_EQ(doc["ref"], "refs/heads/main");
  EXPECT_EQ(doc["before"], kZeros);
  EXPECT_EQ(doc["after"], root);
  EXPECT_EQ(doc["actor"], "ann");

  // A new branch of three commits: its whole history, oldest first, with each commit's files.
  ASSERT_EQ(site_.Git({"checkout", "-q", "-b", "topic"}, work_).exit_code, 0);
  std::vector<std::string> ids;
  ids.push_back(commit({{"a.txt", "one\ntwo\nthree\n"}}, "add a\n\nwith a body"));
  ids.push_back(commit({{"logo.bin", std::string("\x89PNG\0\0\x01", 7)}}, "logo"));
  ASSERT_EQ(site_.Git({"mv", "a.txt", "b.txt"}, work_).exit_code, 0);
  ids.push_back(commit({}, "rename"));
  push("topic");
  doc = next();
  EXPECT_EQ(doc["object_kind"], "push");
  EXPECT_EQ(doc["ref"], "refs/heads/topic");
  EXPECT_EQ(doc["branch"], "topic");
  EXPECT_EQ(doc["before"], kZeros);
  EXPECT_EQ(doc["after"], ids[2]);
  EXPECT_EQ(doc["commit"], ids[2]);
  EXPECT_EQ(doc["actor"], "ann");
  ASSERT_EQ(doc["commits"].size(), 4u) << doc.dump();
  EXPECT_EQ(doc["commits"][0]["sha"], root);
  const json& first = doc["commits"][1];
  EXPECT_EQ(first["sha"], ids[0]);
  EXPECT_EQ(first["message"], "add a\n\nwith a body");
  EXPECT_EQ(first["author"], "Ann Example <ann@example.test>");
  EXPECT_EQ(first["timestamp"], "2023-11-14T22:13:22Z");
  EXPECT_EQ(first["url"], site_.URL("/ann/site/-/commit/" + ids[0]));
  EXPECT_EQ(first["diff_url"], site_.URL("/api/v1/repos/ann/site/commits/" + ids[0] + "/diff"));
  EXPECT_EQ(first["files"], json::parse(R"([{"path":"a.txt","status":"added",
            "additions":3,"deletions":0}])"));
  EXPECT_EQ(doc["commits"][2]["files"], json::parse(R"([{"path":"logo.bin","status":"added",
            "additions":0,"deletions":0,"binary":true}])"));
  EXPECT_EQ(doc["commits"][3]["files"], json::parse(R"([{"path":"b.txt","status":"renamed",
            "previous_path":"a.txt","additions":0,"deletions":0}])"));

  // 25 more: the 20 newest, oldest first.
  std::vector<std::string> more;
  for (int i = 0; i < 25; ++i)
    more.push_back(commit({{"n.txt", std::to_string(i)}}, "more " + std::to_string(i)));
  push("topic");
  doc = next();
  EXPECT_EQ(doc["before"], ids[2]);
  ASSERT_EQ(doc["commits"].size(), 20u);
  EXPECT_EQ(doc["commits"][0]["sha"], more[5]);
  EXPECT_EQ(doc["commits"][19]["sha"], more[24]);

  // Deleted: the all-zero after, no commit and an empty list.
  push(":topic");
  doc = next();
  EXPECT_EQ(doc["ref"], "refs/heads/topic");
  EXPECT_EQ(doc["before"], more[24]);
  EXPECT_EQ(doc["after"], kZeros);
  EXPECT_FALSE(doc.contains("commit"));
  EXPECT_EQ(doc["commits"], json::array());

  // An annotated tag: the event names the tag object and lists the commit it points at.
  ASSERT_EQ(site_.Git({"checkout", "-q", "main"}, work_).exit_code, 0);
  ASSERT_EQ(site_.Git({"tag", "-a", "-m", "first release", "v1"}, work_).exit_code, 0);
  const std::string tag = base::Trim(site_.Git({"rev-parse", "refs/tags/v1"}, work_).out);
  ASSERT_NE(tag, root);
  push("refs/tags/v1");
  doc = next();
  EXPECT_EQ(doc["ref"], "refs/tags/v1");
  EXPECT_EQ(doc["branch"], "v1");
  EXPECT_EQ(doc["after"], tag);
  EXPECT_EQ(doc["commit"], tag);
  ASSERT_EQ(doc["commits"].size(), 1u);
  EXPECT_EQ(doc["commits"][0]["sha"], root);

  // A notes ref raises nothing when written: the next event is the marker branch's; its
  // deletion raises one with the whole ref name.
  ASSERT_EQ(site_.Git({"notes", "add", "-m", "a note", "HEAD"}, work_).exit_code, 0);
  push("refs/notes/commits");
  push("HEAD:refs/heads/marker");
  doc = next();
  EXPECT_EQ(doc["ref"], "refs/heads/marker");
  push(":refs/notes/commits");
  doc = next();
  EXPECT_EQ(doc["branch"], "refs/notes/commits");
  EXPECT_EQ(doc["after"], kZeros);
  EXPECT_EQ(doc["commits"], json::array());
  EXPECT_EQ(hooks_->Hits(), taken_);
}

}  // namespace
}  // namespace wendrix::e2e
