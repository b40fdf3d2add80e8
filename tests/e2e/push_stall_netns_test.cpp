// No client's stall and no backlog holds what others are owed: the real git and OpenSSH clients
// against the real wendrix serve, with a generic webhook of each repository delivering its push
// events to a receiver on a documentation address inside network and mount namespaces of the
// test's own. ann and bob keep receive-packs open over SSH that never send their packs, a new one
// every 10 seconds, in four repositories; the requests dave's pushes merge there still lose their
// source branches, a fork's push still reaches its request's mirror, carol's push elsewhere still
// gets its event, and a merge request opened among the stalls is answered. Then, behind a push
// whose processing the site's git holds, a commit of the API, a merge and a new merge request are
// answered while it waits, and so is the merge of a fork's request behind the fork's held push;
// the events come in the order the changes landed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pushpair.h"
#include "store/merge_requests.h"
#include "store/repos.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The delivered push events at the receiver's path, as "ref after", in the order they came.
std::vector<std::string> eventsAt(testing::Receiver& rx, const std::string& path) {
  std::vector<std::string> out;
  for (const testing::Seen& s : rx.Requests()) {
    if (s.target != path) continue;
    const json doc = json::parse(s.body, nullptr, false);
    if (doc.is_object()) out.push_back(doc.value("ref", "") + " " + doc.value("after", ""));
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& what) {
  return std::find(list.begin(), list.end(), what) != list.end();
}

// A JSON call of the API with the token; the body is sent from a file.
CurlAnswer api(GitSite& site, const std::string& token, const std::string& method,
               const std::string& path, const json& body) {
  testing::TempDir tmp;
  EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
  return Curl(site.URL(path),
              {"-X", method, "--max-time", "150", "-H", "PRIVATE-TOKEN: " + token, "-H",
               "Content-Type: application/json", "--data-binary", "@" + tmp.Sub("body.json")});
}

// Receive-packs over SSH whose clients read the advertisement and then send nothing, their
// sessions left open, one in each repository, each replaced by a new one every 10 seconds until
// End (the new one first: a push always lands there, the latest begun less than the 30 s after
// which a landing push counts as stalled, also on a loaded machine). Each
// comes from a client network of its own (127.0.n.1), as git backends are shared out by network
// and a stalled one over SSH keeps its backend.
class Stalls {
 public:
  Stalls(GitSite& site, std::vector<std::pair<std::string, std::string>> repos_and_keys)
      : site_(site), targets_(std::move(repos_and_keys)) {
    openAll();
    thread_ = std::thread([this] {
      while (!done_) {
        for (int i = 0; i < 100 && !done_; ++i) std::this_thread::sleep_for(100ms);
        if (!done_) openAll();
      }
    });
  }
  ~Stalls() { End(); }
  void End() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (auto& [path, p] : open_) {
      p.Kill();
      p.Wait();
    }
    open_.clear();
  }
  std::size_t Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  void openAll() {
    for (const auto& [path, key] : targets_) {
      base::Command cmd;
      cmd.argv = testing::SshClientArgs(key, site_.sshPort);
      network_ = network_ % 250 + 1;
      cmd.argv.insert(cmd.argv.begin() + 1, {"-b", "127.0." + std::to_string(network_) + ".1"});
      cmd.argv.push_back("git@127.0.0.1");
      cmd.argv.push_back("git-receive-pack '" + path + ".git'");
      auto p = base::Process::Start(Ctx(), cmd, {});
      if (!p) {
        ADD_FAILURE() << p.error().Text();
        continue;
      }
      // Until the advertisement came: the push is landing from then on.
      std::string advert;
      const bool advertised = testing::WaitFor([&] {
        pollfd fd{p->stdout_fd(), POLLIN, 0};
        if (::poll(&fd, 1, 100) == 1) {
          char buf[4096];
          const ssize_t n = ::read(p->stdout_fd(), buf, sizeof buf);
          if (n > 0) advert.append(buf, static_cast<std::size_t>(n));
        }
        return advert.find("refs/heads/main") != std::string::npos;
      });
      EXPECT_TRUE(advertised) << path;
      std::lock_guard lock(mu_);
      if (auto old = open_.find(path); old != open_.end()) {
        old->second.Kill();
        old->second.Wait();
        open_.erase(old);
      }
      open_.emplace(path, std::move(*p));
      ++opened_;
    }
  }

  GitSite& site_;
  std::vector<std::pair<std::string, std::string>> targets_;
  std::mutex mu_;
  std::map<std::string, base::Process> open_;  // By repository.
  std::size_t opened_ = 0;
  int network_ = 0;  // The last client network's number.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(PushStall, NoClientsStallOrBacklogHoldsWhatOthersAreOwed) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 20min)) return;
  GitSite site;
  testing::Receiver rx{"203.0.113.7:0"};
  PeelHold holding(site.dir);
  site.EnableSSH();
  site.AddConfig("git:\n  binary: " + holding.folder + "/git\n");
  const store::User ann = site.User("ann"), bob = site.User("bob"), carol = site.User("carol"),
                    dave = site.User("dave");
  const std::map<std::string, std::string> tokens = {{"ann", site.Token(ann)},
                                                     {"bob", site.Token(bob)},
                                                     {"carol", site.Token(carol)},
                                                     {"dave", site.Token(dave)}};
  const std::map<std::string, std::string> keys = {{"ann", site.SSHKey(ann)},
                                                   {"bob", site.SSHKey(bob)}};
  struct Owned {
    store::Repo repo;
    std::string owner;
  };
  std::vector<Owned> stalled;
  for (const auto& [owner, user] : {std::pair{"ann", ann}, std::pair{"bob", bob}}) {
    for (const char* name : {"r1", "r2"}) {
      Owned o{site.Repo(user, std::string(owner) + "-" + name, "private"), owner};
      AddPushHook(site, o.repo, rx, "/" + o.repo.Name);
      site.Member(o.repo, "dave", "maintainer");
      stalled.push_back(o);
    }
  }
  // carol works in ann's first repository too, and bob maintains it.
  const store::Repo& shared = stalled[0].repo;
  site.Member(shared, "carol", "developer");
  site.Member(shared, "bob", "maintainer");
  const store::Repo garden = site.Repo(carol, "garden", "private");
  AddPushHook(site, garden, rx, "/garden");
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));

  // git in a work tree of its own, over HTTP as the named person.
  auto git = [&](const std::string& work, const std::vector<std::string>& args) {
    auto out = site.Git(args, work);
    EXPECT_EQ(out.exit_code, 0) << base::Join(args, " ") << ": " << out.err;
    return out;
  };
  auto url = [&](const store::Repo& r, const std::string& who) {
    return site.URL(r, who, tokens.at(who));
  };
  // Each of the four: main, and "topic" one commit ahead with its request, which asks that its
  // source branch go once merged (as requests made through the API do); ann's first also "web"
  // with a request of its own, and "later" and "latest" without.
  std::map<std::string, std::string> works;
  for (const Owned& o : stalled) {
    const std::string work = site.dir.Sub("work-" + o.repo.Name);
    works[o.repo.Name] = work;
    git("", {"init", "-q", "--initial-branch", "main", work});
    CommitFile(site, work, "README.md", o.repo.Name + "\n", "start");
    git(work, {"remote", "add", "origin", url(o.repo, o.owner)});
    git(work, {"push", "-q", "origin", "main"});
    std::vector<std::string> branches = {"topic"};
    if (o.repo.ID == shared.ID) branches = {"topic", "web", "later", "latest"};
    for (const std::string& b : branches) {
      git(work, {"checkout", "-q", "-b", b, "main"});
      CommitFile(site, work, b + ".txt", b + "\n", b);
    }
    // The branches in one push, before the requests that are fed by them.
    std::vector<std::string> push = {"push", "-q", "origin"};
    push.insert(push.end(), branches.begin(), branches.end());
    git(work, push);
    for (const std::string& b : branches) {
      if (b.starts_with("late")) continue;
      CurlAnswer mr = api(site, tokens.at(o.owner), "POST",
                          "/api/v1/projects/" + o.repo.FullPath() + "/merge_requests",
                          {{"source_branch", b}, {"target_branch", "main"}, {"title", b}});
      ASSERT_EQ(mr.code, 201) << mr.body;
    }
    git(work, {"checkout", "-q", "main"});
  }
  // carol's fork of ann's first, and her request from its branch "feat" to ann's main.
  CurlAnswer forked = api(site, tokens.at("carol"), "POST",
                          "/api/v1/projects/" + shared.FullPath() + "/fork", json::object());
  ASSERT_EQ(forked.code, 201) << forked.body;
  auto fork = store::RepoByPath(*site.db, Ctx(), "carol", shared.Name);
  ASSERT_TRUE(fork);
  const std::string forkWork = site.dir.Sub("work-fork");
  git("", {"clone", "-q", url(*fork, "carol"), forkWork});
  git(forkWork, {"checkout", "-q", "-b", "feat", "origin/main"});
  CommitFile(site, forkWork, "feat.txt", "1\n", "feat");
  git(forkWork, {"push", "-q", "origin", "feat"});
  CurlAnswer forkMR = api(site, tokens.at("carol"), "POST",
                          "/api/v1/projects/" + fork->FullPath() + "/upstream-merge-requests",
                          {{"source_branch", "feat"}, {"title", "feat"}});
  ASSERT_EQ(forkMR.code, 201) << forkMR.body;
  const std::int64_t forkMRNumber = json::parse(forkMR.body).value("iid", 0);
  const std::string mirror = "refs/heads/forks/" + std::to_string(fork->ID) + "/feat";
  const std::string gardenWork = site.dir.Sub("work-garden");
  git("", {"init", "-q", "--initial-branch", "main", gardenWork});
  CommitFile(site, gardenWork, "README.md", "garden\n", "start");
  git(gardenWork, {"remote", "add", "origin", url(garden, "carol")});
  git(gardenWork, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(site.PushesProcessed());

  {
    SCOPED_TRACE("clients that stall");
    std::vector<std::pair<std::string, std::string>> targets;
    for (const Owned& o : stalled) targets.emplace_back(o.repo.FullPath(), keys.at(o.owner));
    Stalls stalls(site, targets);
    // ann opens a request among the stalls, while the rest goes on: it is answered.
    CurlAnswer opened;
    std::thread opening([&] {
      opened = api(site, tokens.at("ann"), "POST",
                   "/api/v1/projects/" + shared.FullPath() + "/merge_requests",
                   {{"source_branch", "later"}, {"target_branch", "main"}, {"title", "l"}});
    });
    // dave, who maintains the four, merges each request by a fast-forward of main over HTTP:
    // its processing removes the source branch, a change of the server's own made on a queue
    // worker, in a repository where pushes keep landing.
    for (const Owned& o : stalled) {
      const std::string& work = works[o.repo.Name];
      git(work, {"merge", "-q", "--ff-only", "topic"});
      git(work, {"push", "-q", url(o.repo, "dave"), "main"});
    }
    // carol's fork push, which copies her branch into ann's repository, and her push elsewhere.
    const std::string feat = CommitFile(site, forkWork, "feat.txt", "2\n", "feat 2");
    git(forkWork, {"push", "-q", "origin", "feat"});
    const std::string flower = CommitFile(site, gardenWork, "flower.txt", "rose\n", "rose");
    git(gardenWork, {"push", "-q", "origin", "main"});

    EXPECT_TRUE(testing::WaitFor(
        [&] { return has(eventsAt(rx, "/garden"), "refs/heads/main " + flower); }, 120s))
        << "carol's push elsewhere got no event";
    for (const Owned& o : stalled) {
      EXPECT_TRUE(
          testing::WaitFor([&] { return site.Rev(o.repo, "refs/heads/topic").empty(); }, 60s))
          << o.repo.FullPath() << ": the merged source branch stayed";
      EXPECT_TRUE(testing::WaitFor(
          [&] {
            return has(eventsAt(rx, "/" + o.repo.Name), "refs/heads/topic " + std::string(40, '0'));
          },
          60s))
          << o.repo.FullPath() << ": no event of the branch's removal";
    }
    EXPECT_TRUE(testing::WaitFor([&] { return site.Rev(shared, mirror) == feat; }, 60s))
        << "the fork's push never reached its request's mirror";
    opening.join();
    EXPECT_EQ(opened.code, 201) << opened.body;
    EXPECT_THAT(site.server->Out(),
                ::testing::HasSubstr("push queue: a change goes ahead of pushes still landing"));
    EXPECT_GE(stalls.Opened(), stalled.size());
  }
  ASSERT_TRUE(site.PushesProcessed());

  {
    SCOPED_TRACE("a backlog");
    const std::string& work = works[shared.Name];
    git(work, {"pull", "-q", "--ff-only", "origin", "main"});
    // carol's push of many branches, whose processing the site's git holds at its first ref.
    std::string lines;
    for (int i = 0; i < 30; ++i) lines += "create refs/heads/many" + std::to_string(i) + " HEAD\n";
    base::Command make;
    make.argv = {"git", "update-ref", "--stdin"};
    make.env = testing::GitTestEnv();
    make.dir = work;
    make.input = lines;
    ASSERT_EQ(testing::RunCommand(make).exit_code, 0);
    holding.HoldNext();
    git(work, {"push", "-q", url(shared, "carol"), "refs/heads/many*:refs/heads/many*"});
    const bool held = testing::WaitFor([&] { return holding.Held(); }, 120s);
    if (!held) holding.Release();
    ASSERT_TRUE(held) << "the push's processing never started";

    // ann's new request, opened behind the held push while the commit and the merge below go
    // on: answered, saying it went ahead of the push.
    CurlAnswer opened;
    std::thread opening([&] {
      opened = api(site, tokens.at("ann"), "POST",
                   "/api/v1/projects/" + shared.FullPath() + "/merge_requests",
                   {{"source_branch", "latest"}, {"target_branch", "main"}, {"title", "latest"}});
    });
    // bob's commit through the API, answered while the push before it waits.
    CurlAnswer made = api(site, tokens.at("bob"), "POST",
                          "/api/v1/projects/" + shared.FullPath() + "/repository/commits",
                          {{"branch", "main"},
                           {"commit_message", "api"},
                           {"actions", {{{"file_path", "api.txt"}, {"content", "x"}}}}});
    EXPECT_EQ(made.code, 201) << made.body;
    EXPECT_TRUE(holding.Holding()) << "the commit was answered only once the push was processed";
    const json madeDoc = json::parse(made.body, nullptr, false);
    const std::string committed = madeDoc.is_object() ? madeDoc.value("id", "") : "";
    // ann's merge of "web" on its page, answered while it waits too, the request merged.
    auto web = store::MergeRequestByNumber(*site.db, Ctx(), shared.ID, 2);
    EXPECT_TRUE(web && web->SourceBranch == "web");
    CurlAnswer merged =
        PostForm(site, ann, "/" + shared.FullPath() + "/-/merge-requests/2/merge", {});
    EXPECT_EQ(merged.code, 303) << merged.body;
    EXPECT_TRUE(holding.Holding()) << "the merge was answered only once the push was processed";
    opening.join();
    EXPECT_EQ(opened.code, 201) << opened.body;
    EXPECT_TRUE(holding.Holding()) << "the request was opened only once the push was processed";
    EXPECT_THAT(site.server->Out(),
                ::testing::HasSubstr("merge request opened before the repository's earlier "
                                     "changes were processed"));
    holding.Release();
    ASSERT_TRUE(web);
    auto now = store::MergeRequestByID(*site.db, Ctx(), shared.ID, web->ID);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Status, store::MRStatus::kMerged);
    ASSERT_TRUE(site.PushesProcessed());
    // In the order they landed: carol's branches, bob's commit, the merge.
    const std::string head = site.Rev(shared, "refs/heads/main");
    ASSERT_TRUE(testing::WaitFor(
        [&] { return has(eventsAt(rx, "/" + shared.Name), "refs/heads/main " + head); }, 60s));
    const std::vector<std::string> seen = eventsAt(rx, "/" + shared.Name);
    auto at = [&](const std::string& e) {
      return std::find(seen.begin(), seen.end(), e) - seen.begin();
    };
    const std::string lastMany = "refs/heads/many9 " + site.Rev(shared, "refs/heads/many9");
    ASSERT_TRUE(has(seen, lastMany));
    ASSERT_TRUE(has(seen, "refs/heads/main " + committed));
    EXPECT_LT(at(lastMany), at("refs/heads/main " + committed));
    EXPECT_LT(at("refs/heads/main " + committed), at("refs/heads/main " + head));

    // The fork's request merged behind the fork's held push (of a branch no request is fed
    // by, so nothing but the fork's own processing peels): answered, saying it went ahead.
    holding.HoldNext();
    git(forkWork, {"checkout", "-q", "-b", "side"});
    CommitFile(site, forkWork, "side.txt", "side\n", "side");
    git(forkWork, {"push", "-q", "origin", "side"});
    const bool forkHeld = testing::WaitFor([&] { return holding.Held(); }, 120s);
    if (!forkHeld) holding.Release();
    ASSERT_TRUE(forkHeld) << "the fork push's processing never started";
    CurlAnswer forkMerged = api(site, tokens.at("ann"), "POST",
                                "/api/v1/projects/" + shared.FullPath() + "/merge_requests/" +
                                    std::to_string(forkMRNumber) + "/merge",
                                json::object());
    EXPECT_EQ(forkMerged.code, 200) << forkMerged.body;
    EXPECT_TRUE(holding.Holding()) << "the fork's merge waited for the fork's whole backlog";
    EXPECT_THAT(site.server->Out(),
                ::testing::HasSubstr("merge of a fork's request goes ahead of the fork's earlier "
                                     "pushes"));
    holding.Release();
    ASSERT_TRUE(site.PushesProcessed());
  }
}

}  // namespace
}  // namespace wendrix::e2e
