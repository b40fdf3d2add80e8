// A push whose branch another push moves right after it landed, before the server has looked:
// the real git and OpenSSH clients against the real wendrix serve, whose git program is a thin
// wrapper that, once asked, holds the first receive-pack (SSH) or http-backend (HTTP) after it
// has ended and before the server goes on, until the second push has landed. Both pushes raise
// their push event, each with its own commit and pusher. A generic webhook delivers the events
// to a receiver on a documentation address inside network and mount namespaces of the test's
// own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "pushpair.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The wrapper's folder: "git" in front of the real one, and "exec/git-http-backend" in front of
// the real backend, which the server finds through "git --exec-path". A push that finds the
// file "hold" takes it and, once git is done, closes its streams, leaves "held" and waits for
// "release"; every other call is the real git's.
struct HoldingGit {
  explicit HoldingGit(const testing::TempDir& dir) : folder(dir.Sub("holding")) {
    EXPECT_TRUE(base::MakeDirs(folder + "/exec", 0755));
    const std::string real = base::Trim(testing::Git({"--exec-path"}));
    const std::string hold = "if mv " + base::ShellQuote(folder + "/hold") + " " +
                             base::ShellQuote(folder + "/taken") +
                             " 2>/dev/null; then\n"
                             "  exec 0<&- 1>&- 2>&-\n"
                             "  : > " +
                             base::ShellQuote(folder + "/held") +
                             "\n"
                             "  while [ ! -e " +
                             base::ShellQuote(folder + "/release") +
                             " ]; do sleep 0.05; done\n"
                             "fi\n";
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/git",
                                      "#!/bin/sh\n"
                                      "if [ \"$#\" = 1 ] && [ \"$1\" = --exec-path ]; then echo " +
                                          base::ShellQuote(folder + "/exec") +
                                          "; exit 0; fi\n"
                                          "case \" $* \" in *\" receive-pack \"*) ;; *) exec " +
                                          base::ShellQuote(real + "/git") + " \"$@\" ;; esac\n" +
                                          base::ShellQuote(real + "/git") +
                                          " \"$@\" && rc=0 || rc=$?\n" + hold + "exit $rc\n",
                                      0755));
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/exec/git-http-backend",
                                      "#!/bin/sh\n" + base::ShellQuote(real + "/git-http-backend") +
                                          " \"$@\" && rc=0 || rc=$?\n"
                                          "case \"${PATH_INFO:-}\" in */git-receive-pack) ;; "
                                          "*) exit $rc ;; esac\n" +
                                          hold + "exit $rc\n",
                                      0755));
  }
  // The next push to come is held.
  void HoldNext() {
    for (const char* name : {"taken", "held", "release"})
      (void)base::RemoveAll(folder + "/" + name);
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/hold", "", 0644));
  }
  bool Held() const { return base::Exists(folder + "/held"); }
  void Release() { EXPECT_TRUE(base::WriteFileAtomic(folder + "/release", "", 0644)); }

  std::string folder;
};

TEST(HeldPush, BothPushesToOneBranchRaiseTheirEventWhenTheSecondLandsRightAfterTheFirst) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  HoldingGit holding(site.dir);
  site.AddConfig("git:\n  binary: " + holding.folder + "/git\n");
  ASSERT_TRUE(pair.Start());
  auto git = [&](const PushPerson& p, const std::vector<std::string>& args) {
    return pair.Git(p, args);
  };
  auto commit = [&](const PushPerson& p, const std::string& file) {
    EXPECT_TRUE(base::WriteFileAtomic(p.work + "/" + file, file + "\n", 0644));
    EXPECT_EQ(git(p, {"add", file}).exit_code, 0);
    auto made = git(p, {"commit", "-q", "--author", p.author, "-m", p.name + " " + file});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return base::Trim(git(p, {"rev-parse", "HEAD"}).out);
  };

  const std::string seed = pair.Seed();
  ASSERT_FALSE(seed.empty()) << "the first push raised no event";
  ASSERT_TRUE(pair.Clone());

  // Each order once: ann over HTTP held while bob lands over SSH, then the other way round.
  struct Round {
    const PushPerson& first;
    const PushPerson& second;
  };
  const Round kRounds[] = {{pair.people[0], pair.people[1]}, {pair.people[1], pair.people[0]}};
  std::map<std::string, std::string> pusherOf;  // Commit to the person who pushed it.
  std::map<std::string, std::string> before;    // Commit to the branch's id before its push.
  std::string tip = base::Trim(site.Git({"rev-parse", "HEAD"}, seed).out);
  int round = 0;
  for (const Round& r : kRounds) {
    SCOPED_TRACE("round " + std::to_string(++round) + ": " + r.first.name + " held");
    ASSERT_EQ(git(r.first, {"pull", "-q", "--ff-only", "origin", "main"}).exit_code, 0);
    const std::string one = commit(r.first, r.first.name + std::to_string(round) + ".txt");
    holding.HoldNext();
    auto held = std::async(std::launch::async, [&] {
      return git(r.first, {"push", "-q", "origin", "HEAD:main"});
    });
    const bool was_held = testing::WaitFor([&] { return holding.Held(); }, 120s);
    if (!was_held) {
      holding.Release();
      held.wait();
      FAIL() << "the first push was never held: " << held.get().err;
    }
    // The second push builds on the first one's commit and lands while the first is held.
    ASSERT_EQ(git(r.second, {"fetch", "-q", r.first.work, "HEAD"}).exit_code, 0);
    ASSERT_EQ(git(r.second, {"reset", "-q", "--hard", "FETCH_HEAD"}).exit_code, 0);
    const std::string two = commit(r.second, r.second.name + std::to_string(round) + ".txt");
    auto second = git(r.second, {"push", "-q", "origin", "HEAD:main"});
    holding.Release();
    base::Output first = held.get();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(site.Rev(pair.repo, "refs/heads/main"), two);
    pusherOf[one] = r.first.name;
    pusherOf[two] = r.second.name;
    before[one] = tip;
    before[two] = one;
    tip = two;
  }

  // The seed's event, then one per push.
  const std::size_t want = 1 + pusherOf.size();
  EXPECT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= want; }, 60s))
      << "a push that landed raised no event\n"
      << site.server->Out();
  const auto seen = pair.rx.Requests();
  std::set<std::string> reported;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::string after = pair.CheckEvent(seen[i], pusherOf);
    if (after.empty()) continue;
    const json doc = json::parse(seen[i].body, nullptr, false);
    EXPECT_EQ(doc["before"], before[after]) << doc.dump();
    reported.insert(after);
  }
  EXPECT_EQ(seen.size(), want);
  EXPECT_EQ(reported.size(), pusherOf.size()) << "each landed push reported once";
}

}  // namespace
}  // namespace wendrix::e2e
