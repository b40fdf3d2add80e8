// A branch and a tag of one name never both land, also when two changes make them at the same
// moment: a branch pushed over HTTP beside a tag of its name pushed over SSH, and the website's
// API making a branch or a tag beside a push of the other kind, each pair started together,
// many pairs at once, round after round. Exactly one of each pair lands, and its maker is told
// so; the other is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

// Rounds of a race: enough for the pairs to meet many times over, few enough that a loaded
// two-core machine ends each test well inside its time limit (they took 10 to 15 minutes at 12).
constexpr int kNameRaceRounds = 8;
constexpr int kRacePairs = 6;  // Pairs started together in a round.

class NameRace : public ::testing::Test {
 protected:
  // ann's repository "site" with main; bob, a maintainer, pushes over SSH from his clone.
  void SetUp() override {
    ann_ = site_.User("ann");
    bob_ = site_.User("bob");
    repo_ = site_.Repo(ann_, "site", "private");
    site_.Member(repo_, "bob", "maintainer");
    site_.EnableSSH();
    key_ = site_.SSHKey(bob_);
    token_ = site_.Token(ann_);
    site_.Start();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site_.sshPort); }));
    annWork_ = site_.dir.Sub("ann");
    ASSERT_EQ(site_.Git({"init", "-q", "--initial-branch", "main", annWork_}).exit_code, 0);
    CommitFile(site_, annWork_, "README.md", "race\n", "start");
    ASSERT_EQ(
        site_.Git({"push", "-q", site_.URL(repo_, "ann", token_), "main"}, annWork_).exit_code, 0);
    bobWork_ = site_.dir.Sub("bob");
    ASSERT_EQ(site_.Git({"clone", "-q", site_.URL(repo_, "ann", token_), bobWork_}).exit_code, 0);
  }

  // ann's push of her HEAD (the commit the server has: no pack to send) as the ref, over HTTP.
  bool pushHTTP(const std::string& ref) {
    return site_.Git({"push", "-q", site_.URL(repo_, "ann", token_), "HEAD:" + ref}, annWork_)
               .exit_code == 0;
  }
  // bob's push of his HEAD as the ref, over SSH.
  bool pushSSH(const std::string& ref) {
    return site_.GitOverSSH(key_, {"push", "-q", site_.SSHURL(repo_), "HEAD:" + ref}, bobWork_)
               .exit_code == 0;
  }
  // ann's API call that makes a branch or a tag from main; whether it answered 201.
  bool apiMake(const std::string& kind, const std::string& name) {
    const std::string body = kind == "branches" ? R"({"name":")" + name + R"(","from":"main"})"
                                                : R"({"name":")" + name + R"(","target":"main"})";
    CurlAnswer a = Curl(site_.URL("/api/v1/projects/ann/site/repository/" + kind),
                        {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token_, "-H",
                         "Content-Type: application/json", "--data", body});
    EXPECT_THAT(a.code, AnyOf(201, 400)) << a.body;
    if (a.code == 400) {
      EXPECT_THAT(a.body, AnyOf(HasSubstr("a branch named " + name + " exists"),
                                HasSubstr("a tag named " + name + " exists"),
                                HasSubstr("is being made by another push")))
          << a.body;
    }
    return a.code == 201;
  }

  // Runs both makers of each name together, kRacePairs names at once, and checks that exactly
  // one of each pair landed: the one that says so. The two makers take different times to come to
  // their judgement (an SSH push its handshake, an API call no pack), so the quicker one of each
  // pair starts later by the difference of their times alone, measured first on names of their own,
  // and the pairs spread their starts around that, so that some judge at the same moment whatever
  // the machine's pace.
  void race(const std::string& round,
            const std::function<bool(const std::string& name)>& makeBranch,
            const std::function<bool(const std::string& name)>& makeTag) {
    using Clock = std::chrono::steady_clock;
    auto timed = [](const std::function<bool(const std::string&)>& make, const std::string& name) {
      const auto start = Clock::now();
      EXPECT_TRUE(make(name)) << name;
      return Clock::now() - start;
    };
    const auto branchTime = timed(makeBranch, round + "-alone-b");
    const auto tagTime = timed(makeTag, round + "-alone-t");
    const auto lead = std::chrono::duration_cast<std::chrono::milliseconds>(branchTime - tagTime);
    constexpr std::chrono::milliseconds kSpread{150};
    std::vector<std::string> names;
    for (int i = 0; i < kRacePairs; ++i) names.push_back(round + "-" + std::to_string(i));
    std::vector<char> branchMade(kRacePairs, 0), tagMade(kRacePairs, 0);
    {
      std::vector<std::jthread> makers;
      const auto start = Clock::now();
      for (int i = 0; i < kRacePairs; ++i) {
        // From -kSpread to +kSpread around the difference, evenly over the pairs.
        const auto offset = lead - kSpread + 2 * kSpread * i / (kRacePairs - 1);
        const auto branchAt = start + std::max(-offset, std::chrono::milliseconds(0));
        const auto tagAt = start + std::max(offset, std::chrono::milliseconds(0));
        makers.emplace_back([&, i, branchAt] {
          std::this_thread::sleep_until(branchAt);
          branchMade[i] = makeBranch(names[i]);
        });
        makers.emplace_back([&, i, tagAt] {
          std::this_thread::sleep_until(tagAt);
          tagMade[i] = makeTag(names[i]);
        });
      }
    }
    for (int i = 0; i < kRacePairs; ++i) {
      const bool branch = !site_.Rev(repo_, "refs/heads/" + names[i]).empty();
      const bool tag = !site_.Rev(repo_, "refs/tags/" + names[i]).empty();
      EXPECT_FALSE(branch && tag) << "both branch and tag " << names[i];
      EXPECT_TRUE(branch || tag) << "neither " << names[i] << " landed";
      EXPECT_EQ(branch, static_cast<bool>(branchMade[i])) << "branch " << names[i];
      EXPECT_EQ(tag, static_cast<bool>(tagMade[i])) << "tag " << names[i];
    }
  }

  // The id of the ref in the bare repository, or empty.
  std::string rev(const std::string& ref) { return site_.Rev(repo_, ref); }

  GitSite site_;
  store::User ann_, bob_;
  store::Repo repo_;
  std::string key_, token_, annWork_, bobWork_;
};

TEST_F(NameRace, ABranchOverHTTPAndATagOverSSHOfOneNameNeverBothLand) {
  for (int round = 0; round < kNameRaceRounds; ++round) {
    SCOPED_TRACE(round);
    race(
        "p" + std::to_string(round),
        [&](const std::string& name) { return pushHTTP("refs/heads/" + name); },
        [&](const std::string& name) { return pushSSH("refs/tags/" + name); });
    if (HasFailure()) break;
  }
}

TEST_F(NameRace, TheServersOwnBranchesAndTagsAndAPushOfOneNameNeverBothLand) {
  for (int round = 0; round < kNameRaceRounds; ++round) {
    SCOPED_TRACE(round);
    // The API's branch beside a tag pushed over SSH, then the API's tag beside a branch pushed
    // over HTTP.
    race(
        "b" + std::to_string(round),
        [&](const std::string& name) { return apiMake("branches", name); },
        [&](const std::string& name) { return pushSSH("refs/tags/" + name); });
    race(
        "t" + std::to_string(round),
        [&](const std::string& name) { return pushHTTP("refs/heads/" + name); },
        [&](const std::string& name) { return apiMake("tags", name); });
    if (HasFailure()) break;
  }
}

// A push that deletes a branch and makes a tag of its name (or the other way round) cannot
// count on the deletion: git refuses to delete the branch HEAD names, and another push may move
// the ref between the hook's judgement and git's update, which then fails while the other half
// lands. Such a push is refused whole, over HTTP and SSH, and no pair is left.
TEST_F(NameRace, APushThatDeletesANameAndMakesItOfTheOtherKindIsRefused) {
  const std::string main = rev("refs/heads/main");
  ASSERT_FALSE(main.empty());
  // The branch HEAD names: git would refuse its deletion after the hook let the tag through.
  base::Output http = site_.Git(
      {"push", site_.URL(repo_, "ann", token_), ":refs/heads/main", "HEAD:refs/tags/main"},
      annWork_);
  EXPECT_NE(http.exit_code, 0);
  EXPECT_THAT(http.err, HasSubstr("a branch named main exists; a tag may not have the same name"));
  base::Output ssh = site_.GitOverSSH(
      key_, {"push", site_.SSHURL(repo_), ":refs/heads/main", "HEAD:refs/tags/main"}, bobWork_);
  EXPECT_NE(ssh.exit_code, 0);
  EXPECT_THAT(ssh.err, HasSubstr("a branch named main exists; a tag may not have the same name"));
  EXPECT_EQ(rev("refs/heads/main"), main);
  EXPECT_EQ(rev("refs/tags/main"), "");

  // A tag moved by another push while this one deletes it and makes a branch of its name: the
  // deletion names the tag's old commit, so git refuses it once the move has landed. The swap
  // starts later than the move by the difference of their times alone, spread around it as in
  // race(), so that some swaps are judged just after a move lands.
  CommitFile(site_, bobWork_, "moved.txt", "moved\n", "moved");
  auto move = [&](const std::string& name) {
    return site_.GitOverSSH(
        key_, {"push", "-q", "-f", site_.SSHURL(repo_), "HEAD:refs/tags/" + name}, bobWork_);
  };
  auto swap = [&](const std::string& name) {
    return site_.Git({"push", "-q", site_.URL(repo_, "ann", token_), ":refs/tags/" + name,
                      "HEAD:refs/heads/" + name},
                     annWork_);
  };
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  ASSERT_EQ(move("alone").exit_code, 0);
  const auto moveTime = Clock::now() - t0;
  ASSERT_TRUE(pushHTTP("refs/tags/alone2"));
  t0 = Clock::now();
  (void)swap("alone2");
  const auto swapTime = Clock::now() - t0;
  const auto lead = std::chrono::duration_cast<std::chrono::milliseconds>(moveTime - swapTime);
  constexpr std::chrono::milliseconds kSpread{150};
  for (int round = 0; round < kNameRaceRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> names;
    std::vector<std::string> args = {"push", "-q", site_.URL(repo_, "ann", token_)};
    for (int i = 0; i < kRacePairs; ++i) {
      names.push_back("swap" + std::to_string(round) + "-" + std::to_string(i));
      args.push_back("HEAD:refs/tags/" + names.back());
    }
    ASSERT_EQ(site_.Git(args, annWork_).exit_code, 0);
    {
      std::vector<std::jthread> pushes;
      const auto start = Clock::now();
      for (int i = 0; i < kRacePairs; ++i) {
        const auto offset = lead + kSpread * (2 * i - (kRacePairs - 1)) / (kRacePairs - 1);
        pushes.emplace_back([&, i] { (void)move(names[i]); });
        pushes.emplace_back([&, i, at = start + std::max(offset, std::chrono::milliseconds(0))] {
          std::this_thread::sleep_until(at);
          (void)swap(names[i]);
        });
      }
    }
    bool pair = false;
    for (const std::string& name : names) {
      const bool branch = !rev("refs/heads/" + name).empty();
      const bool tag = !rev("refs/tags/" + name).empty();
      EXPECT_FALSE(branch && tag) << "a branch and a tag named " << name;
      pair = pair || (branch && tag);
    }
    if (pair) break;
  }
}

}  // namespace
}  // namespace wendrix::e2e
