// Two people who push to one private repository, "shared" of ann's, whose default branch is
// protected: ann over HTTP with a token, bob, a maintainer, over SSH with his key, each from a
// clone of their own. A generic webhook delivers the repository's push events to a receiver on
// a documentation address (hooks.test) inside the network namespace the test made, as the
// address guard refuses loopback. Made after testing::InPrivateNetwork(kPushPairHosts, …).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "gitsite.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {

inline constexpr std::string_view kPushPairHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

// A generic webhook of the repository that sends its push events to the receiver's path on
// hooks.test.
inline void AddPushHook(GitSite& site, const store::Repo& repo, testing::Receiver& rx,
                        const std::string& path) {
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = repo.ID;
  h.Name = "pushes";
  h.URLTemplate = rx.URL("hooks.test", path);
  h.Events = {"push"};
  EXPECT_TRUE(store::CreateWebhook(*site.db, Ctx(), h));
}

struct PushPerson {
  std::string name, author, work;
  base::Env env;  // Their git's environment: no prompts; bob's reaches the server by SSH.
};

struct PushPair {
  GitSite site;
  store::User ann = site.User("ann");
  store::User bob = site.User("bob");
  store::Repo repo = site.Repo(ann, "shared", "private");
  std::string token = site.Token(ann);
  std::string key = site.SSHKey(bob);
  testing::Receiver rx{"203.0.113.7:0"};
  PushPerson people[2];

  // The site with its people, repository and hook, not started yet.
  PushPair() {
    site.Member(repo, "bob", "maintainer");
    AddPushHook(site, repo, rx, "/push");
    site.EnableSSH();
    base::Env plain = testing::GitTestEnv();
    plain.Set("HOME", site.dir.Sub("home"));
    plain.Set("GIT_TERMINAL_PROMPT", "0");
    base::Env ssh = plain;
    ssh.Set("GIT_SSH_COMMAND", base::Join(testing::SshClientArgs(key, site.sshPort), " "));
    people[0] = {"ann", "Ann Example <ann@example.test>", site.dir.Sub("ann"), plain};
    people[1] = {"bob", "Bob Example <bob@example.test>", site.dir.Sub("bob"), ssh};
  }

  // Starts the site; false when its SSH port never answered.
  bool Start() {
    site.Start();
    return testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); });
  }

  // Ann's first commit on main, pushed before the others: the folder it was made in, once its
  // push event arrived (empty when it never did).
  std::string Seed() {
    const std::string seed = site.dir.Sub("seed");
    EXPECT_EQ(site.Git({"init", "-q", "--initial-branch", "main", seed}).exit_code, 0);
    CommitFile(site, seed, "README.md", "shared\n", "start");
    EXPECT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", token), "main"}, seed).exit_code, 0);
    if (!testing::WaitFor([&] { return rx.Hits() >= 1u; }, std::chrono::seconds(60))) return {};
    return seed;
  }

  // Both clone the repository; bob's clone then reaches it by SSH. False on a failure.
  bool Clone() {
    for (const PushPerson& p : people)
      if (site.Git({"clone", "-q", site.URL(repo, "ann", token), p.work}).exit_code != 0)
        return false;
    return site.Git({"remote", "set-url", "origin", site.SSHURL(repo)}, people[1].work).exit_code ==
           0;
  }

  // One delivered push event to main, checked against who pushed its commit (pusher_of: commit
  // to name): its actor, and that one commit with its author. The commit; empty when the event
  // names none of those pushed.
  std::string CheckEvent(const testing::Seen& seen,
                         const std::map<std::string, std::string>& pusher_of) const {
    const auto doc = nlohmann::json::parse(seen.body, nullptr, false);
    if (!doc.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << seen.body;
      return {};
    }
    const std::string after = doc.value("after", "");
    auto who = pusher_of.find(after);
    if (who == pusher_of.end()) {
      ADD_FAILURE() << "an event for no push that landed: " << doc.dump();
      return {};
    }
    EXPECT_EQ(doc["actor"], who->second) << doc.dump();
    EXPECT_EQ(doc["ref"], "refs/heads/main");
    if (doc["commits"].size() != 1u) {
      ADD_FAILURE() << "only the push's own commit: " << doc.dump();
      return {};
    }
    EXPECT_EQ(doc["commits"][0]["sha"], after);
    EXPECT_EQ(doc["commits"][0]["author"],
              who->second == "ann" ? people[0].author : people[1].author);
    return after;
  }

  // Runs git in the person's clone with their environment.
  base::Output Git(const PushPerson& p, const std::vector<std::string>& args) const {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = p.env;
    cmd.dir = p.work;
    cmd.timeout = std::chrono::minutes(2);
    return testing::RunCommand(cmd);
  }
};

// The wrapper's folder: "git" in front of the real one. The first call after "hold" appeared
// with an argument that matches the shell pattern match (by default one that peels an object to
// its commit, which the processing of a pushed ref does first) takes the file, leaves "held" with
// its process id and waits for "release"; every call is the real git's. The server ends most of
// its git calls after a minute, so a hold lasts at most about that long.
struct PeelHold {
  explicit PeelHold(const testing::TempDir& dir, const std::string& match = "*'^{commit}'")
      : folder(dir.Sub("holding")) {
    EXPECT_TRUE(base::MakeDirs(folder, 0755));
    const std::string real = base::Trim(testing::Git({"--exec-path"})) + "/git";
    auto q = [&](const std::string& name) { return base::ShellQuote(folder + "/" + name); };
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/git",
                                      "#!/bin/sh\n"
                                      "peel=0\n"
                                      "for a do case \"$a\" in " +
                                          match +
                                          ") peel=1 ;; esac; done\n"
                                          "if [ $peel = 1 ] && mv " +
                                          q("hold") + " " + q("taken") +
                                          " 2>/dev/null; then\n"
                                          "  echo $$ > " +
                                          q("held") +
                                          "\n"
                                          "  while [ ! -e " +
                                          q("release") +
                                          " ]; do sleep 0.05; done\n"
                                          "fi\n"
                                          "exec " +
                                          base::ShellQuote(real) + " \"$@\"\n",
                                      0755));
  }
  // Holds the next matching call; a hold released before is over.
  void HoldNext() {
    (void)base::RemoveAll(folder + "/release");
    (void)base::RemoveAll(folder + "/held");
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/hold", "", 0644));
  }
  bool Held() const { return base::Exists(folder + "/held"); }
  // Whether the held call still waits: its process lives.
  bool Holding() const {
    auto pid = base::ReadFile(folder + "/held");
    const int id = pid ? std::atoi(base::Trim(*pid).c_str()) : 0;
    return id > 0 && ::kill(id, 0) == 0;
  }
  void Release() { EXPECT_TRUE(base::WriteFileAtomic(folder + "/release", "", 0644)); }

  std::string folder;
};

}  // namespace wendrix::e2e
