// Two people pushing to one branch at the same moment, ann over HTTP and bob over SSH, with the
// real git and OpenSSH clients against the real wendrix serve: each push that landed raises one
// push event naming its pusher and exactly the commit that push brought, and a push that git
// refused (another one moved the branch first) raises none. A generic webhook delivers each
// event to a receiver on a documentation address inside network and mount namespaces of the
// test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gitsite.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kRaceHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";
constexpr int kRaceRounds = 10;  // Commits each person pushes.

// One person's clone and the way their git reaches the server.
struct RacePusher {
  std::string name, author, work;
  std::optional<base::Env> env;     // Set for the SSH pusher.
  std::vector<std::string> landed;  // The commit of each push that landed, in order.
};

TEST(PushRace, EachPushEventListsItsOwnCommitAndPusher) {
  if (!testing::InPrivateNetwork(kRaceHosts, 10min)) return;
  GitSite site;
  const store::User ann = site.User("ann");
  const store::User bob = site.User("bob");
  const store::Repo repo = site.Repo(ann, "shared", "private");
  // The default branch is protected: maintainers push to it.
  site.Member(repo, "bob", "maintainer");
  const std::string token = site.Token(ann);
  const std::string key = site.SSHKey(bob);
  testing::Receiver rx("203.0.113.7:0");
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = repo.ID;
  h.Name = "pushes";
  h.URLTemplate = rx.URL("hooks.test", "/push");
  h.Events = {"push"};
  ASSERT_TRUE(store::CreateWebhook(*site.db, Ctx(), h));
  site.EnableSSH();
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));

  // The first commit, by ann.
  const std::string seed = site.dir.Sub("seed");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", seed}).exit_code, 0);
  CommitFile(site, seed, "README.md", "shared\n", "start");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", token), "main"}, seed).exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return rx.Hits() >= 1u; }, std::chrono::seconds(60)));
  ASSERT_EQ(rx.Hits(), 1u);

  base::Env ssh = testing::GitTestEnv();
  ssh.Set("HOME", site.dir.Sub("home"));
  ssh.Set("GIT_SSH_COMMAND", base::Join(testing::SshClientArgs(key, site.sshPort), " "));
  RacePusher people[] = {
      {"ann", "Ann Example <ann@example.test>", site.dir.Sub("ann"), std::nullopt, {}},
      {"bob", "Bob Example <bob@example.test>", site.dir.Sub("bob"), ssh, {}},
  };
  const std::string urls[] = {site.URL(repo, "ann", token), site.SSHURL(repo)};
  std::mutex failMu;
  std::vector<std::string> failures;
  auto git = [&](RacePusher& p, const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = p.env ? *p.env : testing::GitTestEnv();
    cmd.env->Set("HOME", site.dir.Sub("home"));
    cmd.env->Set("GIT_TERMINAL_PROMPT", "0");
    cmd.dir = p.work;
    cmd.timeout = std::chrono::minutes(2);
    return testing::RunCommand(cmd);
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(site.Git({"clone", "-q", urls[0], people[i].work}).exit_code, 0);
    ASSERT_EQ(site.Git({"remote", "set-url", "origin", urls[i]}, people[i].work).exit_code, 0);
  }

  // Each commits a file of their own, then pushes until the push lands, taking in the other's
  // commits with a rebase whenever the branch moved first.
  auto work = [&](RacePusher& p) {
    for (int round = 0; round < kRaceRounds; ++round) {
      const std::string file = p.name + "-" + std::to_string(round) + ".txt";
      if (!base::WriteFileAtomic(p.work + "/" + file, "round\n", 0644)) return;
      git(p, {"add", file});
      auto made = git(p, {"commit", "-q", "--author", p.author, "-m", p.name + " " + file});
      bool pushed = false;
      for (int attempt = 0; made.exit_code == 0 && attempt < 50 && !pushed; ++attempt) {
        pushed = git(p, {"push", "-q", "origin", "HEAD:main"}).exit_code == 0;
        if (!pushed) git(p, {"pull", "-q", "--rebase", "origin", "main"});
      }
      if (!pushed) {
        std::lock_guard lock(failMu);
        failures.push_back(p.name + " could not push round " + std::to_string(round));
        return;
      }
      p.landed.push_back(base::Trim(git(p, {"rev-parse", "HEAD"}).out));
    }
  };
  std::thread other([&] { work(people[1]); });
  work(people[0]);
  other.join();
  ASSERT_THAT(failures, ::testing::IsEmpty());

  // One event per push that landed, none more: the repository's events are delivered in the
  // order raised, so one from a refused push would have come before the last landed one's.
  std::map<std::string, std::string> pusherOf;  // Commit to the person who pushed it.
  for (const RacePusher& p : people)
    for (const std::string& c : p.landed) pusherOf[c] = p.name;
  ASSERT_EQ(pusherOf.size(), 2u * kRaceRounds);
  ASSERT_TRUE(testing::WaitFor([&] { return rx.Hits() >= 1u + 2u * kRaceRounds; },
                               std::chrono::seconds(120)));
  const auto seen = rx.Requests();
  ASSERT_EQ(seen.size(), 1u + 2u * kRaceRounds) << "a refused push raised an event";
  std::set<std::string> reported;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const json doc = json::parse(seen[i].body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << seen[i].body;
    const std::string after = doc.value("after", "");
    ASSERT_TRUE(pusherOf.contains(after)) << doc.dump();
    const std::string actor = pusherOf[after];
    EXPECT_EQ(doc["actor"], actor) << doc.dump();
    EXPECT_EQ(doc["ref"], "refs/heads/main");
    ASSERT_EQ(doc["commits"].size(), 1u) << "only the push's own commit: " << doc.dump();
    EXPECT_EQ(doc["commits"][0]["sha"], after);
    EXPECT_EQ(doc["commits"][0]["author"], actor == "ann" ? people[0].author : people[1].author);
    reported.insert(after);
  }
  EXPECT_EQ(reported.size(), 2u * kRaceRounds) << "each landed commit reported once";
}

}  // namespace
}  // namespace wendrix::e2e
